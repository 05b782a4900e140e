#include "cpu.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "board.h"
#include "realtime_signals.h"
#include "stack.h"

namespace pc {

constinit thread_local CpuOfThread tCpuOfThread;

namespace {

int doorbellSignal() {
    return realtimeSignal(RealtimeSignal::doorbell);
}

int watchSignal() {
    return realtimeSignal(RealtimeSignal::watch);
}

// The machine's own stack, for its work on behalf of interrupt-level code. 1 MiB leaves room
// for eight nested interrupt levels with the sanitizers' larger frames.
constexpr std::size_t kMachineStackSize = 1u << 20;
// What a nested delivery leaves in use below its own frame on the machine stack (the frames
// of the routine it calls before that routine switches to an interrupt stack of its own).
constexpr std::size_t kGuardSize = 4096;
constexpr std::size_t kNestedFrameReserve = 16 * 1024;
// The CPU thread's alternate signal stack: the doorbell runs clock events on it, with the
// sanitizers' larger frames.
constexpr std::size_t kSignalStackSize = 256 * 1024;
constexpr int kIdleClockStride = 8;
// The eventfd's mark in the epoll set (the host lines have their index).
constexpr std::uint32_t kWakeSlot = ~std::uint32_t{0};

bool installDoorbell() {
    struct sigaction action = {};
    action.sa_handler = doorbellHandler;
    // Every signal but the fatal ones waits while the doorbell runs: its handler leaves the
    // alternate stack for the program's interrupt stacks, and a signal taken then would be
    // put at the top of the alternate stack, over the handler's live frame. The fatal ones
    // never return to that frame (an assertion inside a routine must still end the program
    // with its report).
    sigfillset(&action.sa_mask);
    for (int fatal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        sigdelset(&action.sa_mask, fatal);
    }
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    return sigaction(doorbellSignal(), &action, nullptr) == 0;
}

}  // namespace

bool ensureCpuSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return true;  // the thread has one already
    }
    // Mapped, not taken from the heap (the heap belongs to the program), and kept for the
    // thread's life.
    void* region =
        mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        return false;
    }
    stack_t stack{};
    stack.ss_sp = region;
    stack.ss_size = kSignalStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(region, kSignalStackSize);
        return false;
    }
    return true;
}

