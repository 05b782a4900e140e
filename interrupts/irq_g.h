/* The IRQ vector manager: lets an ordinary function serve a hardware interrupt line, running
 * it on one of eight private interrupt stacks. */
#pragma once

#include <stdint.h>

/* A handler takes nothing and gives non-zero to pass the interrupt on to the vector's previous
 * owner, or 0 when it has done everything the interrupt needs, end-of-interrupt included. */
typedef int (*IRQHANDLER)(void);

struct IRQVector {
    uintptr_t offset;  /* host code address of the previous owner's routine */
    uint16_t selector; /* 0: nothing saved for the line */
};

#define IRQ_LINES 16
#define IRQ_STACKS 8
#define IRQ_STACK_SIZE 4096 /* bytes per stack block */
#define IRQ_STACK_TOP 4080  /* initial stack pointer, from the block's start */

extern IRQHANDLER IRQHandlers[IRQ_LINES];
extern struct IRQVector OldIRQVectors[IRQ_LINES];
extern void (*const IRQWrappers[IRQ_LINES])(void);
extern uintptr_t IRQStacks[IRQ_STACKS]; /* free: initial stack pointer; busy: 0 */
extern int bInitIRQ;
/* The program's data-segment alias, copied at set-up into a locked word of the manager's own:
 * the wrappers load it at interrupt time. */
extern int nIRQDataAlias;
/* Lines whose interrupt came while all eight stacks were busy (bit n: line n), each still in
 * service at the controller; the wrapper that next frees a stack serves them. */
extern unsigned int nIRQDeferred;

int IRQInstallHandler(int nIRQ, IRQHANDLER IRQHandler);
void IRQRemoveHandler(int nIRQ);

/* The stretch of code that holds all sixteen wrappers (locked as one region at set-up). */
const void* IRQWrapperCodeStart(void);
unsigned long IRQWrapperCodeSize(void);
