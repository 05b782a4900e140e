// Start-up code of the program: before main it registers how the PC the program runs on is
// powered on, and the power-off after the program's last exit hook; the PC itself is powered on
// when the program asks the platform for it (PowerOnPC), once it has checked its own command
// line, so that a command line that is refused or asks only for the help or the version
// touches no device, whatever the environment says.
//
// The PC is the default one (machine/startup/pc_env.h): COM1 and COM2 16550A, COM3 and COM4
// absent, the clock in real time, on each line what PC_COM1..PC_COM4 choose, and the trace
// PC_TRACE asks for. Every variable is read and checked before anything is opened; a value that
// cannot be used, or a device or file that cannot be opened, fails the power-on with the
// reason and leaves every device as it was.
//
// Signals:
//  - Every signal whose default action ends the process (but SIGABRT, the platform's abort
//    action, and SIGKILL and SIGSTOP, which nothing can catch) first restores what the machine
//    holds of the host (DTR dropped and settings back on host lines, with async-signal-safe
//    calls only) and then ends the program by the same signal with its default action. The
//    program replaces this for the signals it stops on by a release of its own.
//  - A stop signal the program holds blocked and pending when exit processing reaches the
//    power-off (the logger's way of running its release steps first) is let through after the
//    power-off with its default action, so the program dies of it. Standard output and error
//    are flushed first, since exit's own flushing comes only after the exit hooks; output that
//    cannot be written then is given up, never waited for.
//  - Every handler runs on the CPU thread's alternate signal stack (SA_ONSTACK), never on one
//    of the program's 4 KB interrupt stacks.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>

#include <string>

#include "machine/pc/machine.h"
#include "machine/startup/pc_env.h"

namespace {

pc::Machine* gMachine = nullptr;  // lives until the process ends

// The signals a program may hold to stop on: let through at the end of exit processing.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// Every other signal whose default action ends the process and that can be caught.
constexpr int kFatalSignals[] = {SIGSEGV,   SIGBUS,  SIGFPE,  SIGILL,  SIGUSR1, SIGUSR2, SIGALRM,
                                 SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP};

void dieOfSignal(int signalNumber) {
    const int savedErrno = errno;
    pc::Machine::powerFail();
    // SA_RESETHAND has put the default action back; SA_NODEFER lets this raise through.
    raise(signalNumber);
    errno = savedErrno;  // a signal whose default action is ignored by now returns here
}

// Flushes a stream; what cannot be written now is dropped, so that exit's own flush does not
// wait on it either.
void flushOrGiveUp(FILE* stream) {
    if (fflush(stream) != 0) {
        __fpurge(stream);
    }
}

void powerOffAtExit() {
    if (gMachine != nullptr) {
        gMachine->powerOff();
    }
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool anyHeld = false;
    sigset_t release;
    sigemptyset(&release);
    for (int signalNumber : kStopSignals) {
        if (sigismember(&pending, signalNumber) == 1) {
            signal(signalNumber, SIG_DFL);
            sigaddset(&release, signalNumber);
            anyHeld = true;
        }
    }
    if (anyHeld) {
        flushOrGiveUp(stdout);
        flushOrGiveUp(stderr);
        fflush(nullptr);
        pthread_sigmask(SIG_UNBLOCK, &release, nullptr);
    }
}

// Every other signal is blocked while the handler runs on the alternate stack (see
// ensureCpuSignalStack in machine/core/cpu.h); the signal itself is not, so that raising it again
// ends the program.
void installDieOfSignal(int signalNumber) {
    struct sigaction action = {};
    action.sa_handler = dieOfSignal;
    sigfillset(&action.sa_mask);
    sigdelset(&action.sa_mask, signalNumber);
    action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    sigaction(signalNumber, &action, nullptr);
}

// The default PC from the environment, powered on; false with *pError set when a value cannot
// be used or what it names cannot be opened (nothing is left open then).
bool powerOnDefaultPc(std::string* pError) {
    if (gMachine != nullptr) {
        return true;
    }
    pc::PcPlan plan;
    if (!pc::readPcEnvironment([](const char* name) -> const char* { return getenv(name); }, &plan,
                               pError)) {
        return false;
    }
    pc::DefaultPc pc;
    if (!pc::openPc(plan, &pc, pError)) {
        return false;
    }
    gMachine = new pc::Machine(std::move(pc.config));
    gMachine->setTrace(std::move(pc.trace));
    gMachine->boot();
    return true;
}

// Priority 200: after the run-time's own start-up (priorities up to 100 are reserved to it),
// before the program's static objects and main. The platform's own constructor (its abort
// action) needs no order against this one.
__attribute__((constructor(200))) void prepareDefaultPc() {
    pc::setProgramPowerOn(powerOnDefaultPc);
    // Registered before anything of the program's, so it runs after every other exit hook.
    atexit(powerOffAtExit);
    // Until the PC is on these find nothing to restore and end the program as the default
    // action would.
    for (int signalNumber : kStopSignals) {
        installDieOfSignal(signalNumber);
    }
    for (int signalNumber : kFatalSignals) {
        installDieOfSignal(signalNumber);
    }
}

}  // namespace
