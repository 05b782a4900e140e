// memcpy as test_serial sees it: linked with --wrap=memcpy, every call from our own objects
// lands here. Counts the calls made from inside the library's resident sections, whose code
// must call nothing that is not locked.
#include <cstddef>
#include <cstdint>

#include "serial/support/com_rig.h"

extern "C" void* __real_memcpy(void* pTo, const void* pFrom, std::size_t nCount);

#define WATCH_BOUNDS(name) extern "C" char __start_com_##name[], __stop_com_##name[];
WATCH_BOUNDS(QUEUEPut)
WATCH_BOUNDS(QUEUEGet)
WATCH_BOUNDS(COMPortISR)
WATCH_BOUNDS(COMWriteChar)
WATCH_BOUNDS(COMWriteBuffer)
WATCH_BOUNDS(COMReadChar)
WATCH_BOUNDS(COMReadBuffer)
WATCH_BOUNDS(COMPeekChar)

namespace {

long gResidentCalls = 0;

bool Resident(const void* pCode) {
#define WATCH_RANGE(name) \
    { __start_com_##name, __stop_com_##name }
    static const struct {
        const char* pStart;
        const char* pStop;
    } kSections[] = {
        WATCH_RANGE(QUEUEPut),      WATCH_RANGE(QUEUEGet),       WATCH_RANGE(COMPortISR),
        WATCH_RANGE(COMWriteChar),  WATCH_RANGE(COMWriteBuffer), WATCH_RANGE(COMReadChar),
        WATCH_RANGE(COMReadBuffer), WATCH_RANGE(COMPeekChar),
    };
    auto address = reinterpret_cast<std::uintptr_t>(pCode);
    for (const auto& section : kSections) {
        if (address >= reinterpret_cast<std::uintptr_t>(section.pStart) &&
            address < reinterpret_cast<std::uintptr_t>(section.pStop)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" void* __wrap_memcpy(void* pTo, const void* pFrom, std::size_t nCount) {
    if (Resident(__builtin_return_address(0))) {
        ++gResidentCalls;
    }
    return __real_memcpy(pTo, pFrom, nCount);
}

namespace comtest {

long ResidentMemcpyCalls() {
    return gResidentCalls;
}

}  // namespace comtest
