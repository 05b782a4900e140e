// memcpy as test_serial sees it: linked with --wrap=memcpy, every call from our own objects
// lands here. Counts the calls made from inside the library's resident sections, whose code
// must call nothing that is not locked.
#include <cstddef>
#include <cstdint>

#include "serial/com.h"
#include "serial/support/com_rig.h"

extern "C" void* __real_memcpy(void* pTo, const void* pFrom, std::size_t nCount);

namespace {

long gResidentCalls = 0;

bool Resident(const void* pCode) {
    auto address = reinterpret_cast<std::uintptr_t>(pCode);
    for (int i = 0; i < nCOMResidentCode; ++i) {
        if (address >= reinterpret_cast<std::uintptr_t>(COMResidentCode[i].pStart) &&
            address < reinterpret_cast<std::uintptr_t>(COMResidentCode[i].pStop)) {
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

namespace support {

long ResidentMemcpyCalls() {
    return gResidentCalls;
}

}  // namespace support
