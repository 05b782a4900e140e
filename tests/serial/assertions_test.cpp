// The library's precondition assertions: each expression text, and the order in which an
// operation tests them, as death tests. Each case sets up its own state inside the dying
// statement, so the parent process stays untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "serial/com.h"
#include "serial/support/com_rig.h"
#include "support/assertion_report.h"

using pc::ChipKind;
using support::Rig;
using support::Uart;

namespace {

// One row of a table of expected deaths: run is executed in a child process, which must end in the
// assertion whose text is pExpression. The rows depend on nothing from one another, so they can be
// reordered or added freely.
struct DeathCase {
    // Serves both as the trace label and as the expression expected in the report. A row with the
    // text "0" expects an assertion that fails unconditionally, as for a parity letter that
    // matches no known parity.
    const char* pExpression;
    // Holds the whole scenario, setup included, because nothing done in one child reaches another.
    // Steps are joined by the comma operator, which runs them from left to right, so the last call
    // is the one meant to die.
    std::function<void()> run;
};

// For operations that need the library initialised but no port open. It must not follow Open0 or
// Open9 in a row: opening initialises the library itself, and COMInit asserts "!bCOMInit".
void Init() {
    COMInit();
}
// Leaves port 0 open without the ninth bit, where the transfer calls accept a null status pointer.
// Rows use that to get past "pStat != 0" and reach later checks. No Init is needed first.
void Open0() {
    COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr);
}
// The same port in 9-bit mode, where writing with a null status pointer is an error. Rows that
// expect "pStat != 0" therefore start from here and not from Open0.
void Open9() {
    COMPortOpen(0, 9600, 8, '9', 1, 0, nullptr);
}

// Valid destinations and sources for calls whose pointer arguments are not under test. Being
// globals, they can be used by lambdas that capture nothing, and what a dying call writes to them
// stays in its child.
char gBuf[16];
COMStat gStat[16];
int gInt;
COMEventHandler gHandler;

// Runs the rows one by one, each in its own child. The checks are non-fatal, so one wrong row does
// not hide the results of those after it.
void ExpectDeaths(const std::vector<DeathCase>& cases) {
    // In this style the child starts the test program afresh and runs the current test up to the
    // statement in question. Code ahead of the death check, such as making the rig, is thus
    // repeated in the child, and library state starts out uninitialised there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const DeathCase& c : cases) {
        SCOPED_TRACE(c.pExpression);
        // Two things must hold: the child exits with code 255, and its error output matches the
        // report for this expression. A call that returns normally fails the row, and so does one
        // that dies on a different assertion, which is how the order of checks is pinned down.
        EXPECT_EXIT(c.run(), testing::ExitedWithCode(255),
                    support::AssertionReport("com", c.pExpression));
    }
}

// Gives the machine a single 16550A at 3F8h on IRQ 4, which becomes port 0. The scripted peer on
// its line is what lets the interrupt test send a byte in; the other tests need only the port to
// exist.
std::unique_ptr<Rig> MakeRig() {
    return std::make_unique<Rig>(
        std::vector<pc::UartSpec>{Uart(0x3F8, 4, ChipKind::k16550A, pc::ScriptedPeer::make())});
}

// These three stand in the order in which the operations test them. They must match the library's
// assertions character by character, since the text of the expression is part of what is compared.
const char* const kInit = "bCOMInit";
const char* const kRange = "nCOM >= 0 && nCOM < 35";
const char* const kOpen = "pCOM->bInstalled";

// Operations that begin with "bCOMInit", the port range and "pCOM->bInstalled": each called
// with nCOM and otherwise valid arguments.
struct OpenOp {
    // Names the operation in traces and in the message about two operations that report the same
    // line; it plays no part in the call.
    const char* pName;
    std::function<void(int nCOM)> call;
};

