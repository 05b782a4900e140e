// A soak of the COM library under the real-time clock, run by hand (about 15 minutes at line
// rate): two null-modem pairs at 115200 bit/s, 8N1, with line pacing on. Ports 0 and 2 share
// IRQ 4, ports 1 and 3 share IRQ 3; 0 talks to 1 and 2 to 3, each way a stream of N bytes
// (default 10^7). The streams are fed from interrupt level only: each port's event handler
// fills the transmit queue of a port on the other line (and asks for its counts, peeks at it
// and starts its transmitter), and a tick timer feeds every port. The main flow only reads,
// and checks that every byte arrived in order, or that a gap was reported (an overflow, -3,
// or an overrun flag in the status of the byte after it).
//
//   com_soak [bytes-each-way]
//
// Prints one line a minute and a summary; exit status 0 when every byte was received or
// reported, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "interrupts/timer.h"
#include "machine/lines/null_modem.h"
#include "machine/pc/machine.h"
#include "serial/com.h"

namespace {

constexpr int kPorts = 4;
constexpr int kPartner[kPorts] = {1, 0, 3, 2};    // the other end of each port's cable
constexpr int kOtherLine[kPorts] = {3, 2, 1, 0};  // a port on the other IRQ line
constexpr int kChunk = 512;

long gBytesEachWay = 10000000;

inline unsigned char StreamByte(long i) {
    return static_cast<unsigned char>(i * 7 + i / 256);
}

// Feeding state per port, touched at interrupt level only. A feeder that finds a port busy
// (a nested feeder is under way) leaves it: the operations on another port switch interrupts
// on, so feeders can nest.
volatile long gSent[kPorts];
volatile int gFeeding[kPorts];
volatile long gHandlerCalls[kPorts];

void Feed(int nCOM) {
    if (gFeeding[nCOM] || gSent[nCOM] >= gBytesEachWay) {
        return;
    }
    gFeeding[nCOM] = 1;
    unsigned char aBlock[kChunk];
    long nFrom = gSent[nCOM];
    int nCount = static_cast<int>(gBytesEachWay - nFrom < kChunk ? gBytesEachWay - nFrom : kChunk);
    int nFree = COMTXQueueFree(nCOM);
    if (nCount > nFree) {
        nCount = nFree;
    }
    for (int i = 0; i < nCount; ++i) {
        aBlock[i] = StreamByte(nFrom + i);
    }
    int nWritten = 0;
    if (nCount > 0) {
        COMWriteBuffer(nCOM, reinterpret_cast<const char*>(aBlock), nullptr, nCount, &nWritten);
    }
    gSent[nCOM] = nFrom + nWritten;
    gFeeding[nCOM] = 0;
}

void Handler(int nCOM) {
    gHandlerCalls[nCOM] = gHandlerCalls[nCOM] + 1;
    int nOther = kOtherLine[nCOM];
    COMTXQueueUsed(nOther);
    COMRXQueueFree(nOther);
    COMTXIdle(nOther);
    char nChar = 0;
    COMPeekChar(nOther, &nChar, nullptr);
    Feed(nOther);
    COMStartTX(nOther);
}
void Handler0(int) {
    Handler(0);
}
void Handler1(int) {
    Handler(1);
}
void Handler2(int) {
    Handler(2);
}
void Handler3(int) {
    Handler(3);
}
const COMEventHandler kHandlers[kPorts] = {Handler0, Handler1, Handler2, Handler3};

void TickFeed(int) {
    for (int nCOM = 0; nCOM < kPorts; ++nCOM) {
        Feed(nCOM);
    }
}

// The receiving end of one stream.
struct Receiver {
    long nExpected = 0;  // stream index of the next byte
    long nReceived = 0;
    long nLostReported = 0;
    long nLostUnreported = 0;
    long nOverflowReports = 0;
    long nStatusErrors = 0;
    bool bGapAllowed = false;  // an overflow was reported: the next byte may follow a gap
    long nOverrunAt = -1;      // an overrun was flagged here: a gap may follow within a FIFO
};

void Take(Receiver& r, const char* pBuf, const COMStat* pStat, int nCount) {
    for (int i = 0; i < nCount; ++i) {
        const unsigned char nByte = static_cast<unsigned char>(pBuf[i]);
        const bool bOverrun = (pStat[i].nLineStatus & 0x02) != 0;
        if ((pStat[i].nLineStatus & ~0x02) != 0) {
            ++r.nStatusErrors;
        }
        if (nByte != StreamByte(r.nExpected)) {
            // Find the gap: the next index (within a FIFO and a queue) with this byte.
            long nGap = 1;
            while (nGap < 8192 && StreamByte(r.nExpected + nGap) != nByte) {
                ++nGap;
            }
            // An overrun is flagged on the byte first in the FIFO when it is read; the byte
            // lost is one that found the FIFO full, up to 16 bytes later.
            if (r.bGapAllowed || bOverrun ||
                (r.nOverrunAt >= 0 && r.nReceived - r.nOverrunAt <= 17)) {
                r.nLostReported += nGap;
            } else {
                r.nLostUnreported += nGap;
            }
            r.nExpected += nGap;
        }
        r.bGapAllowed = false;
        if (bOverrun) {
            r.nOverrunAt = r.nReceived;
        }
        ++r.nExpected;
        ++r.nReceived;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        gBytesEachWay = std::atol(argv[1]);
    }
    auto [a, b] = pc::NullModem::make();
    auto [c, d] = pc::NullModem::make();
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kRealTime;
    config.pacing = true;
    config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A, a});
    config.uarts.push_back(pc::UartSpec{0x2F8, 3, pc::ChipKind::k16550A, b});
    config.uarts.push_back(pc::UartSpec{0x3E8, 4, pc::ChipKind::k16550A, c});
    config.uarts.push_back(pc::UartSpec{0x2E8, 3, pc::ChipKind::k16550A, d});
    pc::Machine machine(config);
    machine.boot();

    for (int nCOM = 0; nCOM < kPorts; ++nCOM) {
        COMSetRXQueueSize(nCOM, 4096);
        COMSetTXQueueSize(nCOM, 2048);
        if (COMPortOpen(nCOM, 115200, 8, 'N', 1, 0, kHandlers[nCOM]) != 0) {
            std::fprintf(stderr, "port %d does not open\n", nCOM);
            return 1;
        }
    }
    Receiver receivers[kPorts];
    const auto begin = std::chrono::steady_clock::now();
    auto lastReport = begin;
    std::vector<char> buf(4096);
    std::vector<COMStat> stat(4096);
    TIMERSet(0, 50, TickFeed);
    for (;;) {
        if (TIMERExpired(0)) {
            TIMERSet(0, 50, TickFeed);
        }
        bool bDone = true;
        for (int nCOM = 0; nCOM < kPorts; ++nCOM) {
            Receiver& r = receivers[nCOM];
            int nUsed = COMRXQueueUsed(nCOM);
            if (nUsed > 0 || COMPorts[nCOM].nError != 0) {
                int nResult = COMReadBuffer(nCOM, buf.data(), stat.data(), nUsed > 0 ? nUsed : 1);
                if (nResult == -3) {
                    ++r.nOverflowReports;
                    r.bGapAllowed = true;
                } else if (nResult == 0) {
                    Take(r, buf.data(), stat.data(), nUsed);
                }
            }
            bDone = bDone && r.nExpected >= gBytesEachWay;
        }
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - begin).count();
        if (bDone || now - lastReport > std::chrono::seconds(60) || seconds > 3600) {
            lastReport = now;
            std::printf("%7.1f s:", seconds);
            for (int nCOM = 0; nCOM < kPorts; ++nCOM) {
                std::printf(" into %d %ld", nCOM, receivers[nCOM].nReceived);
            }
            std::printf("\n");
            std::fflush(stdout);
        }
        if (bDone || seconds > 3600) {
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    bool bAllAccounted = true;
    long nTotal = 0;
    for (int nCOM = 0; nCOM < kPorts; ++nCOM) {
        const Receiver& r = receivers[nCOM];
        int nRX = 0, nTX = 0, nLine = 0, nModem = 0, nISR = 0;
        COMGetStats(nCOM, &nRX, &nTX, &nLine, &nModem, &nISR);
        std::printf(
            "from port %d into port %d: %ld received, %ld lost and reported (%ld overflow "
            "reports), %ld lost unreported, %ld with a line error; interrupts rx %d tx %d line "
            "%d modem %d, service calls %d, handler calls %ld\n",
            kPartner[nCOM], nCOM, r.nReceived, r.nLostReported, r.nOverflowReports,
            r.nLostUnreported, r.nStatusErrors, nRX, nTX, nLine, nModem, nISR, gHandlerCalls[nCOM]);
        bAllAccounted = bAllAccounted && r.nLostUnreported == 0 && r.nStatusErrors == 0 &&
                        r.nReceived + r.nLostReported == gBytesEachWay;
        nTotal += r.nReceived;
    }
    std::printf("%ld bytes in %.1f s (%.0f bytes/s each way, the line's limit 11520): %s\n", nTotal,
                seconds, nTotal / seconds / kPorts,
                bAllAccounted ? "every byte received or reported" : "BYTES UNACCOUNTED FOR");
    COMShutdown();
    machine.powerOff();
    return bAllAccounted ? 0 : 1;
}
