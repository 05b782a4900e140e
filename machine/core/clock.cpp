#include "clock.h"

#include <time.h>

#include <mutex>

#include "board.h"

namespace pc {

namespace {

std::int64_t hostMonotonicNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

}  // namespace

ClockEvent::~ClockEvent() {
    if (armed_ && clock_ != nullptr) {
        clock_->disarm(*this);
    }
}

Clock::Clock(Board& machine, ClockMode mode)
    : machine_(machine), mode_(mode), bootHost_(hostMonotonicNanos()) {}

Clock::~Clock() {
    while (head_ != nullptr) {
        unlink(*head_);
    }
}

Nanos Clock::hostNow() const {
    if (mode_ == ClockMode::kManual) {
        return now_;
    }
    return hostMonotonicNanos() - bootHost_;
}

Nanos Clock::now() const {
    if (mode_ == ClockMode::kManual || machine_.cpu().onCpuThread()) {
        return now_;
    }
    return hostNow();
}

void Clock::link(ClockEvent& event, ClockEvent* after) {
    // The list is short (a few events per device), so a sorted insert is cheap and allocates
    // nothing. An event goes after those already armed for the same time. The search starts
    // after `after` (null: at the head), which the caller knows to be due no later.
    ClockEvent* prev = after;
    ClockEvent* cur = after != nullptr ? after->next_ : head_;
    while (cur != nullptr && cur->due_ <= event.due_) {
        prev = cur;
        cur = cur->next_;
    }
    event.prev_ = prev;
    event.next_ = cur;
    if (cur != nullptr) {
        cur->prev_ = &event;
    }
    if (prev != nullptr) {
        prev->next_ = &event;
    } else {
        head_ = &event;
    }
    event.armed_ = true;
    event.clock_ = this;
}

void Clock::unlink(ClockEvent& event) {
    if (event.prev_ != nullptr) {
        event.prev_->next_ = event.next_;
    } else {
        head_ = event.next_;
    }
    if (event.next_ != nullptr) {
        event.next_->prev_ = event.prev_;
    }
    event.prev_ = event.next_ = nullptr;
    event.armed_ = false;
}

void Clock::headChanged() {
    nextDue_.store(head_ != nullptr ? head_->due_ : kNever, std::memory_order_release);
}

void Clock::arm(ClockEvent& event, Nanos due) {
    const bool wasHead = head_ == &event;
    ClockEvent* after = nullptr;
    if (event.armed_) {
        // Re-armed for later (a FIFO time-out restarted, say): everything before its old
        // place is due no later, so the search for the new place starts there.
        if (due >= event.due_) {
            after = event.prev_;
        }
        unlink(event);
    }
    event.due_ = due;
    link(event, after);
    if (head_ == &event || wasHead) {
        headChanged();
        // A halted CPU sleeps until the head was due: an earlier one wakes it.
        machine_.cpu().eventArmed(head_->due_);
    }
}

void Clock::disarm(ClockEvent& event) {
    if (event.armed_) {
        const bool wasHead = head_ == &event;
        unlink(event);
        if (wasHead) {
            headChanged();
        }
    }
}

Nanos Clock::nextDue() const {
    return head_ != nullptr ? head_->due_ : -1;
}

void Clock::runDue(Nanos time) {
    if (running_.load(std::memory_order_relaxed)) {
        return;
    }
    running_.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    Cpu& cpu = machine_.cpu();
    for (;;) {
        bool ran = false;
        cpu.enterMachine();
        {
            MachineLock guard(machine_.lock());
            if (head_ == nullptr || head_->due_ > time) {
                if (time > now_) {
                    now_ = time;
                }
            } else {
                ClockEvent& event = *head_;
                if (event.due_ > now_) {
                    now_ = event.due_;
                }
                unlink(event);
                headChanged();
                if (mode_ == ClockMode::kRealTime) {
                    const Nanos late = time - event.due_;
                    if (late > maxLateness_.load(std::memory_order_relaxed)) {
                        maxLateness_.store(late, std::memory_order_relaxed);
                    }
                }
                eventsRun_.store(eventsRun_.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
                event.fn_(event.context_);
                ran = true;
            }
        }
        cpu.leaveMachine();
        if (!ran) {
            break;
        }
        cpu.deliverPending();
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    running_.store(false, std::memory_order_relaxed);
}

void Clock::advance(Nanos delta) {
    Nanos from;
    {
        MachineLock guard(machine_.lock());
        from = now_;
    }
    advanceTo(from + delta);
}

void Clock::advanceTo(Nanos time) {
    if (running_.load(std::memory_order_relaxed)) {
        // Called from an interrupt routine that an event's delivery took: the run further up
        // the stack goes on from here.
        running_.store(false, std::memory_order_relaxed);
        runDue(time);
        running_.store(true, std::memory_order_relaxed);
        return;
    }
    runDue(time);
}

bool Clock::runToNextEvent() {
    Nanos due;
    {
        MachineLock guard(machine_.lock());
        if (head_ == nullptr) {
            return false;
        }
        due = head_->due_;
    }
    advanceTo(due);
    return true;
}

}  // namespace pc
