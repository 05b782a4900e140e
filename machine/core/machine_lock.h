// The machine lock. Every port access of the CPU takes it (several hundred thousand times a
// second on busy lines) while other threads seldom contend, so it is built for the
// uncontended case: taking it is one atomic instruction, inline, and releasing it a plain
// store. A thread that finds it held spins briefly (a holder keeps it for a register access or
// one event), then yields, and only if the holder was descheduled meanwhile polls it with
// short sleeps; no wake-up call is needed on release.
#pragma once

#include <atomic>
#include <cstdint>

namespace pc {

class MachineMutex {
  public:
    MachineMutex() = default;
    MachineMutex(const MachineMutex&) = delete;
    MachineMutex& operator=(const MachineMutex&) = delete;

    void lock() {
        if (!try_lock()) {
            lockContended();
        }
    }
    bool try_lock() {
        bool expected = false;
        return held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void unlock() { held_.store(false, std::memory_order_release); }

  private:
    void lockContended();

    std::atomic<bool> held_{false};
};

}  // namespace pc
