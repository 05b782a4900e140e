// The machine's trace (PC_TRACE) of the real crv against the simulated board: the logger's
// opening of a 16550A as its register sequence, the interrupts, and machine times in order;
// a UART on the wrong IRQ as its trace shows it; a FIFO as the trace's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/crv_child.h"

namespace {

using support::CrvChild;
using support::TempDir;

TEST(CrvTrace, TheOpeningIsTheRegisterSequenceAndTimesNeverGoBack) {
    TempDir dir;
    const std::string path = dir.file("pc.trace");
    {
        CrvChild child({"1", "1"}, {{"PC_COM1", "board,period=100ms"}, {"PC_TRACE", path}},
                       dir.path());
        ASSERT_TRUE(child.waitForText("Microcontroller reports version 2.1", 20000))
            << child.out() << child.err();
        ASSERT_TRUE(child.waitFor(
            [](const std::string& out) { return out.find("\r\n") != std::string::npos; }, 20000));
        child.typeCtrlC();
        child.finish(20000);
        EXPECT_EQ(child.err(), "");
    }
    std::istringstream in(support::readFile(path));
    std::vector<std::string> events;  // the lines without their times
    double last = -1;
    for (std::string line; std::getline(in, line);) {
        ASSERT_GT(line.size(), 15u) << line;
        const double time = std::stod(line.substr(0, 14));
        EXPECT_GE(time, last) << line;
        last = time;
        events.push_back(line.substr(15));
    }
    // The opening, in this order among the other accesses: the FIFO on, the divisor latch 48
    // (2400 bit/s), 8N2, OUT2 (the IRQ line's gate), the interrupts on, then DTR.
    const std::vector<std::string> opening = {
        "3F8 out FCR 87h [RT8 XFRES RFRES FIFOEN]",
        "3F8 out LCR 80h [DLAB]",
        "3F8 out DLL 30h",
        "3F8 out DLM 00h",
        "3F8 out LCR 07h [STB WLS1 WLS0]",
        "3F8 out MCR 08h [OUT2]",
        "3F8 out IER 0Dh [EDSSI ELSI ERBFI]",
        "3F8 out MCR 09h [OUT2 DTR]",
        "3F8 modem out DTR on, RTS off",
        "IRQ 4 raised",
        "IRQ 4 acknowledged, vector 0Ch, depth 1",
        "EOI master, IRQ 4 ends, depth 0",
    };
    std::size_t at = 0;
    for (const std::string& event : events) {
        if (at < opening.size() && event == opening[at]) {
            ++at;
        }
    }
    EXPECT_EQ(at, opening.size()) << "missing from here: "
                                  << opening[std::min(at, opening.size() - 1)];
    // What the board sent arrived as sent.
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "3F8 line in  52h 'R' 8N2 2400 bit/s, sent as 52h 'R' 8N2 2400 bit/s"),
              events.end());
}

// The lines of a trace file without their times.
std::vector<std::string> traceEvents(const std::string& path) {
    std::istringstream in(support::readFile(path));
    std::vector<std::string> events;
    for (std::string line; std::getline(in, line);) {
        events.push_back(line.size() > 15 ? line.substr(15) : line);
    }
    return events;
}

bool contains(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// With COM1 absent the library serves COM2's UART, wired to IRQ 3, as port 1 on IRQ 4: the
// trace says where the UART is wired, which line the program unmasks, and shows IRQ 3 raised
// and never acknowledged. The system timer's events are left out.
TEST(CrvTrace, AUartOnTheWrongIrqIsReadInItsTrace) {
    TempDir dir;
    const std::string path = dir.file("pc.trace");
    {
        CrvChild child({},
                       {{"PC_COM1", "none"},
                        {"PC_COM2", "board,period=100ms"},
                        {"PC_TRACE", path + ",skip=timer"}},
                       dir.path());
        ASSERT_TRUE(child.waitForText("Awaiting data", 20000)) << child.out() << child.err();
        // The board's version line and some readings reach the UART meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        child.typeCtrlC();
        child.finish(20000);
        EXPECT_EQ(child.out().find("Microcontroller reports"), std::string::npos) << child.out();
    }
    const std::vector<std::string> events = traceEvents(path);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "2F8 UART 16550A drives IRQ 3");
    EXPECT_TRUE(contains(events, "IMR master A8h (was B8h): unmasks IRQ 4"));
    EXPECT_TRUE(contains(events,
                         "2F8 line in  52h 'R' 8N2 2400 bit/s, sent as 52h 'R' 8N2 2400 "
                         "bit/s"));
    EXPECT_TRUE(contains(events, "IRQ 3 raised"));
    EXPECT_TRUE(contains(events, "IMR master B8h (was A8h): masks IRQ 4")) << "the release";
    for (const std::string& event : events) {
        EXPECT_EQ(event.find("IRQ 3 acknowledged"), std::string::npos);
        EXPECT_EQ(event.find("IRQ 0"), std::string::npos) << "the timer is left out";
    }
}

// A FIFO without a reader is refused before anything is opened; with a reader that never
// reads, the logger runs (the trace drops) and a stop signal ends it within its bound.
TEST(CrvTrace, AFifoNeverHoldsUpTheStartOrTheStop) {
    TempDir dir;
    const std::string fifo = dir.file("trace.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string board = dir.file("board.trace");
    const support::CrvResult refused = support::runCrv({}, {{"PC_TRACE", fifo}}, dir.path());
    ASSERT_TRUE(WIFEXITED(refused.status)) << refused.status;
    EXPECT_EQ(WEXITSTATUS(refused.status), 1);
    EXPECT_EQ(refused.err,
              "crv: PC_TRACE=" + fifo + ": a FIFO without a reader (start its reader first)\n");

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    CrvChild child({"1", "1"},
                   {{"PC_COM1", "board,period=10ms,trace=" + board}, {"PC_TRACE", fifo}},
                   dir.path());
    ASSERT_TRUE(child.waitForText("Microcontroller reports version 2.1", 20000))
        << child.out() << child.err();
    // Until the FIFO is full (it takes no more): the writer holds text it cannot write.
    int queued = 0;
    int before = -1;
    for (int i = 0; i < 100 && (queued < 32768 || queued != before); ++i) {
        before = queued;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
    }
    ASSERT_EQ(queued, before);
    const long long sent = support::steadyNowMs();
    child.sendSignal(SIGTERM);
    const int status = child.finish(20000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_LT(child.endedAtMs() - sent, 1000);
    EXPECT_NE(child.err().find("PC_TRACE=" + fifo + ": its reader took nothing at the end"),
              std::string::npos)
        << child.err();
    // The board saw DTR drop: the release ran through.
    const std::vector<std::string> boardEvents = support::boardTraceEvents(board);
    ASSERT_GE(boardEvents.size(), 2u);
    EXPECT_EQ(boardEvents[boardEvents.size() - 2], "dtr off");
    ::close(reader);
}

}  // namespace
