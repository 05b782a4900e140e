// Running a function on another stack: a real switch of the stack pointer (x86-64 assembly,
// with a ucontext fallback elsewhere), annotated for AddressSanitizer so that it knows which
// stack is in use.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define PC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PC_ASAN 1
#endif
#endif

#if defined(__x86_64__) && !defined(PC_ASAN)
// Calls fn(arg) with the stack pointer at newSp (rounded down to 16 bytes); stack_x86_64.S.
extern "C" void pc_switch_call(void* newSp, void (*fn)(void*), void* arg);
#endif

namespace pc {

// Calls fn(arg) with the stack pointer set to stackTop (rounded down to 16 bytes), then
// switches back. [stackBottom, stackTop) is the region, for the sanitizer.
#if defined(__x86_64__) && !defined(PC_ASAN)
// Nothing to tell a sanitizer: the switch calls fn directly, inline at the caller (every port
// access from interrupt level comes this way).
inline void callOnStack(void*, void* stackTop, void (*fn)(void*), void* arg) {
    pc_switch_call(stackTop, fn, arg);
}
#else
void callOnStack(void* stackBottom, void* stackTop, void (*fn)(void*), void* arg);
#endif

}  // namespace pc
