/* A test build's extra delivery points. The serial library calls TestPoint at places where a
 * PC could take an interrupt but where no port access gives the modelled PC a chance to; only
 * test binaries link this (in every other build the library's calls compile to nothing).
 *
 * At each point the hook runs; when it gives nonzero, the action runs as one access of the
 * machine (machine lock held, off the program's interrupt stacks) and a delivery point follows,
 * so that an interrupt the action raises is taken there if the interrupt flag is set. */
#pragma once

typedef int (*TESTPOINTHOOK)(void);
typedef void (*TESTPOINTACTION)(void);

/* Both null: the points do nothing. */
void SetTestPointHooks(TESTPOINTHOOK Hook, TESTPOINTACTION Action);
void TestPoint(void);
