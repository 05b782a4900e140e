// The machine's trace (PC_TRACE) of the real crv against the simulated board: the logger's
// opening of a 16550A as its register sequence, the interrupts, and machine times in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/crv_child.h"

namespace {

using e2e::CrvChild;
using e2e::TempDir;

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
    std::istringstream in(e2e::readFile(path));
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

}  // namespace
