// The one CPU of the modelled PC. The thread that boots the machine is the CPU: only it ever
// runs system code, the program's flow and every interrupt routine, and it alone runs the
// machine's clock events (clock.h).
//
// Interrupt flag: a virtual IF. Delivery points: right after a port access, when InterruptsOn
// sets the flag, after each clock event, when a line is raised from the CPU thread. At a
// delivery point of the program's flow (not at interrupt level) the CPU first catches machine
// time up: it runs the events due by then in time order, taking after each what it raised.
// Then, when INTR is asserted and IF is 1, it takes the interrupt: the 8259A pair acknowledges
// (vector), IF goes to 0, the routine at that protected-mode vector runs, and on its return IF
// is restored to what it was (1), as IRET restores EFLAGS. A routine that sets IF lets other
// lines nest at its delivery points.
//
// Asynchronous delivery, for a flow that stays away from delivery points (a long computation):
// in real-time mode a watchdog thread looks, every kWatchPeriod of the CPU thread's own CPU
// time, at whether the CPU has made progress; when it has not for a whole period while events
// are due (or INTR is up), it sends the CPU thread the doorbell signal. A halted CPU uses no
// CPU time, so the watchdog sleeps with it. The handler runs the due events and takes what they
// raised, unless the flow is inside the machine (it may hold the lock), at interrupt level or
// inside a run of events already; with IF 0 it runs the events and leaves the interrupts for
// the flag. So machine time lags the host's by at most kLagBound (plus host scheduling) even
// then. The doorbell runs on the thread's alternate signal stack with every other signal the
// program handles blocked: the routines it calls move onto the program's interrupt stacks, and
// a nested signal would otherwise be put at the top of the alternate stack, over the live frame.
// No signal frame lands on one of the program's interrupt stacks, and the delivery path itself
// makes no signal-mask calls.
//
// The machine's own work done on behalf of interrupt-level code (port accesses, acknowledging,
// nested delivery) runs on a stack of the machine's, not on the caller's stack: on the real
// machine an IN or OUT instruction uses no stack at all, and the program's interrupt stacks
// are only 4 KB.
//
// Idle: a program flow that only polls (delivery points without port accesses and without an
// interrupt to take) halts after kIdleRun such points, as HLT would, and stays halted until it
// takes an interrupt. In real-time mode a halted CPU sleeps until the next event is due plus
// the machine's lag budget (MachineConfig::lagBudget), so that one wake-up runs the events of
// a stretch together, each at its own machine time; or until another thread arms an earlier
// event or raises INTR, a character arrives on a host line (the CPU waits on the host lines'
// descriptors itself and reads what arrives: it is due at once), or a signal arrives. It then
// runs the due events. A running CPU looks at the host lines every kArrivalLook of host time.
// Both waits use one epoll set that holds the eventfd and the lines' descriptors from one halt
// to the next, so that a wake-up costs the host no registration on each descriptor (ppoll's
// would); without a set (epoll refused) they fall back to ppoll on the descriptors gathered.
// No signal is involved. In manual mode time jumps to the next armed event (and on by the
// budget, for tests of it: MachineConfig::haltLagsOnManualClock).
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.h"
#include "machine_lock.h"
#include "stack.h"

namespace pc {

class Board;
class LineEnd;

using InterruptRoutine = void (*)();

// Gives the calling thread an alternate signal stack, unless it has one already. The CPU
// thread calls it when the machine boots; the handlers that run on it are installed with
// SA_ONSTACK. False when no stack could be made.
bool ensureCpuSignalStack();

class Cpu;

// The CPU the calling thread is, and its attachment (Cpu::attachThread).
struct CpuOfThread {
    const Cpu* cpu = nullptr;
    std::uint64_t attachment = 0;
};
extern constinit thread_local CpuOfThread tCpuOfThread;

class Cpu {
  public:
    // A run of this many empty delivery points counts as idle polling (a poll loop iteration
    // costs a few hundred nanoseconds, so this is some tens of microseconds of spinning, about
    // what a host thread's wake-up costs).
    static constexpr int kIdleRun = 64;
    // A running CPU's flow looks at the host lines for arrivals this often (host time); a
    // halted one waits on them.
    static constexpr Nanos kArrivalLook = kMillisecond;
    // The watchdog's period, in the CPU thread's CPU time. A flow that has made no delivery
    // point for a whole period while events are due gets the doorbell: an event waits at most
    // two periods (plus the host's scheduling).
    static constexpr Nanos kWatchPeriod = 5 * kMillisecond;
    static constexpr Nanos kLagBound = 2 * kWatchPeriod;