// Arguments other than the port are chosen to pass their own checks (non-null pointers, a count of
// 1, a time limit of 100), so that the port number and the library's state alone decide which
// assertion fires. A new entry needs the same care.
std::vector<OpenOp> OpenOps() {
    return {
        {"COMGetChipset", [](int n) { COMGetChipset(n); }},
        {"COMGetLineParams", [](int n) { COMGetLineParams(n, &gInt, &gInt, &gInt, &gInt); }},
        {"COMPortClose", [](int n) { COMPortClose(n); }},
        {"COMStartTX", [](int n) { COMStartTX(n); }},
        {"COMWriteChar", [](int n) { COMWriteChar(n, 'a', gStat); }},
        {"COMWriteCharTimeOut", [](int n) { COMWriteCharTimeOut(n, 'a', gStat, 100); }},
        {"COMWriteBuffer", [](int n) { COMWriteBuffer(n, gBuf, gStat, 1, nullptr); }},
        {"COMWriteBufferTimeOut",
         [](int n) { COMWriteBufferTimeOut(n, gBuf, gStat, 1, nullptr, 100); }},
        {"COMClearTXQueue", [](int n) { COMClearTXQueue(n); }},
        {"COMTXQueueFree", [](int n) { COMTXQueueFree(n); }},
        {"COMTXQueueUsed", [](int n) { COMTXQueueUsed(n); }},
        {"COMTXIdle", [](int n) { COMTXIdle(n); }},
        {"COMReadChar", [](int n) { COMReadChar(n, gBuf, gStat); }},
        {"COMReadCharTimeOut", [](int n) { COMReadCharTimeOut(n, gBuf, gStat, 100); }},
        {"COMReadBuffer", [](int n) { COMReadBuffer(n, gBuf, gStat, 1); }},
        {"COMReadBufferTimeOut",
         [](int n) { COMReadBufferTimeOut(n, gBuf, gStat, 1, nullptr, 100); }},
        {"COMPeekChar", [](int n) { COMPeekChar(n, gBuf, gStat); }},
        {"COMClearRXQueue", [](int n) { COMClearRXQueue(n); }},
        {"COMRXQueueFree", [](int n) { COMRXQueueFree(n); }},
        {"COMRXQueueUsed", [](int n) { COMRXQueueUsed(n); }},
        {"COMSetDTR", [](int n) { COMSetDTR(n, 1); }},
        {"COMSetRTS", [](int n) { COMSetRTS(n, 1); }},
        {"COMGetModemStatus", [](int n) { COMGetModemStatus(n); }},
        {"COMGetCTS", [](int n) { COMGetCTS(n); }},
        {"COMGetDSR", [](int n) { COMGetDSR(n); }},
        {"COMGetRI", [](int n) { COMGetRI(n); }},
        {"COMGetDCD", [](int n) { COMGetDCD(n); }},
        {"COMPrintStats", [](int n) { COMPrintStats(n); }},
        {"COMGetStats", [](int n) { COMGetStats(n, &gInt, &gInt, &gInt, &gInt, &gInt); }},
        {"COMGetEventHandler", [](int n) { COMGetEventHandler(n, &gHandler); }},
    };
}

TEST(ComAssertions, OperationsOnAnOpenPortTestInitRangeAndOpenInOrder) {
    auto rig = MakeRig();
    std::vector<DeathCase> cases;
    for (const OpenOp& op : OpenOps()) {
        // The lambdas below run only in ExpectDeaths, after this loop and the vector it walks are
        // gone. They need their own copy of the function; a reference to op would dangle by then.
        auto call = op.call;
        // Out of range and uninitialised: the initialisation is tested first.
        cases.push_back({kInit, [call] { call(35); }});
        // 35 is the first number above the valid range of 0 to 34, and -1 in the next row is the
        // first below it, so both ends of the range check are covered.
        cases.push_back({kRange, [call] {
                             Init();
                             call(35);
                         }});
        cases.push_back({kRange, [call] {
                             Init();
                             call(-1);
                         }});
        // Port 0 passes the range check and has hardware, but Init alone does not open it, so the
        // third check is the one left to fail.
        cases.push_back({kOpen, [call] {
                             Init();
                             call(0);
                         }});
    }
    ExpectDeaths(cases);
}

// Operations that begin with "bCOMInit", the port range and "pCOM->bHardwareSet".
std::vector<OpenOp> HardwareOps() {
    // Some of these have further conditions that port 4 would break too: COMChainUninstall also
    // wants an open port, and COMHasFIFO a detected chip. Port 4 still yields
    // "pCOM->bHardwareSet", because that is tested before them.
    return {
        {"COMDetectChipset", [](int n) { COMDetectChipset(n); }},
        {"COMHasFIFO", [](int n) { COMHasFIFO(n); }},
        {"COMEnableFIFO", [](int n) { COMEnableFIFO(n); }},
        {"COMDisableFIFO", [](int n) { COMDisableFIFO(n); }},
        {"COMIsFIFOEnabled", [](int n) { COMIsFIFOEnabled(n); }},
        {"COMChainInstall", [](int n) { COMChainInstall(n); }},
        {"COMChainRemove", [](int n) { COMChainRemove(n); }},
        {"COMChainUninstall", [](int n) { COMChainUninstall(n); }},
    };
}

