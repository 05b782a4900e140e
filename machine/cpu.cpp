#include "cpu.h"

#include <sys/mman.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "machine.h"
#include "signal_stack.h"
#include "stack.h"

namespace pc {

namespace {

// The doorbell a device thread rings when it raises INTR in real-time mode.
int doorbellSignal() {
    return SIGRTMIN + 1;
}

// The machine's own stack, for its work on behalf of interrupt-level code. 1 MiB leaves room
// for eight nested interrupt levels with the sanitizers' larger frames.
constexpr std::size_t kMachineStackSize = 1u << 20;
// What a nested delivery leaves in use below its own frame on the machine stack (the frames
// of the routine it calls before that routine switches to an interrupt stack of its own).
constexpr std::size_t kGuardSize = 4096;
constexpr std::size_t kNestedFrameReserve = 16 * 1024;

bool installDoorbell() {
    struct sigaction action = {};
    action.sa_handler = doorbellHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(doorbellSignal(), &action, nullptr) == 0;
}

}  // namespace

void doorbellHandler(int) {
    Machine* machine = Machine::current();
    if (machine == nullptr) {
        return;
    }
    Cpu& cpu = machine->cpu();
    if (!cpu.onCpuThread()) {
        return;
    }
    // Inside the machine (the lock may be held), at interrupt level, or with the flag off:
    // the interrupt is taken at the next delivery point instead.
    if (cpu.inMachine_.load(std::memory_order_relaxed) || cpu.depth_ > 0 ||
        cpu.if_.load(std::memory_order_relaxed) == 0 || !cpu.intr()) {
        return;
    }
    const int savedErrno = errno;
    cpu.takeInterrupts();
    errno = savedErrno;
}

Cpu::Cpu(Machine& machine) : machine_(machine) {}

Cpu::~Cpu() {
    if (machineStack_ != nullptr) {
        munmap(machineStack_ - kGuardSize, kMachineStackSize + kGuardSize);
    }
}

void Cpu::attachThread() {
    static const bool installed = installDoorbell();
    (void)installed;
    giveCpuThreadSignalStack();
    if (machineStack_ == nullptr) {
        // Mapped, not taken from the heap: the heap belongs to the program (and its tests
        // count the program's allocations). A guard page below catches an overflow.
        void* region = mmap(nullptr, kMachineStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region != MAP_FAILED) {
            mprotect(region, kGuardSize, PROT_NONE);
            machineStack_ = static_cast<char*>(region) + kGuardSize;
        }
    }
    machineResume_ = machineStack_ + kMachineStackSize;
    thread_ = pthread_self();
    if_.store(1);
    depth_ = 0;
    attached_.store(true);
}

void Cpu::detachThread() {
    attached_.store(false);
    std::lock_guard<std::mutex> guard(haltMutex_);
    haltWake_.notify_all();
}

bool Cpu::onCpuThread() const {
    return attached_.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), thread_);
}

bool Cpu::onMachineStack(const void* address) const {
    const char* p = static_cast<const char*>(address);
    return p >= machineStack_ && p < machineStack_ + kMachineStackSize;
}

