#include "signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pc {

namespace {

constexpr std::size_t kGuardSize = 4096;

// The calling thread's stack, once mapped. A thread that ends leaves its mapping behind: a
// CPU thread lives as long as its machine, and the program's lives for the whole run.
thread_local char* tStackBase = nullptr;

}  // namespace

bool giveCpuThreadSignalStack() {
    if (tStackBase == nullptr) {
        void* region = mmap(nullptr, kSignalStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) {
            return false;
        }
        mprotect(region, kGuardSize, PROT_NONE);
        tStackBase = static_cast<char*>(region) + kGuardSize;
    }
    stack_t stack = {};
    stack.ss_sp = tStackBase;
    stack.ss_size = kSignalStackSize;
    stack.ss_flags = 0;
    return sigaltstack(&stack, nullptr) == 0;
}

}  // namespace pc