// Each operation that begins with the three port checks reports its own line for all three,
// so that the message points at the operation that was misused: on an open port (port 0 is
// not open), and on a port with hardware (port 4 has none).
TEST(ComAssertions, EachOperationReportsItsOwnLine) {
    auto rig = MakeRig();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        std::vector<OpenOp> ops;
        // The port that passes initialisation and range but fails the third check: 0 for the
        // operations on an open port, 4 for those that need hardware.
        int nWrongPort;
        const char* pState;
    } const kKinds[] = {{OpenOps(), 0, kOpen}, {HardwareOps(), 4, "pCOM->bHardwareSet"}};
    // Shared by both groups of operations, so a line reported by one from each group is caught as
    // well.
    std::map<int, std::string> owners;  // line -> operation
    for (const auto& kind : kKinds) {
        for (const OpenOp& op : kind.ops) {
            SCOPED_TRACE(op.pName);
            auto call = op.call;
            const int nWrongPort = kind.nWrongPort;
            const std::pair<const char*, std::function<void()>> checks[] = {
                {kInit, [call] { call(0); }},
                {kRange, [call] { Init(), call(35); }},
                {kind.pState, [call, nWrongPort] { Init(), call(nWrongPort); }},
            };
            // Gets one entry per check, in the order of the checks array, even when parsing fails
            // and the entry is 0; the comparisons by index below rely on that.
            std::vector<int> lines;
            for (const auto& [pExpression, run] : checks) {
                std::string text;
                // The matcher accepts any text and only copies it out, because the line number has
                // to be read from it. The text itself is compared further down, against the same
                // pattern that ExpectDeaths uses.
                EXPECT_EXIT(run(), testing::ExitedWithCode(255),
                            testing::Truly([&text](const std::string& s) {
                                text = s;
                                return true;
                            }));
                // The scan is anchored at the start of the child's error output, so anything
                // printed there before the assertion report would make it fail.
                int nLine = 0;
                EXPECT_EQ(std::sscanf(text.c_str(), "Assertion failed at com line %d", &nLine), 1)
                    << text;
                EXPECT_THAT(text,
                            testing::ContainsRegex(support::AssertionReport("com", pExpression)));
                lines.push_back(nLine);
            }
            // Had the checks been moved into a shared helper that reported its own position, these
            // would still agree; it is the owners map below that catches such a helper, as a
            // second operation would then report the same line.
            EXPECT_EQ(lines[0], lines[1]);
            EXPECT_EQ(lines[1], lines[2]);
            // emplace leaves an existing entry alone, so when the line is already taken, at points
            // to the operation that reported it first, and the message can name both.
            auto [at, bNew] = owners.emplace(lines[0], op.pName);
            EXPECT_TRUE(bNew) << "line " << lines[0] << " also reported by " << at->second;
        }
    }
}

