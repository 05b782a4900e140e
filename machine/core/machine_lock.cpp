#include "machine_lock.h"

#include <sched.h>
#include <time.h>

namespace pc {

void MachineMutex::lockContended() {
    constexpr int kSpins = 200;
    constexpr int kYields = 20;
    // The holder was descheduled while it held the lock: look again this often.
    constexpr long kPollNanos = 20000;
    for (int round = 0;; ++round) {
        if (!held_.load(std::memory_order_relaxed) && try_lock()) {
            return;
        }
        if (round < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else if (round < kSpins + kYields) {
            sched_yield();
        } else {
            const timespec pause{0, kPollNanos};
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace pc
