// The machine's one event scheduler. Every timed behaviour of a device (timer ticks, character
// times, FIFO time-outs, a line's far end sending) is a ClockEvent armed on this clock.
//
// Contract:
//  - Times are nanoseconds since the machine booted (Nanos).
//  - arm(), disarm() and now() are called with the machine lock held (see machine.h); an event's
//    function also runs with the lock held, on whichever thread runs the clock: the clock thread
//    in real-time mode, the CPU thread in manual mode. It may arm and disarm events, change device
//    state and raise or lower IRQ lines. It must not run system code.
//  - Arming never allocates: a ClockEvent is owned by its device and linked into the clock's list
//    in place. This matters because a UART register access from an interrupt routine may arm an
//    event, and an interrupt routine may have interrupted the program inside malloc.
//  - Events due at the same time run in the order they were armed.
#pragma once

#include <condition_variable>
#include <cstdint>

namespace pc {

using Nanos = std::int64_t;

constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;

class Machine;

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
    std::uint64_t seq_ = 0;  // arming order, breaks ties between equal due times
    ClockEvent* next_ = nullptr;
    ClockEvent* prev_ = nullptr;
    class Clock* clock_ = nullptr;
};

enum class ClockMode {
    kRealTime,  // time follows the host's monotonic clock; a clock thread runs due events
    kManual,    // time stands still until a test advances it; events run on the CPU thread
};

class Clock {
  public:
    Clock(Machine& machine, ClockMode mode);
    ~Clock();

    ClockMode mode() const { return mode_; }

    // Lock held.
    Nanos now() const;
    void arm(ClockEvent& event, Nanos due);
    void armAfter(ClockEvent& event, Nanos delay) { arm(event, now() + delay); }
    void disarm(ClockEvent& event);
    // Due time of the earliest armed event, or -1 when none is armed.
    Nanos nextDue() const;

    // Manual mode, CPU thread, lock NOT held: moves time forward, running every event that
    // falls due on the way in time order, each at its own time, with a CPU delivery point after
    // each (so an interrupt an event raises is taken before the next event runs).
    void advance(Nanos delta);
    void advanceTo(Nanos time);
    // Manual mode: jumps to the earliest armed event and runs everything due then. Returns false
    // when no event is armed. This is what a halted CPU does in manual mode: time passes until
    // something happens.
    bool runToNextEvent();

    // Real-time mode: start and stop the clock thread (called by Machine::boot/powerOff).
    void startThread();
    void stopThread();

  private:
    void link(ClockEvent& event);
    void unlink(ClockEvent& event);
    void runDueLocked(Nanos upTo, bool deliverAfterEach);
    void threadMain();

    Machine& machine_;
    ClockMode mode_;
    Nanos manualNow_ = 0;
    std::int64_t bootHost_ = 0;  // host monotonic time at construction, ns
    std::uint64_t seq_ = 0;
    ClockEvent* head_ = nullptr;  // sorted by (due, seq)
    bool stop_ = false;
    bool threadRunning_ = false;
    std::condition_variable wake_;
    void* thread_ = nullptr;  // std::thread*, kept opaque to keep this header light
};

}  // namespace pc
