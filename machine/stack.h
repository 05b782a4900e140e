// Running a function on another stack: a real switch of the stack pointer (x86-64 assembly,
// with a ucontext fallback elsewhere), annotated for AddressSanitizer so that it knows which
// stack is in use.
#pragma once

#include <cstddef>

namespace pc {

// Calls fn(arg) with the stack pointer set to stackTop (rounded down to 16 bytes), then
// switches back. [stackBottom, stackTop) is the region, for the sanitizer.
void callOnStack(void* stackBottom, void* stackTop, void (*fn)(void*), void* arg);

}  // namespace pc
