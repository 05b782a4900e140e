// malloc and free as test binaries see them: linked with --wrap=malloc and --wrap=free, every
// direct call from our own objects lands here. Counts calls, can fail the nth, and tracks the
// live blocks in a fixed table (no allocation of its own).
#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "machine/heapfault/heap.h"

extern "C" void* __real_malloc(std::size_t size);
extern "C" void __real_free(void* block);

namespace {

constexpr int kMaxTracked = 8192;  // more live blocks than any test of ours keeps

struct Tracked {
    const void* block;
    std::size_t size;
};

std::atomic_flag gLock = ATOMIC_FLAG_INIT;
Tracked gBlocks[kMaxTracked];
int gCount = 0;
long gCalls = 0;
int gFailCountdown = 0;
std::atomic<pc::heap::BlockHook> gOnAllocated{nullptr};
std::atomic<pc::heap::BlockHook> gOnFreeing{nullptr};

struct Guard {
    Guard() {
        while (gLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Guard() { gLock.clear(std::memory_order_release); }
};

}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
    {
        Guard guard;
        ++gCalls;
        if (gFailCountdown > 0 && --gFailCountdown == 0) {
            return nullptr;
        }
    }
    void* block = __real_malloc(size);
    if (block != nullptr) {
        {
            Guard guard;
            if (gCount < kMaxTracked) {
                gBlocks[gCount++] = Tracked{block, size};
            }
        }
        if (pc::heap::BlockHook hook = gOnAllocated.load()) {
            hook(block, size);
        }
    }
    return block;
}

extern "C" void __wrap_free(void* block) {
    if (pc::heap::BlockHook hook = gOnFreeing.load(); hook != nullptr && block != nullptr) {
        hook(block, pc::heap::blockSize(block));
    }
    if (block != nullptr) {
        Guard guard;
        for (int i = 0; i < gCount; ++i) {
            if (gBlocks[i].block == block) {
                gBlocks[i] = gBlocks[--gCount];
                break;
            }
        }
    }
    __real_free(block);
}

namespace pc::heap {

void failNthAllocation(int n) {
    Guard guard;
    gFailCountdown = n;
}

long allocationCalls() {
    Guard guard;
    return gCalls;
}

long liveBlocks() {
    Guard guard;
    return gCount;
}

bool isLive(const void* block) {
    return blockSize(block) != 0;
}

std::size_t blockSize(const void* block) {
    Guard guard;
    for (int i = 0; i < gCount; ++i) {
        if (gBlocks[i].block == block) {
            return gBlocks[i].size == 0 ? 1 : gBlocks[i].size;
        }
    }
    return 0;
}

void setBlockHooks(BlockHook onAllocated, BlockHook onFreeing) {
    gOnAllocated.store(onAllocated);
    gOnFreeing.store(onFreeing);
}

}  // namespace pc::heap
