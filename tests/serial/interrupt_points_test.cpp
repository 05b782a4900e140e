// The library interrupted at every point. Each script is a short sequence of operations on
// open ports; a first run counts its delivery points (every register access of a UART, and
// the library's extra test points in code where a PC could take an interrupt without a port
// access), then for each interrupting event and each point k a fresh run makes the event
// happen at the k-th point. After each run: no assertion fired (the process would have ended),
// every byte sent was received or is accounted for by an overflow or overrun report (or a
// discard the script made), a byte with a line error came with its error, a port in 9-bit mode
// sent each byte with its own ninth bit, the data and status queues are paired, no event
// handler found interrupts on after any operation it called, a closed port's UART has IER 0 and
// OUT2 off, and the library works again (an opening and a transfer each way).
//
// Besides the UARTs' own events, the other line's handler is an event: at each point, in turn,
// each operation an event handler may call, on each of the scripts' open ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "interrupts/test_point.h"
#include "machine/lines/line.h"
#include "machine/lines/scripted_peer.h"
#include "machine/uart/uart.h"
#include "serial/com.h"
#include "serial/support/com_rig.h"

using pc::ChipKind;
using support::Rig;
using support::Uart;

namespace {

// Ports 0 and 2 share IRQ 4 (the scripts' ports); port 1 on IRQ 3 is the other line.
constexpr int kPorts = 3;
constexpr int kOtherLine = 1;
constexpr int kBauds = 115200;
const pc::Nanos kChar = support::CharTime(kBauds, 8, true, 2);

// ---- What each port was given and gave back (filled at interrupt level too: fixed storage).

struct Char {
    std::uint8_t nData;
    std::uint8_t nStatus;  // errors the UART sampled, or the nLineStatus handed over
    std::uint8_t bBit9;    // the ninth bit handed over
};

struct Record {
    static constexpr int kCapacity = 2048;
    Char a[kCapacity];
    int n = 0;
    void add(int nData, int nStatus, int bBit9 = 0) {
        if (n < kCapacity) {
            a[n++] = Char{static_cast<std::uint8_t>(nData), static_cast<std::uint8_t>(nStatus),
                          static_cast<std::uint8_t>(bBit9)};
        }
    }
    std::multiset<int> data() const {
        std::multiset<int> values;
        for (int i = 0; i < n; ++i) {
            values.insert(a[i].nData);
        }
        return values;
    }
};

struct Book {
    bool bOpen = false;       // as the application sees it: from the opening's return to the close
    Record in;                // what the UART sampled while the port was open
    Record received;          // what the library handed over
    Record out;               // what the library took to send
    int nOverflows = 0;       // -3 reports
    bool bDiscarded = false;  // the script discarded queued bytes (clear, close)
    bool bFlagOnInHandler = false;
    bool bNinth = false;      // the port was in 9-bit mode at some time
    bool bOnlyNinth = false;  // and in no other mode while open
};

Book gBook[kPorts];
Rig* gRig = nullptr;
std::shared_ptr<pc::ScriptedPeer> gPeer[kPorts];

void ResetBooks() {
    for (Book& book : gBook) {
        book = Book();
    }
}

// ---- Handlers: each port's own reads what it receives; the other line's uses the scripts'
// ports with every operation a handler may call for another port.

void NoteFlag(int nCOM) {
    if (pc::Machine::current()->cpu().interruptFlag() != 0) {
        gBook[nCOM].bFlagOnInHandler = true;
    }
}

// What the scripts and handlers send with each byte: in the unused line status, bits no
// received record may carry, so that a record that leaks from the transmit side into the
// receive side shows; a ninth bit of 1 on a port in 9-bit mode and of 0 on the others, so that
// a plain port's records that reach a 9-bit port's line show.
const COMStat kSendStat[8] = {{0xE1, 1}, {0xE1, 1}, {0xE1, 1}, {0xE1, 1},
                              {0xE1, 1}, {0xE1, 1}, {0xE1, 1}, {0xE1, 1}};
const COMStat kPlainStat[8] = {{0xE1, 0}, {0xE1, 0}, {0xE1, 0}, {0xE1, 0},
                               {0xE1, 0}, {0xE1, 0}, {0xE1, 0}, {0xE1, 0}};

const COMStat* SendStat(int nCOM) {
    return COMPorts[nCOM].nParity == '9' ? kSendStat : kPlainStat;
}

void ReadOne(int nCOM) {
    char nChar = 0;
    COMStat stat{};
    int nResult = COMReadChar(nCOM, &nChar, &stat);
    if (nResult == 0) {
        gBook[nCOM].received.add(static_cast<unsigned char>(nChar), stat.nLineStatus, stat.bBit9);
    } else if (nResult == -3) {
        ++gBook[nCOM].nOverflows;
    }
}

void OwnHandler(int nCOM, int nEvent) {
    if (nEvent == COM_EVENT_RECEIVED) {
        ReadOne(nCOM);
        NoteFlag(nCOM);
    }
    COMTXQueueUsed(nCOM);
    COMRXQueueFree(nCOM);
    NoteFlag(nCOM);
}
void Handler0(int nEvent) {
    OwnHandler(0, nEvent);
}
void Handler2(int nEvent) {
    OwnHandler(2, nEvent);
}

// Every operation an event handler may call, as the other line's handler calls it for a port.
enum Operation {
    kTXQueueUsed,
    kTXQueueFree,
    kRXQueueUsed,
    kRXQueueFree,
    kTXIdle,
    kPeekChar,
    kReadChar,
    kReadBuffer,
    kWriteChar,
    kWriteBuffer,
    kStartTX,
    kClearTXQueue,
    kClearRXQueue,
    kSetDTR,
    kSetRTS,
    kGetters,
    kSetEventHandler,
    kOperations,
};
const char* const kOperationNames[] = {
    "COMTXQueueUsed", "COMTXQueueFree",    "COMRXQueueUsed",  "COMRXQueueFree", "COMTXIdle",
    "COMPeekChar",    "COMReadChar",       "COMReadBuffer",   "COMWriteChar",   "COMWriteBuffer",
    "COMStartTX",     "COMClearTXQueue",   "COMClearRXQueue", "COMSetDTR",      "COMSetRTS",
    "the getters",    "COMSetEventHandler"};

void RunOperation(int nOperation, int nCOM) {
    Book& book = gBook[nCOM];
    switch (nOperation) {
        case kTXQueueUsed:
            COMTXQueueUsed(nCOM);
            break;
        case kTXQueueFree:
            COMTXQueueFree(nCOM);
            break;
        case kRXQueueUsed:
            COMRXQueueUsed(nCOM);
            break;
        case kRXQueueFree:
            COMRXQueueFree(nCOM);
            break;
        case kTXIdle:
            COMTXIdle(nCOM);
            break;
        case kPeekChar: {
            char nChar = 0;
            COMStat stat{};
            if (COMPeekChar(nCOM, &nChar, &stat) == -3) {
                ++book.nOverflows;
            }
            break;
        }
        case kReadChar:
            ReadOne(nCOM);
            break;
        case kReadBuffer: {
            char aBuf[2];
            COMStat aStat[2];
            int nResult = COMReadBuffer(nCOM, aBuf, aStat, 2);
            if (nResult == 0) {
                for (int i = 0; i < 2; ++i) {
                    book.received.add(static_cast<unsigned char>(aBuf[i]), aStat[i].nLineStatus,
                                      aStat[i].bBit9);
                }
            } else if (nResult == -3) {
                ++book.nOverflows;
            }
            break;
        }
        case kWriteChar:
            if (COMWriteChar(nCOM, 'w', SendStat(nCOM)) == 0) {
                book.out.add('w', 0);
            }
            break;
        case kWriteBuffer: {
            int nWritten = 0;
            COMWriteBuffer(nCOM, "xy", SendStat(nCOM), 2, &nWritten);
            for (int i = 0; i < nWritten; ++i) {
                book.out.add("xy"[i], 0);
            }
            break;
        }
        case kStartTX:
            COMStartTX(nCOM);
            break;
        case kClearTXQueue:
            book.bDiscarded = true;
            COMClearTXQueue(nCOM);
            break;
        case kClearRXQueue:
            book.bDiscarded = true;
            COMClearRXQueue(nCOM);
            break;
        case kSetDTR:
            COMSetDTR(nCOM, 1);
            break;
        case kSetRTS:
            COMSetRTS(nCOM, 0);
            break;
        case kGetters: {
            COMEventHandler handler = nullptr;
            COMGetEventHandler(nCOM, &handler);
            COMGetTXQueueSize(nCOM);
            COMGetRXQueueSize(nCOM);
            COMGetModemStatus(nCOM);
            COMGetCTS(nCOM);
            COMGetDSR(nCOM);
            COMGetRI(nCOM);
            COMGetDCD(nCOM);
            break;
        }
        case kSetEventHandler: {
            COMEventHandler handler = nullptr;
            COMGetEventHandler(nCOM, &handler);
            COMSetEventHandler(nCOM, handler);
            break;
        }
    }
    NoteFlag(kOtherLine);
}

// The operation the other line's handler calls, and on which port; -1: all of them on each
// open port.
int gOperation = -1;
int gOperationPort = 0;

void OtherLineHandler(int nEvent) {
    if (nEvent == COM_EVENT_RECEIVED) {
        ReadOne(kOtherLine);
    }
    NoteFlag(kOtherLine);
    // A port counts as open here from the moment the library has it open (inside the opening,
    // until inside the closing), as another line's handler would find it.
    if (gOperation >= 0) {
        if (COMPorts[gOperationPort].bInstalled) {
            RunOperation(gOperation, gOperationPort);
        }
        return;
    }
    for (int nCOM : {0, 2}) {
        if (!COMPorts[nCOM].bInstalled) {
            continue;
        }
        for (int nOperation : {kTXQueueUsed, kTXQueueFree, kRXQueueUsed, kRXQueueFree, kTXIdle,
                               kPeekChar, kReadChar, kWriteChar, kWriteBuffer, kStartTX}) {
            RunOperation(nOperation, nCOM);
        }
    }
}

// ---- The interrupting events, made to happen at a point (machine lock held).

// A fixed underlying type: the operation events lie beyond the last name.
enum Event : int {
    kByte,
    kParityError,
    kFramingError,
    kBreak,
    kModemChange,
    kTransmitEmpty,
    kOther,
    kBothOnTheLine,
    kOtherOperation,  // and on: one operation on one port from the other line's handler
};
const char* const kEventNames[] = {
    "a received byte",          "a byte with a parity error",
    "a framing error",          "a break",
    "a modem change",           "a transmit-empty cause",
    "another line's interrupt", "a byte at both ports of the shared line"};
constexpr int kOperationPorts[] = {0, 2};
constexpr int kEvents = kOtherOperation + 2 * kOperations;

std::string EventName(int nEvent) {
    if (nEvent < kOtherOperation) {
        return kEventNames[nEvent];
    }
    const int nIndex = nEvent - kOtherOperation;
    return std::string("the other line's ") + kOperationNames[nIndex / 2] + " on port " +
           std::to_string(kOperationPorts[nIndex % 2]);
}

std::uint16_t Base(int nIndex) {
    return gRig->machine().config().uarts[static_cast<size_t>(nIndex)].base;
}

int ErrorBits(const pc::SampledChar& c) {
    return (c.parityError ? 0x04 : 0) | (c.framingError ? 0x08 : 0) | (c.breakDetected ? 0x10 : 0);
}

// A frame arrives at UART nIndex. What its receiver samples is what the port must hand over,
// when the port is open (bytes that arrive at a closed port may be drained by the opening).
void Arrive(int nIndex, pc::Frame frame) {
    pc::Uart& uart = gRig->uart(nIndex);
    const pc::LineFormat format = uart.format();
    if (format.divisor == 0 || (uart.ioRead(Base(nIndex) + 4) & 0x10) != 0) {
        return;  // never programmed, or in loop-back: the receiver hears nothing
    }
    frame.format = format;
    frame.format.breakOn = false;
    pc::SampledChar aChars[pc::kMaxSampledChars];
    const int nChars = pc::sampleFrame(format, frame, aChars);
    if (gBook[nIndex].bOpen) {
        for (int i = 0; i < nChars; ++i) {
            gBook[nIndex].in.add(aChars[i].data, ErrorBits(aChars[i]));
        }
    }
    uart.receive(frame);
}

// The countdown over the delivery points.
struct Points {
    bool bActive = false;
    long nPassed = 0;
    long nFireAt = 0;  // 0: only count
    Event event = kByte;
    int nTarget = 0;
    int nFired = 0;  // times the event was made to happen (twice for kBothOnTheLine)
};
Points gPoints;

bool gCts = false;

void Inject(Event event, int nTarget) {
    pc::Uart& uart = gRig->uart(nTarget);
    pc::Frame frame = pc::makeFrame(uart.format(), 0x5A);
    if (event >= kOtherOperation) {
        const int nIndex = event - kOtherOperation;
        gOperation = nIndex / 2;
        gOperationPort = kOperationPorts[nIndex % 2];
        Arrive(kOtherLine, pc::makeFrame(gRig->uart(kOtherLine).format(), 'p'));
        return;
    }
    switch (event) {
        case kByte:
            Arrive(nTarget, frame);
            break;
        case kParityError:
            frame = pc::makeFrame(uart.format(), 0x50);
            frame.parityBit = !frame.parityBit;
            Arrive(nTarget, frame);
            break;
        case kFramingError:
            frame = pc::makeFrame(uart.format(), 0x46);
            frame.stopBitsValid = false;
            Arrive(nTarget, frame);
            break;
        case kBreak:
            frame.data = 0;
            frame.isBreak = true;
            frame.stopBitsValid = false;
            Arrive(nTarget, frame);
            break;
        case kModemChange: {
            pc::ModemInputs inputs;
            inputs.cts = gCts = !gCts;
            uart.setModemInputs(inputs);
            break;
        }
        case kTransmitEmpty: {
            // The transmitter reports its holding register empty again: a rising transmit
            // enable with THR empty, where the library has the interrupt on.
            const std::uint16_t nBase = Base(nTarget);
            if ((uart.ioRead(nBase + 3) & 0x80) != 0) {
                break;  // the divisor latch is switched in
            }
            const std::uint8_t nIER = uart.ioRead(nBase + 1);
            if ((nIER & 0x02) != 0) {
                uart.ioWrite(nBase + 1, nIER & ~0x02);
                uart.ioWrite(nBase + 1, nIER);
            }
            break;
        }
        case kOther:
            Arrive(kOtherLine, pc::makeFrame(gRig->uart(kOtherLine).format(), 'o'));
            break;
        case kOtherOperation:
            break;
        case kBothOnTheLine:
            // At point k a byte for port 2 (first on the chain), at point k + 2 one for port 0:
            // a line that one UART or the other holds up all the time until the dispatch ends
            // (port 2's byte while port 0's service has a cause to take, port 0's after it).
            if (gPoints.nFired == 1) {
                Arrive(2, pc::makeFrame(gRig->uart(2).format(), 0x32));
            } else {
                Arrive(0, pc::makeFrame(gRig->uart(0).format(), 0x30));
            }
            break;
    }
}

// ---- The countdown over the delivery points.

bool PassPoint() {
    if (!gPoints.bActive) {
        return false;
    }
    if (++gPoints.nPassed == gPoints.nFireAt) {
        if (++gPoints.nFired == 1 && gPoints.event == kBothOnTheLine) {
            gPoints.nFireAt += 2;
        } else {
            gPoints.bActive = false;
        }
        return true;
    }
    return false;
}

// The target UART's access count when the event was made to happen at an access.
size_t gFiredAtAccess = 0;

void AtAccess() {
    if (PassPoint()) {
        gFiredAtAccess = gRig->spy(gPoints.nTarget).count();
        Inject(gPoints.event, gPoints.nTarget);
    }
}

int AtTestPoint() {
    return PassPoint() ? 1 : 0;
}

void InjectNow() {
    Inject(gPoints.event, gPoints.nTarget);
}

// ---- Scripts.

struct Script {
    const char* pName;
    ChipKind kind2;               // the chip of port 2
    int nTarget;                  // the UART the events (other than the other line's) happen at
    std::function<void()> setup;  // not interrupted
    std::function<void()> run;    // interrupted at every point
};

int Open(int nCOM, COMEventHandler handler, int nParity = 'N') {
    gBook[nCOM].bOnlyNinth = nParity == '9' && (!gBook[nCOM].bNinth || gBook[nCOM].bOnlyNinth);
    gBook[nCOM].bNinth |= nParity == '9';
    int nResult = COMPortOpen(nCOM, kBauds, 8, nParity, 2, 0, handler);
    if (nResult == 0) {
        gBook[nCOM].bOpen = true;
    }
    return nResult;
}

void Close(int nCOM) {
    gBook[nCOM].bOpen = false;
    gBook[nCOM].bDiscarded = true;
    COMPortClose(nCOM);
}

void Write(int nCOM, const std::string& data) {
    std::vector<COMStat> stats(data.size(), SendStat(nCOM)[0]);
    int nWritten = 0;
    COMWriteBuffer(nCOM, data.data(), stats.data(), static_cast<int>(data.size()), &nWritten);
    for (int i = 0; i < nWritten; ++i) {
        gBook[nCOM].out.add(static_cast<unsigned char>(data[static_cast<size_t>(i)]), 0);
    }
}

// The peer of a port sends bytes in the port's format; they count once the port is open.
void PeerSends(int nCOM, const std::string& data) {
    for (char c : data) {
        gPeer[nCOM]->send(static_cast<unsigned char>(c));
        gBook[nCOM].in.add(static_cast<unsigned char>(c), 0);
    }
}

void Advance(pc::Nanos nDelta) {
    gRig->advance(nDelta);
}

// Books what a read handed over.
void BookReceived(int nCOM, const char* aBuf, const COMStat* aStat, int nCount) {
    for (int i = 0; i < nCount; ++i) {
        gBook[nCOM].received.add(static_cast<unsigned char>(aBuf[i]), aStat[i].nLineStatus,
                                 aStat[i].bBit9);
    }
}

// A read of a buffer of nCount bytes, booked, or its overflow counted.
void ReadBuffer(int nCOM, int nCount) {
    char aBuf[8];
    COMStat aStat[8];
    int nResult = COMReadBuffer(nCOM, aBuf, aStat, nCount);
    if (nResult == 0) {
        BookReceived(nCOM, aBuf, aStat, nCount);
    } else if (nResult == -3) {
        ++gBook[nCOM].nOverflows;
    }
}

void ReadAll(int nCOM) {
    char aBuf[512];
    COMStat aStat[512];
    for (int nRound = 0; nRound < 100; ++nRound) {
        int nUsed = std::min(COMRXQueueUsed(nCOM), 512);
        if (nUsed <= 0 && COMPorts[nCOM].nError == 0) {
            return;
        }
        int nResult = COMReadBuffer(nCOM, aBuf, aStat, std::max(nUsed, 1));
        if (nResult == -3) {
            ++gBook[nCOM].nOverflows;
        } else if (nResult == 0) {
            BookReceived(nCOM, aBuf, aStat, nUsed);
        }
    }
}

// A time-limited read of one byte on port 0, then a time-limited read of a buffer of one.
void TimeLimitedReads() {
    char aBuf[2];
    COMStat aStat[2];
    int nResult = COMReadCharTimeOut(0, aBuf, aStat, 100);
    if (nResult == 0) {
        BookReceived(0, aBuf, aStat, 1);
    } else if (nResult == -3) {
        ++gBook[0].nOverflows;
    }
    int nRead = 0;
    nResult = COMReadBufferTimeOut(0, aBuf, aStat, 1, &nRead, 100);
    if (nResult == 0) {
        nRead = 1;
    } else if (nResult == -3) {
        ++gBook[0].nOverflows;
        nRead = 0;
    }
    BookReceived(0, aBuf, aStat, nRead);
}

// Setups of the scripts that several share.

// Port 0 open without a handler, at a receive threshold of one, holding what its peer sent.
std::function<void()> Holding(std::string data, int nChars) {
    return [data, nChars] {
        COMSetRXThreshold(0, 1);
        Open(0, nullptr);
        PeerSends(0, data);
        Advance(nChars * kChar);
    };
}

// A 16450 on port 2 (a byte in THR, one shifting out) with room for one byte more.
void NearlyFullTransmitQueue() {
    COMSetTXQueueSize(2, 4);
    Open(2, Handler2);
    Write(2, "abcde");
}

// Ports 0 and 2 on the shared line (IRQ 4), port 2 in 9-bit mode.
void PlainAndNinthBitPorts() {
    Open(0, Handler0);
    Open(2, Handler2, '9');
}

// Traffic both ways on both ports of the shared line (a 16450 on port 2), port 0 at the
// receive threshold given.
Script SharedLineTraffic(const char* pName, int nThreshold) {
    return {pName, ChipKind::k16450, 0,
            [nThreshold] {
                COMSetRXThreshold(0, nThreshold);
                Open(0, Handler0);
                Open(2, Handler2);
                Write(0, "0123456789");
                Write(2, "abcdef");
                PeerSends(0, "ABCDEFGHIJ");
                PeerSends(2, "klmnop");
            },
            [] { Advance(8 * kChar); }};
}

std::vector<Script> Scripts() {
    return {
        {"Open", ChipKind::k16550A, 0, [] {}, [] { Open(0, nullptr); }},
        {"OpenWithHandler", ChipKind::k16550A, 0, [] {}, [] { Open(0, Handler0); }},
        {"OpenWithACausePending", ChipKind::k16550A, 0,
         [] {
             COMSetRXThreshold(0, 1);
             Open(0, nullptr);
             Close(0);
             pc::MachineLock guard(gRig->machine().lock());
             Arrive(0, pc::makeFrame(gRig->uart(0).format(), 'q'));  // drained away
             pc::ModemInputs inputs;
             inputs.dsr = true;
             gRig->uart(0).setModemInputs(inputs);
             gBook[0] = Book();
         },
         [] { Open(0, Handler0); }},
        {"OpenNinthBitMode", ChipKind::k16550A, 0, [] {}, [] { Open(0, Handler0, '9'); }},
        {"CloseWhileTransmitting", ChipKind::k16550A, 0,
         [] {
             Open(0, Handler0);
             Write(0, "closing0123456789");
             Advance(3 * kChar);
         },
         [] { Close(0); }},
        {"CloseOnASharedLine", ChipKind::k16450, 2,
         [] {
             Open(0, Handler0);
             Open(2, Handler2);
             Write(0, "abc");
         },
         [] { Close(0); }},
        {"WriteBuffer", ChipKind::k16550A, 0, [] { Open(0, Handler0); },
         [] { Write(0, "0123456789abcdefghijk"); }},
        {"WriteCharOnAPortWithoutFifo", ChipKind::k16450, 2, [] { Open(2, Handler2); },
         [] {
             for (char c : std::string("wxyz")) {
                 if (COMWriteChar(2, c, SendStat(2)) == 0) {
                     gBook[2].out.add(static_cast<unsigned char>(c), 0);
                 }
             }
         }},
        {"ReadPeekAndReadBuffer", ChipKind::k16550A, 0, Holding("rstuvw", 8),
         [] {
             char nChar = 0;
             COMStat stat{};
             COMPeekChar(0, &nChar, &stat);
             if (COMReadChar(0, &nChar, &stat) == 0) {
                 BookReceived(0, &nChar, &stat, 1);
             }
             ReadBuffer(0, 3);
         }},
        {"TimeLimitedFour", ChipKind::k16550A, 0,
         [] {
             Open(0, nullptr);
             PeerSends(0, "tl");
         },
         [] {
             if (COMWriteCharTimeOut(0, 'T', SendStat(0), 100) != -5) {
                 gBook[0].out.add('T', 0);
             }
             int nLeft = 0;
             int nResult = COMWriteBufferTimeOut(0, "UV", SendStat(0), 2, &nLeft, 100);
             for (int i = 0; i < 2 - (nResult == 0 ? 0 : nLeft); ++i) {
                 gBook[0].out.add("UV"[i], 0);
             }
             TimeLimitedReads();
         }},
        SharedLineTraffic("TrafficBothWaysOnASharedLine", 4),
        SharedLineTraffic("TrafficOnASharedLineAtTriggerOne", 1),
        {"Counts", ChipKind::k16550A, 0,
         [] {
             Open(0, Handler0);
             Write(0, "counted");
         },
         [] {
             COMTXQueueFree(0);
             COMTXQueueUsed(0);
             COMRXQueueFree(0);
             COMRXQueueUsed(0);
             COMTXIdle(0);
         }},
        {"FifoOffAndOnWhileBusy", ChipKind::k16550A, 0,
         [] {
             Open(0, Handler0);
             Write(0, "fifo-switch-0123456789");
             PeerSends(0, "incoming");
             Advance(4 * kChar);
         },
         [] {
             COMDisableFIFO(0);
             COMEnableFIFO(0);
         }},
        {"LineParametersToAndFromNinthBitMode", ChipKind::k16550A, 0,
         [] {
             Open(0, Handler0);
             Write(0, "line-params");
             Advance(2 * kChar);
         },
         [] {
             gBook[0].bNinth = true;
             gBook[0].bOnlyNinth = false;
             COMSetLineParams(0, kBauds, 8, '9', 2);
             COMSetLineParams(0, kBauds, 8, 'E', 2);
             COMSetLineParams(0, kBauds, 8, 'N', 2);
         }},
        {"DtrAndRts", ChipKind::k16550A, 0, [] { Open(0, Handler0); },
         [] {
             COMSetDTR(0, 1);
             COMSetRTS(0, 1);
             COMSetDTR(0, 0);
         }},
        {"ThresholdsThenOpeningOnTheSharedLine", ChipKind::k16550A, 2,
         [] {
             Open(0, Handler0);
             Write(0, "shared");
         },
         [] {
             COMSetRXThreshold(2, 4);
             COMSetTXThreshold(2, 8);
             Open(2, Handler2);
         }},
        {"StartTransmitter", ChipKind::k16550A, 0, [] { Open(0, Handler0); },
         [] { COMStartTX(0); }},
        {"WriteCharIntoANearlyFullQueue", ChipKind::k16450, 2, NearlyFullTransmitQueue,
         [] {
             if (COMWriteChar(2, 'z', SendStat(2)) == 0) {
                 gBook[2].out.add('z', 0);
             }
         }},
        {"WriteBufferIntoANearlyFullQueue", ChipKind::k16450, 2, NearlyFullTransmitQueue,
         [] { Write(2, "yz"); }},
        {"TimeLimitedWriteIntoANearlyFullQueue", ChipKind::k16450, 2, NearlyFullTransmitQueue,
         [] {
             if (COMWriteCharTimeOut(2, 'T', SendStat(2), 100) == 0) {
                 gBook[2].out.add('T', 0);
             }
         }},
        // Near empty: the last byte waiting, and a buffer of all that waits.
        {"ReadTheLastByte", ChipKind::k16550A, 0, Holding("l", 3),
         [] {
             char nChar = 0;
             COMStat stat{};
             COMPeekChar(0, &nChar, &stat);
             ReadOne(0);
         }},
        {"ReadBufferOfAllThatWaits", ChipKind::k16550A, 0, Holding("abc", 5),
         [] { ReadBuffer(0, 3); }},
        {"TimeLimitedReadsOfTheLastBytes", ChipKind::k16550A, 0, Holding("ab", 4),
         TimeLimitedReads},
        // Near full on receive: room for two bytes, four arriving.
        {"ReceiveIntoANearlyFullQueue", ChipKind::k16450, 2,
         [] {
             COMSetRXQueueSize(2, 4);
             Open(2, nullptr);
             PeerSends(2, "ab");
             Advance(3 * kChar);
         },
         [] {
             PeerSends(2, "cdef");
             Advance(6 * kChar);
         }},
        // A 9-bit port beside a plain one on the shared line, both sending.
        {"NinthBitPortBesideAPlainOne", ChipKind::k16450, 2, PlainAndNinthBitPorts,
         [] {
             Write(0, "plain-0123");
             Write(2, "ninth-0123");
             Advance(12 * kChar);
         }},
        {"CloseTheNinthBitPortOnASharedLine", ChipKind::k16450, 2,
         [] {
             PlainAndNinthBitPorts();
             Write(0, "abc");
             Write(2, "def");
         },
         [] { Close(2); }},
        {"ClearTransmitQueue", ChipKind::k16550A, 0,
         [] {
             Open(0, Handler0);
             Write(0, "to-be-cleared-0123456789");
         },
         [] {
             gBook[0].bDiscarded = true;
             COMClearTXQueue(0);
         }},
        {"ClearQueues", ChipKind::k16550A, 0,
         [] {
             Open(0, Handler0);
             Write(0, "to-be-cleared-0123456789");
             PeerSends(0, "0123456789abcdefghij");
             Advance(12 * kChar);
         },
         [] {
             gBook[0].bDiscarded = true;
             COMClearRXQueue(0);
             COMClearTXQueue(0);
         }},
    };
}

// ---- One run.

// What the process was doing, for the abort report of a failed assertion.
char gDoing[256];
struct sigaction gPlatformAbort;

void ReportAndAbort(int nSignal) {
    ssize_t nIgnored = write(STDERR_FILENO, gDoing, std::strlen(gDoing));
    (void)nIgnored;
    gPlatformAbort.sa_handler(nSignal);
}

std::string Text(const Record& record) {
    std::string text;
    for (int i = 0; i < record.n; ++i) {
        char aItem[16];
        std::snprintf(aItem, sizeof aItem, "%s%02X/%02X", i > 0 ? " " : "", record.a[i].nData,
                      record.a[i].nStatus);
        text += aItem;
    }
    return "[" + text + "]";
}

struct RunResult {
    long nPoints = 0;
    std::vector<std::string> problems;
};

RunResult RunOnce(const Script& script, long nFireAt, Event event) {
    RunResult result;
    ResetBooks();
    std::memset(COMPorts, 0, sizeof COMPorts);
    gCts = false;
    gOperation = -1;
    for (auto& peer : gPeer) {
        peer = pc::ScriptedPeer::make();
    }
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, gPeer[0]),
             Uart(0x2F8, 3, ChipKind::k16450, gPeer[1]), Uart(0x3E8, 4, script.kind2, gPeer[2])});
    gRig = &rig;
    if (COMInit() != 1) {
        result.problems.push_back("COMInit failed");
        return result;
    }
    COMSetHardware(2, 4, 0x3E8);
    if (Open(kOtherLine, OtherLineHandler) != 0) {
        result.problems.push_back("the other line did not open");
        return result;
    }
    script.setup();

    gPoints = Points{};
    gFiredAtAccess = 0;
    gPoints.bActive = true;
    gPoints.nFireAt = nFireAt;
    gPoints.event = event;
    gPoints.nTarget = script.nTarget;
    support::gAccessHook = AtAccess;
    SetTestPointHooks(AtTestPoint, InjectNow);
    script.run();
    gPoints.bActive = false;
    support::gAccessHook = nullptr;
    SetTestPointHooks(nullptr, nullptr);
    result.nPoints = gPoints.nPassed;
    if (nFireAt > 0 && gPoints.nFired == 0) {
        result.problems.push_back("point not reached");
    }

    // Let everything arrive and go out, and take what was received. One more byte from each
    // open port's peer carries an overrun that was reported after the last byte was read.
    for (int nRound = 0; nRound < 10; ++nRound) {
        Advance(40 * kChar);
        if (nRound == 5) {
            for (int nCOM : {0, 2}) {
                if (gBook[nCOM].bOpen) {
                    PeerSends(nCOM, "~");
                }
            }
        }
        for (int nCOM = 0; nCOM < kPorts; ++nCOM) {
            if (gBook[nCOM].bOpen) {
                ReadAll(nCOM);
            }
        }
    }

    // A byte that completes between the last look at LSR and an FCR write that clears the
    // FIFOs is cleared by the chip before any code can see it: the one window of a FIFO switch
    // that no program can close (one bus access wide).
    const std::vector<support::BusSpy::Access> accesses = rig.spy(script.nTarget).take();
    const bool bInChipWindow =
        gFiredAtAccess > 0 && gFiredAtAccess < accesses.size() &&
        !accesses[gFiredAtAccess - 1].bWrite && accesses[gFiredAtAccess - 1].nOffset == 5 &&
        accesses[gFiredAtAccess].bWrite && accesses[gFiredAtAccess].nOffset == 2;
    if (bInChipWindow) {
        gBook[script.nTarget].bDiscarded = true;
    }

    if (gBook[kOtherLine].bFlagOnInHandler) {
        result.problems.push_back("the other line's handler found interrupts on");
    }
    for (int nCOM : {0, 2}) {
        const Book& book = gBook[nCOM];
        const std::string port = "port " + std::to_string(nCOM) + ": ";
        if (book.bFlagOnInHandler) {
            result.problems.push_back(port + "its handler found interrupts on");
        }
        if (gBook[nCOM].bOpen || COMPorts[nCOM].bInstalled) {
            const COMPort& p = COMPorts[nCOM];
            if (2 * QUEUECalcUsed(const_cast<QUEUE*>(&p.RXQueue)) !=
                    QUEUECalcUsed(const_cast<QUEUE*>(&p.RXStatQueue)) ||
                2 * QUEUECalcUsed(const_cast<QUEUE*>(&p.TXQueue)) !=
                    QUEUECalcUsed(const_cast<QUEUE*>(&p.TXStatQueue))) {
                result.problems.push_back(port + "queues not paired");
            }
        } else if (rig.reg(nCOM, 1) != 0 || (rig.reg(nCOM, 4) & 0x08) != 0) {
            result.problems.push_back(port + "closed with IER " + std::to_string(rig.reg(nCOM, 1)) +
                                      " and MCR " + std::to_string(rig.reg(nCOM, 4)));
        }
        // Every byte that arrived at the open port was handed over with its errors, unless an
        // overflow or an overrun was reported or the script discarded bytes.
        bool bOverrun = false;
        for (int i = 0; i < book.received.n; ++i) {
            const Char& c = book.received.a[i];
            bOverrun |= (c.nStatus & 0x02) != 0;
            if ((c.nStatus & ~0x1E) != 0 || (c.bBit9 != 0 && !book.bNinth)) {
                result.problems.push_back(port + "a received byte came with the record " +
                                          std::to_string(c.nStatus) + "/" +
                                          std::to_string(c.bBit9));
            }
        }
        if (!book.bDiscarded && book.nOverflows == 0 && !bOverrun) {
            std::multiset<int> in = book.in.data(), received = book.received.data();
            if (!std::includes(received.begin(), received.end(), in.begin(), in.end())) {
                result.problems.push_back(port + "arrived " + Text(book.in) + ", handed over " +
                                          Text(book.received));
            }
            for (int i = 0; i < book.in.n; ++i) {
                const Char& c = book.in.a[i];
                bool bFound = c.nStatus == 0;
                for (int j = 0; j < book.received.n && !bFound; ++j) {
                    bFound = book.received.a[j].nData == c.nData &&
                             (book.received.a[j].nStatus & c.nStatus) == c.nStatus;
                }
                if (!bFound) {
                    result.problems.push_back(port + "byte " + std::to_string(c.nData) +
                                              " lost its line status " + std::to_string(c.nStatus));
                }
            }
        }
        // Every byte taken to send went out, unless the script discarded bytes; a port that
        // was only ever in 9-bit mode sent each with the ninth bit 1 it was given (unless it
        // was closed: a byte still in the UART then goes out without its stick parity set).
        std::string sent;
        std::multiset<int> out = book.out.data(), line;
        std::string ninth;
        for (const pc::Frame& frame : gPeer[nCOM]->takeFrames()) {
            if (frame.isBreak) {
                continue;
            }
            sent += static_cast<char>(frame.data);
            line.insert(frame.data & 0xFF);
            ninth += frame.parityBit ? '1' : '0';
        }
        if (book.bOnlyNinth && !book.bDiscarded && ninth.find('0') != std::string::npos) {
            result.problems.push_back(port + "ninth bits on the line " + ninth);
        }
        if (!book.bDiscarded && !std::includes(line.begin(), line.end(), out.begin(), out.end())) {
            result.problems.push_back(port + std::to_string(book.out.n) + " bytes to send, " +
                                      std::to_string(sent.size()) + " on the line");
        }
    }

    // The library works again: each script port opens (or is open) and moves a byte each way.
    for (int nCOM : {0, 2}) {
        const std::string port = "port " + std::to_string(nCOM) + ": ";
        if (!COMPorts[nCOM].bInstalled && Open(nCOM, nullptr) != 0) {
            result.problems.push_back(port + "does not open again");
            continue;
        }
        COMSetEventHandler(nCOM, nullptr);
        COMSetLineParams(nCOM, kBauds, 8, 'N', 2);
        ReadAll(nCOM);
        COMClearRXQueue(nCOM);
        gPeer[nCOM]->takeBytes();
        gPeer[nCOM]->send('u');
        if (COMWriteChar(nCOM, 'U', nullptr) != 0) {
            result.problems.push_back(port + "cannot queue a byte");
        }
        Advance(20 * kChar);
        char nChar = 0;
        if (COMReadChar(nCOM, &nChar, nullptr) != 0 || nChar != 'u') {
            result.problems.push_back(port + "receives nothing");
        }
        if (gPeer[nCOM]->takeBytes() != "U") {
            result.problems.push_back(port + "sends nothing");
        }
        gBook[nCOM].bOpen = false;
        COMPortClose(nCOM);
        if (rig.reg(nCOM, 1) != 0 || (rig.reg(nCOM, 4) & 0x08) != 0) {
            result.problems.push_back(port + "closed with its interrupts on");
        }
    }
    COMShutdown();
    gRig = nullptr;
    return result;
}