// Many rows break several conditions at once to fix the order of the checks. For COMSetLineParams,
// 0 bauds with word length 9, parity 'X' and 3 stop bits reports the word length; with length 8
// and 0 stop bits, the stop bits; with 1 stop bit, the parity ("0"); and with parity 'N', the
// bauds.
TEST(ComAssertions, PortTableAndConfiguration) {
    auto rig = MakeRig();
    int a = 0, b = 0;
    // Rows for the threshold functions call them without Init and still expect the range or value
    // assertion, so these functions must stay usable before initialisation. The setters also
    // refuse an open port.
    ExpectDeaths({
        {kInit, [] { COMSetHardware(1, 3, 0x2F8); }},
        {kRange, [] { Init(), COMSetHardware(35, 3, 0x2F8); }},
        {"nIRQ < 16 && nIRQ >= 0", [] { Init(), COMSetHardware(1, 16, 0x2F8); }},
        {"nIRQ < 16 && nIRQ >= 0", [] { Init(), COMSetHardware(1, -1, 0x2F8); }},
        {kInit, [&] { COMGetHardware(0, &a, &b); }},
        {kRange, [&] { Init(), COMGetHardware(-1, &a, &b); }},
        {"pCOM->nIRQ < 16 && pCOM->nIRQ >= 0",
         [&] { Init(), COMPorts[4].nIRQ = 16, COMGetHardware(4, &a, &b); }},
        {"pCOM->bHardwareSet", [&] { Init(), COMGetHardware(4, &a, &b); }},
        {"pIRQ != 0", [&] { Init(), COMGetHardware(0, nullptr, &b); }},
        {"pCOMAddress != 0", [&] { Init(), COMGetHardware(0, &a, nullptr); }},
        // Moving an open port would strand it on its old line's chain.
        {"!pCOM->bInstalled", [] { Open0(), COMSetHardware(0, 3, 0x2F8); }},

        {kInit, [] { COMDetectChipset(0); }},
        {kRange, [] { Init(), COMDetectChipset(35); }},
        {"pCOM->bHardwareSet", [] { Init(), COMDetectChipset(4); }},
        {"!pCOM->bInstalled", [] { Open0(), COMDetectChipset(0); }},
        {kInit, [] { COMHasFIFO(0); }},
        {"pCOM->bHardwareSet", [] { Init(), COMHasFIFO(4); }},
        {"pCOM->nChipset > 0", [] { Init(), COMHasFIFO(0); }},
        {kInit, [] { COMEnableFIFO(0); }},
        {"pCOM->bHardwareSet", [] { Init(), COMEnableFIFO(4); }},
        {"pCOM->bHardwareSet", [] { Init(), COMDisableFIFO(4); }},
        {kRange, [] { Init(), COMDisableFIFO(35); }},
        {"pCOM->bHardwareSet", [] { Init(), COMIsFIFOEnabled(4); }},
        {kInit, [] { COMIsFIFOEnabled(0); }},
        // A threshold that got past the setter.
        {"0", [] { Open0(), COMPorts[0].nRXThreshold = 2, COMEnableFIFO(0); }},

        {kRange, [] { COMSetRXThreshold(35, 8); }},
        {"!pCOM->bInstalled", [] { Open0(), COMSetRXThreshold(0, 8); }},
        {"nRXThreshold == 1 || nRXThreshold == 4 || nRXThreshold == 8 || nRXThreshold == 14",
         [] { COMSetRXThreshold(0, 2); }},
        {kRange, [] { COMSetTXThreshold(-1, 8); }},
        {"!pCOM->bInstalled", [] { Open0(), COMSetTXThreshold(0, 8); }},
        {"nTXThreshold >= 1 && nTXThreshold <= 16", [] { COMSetTXThreshold(0, 0); }},
        {"nTXThreshold >= 1 && nTXThreshold <= 16", [] { COMSetTXThreshold(0, 17); }},
        {kRange, [] { COMGetRXThreshold(35); }},
        {kRange, [] { COMGetTXThreshold(-1); }},

        {kInit, [] { COMSetLineParams(0, 9600, 8, 'N', 1); }},
        {kRange, [] { Init(), COMSetLineParams(35, 9600, 8, 'N', 1); }},
        {"nWordLen >= 5 && nWordLen <= 8", [] { Init(), COMSetLineParams(0, 9600, 4, 'N', 1); }},
        {"nWordLen >= 5 && nWordLen <= 8", [] { Init(), COMSetLineParams(0, 0, 9, 'X', 3); }},
        {"nStopBits == 1 || nStopBits == 2", [] { Init(), COMSetLineParams(0, 0, 8, 'X', 0); }},
        {"nStopBits == 1 || nStopBits == 2", [] { Init(), COMSetLineParams(0, 9600, 8, 'N', 3); }},
        {"0", [] { Init(), COMSetLineParams(0, 0, 8, 'X', 1); }},
        {"nBauds > 0 && nBauds <= 115200", [] { Init(), COMSetLineParams(0, 0, 8, 'N', 1); }},
        {"nBauds > 0 && nBauds <= 115200", [] { Init(), COMSetLineParams(0, -9600, 8, 'E', 1); }},
        {"nBauds > 0 && nBauds <= 115200", [] { Init(), COMSetLineParams(0, 115201, 8, '9', 1); }},
        {"pBauds != 0", [] { Open0(), COMGetLineParams(0, nullptr, &gInt, &gInt, &gInt); }},
        {"pWordLen != 0", [] { Open0(), COMGetLineParams(0, &gInt, nullptr, &gInt, &gInt); }},
        {"pParity != 0", [] { Open0(), COMGetLineParams(0, &gInt, &gInt, nullptr, &gInt); }},
        {"pStopBits != 0", [] { Open0(), COMGetLineParams(0, &gInt, &gInt, &gInt, nullptr); }},
    });
}

