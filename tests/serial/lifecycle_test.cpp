// Library and port lifecycle: initialisation, default hardware, opening and closing, the
// unwinding of every failure, the code and data locked for interrupt time, shutdown at exit.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "interrupts/irq_g.h"
#include "interrupts/timer.h"
#include "machine/heapfault/heap.h"
#include "serial/com.h"
#include "serial/support/com_rig.h"

using pc::ChipKind;
using support::Rig;
using support::Uart;

namespace {

// COM1 and COM2 on the BIOS's usual ports, COM3 as a third; the BIOS packs them into the
// words for ports 0, 1 and 2 and leaves port 3's word 0.
std::vector<pc::UartSpec> ThreePorts(std::shared_ptr<pc::ScriptedPeer> peer0 = nullptr,
                                     std::shared_ptr<pc::ScriptedPeer> peer2 = nullptr) {
    return {Uart(0x3F8, 4, ChipKind::k16550A, peer0), Uart(0x2F8, 3, ChipKind::k16550A),
            Uart(0x3E8, 4, ChipKind::k16550A, peer2)};
}

int OpenLogger(int nCOM) {
    return COMPortOpen(nCOM, 2400, 8, 'N', 2, 0, nullptr);
}

// Lets a byte from the peer arrive and be serviced (2400 bit/s, 8N2, FIFO time-out included).
void LetArrive(Rig& rig) {
    rig.advance(20 * support::CharTime(2400, 8, false, 2));
}

// The lock count of every page in a set of regions, for comparing before and after.
using Region = COMRegion;

using PageCounts = std::map<std::uintptr_t, int>;

void AddPages(const Region& region, PageCounts& counts, int nBy) {
    auto first = reinterpret_cast<std::uintptr_t>(region.pStart) / pc::DpmiHost::kPageSize;
    auto last = (reinterpret_cast<std::uintptr_t>(region.pStop) - 1) / pc::DpmiHost::kPageSize;
    for (auto page = first; page <= last; ++page) {
        counts[page] += nBy;
    }
}

PageCounts Snapshot(pc::Machine& machine, const PageCounts& pages) {
    PageCounts counts;
    for (const auto& [page, n] : pages) {
        (void)n;
        counts[page] = machine.dpmi().pageLockCount(page * pc::DpmiHost::kPageSize);
    }
    return counts;
}

#define DATA_REGION(object)                                                             \
    Region {                                                                            \
#object, &(object), reinterpret_cast < const char*>(&(object)) + sizeof(object) \
    }

// What COMInit locks, in its order: the static tables, then every resident section.
std::vector<Region> LockedRegions() {
    std::vector<Region> regions = {
        DATA_REGION(bCOMInit),
        DATA_REGION(COMPorts),
        DATA_REGION(PortChains),
        DATA_REGION(IRQStubs),
    };
    regions.insert(regions.end(), COMResidentCode, COMResidentCode + nCOMResidentCode);
    return regions;
}

// The resident section named name.
const COMRegion& ResidentCode(const std::string& name) {
    for (int i = 0; i < nCOMResidentCode; ++i) {
        if (name == COMResidentCode[i].pName) {
            return COMResidentCode[i];
        }
    }
    ADD_FAILURE() << name << " is not resident";
    return COMResidentCode[0];
}

// The names of the sections of the ELF file at path that begin with prefix.
std::set<std::string> SectionsNamed(const char* pPath, const std::string& prefix) {
    std::ifstream file(pPath, std::ios::binary);
    Elf64_Ehdr header{};
    file.read(reinterpret_cast<char*>(&header), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    file.seekg(static_cast<std::streamoff>(header.e_shoff));
    file.read(reinterpret_cast<char*>(sections.data()),
              static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)));
    if (!file || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_shstrndx >= sections.size()) {
        ADD_FAILURE() << "cannot read the sections of " << pPath;
        return {};
    }
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    std::string table(names.sh_size, '\0');
    file.seekg(static_cast<std::streamoff>(names.sh_offset));
    file.read(table.data(), static_cast<std::streamsize>(table.size()));
    std::set<std::string> found;
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name < table.size()) {
            std::string name(table.c_str() + section.sh_name);
            if (name.starts_with(prefix)) {
                found.insert(name);
            }
        }
    }
    return found;
}

bool Inside(const void* pCode, const char* pStart, const char* pStop) {
    auto address = reinterpret_cast<std::uintptr_t>(pCode);
    return address >= reinterpret_cast<std::uintptr_t>(pStart) &&
           address < reinterpret_cast<std::uintptr_t>(pStop);
}