class EveryPoint : public testing::TestWithParam<int> {};

TEST_P(EveryPoint, EveryEventAtEveryPointKeepsTheInvariants) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = ReportAndAbort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &gPlatformAbort);

    const Script script = Scripts()[static_cast<size_t>(GetParam())];
    std::snprintf(gDoing, sizeof gDoing, "counting the points of %s\n", script.pName);
    const RunResult counted = RunOnce(script, 0, kByte);
    ASSERT_TRUE(counted.problems.empty()) << counted.problems.front();
    ASSERT_GT(counted.nPoints, 0);
    int nFailures = 0;
    for (int nEvent = 0; nEvent < kEvents; ++nEvent) {
        for (long k = 1; k <= counted.nPoints; ++k) {
            std::snprintf(gDoing, sizeof gDoing, "during %s with %s at point %ld of %ld\n",
                          script.pName, EventName(nEvent).c_str(), k, counted.nPoints);
            const RunResult run = RunOnce(script, k, static_cast<Event>(nEvent));
            for (const std::string& problem : run.problems) {
                if (++nFailures <= 20) {
                    ADD_FAILURE() << EventName(nEvent) << " at point " << k << " of "
                                  << counted.nPoints << ": " << problem;
                }
            }
        }
    }
    sigaction(SIGABRT, &gPlatformAbort, nullptr);
    RecordProperty("points", static_cast<int>(counted.nPoints));
    std::printf("%s: %ld points, %ld runs\n", script.pName, counted.nPoints,
                1 + kEvents * counted.nPoints);
}

std::string ScriptName(const testing::TestParamInfo<int>& info) {
    return Scripts()[static_cast<size_t>(info.param)].pName;
}

INSTANTIATE_TEST_SUITE_P(Scripts, EveryPoint, testing::Range(0, static_cast<int>(Scripts().size())),
                         ScriptName);

}  // namespace