    explicit Cpu(Board& machine);
    ~Cpu();

    // Called on the thread that becomes the CPU (Board::boot).
    void attachThread();
    void detachThread();
    // Asked at every clock read: a look at the calling thread's own record of the CPU it is
    // (and of which attachment, so that a record left by a thread that stopped being a CPU
    // without detaching never matches a later CPU at the same address).
    bool onCpuThread() const {
        return tCpuOfThread.cpu == this && tCpuOfThread.attachment == attachment_ &&
               attached_.load(std::memory_order_relaxed);
    }
    // Real-time mode: the watchdog thread (Board::boot and powerOff).
    void startWatchdog();
    void stopWatchdog();

    // Interrupt flag. Off/On give the previous value. On() is a delivery point.
    int interruptsOff();
    int interruptsOn();
    int interruptFlag() const { return if_.load(std::memory_order_relaxed); }
    int interruptDepth() const { return depth_; }

    // A delivery point without a port access.
    void deliveryPoint();
    // Takes whatever is deliverable now, without counting towards idle (the clock calls this
    // after each event it runs).
    void deliverPending();
    // One port access (or other machine work done on the CPU's behalf): runs fn(arg) with the
    // machine lock held, on the machine stack when called from interrupt level, notes the
    // access for idle detection, and makes a delivery point afterwards.
    void access(void (*fn)(void*), void* arg) {
        auto body = [fn, arg] { fn(arg); };
        access(body);
    }
    // The same for a callable (the bus's IN and OUT, inline: every register access of the
    // program comes this way).
    template <class Body>
    void access(Body& body) {
        if (depth_ > 0) {
            if (!onMachineStack_) {
                OnStackAccess<Body> call{this, &body};
                runOnMachineStack(&OnStackAccess<Body>::run, &call);
                return;
            }
        } else {
            // The access happens at the present machine time: what fell due before it runs
            // first.
            catchUp(false);
        }
        accessHere(body);
    }

    // From the PIC (lock held): INTR changed.
    void setIntr(bool level) {
        // Only the PIC writes INTR, under the machine lock: an unchanged level needs no store.
        if (intr_.load(std::memory_order_relaxed) == level) {
            return;
        }
        intr_.store(level, std::memory_order_release);
        if (level && halted_.load(std::memory_order_relaxed)) {
            wakeHalt();  // raised from another thread while the CPU sleeps
        }
    }
    bool intr() const { return intr_.load(std::memory_order_acquire); }
    // From the clock (lock held, any thread): the earliest event is now due at `due`.
    void eventArmed(Nanos due);
    // Any thread: a host line's descriptor came or went (arrivalFd). A halted CPU wakes and
    // waits again on the descriptors as they are now.
    void hostLinesChanged() {
        linesGeneration_.fetch_add(1, std::memory_order_acq_rel);
        wakeHalt();
    }