TEST(Lifecycle, InitGivesTheFirstFourPortsTheirBiosHardware) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A), Uart(0x2F8, 3, ChipKind::k16450)});
    ASSERT_EQ(COMInit(), 1);
    EXPECT_EQ(bCOMInit, 1);
    struct {
        int nIRQ, nAddress;
    } const kExpected[4] = {{4, 0x3F8}, {3, 0x2F8}, {4, 0}, {3, 0}};
    for (int nCOM = 0; nCOM < 4; ++nCOM) {
        int nIRQ = -1, nAddress = -1;
        COMGetHardware(nCOM, &nIRQ, &nAddress);
        EXPECT_EQ(nIRQ, kExpected[nCOM].nIRQ) << "port " << nCOM;
        EXPECT_EQ(nAddress, kExpected[nCOM].nAddress) << "port " << nCOM;
    }
    for (int nCOM = 4; nCOM < COM_PORTS; ++nCOM) {
        EXPECT_EQ(COMPorts[nCOM].bHardwareSet, 0) << "port " << nCOM;
    }
    // The tick timers run, on IRQ 0.
    EXPECT_EQ(bTIMERInit, 1);
    EXPECT_EQ(IRQHandlers[0], TIMERHandler);

    // Hardware set by the application survives a shutdown and the next COMInit.
    COMSetHardware(1, 5, 0x2E8);
    COMShutdown();
    EXPECT_EQ(bCOMInit, 0);
    EXPECT_EQ(bTIMERInit, 0);
    ASSERT_EQ(COMInit(), 1);
    int nIRQ = 0, nAddress = 0;
    COMGetHardware(1, &nIRQ, &nAddress);
    EXPECT_EQ(nIRQ, 5);
    EXPECT_EQ(nAddress, 0x2E8);
}

TEST(Lifecycle, LoggerOpeningProgramsTheUartStepByStep) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, peer)});
    ASSERT_EQ(COMInit(), 1);
    rig.spy(0).clear();
    const int nMasterBefore = support::MasterMask(rig.machine());

    ASSERT_EQ(OpenLogger(0), 0);
    // Detection, FIFO on at 8 bytes, the drain, 2400 bit/s 8N2, IER off, OUT2 on, IER 0Dh.
    EXPECT_EQ(rig.spy(0).takeText(),
              "R4 W4=10 R6 W4=1F R6 W4=00 R7 W7=55 R7 W7=AA R7 W7=00 W2=01 R2 W2=00 "
              "W2=87 "
              "R0 R5 R6 R2 "
              "W3=80 W0=30 W1=00 W3=07 "
              "W1=00 R4 W4=08 W1=0D");
    EXPECT_EQ(rig.divisor(0), 48);
    EXPECT_EQ(rig.reg(0, 3), 0x07);
    EXPECT_EQ(rig.reg(0, 4) & 0x08, 0x08) << "OUT2";
    EXPECT_EQ(rig.reg(0, 1), 0x0D);
    EXPECT_TRUE(rig.uart(0).fifoMode());

    const COMPort& port = COMPorts[0];
    EXPECT_EQ(port.bInstalled, 1);
    EXPECT_EQ(port.nChipset, COM_CHIP_16550A);
    EXPECT_EQ(port.bFIFO, 1);
    EXPECT_EQ(port.bFIFOEnabled, 1);
    EXPECT_EQ(port.nIER, 0x0D);
    EXPECT_EQ(port.bInISR, 0);
    EXPECT_EQ(port.nLCR, 0x07);
    EXPECT_EQ(COMGetChipset(0), COM_CHIP_16550A);
    int nBauds, nWordLen, nParity, nStopBits;
    COMGetLineParams(0, &nBauds, &nWordLen, &nParity, &nStopBits);
    EXPECT_EQ(nBauds, 2400);
    EXPECT_EQ(nWordLen, 8);
    EXPECT_EQ(nParity, 'N');
    EXPECT_EQ(nStopBits, 2);

    // The line is hooked and unmasked; only its bit of the master mask changed.
    EXPECT_EQ(IRQHandlers[4], IRQStubs[4]);
    EXPECT_EQ(PortChains[4], &COMPorts[0]);
    EXPECT_EQ(support::MasterMask(rig.machine()), nMasterBefore & ~0x10);
    EXPECT_EQ(rig.machine().cpu().interruptFlag(), 1);

    // And the port receives.
    peer->send("ok");
    LetArrive(rig);
    char aBuf[2] = {};
    EXPECT_EQ(COMReadBuffer(0, aBuf, nullptr, 2), 0);
    EXPECT_EQ(std::string(aBuf, 2), "ok");
}