// The rows for opening use no Init, yet expect port or parameter assertions and never "bCOMInit".
// Closing, by contrast, does not initialise. The last row closes twice: the first close must
// succeed and clear bInstalled for the second to die as expected.
TEST(ComAssertions, Lifecycle) {
    auto rig = MakeRig();
    ExpectDeaths({
        {"!bCOMInit", [] { Init(), COMInit(); }},
        // Opening initialises the library before it tests the port.
        {kRange, [] { COMPortOpen(35, 9600, 8, 'N', 1, 0, nullptr); }},
        {kRange, [] { COMPortOpen(-1, 9600, 8, 'N', 1, 0, nullptr); }},
        {"pCOM->bHardwareSet", [] { COMPortOpen(4, 9600, 8, 'N', 1, 0, nullptr); }},
        {"!pCOM->bInstalled", [] { Open0(), Open0(); }},
        {"nWordLen >= 5 && nWordLen <= 8", [] { COMPortOpen(0, 9600, 9, 'N', 1, 0, nullptr); }},
        {"0", [] { COMPortOpen(0, 9600, 8, 'Q', 1, 0, nullptr); }},
        {"nBauds > 0 && nBauds <= 115200", [] { COMPortOpen(0, 200000, 8, 'N', 1, 0, nullptr); }},
        {kInit, [] { COMPortClose(0); }},
        {"pCOM->bInstalled", [] { Open0(), COMPortClose(0), COMPortClose(0); }},
    });
}

TEST(ComAssertions, InterruptPath) {
    auto rig = MakeRig();
    // A plain pointer, because the lambda is stored in a std::function, which needs copyable
    // captures, and a unique_ptr cannot be copied. The rig outlives the call to ExpectDeaths.
    Rig* pRig = rig.get();
    ExpectDeaths({
        {kInit, [] { COMChainInstall(0); }},
        {kRange, [] { Init(), COMChainInstall(35); }},
        {"pCOM->bHardwareSet", [] { Init(), COMChainInstall(4); }},
        {kInit, [] { COMChainRemove(0); }},
        {"pCOM->bHardwareSet", [] { Init(), COMChainRemove(4); }},
        // The chain of IRQ 3 is empty; that of IRQ 4 holds port 0 but not port 2.
        {"pPort != 0", [] { Init(), COMChainRemove(1); }},
        {"pPort != 0", [] { Open0(), COMChainRemove(2); }},
        {kInit, [] { COMChainUninstall(0); }},
        {"pCOM->bInstalled", [] { Init(), COMChainUninstall(0); }},
        // A receive status queue without room for the record of a byte that fitted.
        {"QUEUECalcFree(&pCOM->RXStatQueue) >= sizeof(struct COMStat)",
         [pRig] {
             // Must come before opening, since the setter asserts that the port is closed. With a
             // threshold of 1, a single received byte is enough to call for service.
             COMSetRXThreshold(0, 1);
             Open0();
             // Fills the status queue alone, leaving less room than one COMStat while the data
             // queue stays empty. The figure fits the default receive queue size, which this row
             // does not change; another default would need another figure.
             QUEUEAdvance(&COMPorts[0].RXStatQueue, &COMPorts[0].RXStatQueue.nHead, 509);
             // The configuration holds the line under a more general type. The unchecked cast is
             // valid because MakeRig put a ScriptedPeer there.
             std::static_pointer_cast<pc::ScriptedPeer>(pRig->machine().config().uarts[0].line)
                 ->send('x');
             // A character at 9600 bauds with 10 bits takes about 1.04 ms, so 10 ms is ample for
             // the byte to arrive and be serviced. The assertion fires inside this call.
             pRig->advance(10 * pc::kMillisecond);
         }},
    });
}

