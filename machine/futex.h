// Futex waits and wakes on a 32-bit word of this process (the halt, the machine lock).
#pragma once

#include <atomic>
#include <cstdint>

namespace pc {

// Sleeps while *pWord == expected, until woken, a signal, or the absolute monotonic host time
// hostUntil (ns; kNever-like INT64_MAX: no limit). The result and errno are the system call's.
long futexWait(std::atomic<std::uint32_t>* pWord, std::uint32_t expected, std::int64_t hostUntil);
// Wakes one sleeper on *pWord.
void futexWake(std::atomic<std::uint32_t>* pWord);

}  // namespace pc