void doorbellHandler(int) {
    Board* machine = Board::current();
    if (machine == nullptr) {
        return;
    }
    Cpu& cpu = machine->cpu();
    if (!cpu.onCpuThread()) {
        return;
    }
    // Inside the machine (the lock may be held), at interrupt level, or inside a run of
    // events: the run or the next delivery point of the flow does the work instead.
    if (cpu.inMachine_.load(std::memory_order_relaxed) || cpu.depth_ > 0 ||
        machine->clock().running()) {
        return;
    }
    const int savedErrno = errno;
    cpu.doorbells_.store(cpu.doorbells_.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    cpu.catchUp(false);
    cpu.deliverPending();
    errno = savedErrno;
}

Cpu::Cpu(Board& machine)
    : machine_(machine), lock_(machine.lock()), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Cpu::~Cpu() {
    stopWatchdog();
    if (epollFd_ >= 0) {
        close(epollFd_);
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
    if (machineStack_ != nullptr) {
        munmap(machineStack_ - kGuardSize, kMachineStackSize + kGuardSize);
    }
}

void Cpu::attachThread() {
    static const bool installed = installDoorbell();
    (void)installed;
    ensureCpuSignalStack();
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
    static std::atomic<std::uint64_t> attachments{0};
    attachment_ = attachments.fetch_add(1) + 1;
    tCpuOfThread = CpuOfThread{this, attachment_};
    lagBudget_ = machine_.config().lagBudget;
    hostLines_.clear();
    for (const UartSpec& spec : machine_.config().uarts) {
        if (spec.line != nullptr) {
            hostLines_.push_back(spec.line.get());
        }
    }
    waitSet_.assign(hostLines_.size() + 1, pollfd{});
    waitOwners_.assign(hostLines_.size() + 1, nullptr);
    ready_.assign(hostLines_.size() + 1, epoll_event{});
    makeWaitSet();
    nextArrivalLook_ = 0;
    if_.store(1);
    depth_ = 0;
    attached_.store(true);
}

void Cpu::detachThread() {
    {
        MachineLock guard(machine_.lock());
        attached_.store(false);
    }
    if (tCpuOfThread.cpu == this) {
        tCpuOfThread = CpuOfThread{};
    }
    wakeHalt();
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
        // At interrupt level a delivery point only takes what INTR presents (time catches up
        // and idle counts in the program's flow alone): with INTR low there is nothing to do
        // and no reason to move onto the machine stack.
        if (intr()) {
            runOnMachineStack([](void* self) { static_cast<Cpu*>(self)->deliveryPoint(); }, this);
        }
    } else {
        deliveryPoint();
    }
    return previous;
}

// The program's flow (not interrupt level, not inside a run of events) catches machine time
// up with whatever has fallen due.
void Cpu::catchUp(bool idlePoint) {
    if (depth_ > 0) {
        return;
    }
    Clock& clock = machine_.clock();
    progress_.store(progress_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (clock.running()) {
        return;
    }
    Nanos due = clock.earliestDue();
    if (clock.mode() == ClockMode::kManual) {
        if (due != kNever && clock.dueBy(clock.now())) {
            clock.catchUp();
        }
        return;
    }
    // An idle poll loop looks at the host's clock only every kIdleClockStride points: its
    // delivery points come a few hundred nanoseconds apart, and a clock read would be most of
    // their cost. (A port access always looks.)
    if (idlePoint && idleRun_ % kIdleClockStride != 0) {
        return;
    }
    Nanos host = clock.hostNow();
    if (host >= nextArrivalLook_ && !hostLines_.empty()) {
        // Characters from a host line are read by the CPU itself: a running flow looks now
        // and then, a halted one waits on them.
        nextArrivalLook_ = host + kArrivalLook;
        lookForArrivals();
        due = clock.earliestDue();
        host = clock.hostNow();
    }
    if (due <= host) {
        clock.runDue(host);
    } else {
        clock.moveTo(host);  // nothing due: time simply moves on
    }
}

void Cpu::deliveryPoint() {
    catchUp(true);
    takeOrIdle();
}

void Cpu::deliverPending() {
    if (if_.load(std::memory_order_relaxed) && intr()) {
        takeInterrupts();
    }
}

void Cpu::eventArmed(Nanos due) {
    if (halted_.load(std::memory_order_relaxed) &&
        due < haltUntil_.load(std::memory_order_relaxed)) {
        wakeHalt();
    }
}

void Cpu::wakeHalt() {
    // One post per halt: the sleeper clears it when it wakes.
    if (!wakePosted_.exchange(true, std::memory_order_acq_rel)) {
        const std::uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
}

int Cpu::gatherArrivals(int first) {
    int count = first;
    for (LineEnd* line : hostLines_) {
        const int fd = line->arrivalFd();
        if (fd >= 0) {
            waitSet_[count] = pollfd{fd, POLLIN, 0};
            waitOwners_[count] = line;
            ++count;
        }
    }
    return count;
}

void Cpu::takeArrivals(int first, int count) {
    for (int i = first; i < count; ++i) {
        const short revents = waitSet_[i].revents;
        if (revents != 0) {
            // Inside the machine: reading takes the line end's lock and then the machine's,
            // and the doorbell must not run events meanwhile.
            enterMachine();
            waitOwners_[i]->takeArrivals((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
            leaveMachine();
        }
    }
}

void Cpu::makeWaitSet() {
    // epoll_pwait2 (Linux 5.11) takes the halt's timeout in nanoseconds; a kernel without it
    // leaves the halt on ppoll for good.
    static std::atomic<bool> unsupported{false};
    if (epollFd_ >= 0) {
        close(epollFd_);
    }
    epollFd_ = unsupported.load() ? -1 : epoll_create1(EPOLL_CLOEXEC);
    registered_.assign(hostLines_.size(), -1);
    setGeneration_ = linesGeneration_.load(std::memory_order_acquire);
    if (epollFd_ < 0) {
        return;
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u32 = kWakeSlot;
    bool usable = epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) == 0;
    const timespec zero{};
    if (usable && epoll_pwait2(epollFd_, ready_.data(), 1, &zero, nullptr) < 0 && errno == ENOSYS) {
        unsupported.store(true);
        usable = false;
    }
    if (!usable) {
        close(epollFd_);
        epollFd_ = -1;
    }
}

bool Cpu::syncWaitSet() {
    // The generation is read before the descriptors: a change after it wakes the halt below
    // (the eventfd) and makes the set anew at the next look.
    if (epollFd_ < 0 || linesGeneration_.load(std::memory_order_acquire) != setGeneration_) {
        makeWaitSet();
        if (epollFd_ < 0) {
            return false;
        }
    }
    for (std::size_t i = 0; i < hostLines_.size(); ++i) {
        const int fd = hostLines_[i]->arrivalFd();
        if (fd == registered_[i]) {
            continue;
        }
        // Within a generation a number names one file; a line with no room leaves its
        // descriptor out for a while, and it is taken out and put back as it goes and comes.
        if (registered_[i] >= 0) {
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, registered_[i], nullptr);
            registered_[i] = -1;
        }
        if (fd >= 0) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<std::uint32_t>(i);
            if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
                return false;  // a descriptor epoll refuses: this wait is ppoll's
            }
            registered_[i] = fd;
        }
    }
    return true;
}

void Cpu::takeReady(int count) {
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = ready_[static_cast<std::size_t>(i)];
        if (event.data.u32 != kWakeSlot) {
            enterMachine();
            hostLines_[event.data.u32]->takeArrivals((event.events & (EPOLLHUP | EPOLLERR)) != 0);
            leaveMachine();
        }
    }
}

void Cpu::lookForArrivals() {
    if (syncWaitSet()) {
        const timespec zero{};
        const int ready =
            epoll_pwait2(epollFd_, ready_.data(), static_cast<int>(ready_.size()), &zero, nullptr);
        if (ready > 0) {
            takeReady(ready);
        }
        return;
    }
    const int count = gatherArrivals(0);
    if (count == 0) {
        return;
    }
    const timespec zero{};
    if (ppoll(waitSet_.data(), static_cast<nfds_t>(count), &zero, nullptr) > 0) {
        takeArrivals(0, count);
    }
}

void Cpu::takeInterrupts() {
    while (if_.load(std::memory_order_relaxed) && intr()) {
        takeOne();
    }
}

void Cpu::takeOne() {
    // From the acknowledge until the routine runs with the flag off, the doorbell waits (as
    // for an instruction boundary).
    enterMachine();
    std::uint8_t vector = 0;
    bool seen = true;
    {
        MachineLock guard(machine_.lock());
        // INTR again, inside: the doorbell may have taken the request since the caller saw it.
        seen = intr();
        if (seen) {
            // As on the real bus: the CPU saw INTR and runs the acknowledge cycle. A request
            // that went away in between is answered by the controller with IR7 (a spurious
            // interrupt).
            vector = machine_.pic().acknowledge();
            if (vector == 0x08) {
                machine_.systemTimer().requestTaken();
            }
        }
    }
    if (!seen) {
        leaveMachine();
        return;
    }
    InterruptRoutine routine = machine_.dpmi().routine(vector);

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
    leaveMachine();
    routine();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --depth_;
    // The return from the interrupt restores the flag in force when it was taken (always 1,
    // since interrupts are only taken with the flag set).
    if_.store(1, std::memory_order_relaxed);

    onMachineStack_ = wasOnMachineStack;
    machineResume_ = savedResume;
}

void Cpu::halt() {
    ++halts_;
    Clock& clock = machine_.clock();
    if (clock.mode() == ClockMode::kManual) {
        if (!machine_.config().idleAdvancesClock) {
            return;
        }
        if (!machine_.config().haltLagsOnManualClock) {
            clock.runToNextEvent();
            return;
        }
        // Time passes as it would for a CPU that sleeps through its budget: to the next
        // event and on by the budget, every event due by then run at its own time.
        Nanos due;
        {
            MachineLock guard(machine_.lock());
            due = clock.nextDue();
        }
        if (due >= 0) {
            clock.advanceTo(due + lagBudget_);
        }
        return;
    }
    // As HLT: halted until an interrupt. Events that raise none (a character into a FIFO below
    // its trigger level) are run and the CPU sleeps again.
    const std::uint64_t takenBefore = taken_;
    while (sleepUntilDue()) {
        clock.catchUp();
        if (taken_ != takenBefore || intr()) {
            break;
        }
    }
    deliverPending();
}

// Sleeps until the next event is due (plus the lag budget), until woken, until a host line
// shows an arrival (which it then reads), or until a signal. False: do not sleep again (INTR is
// up, the CPU is detached, a signal came).
bool Cpu::sleepUntilDue() {
    Clock& clock = machine_.clock();
    Nanos until;
    enterMachine();
    {
        MachineLock guard(machine_.lock());
        const Nanos due = clock.earliestDue();
        if (intr() || !attached_.load()) {
            leaveMachine();
            return false;
        }
        if (due != kNever && due <= clock.hostNow()) {
            leaveMachine();
            return true;  // due already: run it without sleeping
        }
        until = due == kNever ? kNever : due + lagBudget_;
        haltUntil_.store(until, std::memory_order_relaxed);
        halted_.store(true, std::memory_order_relaxed);
    }
    // A waker that saw halted_ posts the eventfd; one that came before the wait below makes
    // it return at once.
    const bool inSet = syncWaitSet();
    int count = 0;
    timespec timeout{};
    if (until != kNever) {
        const Nanos left = std::max<Nanos>(0, until - clock.hostNow());
        timeout.tv_sec = static_cast<time_t>(left / kSecond);
        timeout.tv_nsec = static_cast<long>(left % kSecond);
    }
    const timespec* limit = until == kNever ? nullptr : &timeout;
    int ready;
    if (inSet) {
        ready =
            epoll_pwait2(epollFd_, ready_.data(), static_cast<int>(ready_.size()), limit, nullptr);
    } else {
        waitSet_[0] = pollfd{wakeFd_, POLLIN, 0};
        count = gatherArrivals(1);
        ready = ppoll(waitSet_.data(), static_cast<nfds_t>(count), limit, nullptr);
    }
    const bool interrupted = ready < 0 && errno == EINTR;
    bool posted = false;
    if (inSet) {
        for (int i = 0; i < ready; ++i) {
            posted = posted || ready_[static_cast<std::size_t>(i)].data.u32 == kWakeSlot;
        }
    } else {
        posted = ready > 0 && (waitSet_[0].revents & POLLIN) != 0;
    }
    halted_.store(false, std::memory_order_relaxed);
    // The wait has just looked at the host lines: the flow's next look can wait its period.
    nextArrivalLook_ = clock.hostNow() + kArrivalLook;
    // Cleared before the read: a post that lands after the read leaves the eventfd readable,
    // which costs the next halt one early return, never a lost wake-up.
    wakePosted_.store(false, std::memory_order_release);
    if (posted) {
        std::uint64_t value = 0;
        (void)!read(wakeFd_, &value, sizeof value);
    }
    wakes_.store(wakes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    progress_.store(progress_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    leaveMachine();
    if (ready > 0) {
        if (inSet) {
            takeReady(ready);
        } else {
            takeArrivals(1, count);
        }
    }
    return !interrupted && attached_.load();
}

// ---- The watchdog

void Cpu::startWatchdog() {
    if (watchdog_.joinable()) {
        return;
    }
    watchStop_.store(false);
    watchThread_.store(0);
    // The thread inherits a mask with every signal blocked: the program's signals go to the
    // CPU thread, and the watchdog takes its own tick with sigwaitinfo.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    watchdog_ = std::thread([this] { watchdogMain(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    while (watchThread_.load() == 0) {
        std::this_thread::yield();
    }
    // The tick counts the CPU thread's own CPU time: a halted or blocked CPU uses none, so an
    // idle machine costs the watchdog nothing.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = watchSignal();
    event._sigev_un._tid = watchThread_.load();
    if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &watchTimer_) == 0) {
        itimerspec period{};
        period.it_value.tv_nsec = kWatchPeriod;
        period.it_interval.tv_nsec = kWatchPeriod;
        timer_settime(watchTimer_, 0, &period, nullptr);
        watchTimerMade_ = true;
    }
}

