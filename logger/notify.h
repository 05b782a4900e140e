/* The service manager's notification protocol, for crv run as a service of Type=notify (the
 * unit crv@.service): the logger tells the manager, through libsystemd's sd_notify, that
 *
 *   READY=1     the port is open and DTR raised (NotifyReady);
 *   WATCHDOG=1  the line loop turns: every half of WATCHDOG_USEC while the loop runs, when the
 *               manager asked for it (sd_watchdog_enabled, which also honours WATCHDOG_PID), so
 *               that a loop held still, for example by output that cannot be written, lets the
 *               watchdog run out and the manager restart the service (NotifyLoop);
 *   STOPPING=1  a stop signal has started the release (NotifyStopping);
 *   STATUS=     the port and the time of the last reading, at most once a second.
 *
 * Without NOTIFY_SOCKET (not a service) nothing is sent and NotifyLoop costs the test of one
 * flag. A NOTIFY_SOCKET that cannot be reached, or a WATCHDOG_USEC or WATCHDOG_PID that is not
 * a number, gives one warning event line, and logging goes on without what failed. Built
 * without libsystemd (NOTIFY_PROTOCOL 0) the protocol is off, and a NOTIFY_SOCKET given gets
 * one warning. Everything here runs in the program's one thread. */
#pragma once

#include <stdint.h>

/* 1 when the protocol is built in (libsystemd was found), else 0. */
extern const int NOTIFY_PROTOCOL;

/* The clock the watchdog's and the status's timing runs on, in nanoseconds: CLOCK_MONOTONIC
 * unless a test puts its own. */
typedef int64_t (*NOTIFYCLOCK)(void);
extern NOTIFYCLOCK pNotifyClock;

/* At most one STATUS= a second: the line loop may take hundreds of lines a second. */
#define NOTIFY_STATUS_EVERY_NS 1000000000LL

/* The port is open and DTR raised (nPort as the user names it: 1 = COM1). Reads NOTIFY_SOCKET
 * and the watchdog's settings, and sends READY=1 with the first STATUS=. */
void NotifyReady(int nPort);

/* One turn of the line loop (each line taken, and each poll while waiting): sends WATCHDOG=1
 * when half the watchdog's time has passed since the last, and STATUS= when a reading came
 * since the last and a second has passed. */
void NotifyLoop(void);

/* A stop signal (nSignal) started the release: sends STOPPING=1 once, however often called. */
void NotifyStopping(int nSignal);