    // The CPU thread is inside the machine (it may hold the lock): the doorbell waits.
    void enterMachine() {
        inMachine_.store(true, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    void leaveMachine() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        inMachine_.store(false, std::memory_order_relaxed);
    }

    // Statistics for tests and benchmarks.
    std::uint64_t interruptsTaken() const { return taken_; }
    std::uint64_t halts() const { return halts_; }
    std::uint64_t wakes() const { return wakes_.load(std::memory_order_relaxed); }
    std::uint64_t doorbells() const { return doorbells_.load(std::memory_order_relaxed); }

    // Test API: the stack pointer region of the machine stack (so tests can tell it apart).
    bool onMachineStack(const void* address) const;

  private:
    template <class Body>
    struct OnStackAccess {
        Cpu* cpu;
        Body* body;
        static void run(void* p) {
            auto* call = static_cast<OnStackAccess*>(p);
            call->cpu->accessHere(*call->body);
        }
    };
    template <class Body>
    void accessHere(Body& body) {
        idleRun_ = 0;
        enterMachine();
        {
            std::lock_guard<MachineMutex> guard(lock_);
            body();
        }
        leaveMachine();
        takeOrIdle();
    }

    friend void doorbellHandler(int);
    friend class Board;
    void catchUp(bool idlePoint);
    // After a delivery point's catch-up: takes what INTR presents, or counts towards idle.
    void takeOrIdle() {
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
    void runOnMachineStack(void (*fn)(void*), void* arg) {
        if (onMachineStack_ || machineStack_ == nullptr) {
            fn(arg);
            return;
        }
        onMachineStack_ = true;
        callOnStack(machineStack_, machineResume_, fn, arg);
        onMachineStack_ = false;
    }
    void takeInterrupts();  // with IF 1: take every deliverable interrupt
    void takeOne();
    void halt();
    bool sleepUntilDue();
    void wakeHalt();
    // Host lines: the descriptors to wait on after pSet[first], and the reading of those that
    // showed something.
    int gatherArrivals(int first);
    void takeArrivals(int first, int count);
    void lookForArrivals();
    // The epoll set: brought up to the lines' descriptors as they are now (false: no set, use
    // ppoll), and the reading of the lines in `count` events it returned.
    bool syncWaitSet();
    void makeWaitSet();
    void takeReady(int count);
    void watchdogMain();

    Board& machine_;
    MachineMutex& lock_;  // the machine's
    std::atomic<int> if_{1};
    std::atomic<bool> intr_{false};
    std::atomic<bool> inMachine_{false};  // CPU thread is inside machine code (lock may be held)
    std::atomic<bool> attached_{false};
    pthread_t thread_{};
    std::uint64_t attachment_ = 0;  // this attachment's number, unique in the process
    int depth_ = 0;                 // interrupt routines in progress
    int idleRun_ = 0;
    bool onMachineStack_ = false;
    char* machineStack_ = nullptr;   // base of the machine stack region
    char* machineResume_ = nullptr;  // where the next switch onto the machine stack begins
    std::uint64_t taken_ = 0;
    std::uint64_t halts_ = 0;

    // The halt: an eventfd that wakers post once, and what the sleeper waits for (lock held).
    int wakeFd_ = -1;
    std::atomic<bool> wakePosted_{false};
    std::atomic<bool> halted_{false};
    Nanos lagBudget_ = 0;
    // The line ends on host devices, and the set a halt waits on (the eventfd first): sized at
    // attach, so that a halt allocates nothing.
    std::vector<LineEnd*> hostLines_;
    std::vector<pollfd> waitSet_;
    std::vector<LineEnd*> waitOwners_;
    // The epoll set (-1: none), the descriptor each host line has in it (-1: none), the events a
    // wait returns, and the generation of hostLinesChanged it was made at: a line that went
    // down and came back may have a new descriptor under its old number, which the set would
    // not follow, so a new generation makes the set anew.
    int epollFd_ = -1;
    std::vector<int> registered_;
    std::vector<epoll_event> ready_;
    std::atomic<std::uint64_t> linesGeneration_{0};
    std::uint64_t setGeneration_ = 0;
    Nanos nextArrivalLook_ = 0;
    std::atomic<Nanos> haltUntil_{0};
    std::atomic<std::uint64_t> wakes_{0};

    // The watchdog.
    std::atomic<std::uint64_t> progress_{0};  // delivery points and wakes of the flow
    std::atomic<std::uint64_t> doorbells_{0};
    std::atomic<bool> watchStop_{false};
    std::atomic<int> watchThread_{0};  // its kernel thread id
    timer_t watchTimer_{};
    bool watchTimerMade_ = false;
    std::thread watchdog_;
};

void doorbellHandler(int);

}  // namespace pc
