// The machine lock. Every port access of the CPU takes it (several hundred thousand times a
// second on busy lines) while other threads seldom contend, so the uncontended lock and unlock
// are one atomic instruction each, inline; a contended lock spins briefly (holders keep it for
// a register access or one event) and then sleeps on a futex.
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
        std::uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            lockContended();
        }
    }
    bool try_lock() {
        std::uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) {
            wakeOne();
        }
    }

  private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kHeldWithSleepers = 2;

    void lockContended();
    void wakeOne();

    std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace pc
