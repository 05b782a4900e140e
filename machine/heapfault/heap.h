// Heap faults for tests. Test binaries link pc_heapfault, whose link options wrap malloc and
// free (-Wl,--wrap=malloc -Wl,--wrap=free), so every malloc and free that our own code calls
// directly (the system code's allocations; the machine and the test framework allocate with
// new, which the wrap does not see) passes through here.
#pragma once

#include <cstddef>

namespace pc::heap {

// Makes the nth malloc from now fail (1 = the next one); 0 switches failures off.
void failNthAllocation(int n);
// malloc calls since the program started (failed ones included).
long allocationCalls();
// Blocks handed out by malloc and not yet freed.
long liveBlocks();
bool isLive(const void* block);
std::size_t blockSize(const void* block);  // 0 when not live

// Test API: called with every block malloc hands out, and with every block about to be
// given back to free, with its size (null: none). For tests that look into blocks the system
// takes from the heap, such as its interrupt stacks. Called outside the wrapper's lock.
using BlockHook = void (*)(void* block, std::size_t size);
void setBlockHooks(BlockHook onAllocated, BlockHook onFreeing);

}  // namespace pc::heap
