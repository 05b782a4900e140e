// The machine's trace: how events read, what a full ring and a full disk do, and a rate
// mismatch as the receiver sees it.
#include "machine/core/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "event_lines.h"
#include "machine/core/machine.h"
#include "machine/lines/sensor_board.h"

namespace {

using Kind = pc::TraceEvent::Kind;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string tempPath(const char* name) {
    return ::testing::TempDir() + name + std::to_string(getpid());
}

pc::TraceEvent access(Kind kind, int offset, bool dlab, std::uint8_t value) {
    pc::TraceEvent e;
    e.time = 1234567;
    e.kind = kind;
    e.port = 0x3F8;
    e.offset = static_cast<std::uint8_t>(offset);
    e.dlab = dlab;
    e.value = value;
    return e;
}

TEST(TraceFormat, EachEventIsOneLineWithTheMachineTimeInMicroseconds) {
    pc::LineFormat at2400{48, 8, true, pc::Parity::kNone, false};
    pc::LineFormat at9600{12, 8, true, pc::Parity::kNone, false};
    pc::TraceEvent frame;
    frame.kind = Kind::kFrameReceived;
    frame.port = 0x2F8;
    frame.data = 0x80;
    frame.errors = 0x08;
    frame.received = at9600;
    frame.sentData = 'R';
    frame.sent = at2400;
    pc::TraceEvent sent = frame;
    sent.kind = Kind::kFrameSent;
    sent.data = 'A';
    sent.errors = 0;
    pc::TraceEvent ack;
    ack.kind = Kind::kAcknowledge;
    ack.irq = 4;
    ack.vector = 0x0C;
    ack.depth = 1;
    pc::TraceEvent eoi;
    eoi.kind = Kind::kEoi;
    eoi.controller = 1;
    eoi.irq = -1;
    pc::TraceEvent modem;
    modem.kind = Kind::kModemOutputs;
    modem.port = 0x3F8;
    modem.dtr = true;
    pc::TraceEvent dropped;
    dropped.kind = Kind::kDropped;
    dropped.count = 7;
    struct Case {
        pc::TraceEvent event;
        const char* line;
    };
    const Case cases[] = {
        {access(Kind::kRegisterWrite, 0, true, 0x30), "      1234.567 3F8 out DLL 30h"},
        {access(Kind::kRegisterWrite, 1, true, 0x00), "      1234.567 3F8 out DLM 00h"},
        {access(Kind::kRegisterWrite, 0, false, 'A'), "      1234.567 3F8 out THR 41h 'A'"},
        {access(Kind::kRegisterRead, 0, false, 0x0A), "      1234.567 3F8 in  RBR 0Ah"},
        {access(Kind::kRegisterWrite, 1, false, 0x0D),
         "      1234.567 3F8 out IER 0Dh [EDSSI ELSI ERBFI]"},
        {access(Kind::kRegisterWrite, 2, false, 0xC7),
         "      1234.567 3F8 out FCR C7h [RT14 XFRES RFRES FIFOEN]"},
        {access(Kind::kRegisterRead, 2, true, 0xC4),
         "      1234.567 3F8 in  IIR C4h [FIFO7 FIFO6 ID1 rx]"},
        {access(Kind::kRegisterWrite, 3, true, 0x83),
         "      1234.567 3F8 out LCR 83h [DLAB WLS1 WLS0]"},
        {frame,
         "         0.000 2F8 line in  80h 8N2 9600 bit/s, framing error, sent as 52h 'R' 8N2 "
         "2400 bit/s"},
        {sent, "         0.000 2F8 line out 41h 'A' 8N2 2400 bit/s"},
        {ack, "         0.000 IRQ 4 acknowledged, vector 0Ch, depth 1"},
        {eoi, "         0.000 EOI slave, nothing in service, depth 0"},
        {modem, "         0.000 3F8 modem out DTR on, RTS off"},
        {dropped, "         0.000 ... 7 events dropped"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::formatTraceEvent(c.event), c.line);
    }
}

TEST(TraceWriter, AFullRingDropsAndCountsAndTheLineStandsWhereEventsWereLost) {
    const std::string path = tempPath("ring.trace");
    std::string error;
    {
        std::unique_ptr<pc::Trace> trace = pc::Trace::open(path, &error, 4);
        ASSERT_NE(trace, nullptr) << error;
        trace->holdWriter(true);
        for (int i = 0; i < 10; ++i) {
            trace->record(access(Kind::kRegisterWrite, 7, false, static_cast<std::uint8_t>(i)));
        }
        EXPECT_EQ(trace->dropped(), 6u);
        trace->holdWriter(false);
        while (slurp(path).empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        trace->record(access(Kind::kRegisterWrite, 7, false, 0x10));
    }
    const std::vector<std::string> lines = linesOf(slurp(path));
    std::remove(path.c_str());
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].substr(15), "3F8 out SCR 0" + std::to_string(i) + "h");
    }
    EXPECT_EQ(lines[4].substr(15), "... 6 events dropped");
    EXPECT_EQ(lines[5].substr(15), "3F8 out SCR 10h");
}