// Breaks the pairing of a status queue by moving its head by nBy bytes.
void Skew(QUEUE* pQueue, int nBy) {
    // The data queue is not touched, so the two counts disagree. A COMStat takes 2 bytes: moving
    // by 1 or 3 leaves a broken record and trips the remainder check, while 2 or 4 leaves whole
    // records, passes that check and trips the comparison of counts.
    QUEUEAdvance(pQueue, &pQueue->nHead, nBy);
}

// Arguments are corrected one at a time to walk through the checks. For COMReadBufferTimeOut, a
// null buffer with count 0 and limit 0 reports pBuf; with a buffer, the zero limit; with limit -3,
// the count; and with count 1, the limit again, now because only -1 is allowed below zero.
TEST(ComAssertions, Transfer) {
    auto rig = MakeRig();
    // Differs from kStatFree only in the variable's name, which tells the check made by the write
    // operations from the one in the queue-free queries.
    const char* const kTXFree = "(nTXStatFree % sizeof(struct COMStat)) == 0";
    const char* const kStatFree = "(nStatFree % sizeof(struct COMStat)) == 0";
    const char* const kFreePair = "nFree == nStatFree / sizeof(struct COMStat)";
    const char* const kStatUsed = "(nStatUsed % sizeof(struct COMStat)) == 0";
    const char* const kUsedPair = "nUsed == nStatUsed / sizeof(struct COMStat)";
    const char* const kOccupied = "(nStatOccupied % sizeof(struct COMStat)) == 0";
    const char* const kOccupiedPair = "nOccupied == nStatOccupied / sizeof(struct COMStat)";
    const char* const kLimit = "nTimeOut > 0 || nTimeOut == -1";
    // Points into the library's global port table. The queues are reached through it only when a
    // row runs, after Open0 has completed.
    COMPort* p = &COMPorts[0];
    ExpectDeaths({
        {"pStat != 0", [] { Open9(), COMWriteChar(0, 'a', nullptr); }},
        {kTXFree, [p] { Open0(), Skew(&p->TXStatQueue, 1), COMWriteChar(0, 'a', nullptr); }},
        {"nTimeOut != 0", [] { Open9(), COMWriteCharTimeOut(0, 'a', nullptr, 0); }},
        {kLimit, [] { Open0(), COMWriteCharTimeOut(0, 'a', nullptr, -2); }},
        {"pStat != 0", [] { Open9(), COMWriteCharTimeOut(0, 'a', nullptr, 100); }},
        {"pBuf != 0", [] { Open0(), COMWriteBuffer(0, nullptr, nullptr, 0, nullptr); }},
        {"nSize > 0", [] { Open0(), COMWriteBuffer(0, gBuf, nullptr, 0, nullptr); }},
        {"nSize > 0", [] { Open0(), COMWriteBuffer(0, gBuf, nullptr, -1, nullptr); }},
        {kTXFree, [p] { Open0(), Skew(&p->TXStatQueue, 3), COMWriteBuffer(0, gBuf, 0, 1, 0); }},
        {"pBuf != 0", [] { Open0(), COMWriteBufferTimeOut(0, nullptr, nullptr, 0, nullptr, 0); }},
        {"nTimeOut != 0", [] { Open0(), COMWriteBufferTimeOut(0, gBuf, nullptr, 0, nullptr, 0); }},
        {"nSize > 0", [] { Open0(), COMWriteBufferTimeOut(0, gBuf, nullptr, 0, nullptr, -7); }},
        {kLimit, [] { Open0(), COMWriteBufferTimeOut(0, gBuf, nullptr, 1, nullptr, -7); }},
        {kStatFree, [p] { Open0(), Skew(&p->TXStatQueue, 1), COMTXQueueFree(0); }},
        {kFreePair, [p] { Open0(), Skew(&p->TXStatQueue, 2), COMTXQueueFree(0); }},
        {kStatUsed, [p] { Open0(), Skew(&p->TXStatQueue, 1), COMTXQueueUsed(0); }},
        {kUsedPair, [p] { Open0(), Skew(&p->TXStatQueue, 2), COMTXQueueUsed(0); }},
        {kStatFree, [p] { Open0(), Skew(&p->RXStatQueue, 1), COMRXQueueFree(0); }},
        {kFreePair, [p] { Open0(), Skew(&p->RXStatQueue, 2), COMRXQueueFree(0); }},
        {kStatUsed, [p] { Open0(), Skew(&p->RXStatQueue, 1), COMRXQueueUsed(0); }},
        {kUsedPair, [p] { Open0(), Skew(&p->RXStatQueue, 2), COMRXQueueUsed(0); }},

        {"pChar != 0", [] { Open0(), COMReadChar(0, nullptr, nullptr); }},
        {kOccupied, [p] { Open0(), Skew(&p->RXStatQueue, 1), COMReadChar(0, gBuf, 0); }},
        {kOccupiedPair, [p] { Open0(), Skew(&p->RXStatQueue, 2), COMReadChar(0, gBuf, 0); }},
        {"pChar != 0", [] { Open0(), COMReadCharTimeOut(0, nullptr, nullptr, 0); }},
        {"nTimeOut != 0", [] { Open0(), COMReadCharTimeOut(0, gBuf, nullptr, 0); }},
        {kLimit, [] { Open0(), COMReadCharTimeOut(0, gBuf, nullptr, -50); }},
        {kOccupiedPair,
         [p] { Open0(), Skew(&p->RXStatQueue, 4), COMReadCharTimeOut(0, gBuf, 0, 100); }},
        {"pBuf != 0", [] { Open0(), COMReadBuffer(0, nullptr, nullptr, 0); }},
        {"nCount > 0", [] { Open0(), COMReadBuffer(0, gBuf, nullptr, 0); }},
        {kOccupied, [p] { Open0(), Skew(&p->RXStatQueue, 3), COMReadBuffer(0, gBuf, 0, 1); }},
        {"pBuf != 0", [] { Open0(), COMReadBufferTimeOut(0, nullptr, nullptr, 0, nullptr, 0); }},
        {"nTimeOut != 0", [] { Open0(), COMReadBufferTimeOut(0, gBuf, nullptr, 0, nullptr, 0); }},
        {"nCount > 0", [] { Open0(), COMReadBufferTimeOut(0, gBuf, nullptr, 0, nullptr, -3); }},
        {kLimit, [] { Open0(), COMReadBufferTimeOut(0, gBuf, nullptr, 1, nullptr, -3); }},
        {kOccupied,
         [p] { Open0(), Skew(&p->RXStatQueue, 1), COMReadBufferTimeOut(0, gBuf, 0, 1, 0, 100); }},
        {"pChar != 0", [] { Open0(), COMPeekChar(0, nullptr, nullptr); }},
        {kOccupiedPair, [p] { Open0(), Skew(&p->RXStatQueue, 2), COMPeekChar(0, gBuf, 0); }},
    });
}