int Cpu::interruptsOff() {
    const int previous = if_.exchange(0, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return previous;
}

int Cpu::interruptsOn() {
    const int previous = if_.exchange(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (depth_ > 0 && !onMachineStack_) {
        runOnMachineStack([](void* self) { static_cast<Cpu*>(self)->deliveryPoint(); }, this);
    } else {
        deliveryPoint();
    }
    return previous;
}

void Cpu::deliveryPoint() {
    if (if_.load(std::memory_order_relaxed) && intr()) {
        idleRun_ = 0;
        takeInterrupts();
        return;
    }
    // Idle detection: only the program's flow halts, and only with the flag set (a halted
    // CPU with the flag off would never wake).
    if (depth_ == 0 && if_.load(std::memory_order_relaxed) && ++idleRun_ >= kIdleRun) {
        idleRun_ = 0;
        halt();
    }
}

void Cpu::deliverPending() {
    if (if_.load(std::memory_order_relaxed) && intr()) {
        takeInterrupts();
    }
}

void Cpu::setIntr(bool level) {
    const bool was = intr_.exchange(level, std::memory_order_acq_rel);
    if (!level || was || !attached_.load(std::memory_order_relaxed) || onCpuThread()) {
        return;  // on the CPU thread the next delivery point sees it
    }
    pthread_kill(thread_, doorbellSignal());
    std::lock_guard<std::mutex> guard(haltMutex_);
    haltWake_.notify_all();
}

void Cpu::takeInterrupts() {
    while (if_.load(std::memory_order_relaxed) && intr()) {
        takeOne();
    }
}

void Cpu::takeOne() {
    std::uint8_t vector;
    inMachine_.store(true, std::memory_order_relaxed);
    {
        MachineLock guard(machine_.lock());
        // As on the real bus: the CPU saw INTR and runs the acknowledge cycle. A request that
        // went away in between is answered by the controller with IR7 (a spurious interrupt).
        vector = machine_.pic().acknowledge();
    }
    inMachine_.store(false, std::memory_order_relaxed);
    InterruptRoutine routine = machine_.dpmi().routine(vector);

    // Interrupt-level code never takes the doorbell, so that no signal frame lands on one of
    // the program's interrupt stacks.
    sigset_t blocked, previousMask;
    const bool outermost = depth_ == 0;
    if (outermost) {
        sigemptyset(&blocked);
        sigaddset(&blocked, doorbellSignal());
        pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    }
    // Taken from the machine stack (a nested delivery): what runs now must not reuse the part
    // of the machine stack this frame and the routine's frames occupy.
    char* savedResume = machineResume_;
    const bool wasOnMachineStack = onMachineStack_;
    if (wasOnMachineStack) {
        char probe;
        machineResume_ = reinterpret_cast<char*>(
            (reinterpret_cast<std::uintptr_t>(&probe) - kNestedFrameReserve) & ~std::uintptr_t{15});
        onMachineStack_ = false;
    }

    if_.store(0, std::memory_order_relaxed);
    ++depth_;
    ++taken_;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    routine();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --depth_;
    // The return from the interrupt restores the flag in force when it was taken (always 1,
    // since interrupts are only taken with the flag set).
    if_.store(1, std::memory_order_relaxed);

    onMachineStack_ = wasOnMachineStack;
    machineResume_ = savedResume;
    if (outermost) {
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }
}

void Cpu::runOnMachineStack(void (*fn)(void*), void* arg) {
    if (onMachineStack_ || machineStack_ == nullptr) {
        fn(arg);
        return;
    }
    onMachineStack_ = true;
    callOnStack(machineStack_, machineResume_, fn, arg);
    onMachineStack_ = false;
}

void Cpu::halt() {
    ++halts_;
    if (machine_.clock().mode() == ClockMode::kManual) {
        if (machine_.config().idleAdvancesClock) {
            machine_.clock().runToNextEvent();
        }
        return;
    }
    // The doorbell defers to this wait (as if inside the machine); a device thread that raises
    // INTR also wakes the wait.
    inMachine_.store(true, std::memory_order_relaxed);
    {
        std::unique_lock<std::mutex> lock(haltMutex_);
        haltWake_.wait_for(lock, std::chrono::nanoseconds(kHaltBound),
                           [this] { return intr() || !attached_.load(); });
    }
    inMachine_.store(false, std::memory_order_relaxed);
    deliverPending();
}

}  // namespace pc

namespace pc {

namespace {

struct AccessCall {
    Cpu* cpu;
    Machine* machine;
    void (*fn)(void*);
    void* arg;
};

}  // namespace

void Cpu::access(void (*fn)(void*), void* arg) {
    idleRun_ = 0;
    AccessCall call{this, &machine_, fn, arg};
    auto body = [](void* p) {
        auto* c = static_cast<AccessCall*>(p);
        c->cpu->inMachine_.store(true, std::memory_order_relaxed);
        {
            MachineLock guard(c->machine->lock());
            c->fn(c->arg);
        }
        c->cpu->inMachine_.store(false, std::memory_order_relaxed);
        c->cpu->deliveryPoint();
    };
    if (depth_ > 0 && !onMachineStack_) {
        runOnMachineStack(body, &call);
    } else {
        body(&call);
    }
}

}  // namespace pc
