// The DPMI host of the modelled PC: selectors, segment base, the protected-mode interrupt
// vector table and per-page lock counts. The model is flat: every selector has base 0, so a
// linear address is a host address.
#pragma once

#include <cstdint>
#include <map>

#include "cpu.h"

namespace pc {

// A protected-mode far address. The offset is wide enough for a host code address: for an
// interrupt vector it is the address of an InterruptRoutine.
struct FarAddress {
    std::uint16_t selector = 0;
    std::uintptr_t offset = 0;
};

class DpmiHost {
  public:
    static constexpr std::uint16_t kCodeSelector = 0x001B;      // the program's code segment
    static constexpr std::uint16_t kDataSelector = 0x0023;      // the program's data segment
    static constexpr std::uint16_t kHostCodeSelector = 0x0010;  // the host's and BIOS's code
    static constexpr std::uint16_t kFirstAlias = 0x0083;
    static constexpr std::uintptr_t kPageSize = 4096;

    // Host calls. Each returns true on success (carry clear), false with an error code.
    bool getSegmentBase(std::uint16_t selector, std::uint32_t* pBase);  // 0006h
    bool createAlias(std::uint16_t selector, std::uint16_t* pAlias);    // 000Ah
    bool getVector(int vector, FarAddress* pAddress);                   // 0204h
    bool setVector(int vector, FarAddress address);                     // 0205h
    bool lockRegion(std::uintptr_t linear, std::uintptr_t size);        // 0600h
    bool unlockRegion(std::uintptr_t linear, std::uintptr_t size);      // 0601h
    std::uint16_t lastError() const { return lastError_; }

    // Machine side: the routine that runs for a vector (CPU thread).
    InterruptRoutine routine(int vector) const;

    // Test API.
    FarAddress vector(int vector) const;
    int pageLockCount(std::uintptr_t address) const;
    // True when every page of [address, address+size) has a lock count above 0.
    bool isLocked(const void* address, std::uintptr_t size) const;
    // Pages with a count above 0 that overlap [address, address+size).
    int lockedPages(const void* address, std::uintptr_t size) const;
    int totalLockedPages() const;
    // Makes the nth lock call from now (1 = the next) fail; 0 switches it off.
    void failNthLock(int n);
    int lockCalls() const { return lockCalls_; }
    // Runs after every successful set-vector call (0205h) with the vector: the host's return
    // to the program is an instruction boundary at which a pending interrupt is taken, so a
    // test can raise a line here to take an interrupt the moment a vector has changed. Null:
    // none.
    using VectorSetHook = void (*)(void* context, int vector);
    void onVectorSet(VectorSetHook hook, void* context) {
        vectorSetHook_ = hook;
        vectorSetContext_ = context;
    }

  private:
    bool validSelector(std::uint16_t selector) const;

    // Used by the CPU thread only (the program and its interrupt routines), so no lock.
    FarAddress vectors_[256];
    std::map<std::uintptr_t, int> pageLocks_;  // page number -> count
    std::uint16_t nextAlias_ = kFirstAlias;
    std::uint16_t lastError_ = 0;
    int failLockCountdown_ = 0;
    int lockCalls_ = 0;
    VectorSetHook vectorSetHook_ = nullptr;
    void* vectorSetContext_ = nullptr;
    friend class Board;
};

}  // namespace pc
