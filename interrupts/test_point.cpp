// The test build's extra delivery points (test_point.h), over the modelled PC.
#include "interrupts/test_point.h"

#include "machine/pc/machine.h"

namespace {

TESTPOINTHOOK pHook = nullptr;
TESTPOINTACTION pAction = nullptr;

}  // namespace

void SetTestPointHooks(TESTPOINTHOOK Hook, TESTPOINTACTION Action) {
    pHook = Hook;
    pAction = Action;
}

void TestPoint(void) {
    /* The hook only counts and decides: it runs where the point is, with nothing held. */
    if (pHook == nullptr || pHook() == 0 || pAction == nullptr) {
        return;
    }
    pc::Machine::current()->cpu().access([](void*) { pAction(); }, nullptr);
}
