/*
 * Keeps the DPMI host's state in a vector table, a selector counter and a map of page lock counts.
 * Calls that fail return false and store a code, which a later success leaves in place, so
 * lastError() is meaningful only right after a failure. What setVector stores, routine() later
 * turns into a callable function. A page missing from the map has lock count zero.
 */
#include "dpmi.h"

namespace pc {

namespace {

// DPMI error codes.
constexpr std::uint16_t kErrorInvalidSelector = 0x8022;
constexpr std::uint16_t kErrorInvalidValue = 0x8021;
constexpr std::uint16_t kErrorLockFailed = 0x8013;  // physical memory unavailable
constexpr std::uint16_t kErrorNotLocked = 0x8002;   // invalid state

void hostStub() {}  // what an unhooked, device-less vector runs: just the return

}  // namespace

// Aliases run from kFirstAlias in steps of 8 up to nextAlias_: after one createAlias, 0083h
// passes, while 0084h and 008Bh do not.
bool DpmiHost::validSelector(std::uint16_t selector) const {
    return selector == kCodeSelector || selector == kDataSelector ||
           selector == kHostCodeSelector ||
           (selector >= kFirstAlias && selector < nextAlias_ && (selector - kFirstAlias) % 8 == 0);
}

bool DpmiHost::getSegmentBase(std::uint16_t selector, std::uint32_t* pBase) {
    if (!validSelector(selector)) {
        lastError_ = kErrorInvalidSelector;
        return false;
    }
    *pBase = 0;  // flat model
    return true;
}

bool DpmiHost::createAlias(std::uint16_t selector, std::uint16_t* pAlias) {
    if (!validSelector(selector)) {
        lastError_ = kErrorInvalidSelector;
        return false;
    }
    *pAlias = nextAlias_;
    // The low three bits of an x86 selector are privilege and table bits, so a step of 8 reaches
    // the next descriptor and keeps them.
    nextAlias_ = static_cast<std::uint16_t>(nextAlias_ + 8);
    return true;
}

bool DpmiHost::getVector(int vector, FarAddress* pAddress) {
    if (vector < 0 || vector > 255) {
        lastError_ = kErrorInvalidValue;
        return false;
    }
    *pAddress = vectors_[vector];
    return true;
}

bool DpmiHost::setVector(int vector, FarAddress address) {
    if (vector < 0 || vector > 255) {
        lastError_ = kErrorInvalidValue;
        return false;
    }
    if (!validSelector(address.selector)) {
        lastError_ = kErrorInvalidSelector;
        return false;
    }
    vectors_[vector] = address;
    // The table is already updated, so an interrupt taken inside the hook runs the new routine.
    if (vectorSetHook_ != nullptr) {
        vectorSetHook_(vectorSetContext_, vector);
    }
    return true;
}

// The mask keeps the index inside the table, and offset 0 falls back to hostStub, so the result is
// never null.
InterruptRoutine DpmiHost::routine(int vector) const {
    const std::uintptr_t offset = vectors_[vector & 0xFF].offset;
    return offset != 0 ? reinterpret_cast<InterruptRoutine>(offset) : hostStub;
}

FarAddress DpmiHost::vector(int vector) const {
    return vectors_[vector & 0xFF];
}

bool DpmiHost::lockRegion(std::uintptr_t linear, std::uintptr_t size) {
    ++lockCalls_;
    // After failNthLock(2) the first call counts 2 down to 1 and goes on, the second reaches 0 and
    // fails, and later calls skip the countdown.
    if (failLockCountdown_ > 0 && --failLockCountdown_ == 0) {
        lastError_ = kErrorLockFailed;
        return false;  // nothing is locked
    }
    // Without this exit, size 0 at address 0 would make linear + size - 1 wrap to the highest
    // address.
    if (size == 0) {
        return true;
    }
    // Partial first and last pages are included; each page keeps a count.
    for (std::uintptr_t page = linear / kPageSize; page <= (linear + size - 1) / kPageSize;
         ++page) {
        ++pageLocks_[page];
    }
    return true;
}

bool DpmiHost::unlockRegion(std::uintptr_t linear, std::uintptr_t size) {
    if (size == 0) {
        return true;
    }
    const std::uintptr_t first = linear / kPageSize;
    // Address 4000 with size 200 ends at byte 4199, so it covers pages 0 and 1.
    const std::uintptr_t last = (linear + size - 1) / kPageSize;
    // Checking every page before changing one keeps a refused call from leaving half the region
    // unlocked.
    for (std::uintptr_t page = first; page <= last; ++page) {
        auto it = pageLocks_.find(page);
        if (it == pageLocks_.end() || it->second == 0) {
            lastError_ = kErrorNotLocked;
            return false;  // nothing is unlocked
        }
    }
    for (std::uintptr_t page = first; page <= last; ++page) {
        auto it = pageLocks_.find(page);
        if (--it->second == 0) {
            // isLocked and lockedPages test only for presence, so an entry left at zero would
            // count as locked.
            pageLocks_.erase(it);
        }
    }
    return true;
}

int DpmiHost::pageLockCount(std::uintptr_t address) const {
    auto it = pageLocks_.find(address / kPageSize);
    return it == pageLocks_.end() ? 0 : it->second;
}

bool DpmiHost::isLocked(const void* address, std::uintptr_t size) const {
    const auto linear = reinterpret_cast<std::uintptr_t>(address);
    if (size == 0) {
        return true;
    }
    for (std::uintptr_t page = linear / kPageSize; page <= (linear + size - 1) / kPageSize;
         ++page) {
        if (pageLocks_.find(page) == pageLocks_.end()) {
            return false;
        }
    }
    return true;
}

int DpmiHost::lockedPages(const void* address, std::uintptr_t size) const {
    const auto linear = reinterpret_cast<std::uintptr_t>(address);
    int count = 0;
    if (size == 0) {
        return 0;
    }
    for (std::uintptr_t page = linear / kPageSize; page <= (linear + size - 1) / kPageSize;
         ++page) {
        count += pageLocks_.count(page) != 0 ? 1 : 0;
    }
    return count;
}

int DpmiHost::totalLockedPages() const {
    // Counts pages, not lock calls: a page locked twice adds one.
    return static_cast<int>(pageLocks_.size());
}

void DpmiHost::failNthLock(int n) {
    failLockCountdown_ = n;
}

}  // namespace pc
