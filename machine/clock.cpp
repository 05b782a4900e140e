/*
 * Keeps the armed events in one linked list sorted by due time and runs them from its head,
 * holding the machine lock and unlinking each before calling its function. In real-time mode a
 * thread sleeps until the head falls due or a notification wakes it. In manual mode advanceTo
 * steps the time from event to event on the caller's thread instead.
 */
#include "clock.h"

#include <mutex>
#include <thread>

#include "machine.h"

namespace pc {

namespace {

std::int64_t hostMonotonicNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ClockEvent::~ClockEvent() {
    if (armed_ && clock_ != nullptr) {
        clock_->disarm(*this);
    }
}

Clock::Clock(Machine& machine, ClockMode mode)
    : machine_(machine), mode_(mode), bootHost_(hostMonotonicNanos()) {}

Clock::~Clock() {
    // The thread walks the list, so it is joined before the list is taken apart. Unlinking clears
    // armed_, so an event destroyed later does not call back into this clock.
    stopThread();
    while (head_ != nullptr) {
        unlink(*head_);
    }
}

Nanos Clock::now() const {
    if (mode_ == ClockMode::kManual) {
        return manualNow_;
    }
    return hostMonotonicNanos() - bootHost_;
}

void Clock::link(ClockEvent& event) {
    // The list is short (a few events per device), so a sorted insert is cheap and allocates
    // nothing.
    ClockEvent* prev = nullptr;
    ClockEvent* cur = head_;
    // Passing over equal due times keeps arming order: with A and B both due at 100 and A armed
    // first, B lands behind A.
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

void Clock::arm(ClockEvent& event, Nanos due) {
    if (event.armed_) {
        // Taken out before due_ changes, since link places an event only by walking from the head.
        unlink(event);
    }
    event.due_ = due;
    event.seq_ = ++seq_;
    link(event);
    // Only a new head can shorten the thread's sleep; an event further back is found when the loop
    // next looks.
    if (head_ == &event && threadRunning_) {
        wake_.notify_one();
    }
}

void Clock::disarm(ClockEvent& event) {
    if (event.armed_) {
        unlink(event);
    }
}

Nanos Clock::nextDue() const {
    return head_ != nullptr ? head_->due_ : -1;
}

void Clock::advance(Nanos delta) {
    advanceTo(now() + delta);
}

void Clock::advanceTo(Nanos time) {
    for (;;) {
        {
            MachineLock guard(machine_.lock());
            if (head_ == nullptr || head_->due_ > time) {
                if (time > manualNow_) {
                    manualNow_ = time;
                }
                return;
            }
            ClockEvent& event = *head_;
            // An event already overdue runs at the present time, so time never steps back. From 0
            // with events at 10 and 30, advanceTo(20) runs the first at 10, then stops at 20.
            if (event.due_ > manualNow_) {
                manualNow_ = event.due_;
            }
            // Unlinked first, so that the function can arm the same event again.
            unlink(event);
            event.fn_(event.context_);
        }
        machine_.cpu().deliverPending();
    }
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

void Clock::startThread() {
    if (mode_ != ClockMode::kRealTime || thread_ != nullptr) {
        return;
    }
    {
        MachineLock guard(machine_.lock());
        stop_ = false;
        threadRunning_ = true;
    }
    thread_ = new std::thread([this] { threadMain(); });
}

void Clock::stopThread() {
    if (thread_ == nullptr) {
        return;
    }
    {
        MachineLock guard(machine_.lock());
        stop_ = true;
        threadRunning_ = false;
        wake_.notify_all();
    }
    auto* thread = static_cast<std::thread*>(thread_);
    // Joined with the lock released, because the thread needs it to return from its wait and see
    // stop_.
    thread->join();
    delete thread;
    thread_ = nullptr;
}

void Clock::threadMain() {
    std::unique_lock<std::mutex> lock(machine_.lock());
    while (!stop_) {
        if (head_ == nullptr) {
            wake_.wait(lock);
            continue;
        }
        Nanos due = head_->due_;
        Nanos current = now();
        if (due > current) {
            wake_.wait_for(lock, std::chrono::nanoseconds(due - current));
            // Looks at the head afresh after every wake, whether by time-out, notification or
            // spuriously, as it may have changed meanwhile.
            continue;
        }
        ClockEvent& event = *head_;
        unlink(event);
        event.fn_(event.context_);
    }
}

}  // namespace pc
