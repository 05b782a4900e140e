// The machine's one event scheduler. Every timed behaviour of a device (timer ticks, character
// times, FIFO time-outs, a line's far end sending) is a ClockEvent armed on this clock.
//
// Contract:
//  - Times are nanoseconds since the machine booted (Nanos).
//  - arm(), disarm() and now() are called with the machine lock held (see board.h). Events
//    run on the CPU thread only, in both clock modes, each at its own due time: while an event
//    runs, and while the interrupts it raised are taken, now() on the CPU thread is that due
//    time. An event's function runs with the lock held; it may arm and disarm events, change
//    device state and raise or lower IRQ lines. It must not run system code.
//  - Arming never allocates: a ClockEvent is owned by its device and linked into the clock's list
//    in place. This matters because a UART register access from an interrupt routine may arm an
//    event, and an interrupt routine may have interrupted the program inside malloc.
//  - Events due at the same time run in the order they were armed.
//
// Machine time. In manual mode it stands still until a test advances it. In real-time mode it
// follows the host's monotonic clock: the CPU thread catches it up at every delivery point of
// the program's flow (and on every wake from a halt) by running the events that have fallen
// due meanwhile, in time order, with a delivery point after each. A thread other than the CPU
// reads the host's time since boot from now(), so what it arms is due at the host's present.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace pc {

using Nanos = std::int64_t;

constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;
constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

class Board;

class ClockEvent {
  public:
    using Fn = void (*)(void* pContext);
    ClockEvent(Fn fn, void* pContext) : fn_(fn), context_(pContext) {}
    ~ClockEvent();  // disarms itself (takes no lock: the owner's destructor runs with it held
                    // or after the machine is stopped)
    ClockEvent(const ClockEvent&) = delete;
    ClockEvent& operator=(const ClockEvent&) = delete;

    bool armed() const { return armed_; }
    Nanos due() const { return due_; }

  private:
    friend class Clock;
    Fn fn_;
    void* context_;
    bool armed_ = false;
    Nanos due_ = 0;
    ClockEvent* next_ = nullptr;
    ClockEvent* prev_ = nullptr;
    class Clock* clock_ = nullptr;
};

enum class ClockMode {
    kRealTime,  // time follows the host's monotonic clock
    kManual,    // time stands still until a test advances it
};

class Clock {
  public:
    Clock(Board& machine, ClockMode mode);
    ~Clock();

    ClockMode mode() const { return mode_; }

    // Lock held.
    Nanos now() const;
    // Lock held, any thread: machine time as the CPU thread has it (now() on the CPU thread).
    // The trace stamps events with it, so that one a host thread records is not ahead of the
    // CPU's next ones.
    Nanos machineTime() const { return now_; }
    void arm(ClockEvent& event, Nanos due);
    void armAfter(ClockEvent& event, Nanos delay) { arm(event, now() + delay); }
    void disarm(ClockEvent& event);
    // Due time of the earliest armed event, or -1 when none is armed.
    Nanos nextDue() const;

    // Any thread, no lock: the host's monotonic time since boot (manual mode: machine time).
    Nanos hostNow() const;
    // Whether an event is due by machine time `time` (no lock; a hint, rechecked under it).
    bool dueBy(Nanos time) const { return nextDue_.load(std::memory_order_acquire) <= time; }
    Nanos earliestDue() const { return nextDue_.load(std::memory_order_acquire); }

    // CPU thread, lock NOT held. Runs every event due by `time` in time order, each at its own
    // time, with a CPU delivery point after each (so an interrupt an event raises is taken
    // before the next event runs); then machine time stands at `time` (or where it was, if
    // later). Does nothing when a run is already in progress further up the stack.
    void runDue(Nanos time);
    // The catch-up of a delivery point: manual mode runs what is due now (events armed with no
    // delay), real-time mode what is due by the host's clock.
    void catchUp() { runDue(mode_ == ClockMode::kManual ? now_ : hostNow()); }
    bool running() const { return running_.load(std::memory_order_relaxed); }
    // Real-time mode, CPU thread, nothing due by `time`: machine time moves on to it. (Only the
    // CPU thread reads machine time in this mode; other threads read the host's.)
    void moveTo(Nanos time) {
        if (time > now_) {
            now_ = time;
        }
    }

    // Manual mode, CPU thread, lock NOT held: moves time forward through runDue.
    void advance(Nanos delta);
    void advanceTo(Nanos time);
    // Manual mode: jumps to the earliest armed event and runs everything due then. Returns false
    // when no event is armed. This is what a halted CPU does in manual mode: time passes until
    // something happens.
    bool runToNextEvent();

    // Real-time statistics for benchmarks and tests: the largest lateness of an event (host
    // time when it ran less its due time) since the last reset, and events run.
    Nanos maxLateness() const { return maxLateness_.load(std::memory_order_relaxed); }
    std::uint64_t eventsRun() const { return eventsRun_.load(std::memory_order_relaxed); }
    void resetStatistics() { maxLateness_.store(0, std::memory_order_relaxed); }
    // Host monotonic time (ns) at boot: machine time 0.
    std::int64_t bootHost() const { return bootHost_; }

  private:
    void link(ClockEvent& event, ClockEvent* after);
    void unlink(ClockEvent& event);
    void headChanged();

    Board& machine_;
    ClockMode mode_;
    Nanos now_ = 0;                       // machine time on the CPU thread (lock held to change)
    std::int64_t bootHost_ = 0;           // host monotonic time at construction, ns
    ClockEvent* head_ = nullptr;          // sorted by due time, ties in arming order
    std::atomic<Nanos> nextDue_{kNever};  // head_'s due time, for the lock-free checks
    std::atomic<bool> running_{false};    // runDue is on the CPU thread's stack
    std::atomic<Nanos> maxLateness_{0};
    std::atomic<std::uint64_t> eventsRun_{0};
};

}  // namespace pc
