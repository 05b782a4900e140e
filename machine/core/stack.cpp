/*
 * Calls a function on a stack the caller supplies and returns once it is done. callOnStack packs
 * the call into a StackCall in its own frame and switches to trampoline, which runs the function
 * on the new stack. Both sides share that StackCall, which is how the sanitizer's state survives
 * the switch there and back.
 */
#include "stack.h"

#include <cstdint>

#if defined(PC_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__x86_64__) && defined(PC_ASAN)
extern "C" void pc_switch_call(void* newSp, void (*fn)(void*), void* arg);
#elif !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace pc {

namespace {

#if !defined(__x86_64__) || defined(PC_ASAN)
struct StackCall {
    void (*fn)(void*);
    void* arg;
    void* fakeStack;
    const void* oldBottom;
    std::size_t oldSize;
};

void trampoline(void* p) {
    auto* call = static_cast<StackCall*>(p);
#if defined(PC_ASAN)
    // Must come before fn runs: it completes the switch and yields the old stack's bounds, which
    // the switch back has to announce.
    __sanitizer_finish_switch_fiber(call->fakeStack, &call->oldBottom, &call->oldSize);
#endif
    call->fn(call->arg);
#if defined(PC_ASAN)
    __sanitizer_start_switch_fiber(&call->fakeStack, call->oldBottom, call->oldSize);
#endif
}
#endif

#if !defined(__x86_64__)
// Portable fallback: a ucontext switch does the same job at a higher cost.
void pc_switch_call(void* newSp, void (*fn)(void*), void* arg, void* bottom) {
    ucontext_t here, there;
    getcontext(&there);
    there.uc_stack.ss_sp = bottom;
    there.uc_stack.ss_size = static_cast<char*>(newSp) - static_cast<char*>(bottom);
    // When fn returns, its context ends and control resumes in here, just after swapcontext.
    there.uc_link = &here;
    makecontext(&there, reinterpret_cast<void (*)()>(fn), 1, arg);
    swapcontext(&here, &there);
}
#endif

}  // namespace

#if !defined(__x86_64__) || defined(PC_ASAN)
void callOnStack(void* stackBottom, void* stackTop, void (*fn)(void*), void* arg) {
    // May live in this frame, because the switch below does not return before fn has.
    StackCall call{fn, arg, nullptr, nullptr, 0};
#if defined(PC_ASAN)
    __sanitizer_start_switch_fiber(&call.fakeStack, stackBottom,
                                   static_cast<char*>(stackTop) - static_cast<char*>(stackBottom));
#endif
#if defined(__x86_64__)
    (void)stackBottom;
    pc_switch_call(stackTop, trampoline, &call);
#else
    pc_switch_call(stackTop, trampoline, &call, stackBottom);
#endif
#if defined(PC_ASAN)
    __sanitizer_finish_switch_fiber(call.fakeStack, nullptr, nullptr);
#endif
}
#endif

}  // namespace pc
