// Start-up code of the program: powers on the PC the program runs on before main, as a
// run-time's start-up code does before handing over to the program, and powers it off after
// the program's last exit hook.
//
// The PC is the default one (machine/pc_env.h): COM1 and COM2 16550A, COM3 and COM4 absent,
// the clock in real time, and on each line what PC_COM1..PC_COM4 choose. A value that cannot be
// used ends the start with a message on standard error and exit status 1, before main runs.
//
// Signals:
//  - Until the program installs handlers of its own, SIGINT, SIGTERM and SIGHUP restore what
//    the machine holds of the host (terminal settings of host lines) and then end the program
//    by the same signal with its default action.
//  - A signal the program holds blocked when exit processing reaches the power-off (the
//    logger's way of running its release steps first) is let through after the power-off with
//    its default action, so the program dies of it. stdio is flushed first, because exit's own
//    flushing comes only after the exit hooks.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "machine/machine.h"
#include "machine/pc_env.h"

namespace {

pc::Machine* gMachine = nullptr;  // lives until the process ends

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void dieOfSignal(int signalNumber) {
    pc::Machine::powerFail();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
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
    for (int signalNumber : kEndingSignals) {
        if (sigismember(&pending, signalNumber) == 1) {
            signal(signalNumber, SIG_DFL);
            sigaddset(&release, signalNumber);
            anyHeld = true;
        }
    }
    if (anyHeld) {
        fflush(nullptr);
        pthread_sigmask(SIG_UNBLOCK, &release, nullptr);
    }
}

// Priority 200: after the run-time's own start-up (priorities up to 100 are reserved to it),
// before the program's static objects. The platform's own constructor (its abort action)
// needs no order against this one.
__attribute__((constructor(200))) void powerOnDefaultPc() {
    pc::MachineConfig config;
    std::string error;
    if (!pc::pcConfigFromEnvironment([](const char* name) -> const char* { return getenv(name); },
                                     &config, &error)) {
        fprintf(stderr, "%s: %s\n", program_invocation_short_name, error.c_str());
        exit(1);
    }
    gMachine = new pc::Machine(std::move(config));
    // PC_TRACE=FILE: the machine's trace of its UARTs, interrupts and lines.
    if (const char* path = getenv("PC_TRACE"); path != nullptr && path[0] != '\0') {
        std::unique_ptr<pc::Trace> trace = pc::Trace::open(path, &error);
        if (trace == nullptr) {
            fprintf(stderr, "%s: %s\n", program_invocation_short_name, error.c_str());
            exit(1);
        }
        gMachine->setTrace(std::move(trace));
    }
    // Registered before anything of the program's, so it runs after every other exit hook.
    atexit(powerOffAtExit);

    struct sigaction action = {};
    action.sa_handler = dieOfSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int signalNumber : kEndingSignals) {
        sigaction(signalNumber, &action, nullptr);
    }
    gMachine->boot();
}

}  // namespace