// The event handler and user value functions require initialisation and a valid port. The queue
// size functions are called without Init and go straight to the range check; their setters then
// demand a closed port and a size of at least 1, so sizes have to be chosen before opening.
TEST(ComAssertions, ModemLinesEventsAndSettings) {
    auto rig = MakeRig();
    ExpectDeaths({
        {"EventHandler != 0", [] { Open0(), COMGetEventHandler(0, nullptr); }},
        {kInit, [] { COMSetEventHandler(0, nullptr); }},
        {kRange, [] { Init(), COMSetEventHandler(35, nullptr); }},
        {kInit, [] { COMSetUserValue(0, 1); }},
        {kRange, [] { Init(), COMSetUserValue(-1, 1); }},
        {kInit, [] { COMGetUserValue(0); }},
        {kRange, [] { Init(), COMGetUserValue(35); }},
        {kRange, [] { COMSetRXQueueSize(35, 10); }},
        {"!pCOM->bInstalled", [] { Open0(), COMSetRXQueueSize(0, 10); }},
        {"nRXQueueSize > 0", [] { COMSetRXQueueSize(0, 0); }},
        {"nRXQueueSize > 0", [] { COMSetRXQueueSize(0, -1); }},
        {kRange, [] { COMSetTXQueueSize(-1, 10); }},
        {"!pCOM->bInstalled", [] { Open0(), COMSetTXQueueSize(0, 10); }},
        {"nTXQueueSize > 0", [] { COMSetTXQueueSize(0, 0); }},
        {kRange, [] { COMGetRXQueueSize(35); }},
        {kRange, [] { COMGetTXQueueSize(-1); }},
    });
}

}  // namespace