TEST(Lifecycle, OpeningAllocatesAndLocksFourBlocks) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    struct {
        int nRXSize, nTXSize;  // 0: never set
        size_t aLengths[4];    // RX, TX, RX status, TX status
    } const kCases[] = {{0, 0, {256, 256, 511, 511}}, {1000, 10, {1001, 11, 2001, 21}}};
    ASSERT_EQ(COMInit(), 1);  // the IRQ manager's stacks are taken here
    for (const auto& c : kCases) {
        if (c.nRXSize != 0) {
            COMSetRXQueueSize(0, c.nRXSize);
            COMSetTXQueueSize(0, c.nTXSize);
        }
        const long nLive = pc::heap::liveBlocks();
        ASSERT_EQ(OpenLogger(0), 0);
        EXPECT_EQ(pc::heap::liveBlocks(), nLive + 4);
        COMPort& port = COMPorts[0];
        QUEUE* apQueues[4] = {&port.RXQueue, &port.TXQueue, &port.RXStatQueue, &port.TXStatQueue};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(pc::heap::blockSize(apQueues[i]->pBuffer), c.aLengths[i]);
            EXPECT_EQ(apQueues[i]->nSize, static_cast<int>(c.aLengths[i]));
            EXPECT_TRUE(rig.machine().dpmi().isLocked(apQueues[i]->pBuffer, c.aLengths[i]));
        }
        EXPECT_EQ(COMRXQueueFree(0), COMGetRXQueueSize(0));
        EXPECT_EQ(COMTXQueueFree(0), COMGetTXQueueSize(0));

        // Closing takes exactly the blocks' locks away.
        PageCounts expected;
        for (QUEUE* pQueue : apQueues) {
            AddPages(Region{"block", pQueue->pBuffer, pQueue->pBuffer + pQueue->nSize}, expected,
                     0);
        }
        expected = Snapshot(rig.machine(), expected);
        for (QUEUE* pQueue : apQueues) {
            AddPages(Region{"block", pQueue->pBuffer, pQueue->pBuffer + pQueue->nSize}, expected,
                     -1);
        }
        unsigned char* pRX = port.RXQueue.pBuffer;
        COMPortClose(0);
        EXPECT_EQ(pc::heap::liveBlocks(), nLive);
        EXPECT_FALSE(pc::heap::isLive(pRX));
        EXPECT_EQ(Snapshot(rig.machine(), expected), expected);
        for (QUEUE* pQueue : apQueues) {
            EXPECT_EQ(pQueue->pBuffer, nullptr);
        }
    }
}

TEST(Lifecycle, AnAbsentUartOrAddressZeroGivesMinusOneAndTakesNothing) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    ASSERT_EQ(COMInit(), 1);
    COMSetHardware(4, 5, 0x280);  // nothing there
    const long nLive = pc::heap::liveBlocks();
    for (int nTry = 0; nTry < 2; ++nTry) {
        EXPECT_EQ(OpenLogger(4), -1);
        EXPECT_EQ(COMPorts[4].nChipset, COM_CHIP_NONE);
        EXPECT_EQ(COMPorts[4].bInstalled, 0);
    }
    // Port 1's BIOS word is 0: refused before any register access at ports 0 to 7.
    EXPECT_EQ(COMPorts[1].nAddress, 0);
    EXPECT_EQ(OpenLogger(1), -1);
    EXPECT_EQ(COMPorts[1].nChipset, COM_CHIP_NONE);
    EXPECT_EQ(COMPorts[1].bInstalled, 0);
    EXPECT_EQ(rig.lowSpy().count(), 0u);
    EXPECT_EQ(pc::heap::liveBlocks(), nLive);
    EXPECT_EQ(PortChains[5], nullptr);
    EXPECT_EQ(PortChains[3], nullptr);
}

TEST(Lifecycle, TwoPortsShareIrq4) {
    auto peer0 = pc::ScriptedPeer::make();
    auto peer2 = pc::ScriptedPeer::make();
    Rig rig(ThreePorts(peer0, peer2));
    const int nMaskBefore = support::MasterMask(rig.machine());

    ASSERT_EQ(OpenLogger(0), 0);
    EXPECT_EQ(IRQHandlers[4], IRQStubs[4]);
    // A second installation on the line would fail the IRQ manager's assertion.
    ASSERT_EQ(OpenLogger(2), 0);
    EXPECT_EQ(PortChains[4], &COMPorts[2]);
    EXPECT_EQ(COMPorts[2].pNext, &COMPorts[0]);
    EXPECT_EQ(COMPorts[0].pNext, nullptr);

    COMPortClose(0);
    EXPECT_EQ(PortChains[4], &COMPorts[2]);
    EXPECT_EQ(COMPorts[2].pNext, nullptr);
    EXPECT_EQ(IRQHandlers[4], IRQStubs[4]);
    EXPECT_EQ(support::MasterMask(rig.machine()) & 0x10, 0) << "line still unmasked";
    peer2->send("x");
    LetArrive(rig);
    char nChar = 0;
    EXPECT_EQ(COMReadChar(2, &nChar, nullptr), 0);
    EXPECT_EQ(nChar, 'x');
    EXPECT_EQ(rig.reg(0, 1), 0x00) << "closed port's IER";
    EXPECT_EQ(rig.reg(0, 4) & 0x08, 0) << "closed port's OUT2";

    COMPortClose(2);
    EXPECT_EQ(PortChains[4], nullptr);
    EXPECT_EQ(IRQHandlers[4], nullptr);
    EXPECT_EQ(support::MasterMask(rig.machine()), nMaskBefore);
}

