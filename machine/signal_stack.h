// The CPU thread's alternate signal stack. Every signal handler the process installs (other
// than the CPU's doorbell, which moves onto a stack of the machine's by itself) is installed
// with SA_ONSTACK, so that a signal taken while interrupt-level code runs on one of the
// program's 4 KB interrupt stacks puts its kernel frame and its handler's frames here instead.
#pragma once

#include <cstddef>

namespace pc {

// Size of the alternate stack: a kernel signal frame with the extended FPU state takes a few
// KB; the rest is for the handlers (the power-fail path, the sanitizers' own reports).
constexpr std::size_t kSignalStackSize = 256 * 1024;

// Gives the calling thread its alternate signal stack (mapped once per thread, with a guard
// page below it, never taken from the program's heap). Idempotent on one thread. False when
// the stack could not be mapped or installed.
bool giveCpuThreadSignalStack();

}  // namespace pc
