// The one CPU of the modelled PC. The thread that boots the machine is the CPU: only it ever
// runs system code, the program's flow and every interrupt routine.
//
// Interrupt flag: a virtual IF. Delivery: when INTR is asserted and IF is 1, the CPU takes the
// interrupt at a delivery point (right after a port access, when InterruptsOn sets the flag,
// when the manual clock is advanced or a line is raised from the CPU thread) and, in real-time
// mode, asynchronously at any instruction: a device thread that raises INTR sends the CPU
// thread a doorbell signal. Taking an interrupt: the 8259A pair acknowledges (vector), IF goes
// to 0, the routine at that protected-mode vector runs, and on its return IF is restored to
// what it was (1), as IRET restores EFLAGS. A routine that sets IF lets other lines nest at its
// delivery points.
//
// Interrupt-level code never receives the doorbell (it is blocked while an interrupt routine
// runs), so no kernel signal frame ever lands on an interrupt stack of the program's.
//
// The machine's own work done on behalf of interrupt-level code (port accesses, acknowledging,
// nested delivery) runs on a stack of the machine's, not on the caller's stack: on the real
// machine an IN or OUT instruction uses no stack at all, and the program's interrupt stacks
// are only 4 KB.
//
// Idle: a program flow that only polls (delivery points without port accesses and without an
// interrupt to take) halts after kIdleRun such points, as HLT would: until INTR rises or
// kHaltBound passes in real-time mode; in manual mode time jumps to the next armed clock event.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "clock.h"

namespace pc {

class Machine;

using InterruptRoutine = void (*)();

class Cpu {
  public:
    // A run of this many empty delivery points counts as idle polling (a poll loop iteration
    // costs a few hundred nanoseconds, so this is well under a millisecond of spinning).
    static constexpr int kIdleRun = 256;
    // Upper bound of one halt in real-time mode: the program re-checks its own state at least
    // this often even with no interrupt (keeps signals such as Ctrl-C prompt).
    static constexpr Nanos kHaltBound = 20 * kMillisecond;

    explicit Cpu(Machine& machine);
    ~Cpu();

    // Called on the thread that becomes the CPU (Machine::boot).
    void attachThread();
    void detachThread();
    bool onCpuThread() const;

    // Interrupt flag. Off/On give the previous value. On() is a delivery point.
    int interruptsOff();
    int interruptsOn();
    int interruptFlag() const { return if_.load(std::memory_order_relaxed); }
    int interruptDepth() const { return depth_; }

    // A delivery point without a port access.
    void deliveryPoint();
    // Takes whatever is deliverable now, without counting towards idle (the manual clock calls
    // this after each event it runs).
    void deliverPending();
    // One port access (or other machine work done on the CPU's behalf): runs fn(arg) with the
    // machine lock held, on the machine stack when called from interrupt level, notes the
    // access for idle detection, and makes a delivery point afterwards.
    void access(void (*fn)(void*), void* arg);

    // From the PIC (lock held): INTR changed.
    void setIntr(bool level);
    bool intr() const { return intr_.load(std::memory_order_acquire); }

    // Statistics for tests and benchmarks.
    std::uint64_t interruptsTaken() const { return taken_; }
    std::uint64_t halts() const { return halts_; }

    // Test API: the stack pointer region of the machine stack (so tests can tell it apart).
    bool onMachineStack(const void* address) const;

  private:
    friend void doorbellHandler(int);
    friend class Machine;
    void noteAccess() { idleRun_ = 0; }
    void runOnMachineStack(void (*fn)(void*), void* arg);
    void takeInterrupts();  // with IF 1: take every deliverable interrupt
    void takeOne();
    void halt();

    Machine& machine_;
    std::atomic<int> if_{1};
    std::atomic<bool> intr_{false};
    std::atomic<bool> inMachine_{false};  // CPU thread is inside machine code (lock may be held)
    std::atomic<bool> attached_{false};
    pthread_t thread_{};
    int depth_ = 0;  // interrupt routines in progress
    int idleRun_ = 0;
    bool onMachineStack_ = false;
    char* machineStack_ = nullptr;   // base of the machine stack region
    char* machineResume_ = nullptr;  // where the next switch onto the machine stack begins
    std::uint64_t taken_ = 0;
    std::uint64_t halts_ = 0;
    std::mutex haltMutex_;
    std::condition_variable haltWake_;
};

void doorbellHandler(int);

}  // namespace pc