TEST(Lifecycle, SettingsAndCountersSurviveCloseAndReopen) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, peer)});
    COMSetRXThreshold(0, 14);
    COMSetTXThreshold(0, 4);
    COMSetRXQueueSize(0, 100);
    COMSetTXQueueSize(0, 50);
    ASSERT_EQ(COMPortOpen(0, 9600, 7, 'E', 1, 77, nullptr), 0);
    peer->send("abc");
    rig.advance(20 * pc::kMillisecond);
    COMSetDTR(0, 1);
    COMPort before = COMPorts[0];
    COMPortClose(0);

    const COMPort& after = COMPorts[0];
    EXPECT_EQ(after.nRXThreshold, 14);
    EXPECT_EQ(after.nTXThreshold, 4);
    EXPECT_EQ(after.nRXQueueSize, 100);
    EXPECT_EQ(after.nTXQueueSize, 50);
    EXPECT_EQ(after.nBauds, 9600);
    EXPECT_EQ(after.nParity, 'E');
    EXPECT_EQ(after.nUserValue, 77);
    EXPECT_EQ(after.nRXInts, before.nRXInts);
    EXPECT_EQ(after.nISRCalls, before.nISRCalls);
    EXPECT_GT(after.nISRCalls, 0);
    EXPECT_EQ(after.bFIFOEnabled, 0);
    EXPECT_EQ(rig.divisor(0), 12) << "divisor left as it was";
    EXPECT_EQ(rig.reg(0, 3), 0x1A) << "LCR left as it was";
    EXPECT_EQ(rig.reg(0, 4) & 0x01, 0x01) << "DTR left as it was";

    ASSERT_EQ(OpenLogger(0), 0);
    EXPECT_EQ(COMPorts[0].nISRCalls, before.nISRCalls) << "opening resets no counter";
    EXPECT_EQ(COMGetRXQueueSize(0), 100);
    EXPECT_EQ(COMRXQueueFree(0), 100);
    EXPECT_EQ(COMGetUserValue(0), 0);
}

TEST(Lifecycle, CloseAllClosesEveryOpenPortAndNothingElse) {
    Rig rig(ThreePorts());
    COMCloseAll();  // not initialised, nothing open: nothing happens
    ASSERT_EQ(OpenLogger(0), 0);
    ASSERT_EQ(OpenLogger(1), 0);
    ASSERT_EQ(OpenLogger(2), 0);
    COMCloseAll();
    for (int nCOM = 0; nCOM < 3; ++nCOM) {
        EXPECT_EQ(COMPorts[nCOM].bInstalled, 0) << nCOM;
    }
    EXPECT_EQ(IRQHandlers[3], nullptr);
    EXPECT_EQ(IRQHandlers[4], nullptr);
    EXPECT_EQ(bCOMInit, 1);
    rig.spy(0).clear();
    COMCloseAll();
    EXPECT_EQ(rig.spy(0).count(), 0u);
}