void Cpu::stopWatchdog() {
    if (!watchdog_.joinable()) {
        return;
    }
    if (watchTimerMade_) {
        timer_delete(watchTimer_);
        watchTimerMade_ = false;
    }
    watchStop_.store(true);
    syscall(SYS_tgkill, getpid(), watchThread_.load(), watchSignal());
    watchdog_.join();
}

void Cpu::watchdogMain() {
    watchThread_.store(static_cast<int>(syscall(SYS_gettid)));
    sigset_t tick;
    sigemptyset(&tick);
    sigaddset(&tick, watchSignal());
    Clock& clock = machine_.clock();
    std::uint64_t seen = progress_.load(std::memory_order_relaxed);
    while (!watchStop_.load()) {
        if (sigwaitinfo(&tick, nullptr) != watchSignal() || watchStop_.load()) {
            continue;
        }
        // A whole period of the CPU's running time without a delivery point or a wake-up,
        // while events are due or INTR is up: the flow stays away from delivery points.
        const std::uint64_t progress = progress_.load(std::memory_order_relaxed);
        if (progress == seen && !halted_.load(std::memory_order_relaxed) &&
            (clock.earliestDue() <= clock.hostNow() || intr())) {
            pthread_kill(thread_, doorbellSignal());
        }
        seen = progress;
    }
}

}  // namespace pc