TEST(TraceWriter, AFullDiskLeavesTheRecordersAloneAndIsReportedAtTheEnd) {
    std::string error;
    std::unique_ptr<pc::Trace> trace = pc::Trace::open("/dev/full", &error, 16);
    ASSERT_NE(trace, nullptr) << error;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i) {
        trace->record(access(Kind::kRegisterRead, 5, false, 0x60));
    }
    trace.reset();
    EXPECT_EQ(withoutEventMarks(::testing::internal::GetCapturedStderr()),
              "PC_TRACE=/dev/full: No space left on device; the trace is incomplete\n");
    EXPECT_EQ(pc::Trace::open("/no/such/dir/t", &error), nullptr);
    EXPECT_EQ(error, "PC_TRACE=/no/such/dir/t: No such file or directory");
}

// The board sends at 2400 bit/s into a UART programmed for 9600: every character arrives as
// garbage with framing errors at the receiver, and the trace shows both sides of each frame.
TEST(TraceMachine, ARateMismatchShowsFramingErrorsAtTheReceiver) {
    const std::string path = tempPath("mismatch.trace");
    {
        pc::SensorBoardOptions options;
        options.period = 100 * pc::kMillisecond;
        pc::MachineConfig config;
        config.systemTimer = false;
        config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A,
                                            std::make_shared<pc::SensorBoard>(options)});
        pc::Machine machine(config);
        std::string error;
        machine.setTrace(pc::Trace::open(path, &error));
        ASSERT_NE(machine.trace(), nullptr) << error;
        machine.boot();
        machine.out(0x3FB, 0x80);
        machine.out(0x3F8, 12);  // 9600 bit/s
        machine.out(0x3F9, 0);
        machine.out(0x3FB, 0x07);  // 8N2
        machine.out(0x3FC, 0x09);  // DTR and OUT2: the board starts
        machine.clock().advance(500 * pc::kMillisecond);
        for (int i = 0; i < 64; ++i) {
            machine.in(0x3F8);
        }
        machine.powerOff();
    }
    const std::vector<std::string> lines = linesOf(slurp(path));
    std::remove(path.c_str());
    int mismatched = 0;
    double last = -1;
    for (const std::string& line : lines) {
        const double time = std::stod(line.substr(0, 14));
        EXPECT_GE(time, last) << line;
        last = time;
        if (line.find("line in ") != std::string::npos) {
            EXPECT_NE(line.find(" 9600 bit/s, "), std::string::npos) << line;
            EXPECT_NE(line.find("8N2 2400 bit/s"), std::string::npos) << line;
            mismatched += line.find("framing error") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_GT(mismatched, 3);
}

}  // namespace