// Every allocation of an opening, failed in turn: each failure gives -2 with every block given
// back and no lock left; the run that fails nothing opens the port.
TEST(Lifecycle, EveryFailedAllocationOfAnOpeningIsUnwound) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, peer)});
    ASSERT_EQ(COMInit(), 1);
    int nResult = 0;
    int nFailures = 0;
    for (int n = 1; n < 20; ++n) {
        SCOPED_TRACE(n);
        const long nLive = pc::heap::liveBlocks();
        const long nCalls = pc::heap::allocationCalls();
        const int nPages = rig.machine().dpmi().totalLockedPages();
        const int nLockCalls = rig.machine().dpmi().lockCalls();
        pc::heap::failNthAllocation(n);
        nResult = OpenLogger(0);
        pc::heap::failNthAllocation(0);
        if (nResult == 0) {
            break;
        }
        ++nFailures;
        EXPECT_EQ(nResult, -2);
        EXPECT_EQ(pc::heap::allocationCalls() - nCalls, 4) << "all four attempted";
        EXPECT_EQ(pc::heap::liveBlocks(), nLive);
        EXPECT_EQ(rig.machine().dpmi().lockCalls(), nLockCalls) << "nothing locked";
        EXPECT_EQ(rig.machine().dpmi().totalLockedPages(), nPages);
        EXPECT_EQ(COMPorts[0].bInstalled, 0);
        EXPECT_EQ(PortChains[4], nullptr);
        // The UART already carries the new line parameters, and the settings are stored.
        EXPECT_EQ(rig.divisor(0), 48);
        EXPECT_EQ(COMPorts[0].nBauds, 2400);
    }
    EXPECT_EQ(nFailures, 4);
    ASSERT_EQ(nResult, 0);
    peer->send("y");
    LetArrive(rig);
    char nChar = 0;
    EXPECT_EQ(COMReadChar(0, &nChar, nullptr), 0);
    EXPECT_EQ(nChar, 'y');
}

TEST(Lifecycle, EveryFailedLockOfAnOpeningIsUnwound) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    ASSERT_EQ(COMInit(), 1);
    int nResult = 0;
    int nFailures = 0;
    for (int n = 1; n < 20; ++n) {
        SCOPED_TRACE(n);
        const long nLive = pc::heap::liveBlocks();
        const int nPages = rig.machine().dpmi().totalLockedPages();
        rig.machine().dpmi().failNthLock(n);
        nResult = OpenLogger(0);
        rig.machine().dpmi().failNthLock(0);
        if (nResult == 0) {
            break;
        }
        ++nFailures;
        EXPECT_EQ(nResult, -2);
        EXPECT_EQ(pc::heap::liveBlocks(), nLive);
        EXPECT_EQ(rig.machine().dpmi().totalLockedPages(), nPages);
        EXPECT_EQ(COMPorts[0].bInstalled, 0);
        EXPECT_EQ(rig.reg(0, 4) & 0x08, 0) << "OUT2 not set";
    }
    EXPECT_EQ(nFailures, 4);
    EXPECT_EQ(nResult, 0);
}

// COMInit's locks in order: each region whole, the first refusal stopping the sequence, and
// nothing locked beyond the list. Refusing lock n leaves exactly the regions before it locked.
TEST(Lifecycle, InitLocksTheListedRegionsInOrderAndStopsAtTheFirstRefusal) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    const std::vector<Region> regions = LockedRegions();
    PageCounts allPages;
    for (const Region& region : regions) {
        AddPages(region, allPages, 0);
    }
    pc::DpmiHost& dpmi = rig.machine().dpmi();
    // n = regions.size() + 1 refuses the first lock after the library's own (the timers').
    for (size_t n = 1; n <= regions.size() + 1; ++n) {
        SCOPED_TRACE(n);
        const PageCounts before = Snapshot(rig.machine(), allPages);
        const int nLockCalls = dpmi.lockCalls();
        const long nLive = pc::heap::liveBlocks();
        dpmi.failNthLock(static_cast<int>(n));
        EXPECT_EQ(COMInit(), 0);
        dpmi.failNthLock(0);
        EXPECT_EQ(dpmi.lockCalls() - nLockCalls, static_cast<int>(n));
        EXPECT_EQ(bCOMInit, 0) << "a failed COMInit leaves the library uninitialised";
        EXPECT_EQ(bTIMERInit, 0);
        EXPECT_EQ(pc::heap::liveBlocks(), nLive);

        PageCounts expected = before;
        for (size_t i = 0; i + 1 < n && i < regions.size(); ++i) {
            AddPages(regions[i], expected, 1);
        }
        const PageCounts after = Snapshot(rig.machine(), allPages);
        for (const auto& [page, nCount] : expected) {
            EXPECT_EQ(after.at(page), nCount) << "page " << std::hex << page;
        }
    }
    // Regions are locked whole and each holds its routine.
    ASSERT_EQ(COMInit(), 1);
    for (const Region& region : regions) {
        EXPECT_TRUE(dpmi.isLocked(
            region.pStart, static_cast<std::uintptr_t>(static_cast<const char*>(region.pStop) -
                                                       static_cast<const char*>(region.pStart))))
            << region.pName;
    }
    struct {
        const void* pRoutine;
        const char* pName;
    } const kRoutines[] = {
        {reinterpret_cast<const void*>(&COMPortISR), "COMPortISR"},
        {reinterpret_cast<const void*>(&QUEUEPut), "QUEUEPut"},
        {reinterpret_cast<const void*>(&PICMask), "PICMask"},
        {reinterpret_cast<const void*>(&COMReadChar), "COMReadChar"},
        {reinterpret_cast<const void*>(&COMGetDCD), "COMGetDCD"},
    };
    for (const auto& r : kRoutines) {
        const COMRegion& code = ResidentCode(r.pName);
        EXPECT_TRUE(Inside(r.pRoutine, static_cast<const char*>(code.pStart),
                           static_cast<const char*>(code.pStop)))
            << r.pName;
    }
    const COMRegion& stubs = ResidentCode("IRQStubs");
    for (int nIRQ = 0; nIRQ < 16; ++nIRQ) {
        EXPECT_TRUE(Inside(reinterpret_cast<const void*>(IRQStubs[nIRQ]),
                           static_cast<const char*>(stubs.pStart),
                           static_cast<const char*>(stubs.pStop)))
            << nIRQ;
    }
    // Opening, closing and the waiting operations stay pageable.
    for (const Region& region : regions) {
        EXPECT_FALSE(Inside(reinterpret_cast<const void*>(&COMPortOpen),
                            static_cast<const char*>(region.pStart),
                            static_cast<const char*>(region.pStop)));
        EXPECT_FALSE(Inside(reinterpret_cast<const void*>(&COMReadCharTimeOut),
                            static_cast<const char*>(region.pStart),
                            static_cast<const char*>(region.pStop)));
    }
}

