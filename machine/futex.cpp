#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <limits>

#include "machine_lock.h"

namespace pc {

long futexWait(std::atomic<std::uint32_t>* pWord, std::uint32_t expected, std::int64_t hostUntil) {
    constexpr std::int64_t kSecondNanos = 1000000000;
    timespec until{};
    timespec* pUntil = nullptr;
    if (hostUntil != std::numeric_limits<std::int64_t>::max()) {
        until.tv_sec = static_cast<time_t>(hostUntil / kSecondNanos);
        until.tv_nsec = static_cast<long>(hostUntil % kSecondNanos);
        pUntil = &until;
    }
    // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock.
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(pWord),
                   FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, pUntil, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

void futexWake(std::atomic<std::uint32_t>* pWord) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(pWord), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1,
            nullptr, nullptr, 0);
}

void MachineMutex::lockContended() {
    // A holder keeps the lock for a register access or an event: a short spin usually finds
    // it free again without a system call.
    for (int spin = 0; spin < 100; ++spin) {
        std::uint32_t expected = kFree;
        if (state_.load(std::memory_order_relaxed) == kFree &&
            state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Mark the lock as having sleepers; whoever unlocks it then wakes one.
    while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
        futexWait(&state_, kHeldWithSleepers, std::numeric_limits<std::int64_t>::max());
    }
}

void MachineMutex::wakeOne() {
    futexWake(&state_);
}

}  // namespace pc
