/* Eight software countdown timers driven by the system timer interrupt, IRQ 0, and the tick
 * count that the serial library's time limits use. */
#pragma once

#include <stdint.h>

typedef void (*TIMERCALLBACK)(int nEvent);

struct TIMER {
    int nTimer;             /* ticks left; 0 = run out or never armed */
    TIMERCALLBACK Callback; /* null: none */
};

#define TIMER_COUNT 8

extern struct TIMER Timers[TIMER_COUNT];
extern volatile uint32_t nTicks; /* IRQ 0 interrupts since TIMERInit; wraps */
extern int bTIMERInit;
extern volatile int bTIMERBusy;

int TIMERInit(void);
void TIMERShutdown(void);
void TIMERSet(int nTimer, int nTime, TIMERCALLBACK Callback);
int TIMERExpired(int nTimer);
void TIMERClear(int nTimer);
int TIMERHandler(void);