// Every section the library's routines were tagged into is on its resident list, and so
// locked: the sections are read from this program's own file, where the linker put each
// under its own name. A routine tagged resident but left off the list makes a section that
// COMInit never locks.
TEST(Lifecycle, EveryResidentSectionOfTheLibraryIsOnItsList) {
    std::set<std::string> listed;
    for (int i = 0; i < nCOMResidentCode; ++i) {
        listed.insert(std::string("com_") + COMResidentCode[i].pName);
    }
    EXPECT_EQ(listed.size(), static_cast<size_t>(nCOMResidentCode)) << "a name listed twice";
    const std::set<std::string> sections = SectionsNamed("/proc/self/exe", "com_");
    std::vector<std::string> unlisted;
    std::set_difference(sections.begin(), sections.end(), listed.begin(), listed.end(),
                        std::back_inserter(unlisted));
    EXPECT_TRUE(unlisted.empty()) << "tagged resident, not on the list: "
                                  << testing::PrintToString(unlisted);
    EXPECT_TRUE(std::includes(sections.begin(), sections.end(), listed.begin(), listed.end()))
        << "the listed sections were not all found in the file";
}

// A failed initialisation inside COMPortOpen: -7 and nothing started; the next opening tries
// again. Each of COMInit's lock and allocation points (its own and the timers') is refused in
// turn, then the opening's own.
TEST(Lifecycle, FailedInitIsRetriedByTheNextOpening) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    struct Fault {
        const char* pName;
        void (*arm)(pc::Machine&, int);
    };
    const Fault kFaults[] = {
        {"lock", [](pc::Machine& m, int n) { m.dpmi().failNthLock(n); }},
        {"allocation", [](pc::Machine&, int n) { pc::heap::failNthAllocation(n); }},
    };
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.pName);
        int nInitFailures = 0;
        int nResult = 0;
        for (int n = 1; n < 100; ++n) {
            SCOPED_TRACE(n);
            const long nLive = pc::heap::liveBlocks();
            fault.arm(rig.machine(), n);
            nResult = OpenLogger(0);
            fault.arm(rig.machine(), 0);
            if (nResult != -7) {
                break;
            }
            ++nInitFailures;
            EXPECT_EQ(bCOMInit, 0);
            EXPECT_EQ(bTIMERInit, 0);
            EXPECT_EQ(IRQHandlers[0], nullptr);
            EXPECT_EQ(bInitIRQ, 0);
            EXPECT_EQ(pc::heap::liveBlocks(), nLive);
            EXPECT_EQ(COMPorts[0].bInstalled, 0);
            COMExitHook();  // does nothing: no timer to stop
        }
        EXPECT_GT(nInitFailures, 0);
        // Past COMInit's points the opening's own failures give -2, then it opens.
        EXPECT_TRUE(nResult == -2 || nResult == 0) << nResult;
        COMShutdown();
    }
}

