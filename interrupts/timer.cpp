/* The tick timers: IRQ 0 counted in nTicks and eight countdown timers. The handler always
 * passes the interrupt on, so the system's own timer service (and the time of day) keeps
 * running underneath. */
#include "interrupts/timer.h"

#include <atomic>

#include "interrupts/irq_g.h"
#include "interrupts/platform.h"

/* The handler's section, bounded by the linker, so that its code is locked as one region. */
extern "C" const char __start_timer_isr[];
extern "C" const char __stop_timer_isr[];

#define TIMER_ISR_CODE __attribute__((section("timer_isr"), noinline))

/* A test build's delivery point between the two stores of a record: where a PC could take the
 * tick that bTIMERBusy holds off. Nothing outside a test build. */
#if defined(IRQ_TEST_POINTS)
#include "interrupts/test_point.h"
#define TIMER_POINT() TestPoint()
#else
#define TIMER_POINT() ((void)0)
#endif

/* A count is in ticks of a nominal 50 ms. */
#define TIMER_MS_PER_TICK 50
/* Callback argument: the timer number in bits 8 to 15, the event code in the low byte. */
#define TIMER_EVENT_EXPIRED 5

struct TIMER Timers[TIMER_COUNT];
volatile uint32_t nTicks;
int bTIMERInit;
volatile int bTIMERBusy;

TIMER_ISR_CODE int TIMERHandler(void) {
    nTicks = nTicks + 1;
    if (bTIMERBusy) {
        /* TIMERSet or TIMERClear is between its two stores: this tick is lost to the timers. */
        return 1;
    }
    for (int nTimer = TIMER_COUNT - 1; nTimer >= 0; nTimer--) {
        if (Timers[nTimer].nTimer != 0) {
            /* Modular, so that a negative count that never runs out cannot overflow. */
            Timers[nTimer].nTimer = (int)((unsigned int)Timers[nTimer].nTimer - 1u);
            if (Timers[nTimer].nTimer == 0 && Timers[nTimer].Callback != 0) {
                Timers[nTimer].Callback(nTimer * 256 + TIMER_EVENT_EXPIRED);
            }
        }
    }
    return 1;
}

namespace {

/* Locks what the handler touches: its code, the table, both flags and the tick count. */
int TIMERLock(void) {
    const struct LOCKREGION aRegions[] = {
        {__start_timer_isr, (unsigned long)(__stop_timer_isr - __start_timer_isr), LOCK_CODE},
        {Timers, sizeof Timers, LOCK_DATA},
        {(const void*)&nTicks, sizeof nTicks, LOCK_DATA},
        {&bTIMERInit, sizeof bTIMERInit, LOCK_DATA},
        {(const void*)&bTIMERBusy, sizeof bTIMERBusy, LOCK_DATA},
    };
    return LockRegions(aRegions, sizeof aRegions / sizeof aRegions[0]);
}

}  // namespace

int TIMERInit(void) {
    SYSTEM_ASSERT("timer", !bTIMERInit);

    if (TIMERLock() != 0) {
        return 0;
    }
    /* The records and the count are fresh before IRQ 0 is hooked, so the first tick after the
     * hook neither counts down a record left from an earlier run nor calls its callback. */
    for (int nTimer = 0; nTimer < TIMER_COUNT; nTimer++) {
        Timers[nTimer].nTimer = 0;
        Timers[nTimer].Callback = 0;
    }
    nTicks = 0;
    if (!IRQInstallHandler(0, TIMERHandler)) {
        return 0;
    }
    bTIMERInit = 1;
    return 1;
}

void TIMERShutdown(void) {
    SYSTEM_ASSERT("timer", bTIMERInit);
    IRQRemoveHandler(0);
    bTIMERInit = 0;
}

void TIMERSet(int nTimer, int nTime, TIMERCALLBACK Callback) {
    SYSTEM_ASSERT("timer", bTIMERInit);
    SYSTEM_ASSERT("timer", nTimer < 8);
    SYSTEM_ASSERT("timer", nTimer >= 0);

    /* The fences keep the compiler from moving the two stores out from between the flag's
     * changes (the handler interrupts this thread, so a compiler barrier is all it takes). */
    bTIMERBusy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    Timers[nTimer].nTimer = nTime / TIMER_MS_PER_TICK + 1;
    TIMER_POINT();
    Timers[nTimer].Callback = Callback;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    bTIMERBusy = 0;
}

int TIMERExpired(int nTimer) {
    SYSTEM_ASSERT("timer", bTIMERInit);
    SYSTEM_ASSERT("timer", nTimer < 8);
    SYSTEM_ASSERT("timer", nTimer >= 0);

    /* A fresh read of the count on every call (callers poll in a loop). */
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (Timers[nTimer].nTimer > 0) {
        return 0;
    }
    SYSTEM_ASSERT("timer", Timers[nTimer].nTimer == 0);
    return 1;
}

void TIMERClear(int nTimer) {
    SYSTEM_ASSERT("timer", bTIMERInit);
    SYSTEM_ASSERT("timer", nTimer < 8);
    SYSTEM_ASSERT("timer", nTimer >= 0);

    bTIMERBusy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    Timers[nTimer].nTimer = 0;
    TIMER_POINT();
    Timers[nTimer].Callback = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    bTIMERBusy = 0;
}