// The IRQ manager refusing the line's handler (it cannot set itself up): -2 with the queues
// undone, IER left 0, OUT2 not set, interrupts on, the line masked and unhooked.
TEST(Lifecycle, RefusedIrqHandlerUndoesTheOpening) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    ASSERT_EQ(COMInit(), 1);
    TIMERShutdown();  // the manager's last handler goes: it gives its stacks back
    ASSERT_EQ(bInitIRQ, 0);
    const long nLive = pc::heap::liveBlocks();
    const int nPages = rig.machine().dpmi().totalLockedPages();
    const int nMask = support::MasterMask(rig.machine());
    pc::heap::failNthAllocation(5);  // the four queue blocks succeed, the first stack fails
    EXPECT_EQ(OpenLogger(0), -2);
    pc::heap::failNthAllocation(0);
    EXPECT_EQ(pc::heap::liveBlocks(), nLive);
    EXPECT_EQ(rig.machine().dpmi().totalLockedPages(), nPages);
    EXPECT_EQ(PortChains[4], nullptr);
    EXPECT_EQ(IRQHandlers[4], nullptr);
    EXPECT_EQ(COMPorts[0].bInstalled, 0);
    EXPECT_EQ(COMPorts[0].RXQueue.pBuffer, nullptr);
    EXPECT_EQ(rig.reg(0, 1), 0x00);
    EXPECT_EQ(rig.reg(0, 4) & 0x08, 0);
    EXPECT_EQ(rig.machine().cpu().interruptFlag(), 1);
    EXPECT_EQ(support::MasterMask(rig.machine()), nMask);
    ASSERT_EQ(TIMERInit(), 1);  // for the shutdown at the end
}

// What a handler of port 0 read from its own port on event 2, in fixed storage.
char gHandlerRead[8];
int gHandlerReads;
void ReadOwnPortOnEvent2(int nEvent) {
    char nChar = 0;
    if (nEvent == COM_EVENT_RECEIVED && COMReadChar(0, &nChar, nullptr) == 0 &&
        gHandlerReads < static_cast<int>(sizeof gHandlerRead)) {
        gHandlerRead[gHandlerReads++] = nChar;
    }
}

// A byte that arrives at any point of an opening after its drain raises event 2 as soon as
// interrupts go on, and the handler finds its port open. (After the 22nd access of the opening
// on a 16450 the drain is over; the byte waits in RBR until IER is written.)
TEST(Lifecycle, AHandlerFindsItsPortOpenAtTheFirstEvent) {
    for (int nAt = 16; nAt <= 27; ++nAt) {
        SCOPED_TRACE(nAt);
        gHandlerReads = 0;
        Rig rig({Uart(0x3F8, 4, ChipKind::k16450)});
        ASSERT_EQ(COMInit(), 1);
        pc::Uart& uart = rig.uart(0);
        rig.spy(0).after(nAt, [&uart] { uart.receive(pc::makeFrame(uart.format(), 'h')); });
        ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, ReadOwnPortOnEvent2), 0);
        rig.advance(pc::kMillisecond);
        char nChar = 0;
        if (gHandlerReads == 0) {
            // Before the drain's last pass the byte is drained away, or (while DLAB is on)
            // sampled in another format: nothing to read.
            EXPECT_NE(COMReadChar(0, &nChar, nullptr), 0);
        } else {
            EXPECT_EQ(gHandlerReads, 1);
            EXPECT_EQ(gHandlerRead[0] & 0x1F, 'h' & 0x1F);
        }
        COMShutdown();
    }
}

// On a UART that an earlier user left with its interrupts enabled, a byte that arrives during
// a pass of the opening's drain leaves a cause pending at the end of that pass: the drain
// repeats until nothing is pending, so no byte from before the opening is delivered.
TEST(Lifecycle, TheDrainRepeatsUntilNothingIsPending) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450)});
    ASSERT_EQ(COMInit(), 1);
    pc::Uart& uart = rig.uart(0);
    {
        pc::MachineLock guard(rig.machine().lock());
        uart.ioWrite(0x3F9, 0x0F);
    }
    // The 16th access of the opening on a 16450 is the drain's first RBR read.
    rig.spy(0).after(16, [&uart] { uart.receive(pc::makeFrame(uart.format(), 'z')); });
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), 0);
    const std::string text = rig.spy(0).takeText();
    EXPECT_NE(text.find("R0 R5 R6 R2 R0 R5 R6 R2 W3=80"), std::string::npos) << text;
    rig.advance(pc::kMillisecond);
    EXPECT_EQ(COMRXQueueUsed(0), 0);
}

// An opening that fails after it switched the FIFO on, then an opening of the same port on a
// chip without a FIFO: the FIFO counts as off, and one byte goes out per transmit cause.
TEST(Lifecycle, AFailedOpeningLeavesNoFifoForTheNextChip) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A), Uart(0x2F8, 3, ChipKind::k16450, peer)});
    ASSERT_EQ(COMInit(), 1);
    pc::heap::failNthAllocation(1);
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), -2);
    pc::heap::failNthAllocation(0);
    EXPECT_EQ(COMIsFIFOEnabled(0), 1) << "the UART carries the FIFO mode of the failed opening";
    COMSetHardware(0, 3, 0x2F8);
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), 0);
    EXPECT_EQ(COMIsFIFOEnabled(0), 0);
    std::string data(40, 'x');
    for (int i = 0; i < 40; ++i) {
        data[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(COMWriteBuffer(0, data.data(), nullptr, 40, nullptr), 0);
    rig.advance(45 * support::CharTime(9600, 8, false, 1));
    EXPECT_EQ(peer->takeBytes(), data);
}

// Closing port 0 while port 2 on the same line takes an interrupt at any access of the
// closing: port 2 is serviced, and port 0's UART is left with IER 0 and OUT2 off.
TEST(Lifecycle, ClosingOnePortOfASharedLineLeavesItsInterruptsOff) {
    auto peer2 = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A), Uart(0x3E8, 4, ChipKind::k16550A, peer2)});
    ASSERT_EQ(COMInit(), 1);
    COMSetHardware(2, 4, 0x3E8);
    COMSetRXThreshold(2, 1);  // each byte raises the line at once
    ASSERT_EQ(COMPortOpen(2, 9600, 8, 'N', 1, 0, nullptr), 0);
    pc::Uart& uart2 = rig.uart(1);
    for (int nAt = 1; nAt <= 4; ++nAt) {  // MCR read and write, IER, FCR
        SCOPED_TRACE(nAt);
        ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), 0);
        rig.spy(0).after(nAt, [&uart2] { uart2.receive(pc::makeFrame(uart2.format(), 'c')); });
        COMPortClose(0);
        rig.spy(0).after(0, nullptr);
        rig.advance(10 * support::CharTime(9600, 8, false, 1));
        EXPECT_EQ(rig.reg(0, 1), 0x00) << "IER";
        EXPECT_EQ(rig.reg(0, 4) & 0x08, 0) << "OUT2";
        char nChar = 0;
        EXPECT_EQ(COMReadChar(2, &nChar, nullptr), 0);
        EXPECT_EQ(nChar, 'c');
    }
}

// A capacity whose status block would be so long that an index plus a count could pass
// INT_MAX is refused as memory the opening cannot have: -2, nothing allocated.
TEST(Lifecycle, CapacitiesBeyondTheQueueArithmeticAreRefused) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    ASSERT_EQ(COMInit(), 1);
    constexpr int kFirstTooLarge = 536870912;  // status block 2^30 + 1 bytes
    for (bool bReceive : {true, false}) {
        SCOPED_TRACE(bReceive ? "receive" : "transmit");
        COMSetRXQueueSize(0, bReceive ? kFirstTooLarge : 255);
        COMSetTXQueueSize(0, bReceive ? 255 : kFirstTooLarge);
        const long nLive = pc::heap::liveBlocks();
        EXPECT_EQ(OpenLogger(0), -2);
        EXPECT_EQ(pc::heap::liveBlocks(), nLive);
        EXPECT_EQ(COMPorts[0].bInstalled, 0);
    }
}

TEST(Lifecycle, ExitHookShutsDownAfterTheApplicationsLaterHook) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The machine stays alive through exit, as it does for the program.
            auto* pRig = new Rig({Uart(0x3F8, 4, ChipKind::k16550A)});
            (void)pRig;
            atexit([] {
                std::fprintf(stderr, "first hook: bCOMInit %d timers %d IRQ4 %d open %d\n",
                             bCOMInit, bTIMERInit, IRQHandlers[4] != nullptr,
                             COMPorts[0].bInstalled);
            });
            if (OpenLogger(0) != 0) {
                std::_Exit(3);
            }
            atexit([] {
                std::fprintf(stderr, "last hook: bCOMInit %d open %d\n", bCOMInit,
                             COMPorts[0].bInstalled);
            });
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "last hook: bCOMInit 1 open 1\nfirst hook: bCOMInit 0 timers 0 IRQ4 0 open 0\n");
}

TEST(Lifecycle, ExitHookAfterShutdownDoesNothing) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    ASSERT_EQ(OpenLogger(0), 0);
    COMShutdown();
    EXPECT_EQ(bCOMInit, 0);
    EXPECT_EQ(COMPorts[0].bInstalled, 0);
    rig.spy(0).clear();
    COMExitHook();
    EXPECT_EQ(rig.spy(0).count(), 0u);
    EXPECT_EQ(bTIMERInit, 0);
}

TEST(Lifecycle, PrintVersion) {
    testing::internal::CaptureStdout();
    COMPrintVersion();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "COM library version 1.0\n");
}

}  // namespace
