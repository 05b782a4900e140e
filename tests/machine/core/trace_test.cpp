// The machine's trace: how events read, the kinds kept, what a full ring, a full disk and a
// FIFO whose reader does not read do, the 8259A's masks and a rate mismatch as the receiver
// sees it.
#include "machine/core/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/lines/sensor_board.h"
#include "machine/pc/machine.h"
#include "support/event_lines.h"

namespace {

using Kind = pc::TraceEvent::Kind;

// A file that cannot be opened reads as an empty string, the same as one with nothing in it yet.
// The ring test relies on this when it polls for the writer's first text.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The newline ends a line and does not start another, so text ending in a newline gives no empty
// last entry, and sizes can be compared with the number of events expected.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The process id keeps test processes running at the same time off each other's files. Within one
// process the same name gives the same path again, so each test removes its file when done.
std::string tempPath(const char* name) {
    return ::testing::TempDir() + name + std::to_string(getpid());
}

// Builds a register access at a fixed time: 1234567 is printed as 1234.567, so the field counts
// nanoseconds and the text shows microseconds. The port is the UART's base, with the register
// given apart as the offset. DLAB matters because offsets 0 and 1 name different registers when it
// is set.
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
    // The first number is the divisor of 115200: 115200 / 48 = 2400 bit/s and 115200 / 12 = 9600
    // bit/s.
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
    pc::TraceEvent broken = frame;  // a break: every error bit the receiver sets for it
    broken.data = 0x00;
    // The error bits stand where the line status register has them: 1Ch is 04h parity, 08h framing
    // and 10h break, and the text names them in that order.
    broken.errors = 0x1C;
    // Still carries the received format and the sent character copied from the frame. Its expected
    // line shows only its own data and the sender's 2400 bit/s, so a sent frame must ignore the
    // receiver's fields.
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
    // A line of -1 marks an EOI that found nothing in service.
    eoi.irq = -1;
    pc::TraceEvent modem;
    modem.kind = Kind::kModemOutputs;
    modem.port = 0x3F8;
    modem.dtr = true;
    pc::TraceEvent dropped;
    dropped.kind = Kind::kDropped;
    dropped.count = 7;
    // The text comes from the bits that differ: one that went to 0 is unmasked, one that went to 1
    // is masked. B8h to A8h clears 10h, bit 4, so IRQ 4 is unmasked. On the slave 8 is added: FFh
    // to F7h clears bit 3, which reads as IRQ 11.
    auto mask = [](int controller, std::uint8_t before, std::uint8_t after) {
        pc::TraceEvent e;
        e.kind = Kind::kMaskWrite;
        e.controller = controller;
        e.oldMask = before;
        e.value = after;
        return e;
    };
    pc::TraceEvent wired;
    wired.kind = Kind::kUartWired;
    wired.port = 0x2F8;
    wired.irq = 3;
    std::snprintf(wired.name, sizeof wired.name, "16450");
    struct Case {
        pc::TraceEvent event;
        const char* line;
    };
    // The strings are compared whole, padding included: the time fills 14 columns and a space
    // follows, which is why other tests cut lines at 15. A printable character is shown for THR
    // (41h 'A') but not for DLL, where 30h is half a divisor. FCR 4Eh has the FIFO enable bit
    // clear, and its trigger level is then not named.
    const Case cases[] = {
        {access(Kind::kRegisterWrite, 0, true, 0x30), "      1234.567 3F8 out DLL 30h"},
        {access(Kind::kRegisterWrite, 1, true, 0x00), "      1234.567 3F8 out DLM 00h"},
        {access(Kind::kRegisterWrite, 0, false, 'A'), "      1234.567 3F8 out THR 41h 'A'"},
        {access(Kind::kRegisterRead, 0, false, 0x0A), "      1234.567 3F8 in  RBR 0Ah"},
        {access(Kind::kRegisterWrite, 1, false, 0x0D),
         "      1234.567 3F8 out IER 0Dh [EDSSI ELSI ERBFI]"},
        {access(Kind::kRegisterWrite, 2, false, 0xC7),
         "      1234.567 3F8 out FCR C7h [RT14 XFRES RFRES FIFOEN]"},
        {access(Kind::kRegisterWrite, 2, false, 0x4E),
         "      1234.567 3F8 out FCR 4Eh [DMA XFRES RFRES]"},
        {access(Kind::kRegisterRead, 2, true, 0xC4),
         "      1234.567 3F8 in  IIR C4h [FIFO7 FIFO6 ID1 rx]"},
        {access(Kind::kRegisterWrite, 3, true, 0x83),
         "      1234.567 3F8 out LCR 83h [DLAB WLS1 WLS0]"},
        {frame,
         "         0.000 2F8 line in  80h 8N2 9600 bit/s, framing error, sent as 52h 'R' 8N2 "
         "2400 bit/s"},
        {broken,
         "         0.000 2F8 line in  00h 8N2 9600 bit/s, parity error, framing error, break, sent "
         "as 52h 'R' 8N2 2400 bit/s"},
        {sent, "         0.000 2F8 line out 41h 'A' 8N2 2400 bit/s"},
        {ack, "         0.000 IRQ 4 acknowledged, vector 0Ch, depth 1"},
        {eoi, "         0.000 EOI slave, nothing in service, depth 0"},
        {modem, "         0.000 3F8 modem out DTR on, RTS off"},
        {dropped, "         0.000 ... 7 events dropped"},
        {mask(0, 0xB8, 0xA8), "         0.000 IMR master A8h (was B8h): unmasks IRQ 4"},
        {mask(0, 0xA0, 0xB8), "         0.000 IMR master B8h (was A0h): masks IRQ 3, 4"},
        {mask(0, 0xB0, 0xA8),
         "         0.000 IMR master A8h (was B0h): unmasks IRQ 4, masks IRQ 3"},
        {mask(1, 0xBD, 0xBD), "         0.000 IMR slave BDh (was BDh): no change"},
        {mask(1, 0xFF, 0xF7), "         0.000 IMR slave F7h (was FFh): unmasks IRQ 11"},
        {wired, "         0.000 2F8 UART 16450 drives IRQ 3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::formatTraceEvent(c.event), c.line);
    }
}

// The ring holds 4 events. Ten are recorded while nothing is taken out, then one more once there
// is room, which gives four lines, the marker and the last event.
TEST(TraceWriter, AFullRingDropsAndCountsAndTheLineStandsWhereEventsWereLost) {
    const std::string path = tempPath("ring.trace");
    std::string error;
    {
        std::unique_ptr<pc::Trace> trace = pc::Trace::open(path, &error, 4);
        ASSERT_NE(trace, nullptr) << error;
        // Without the hold the writer could empty the ring between two records, and the number
        // dropped would depend on thread timing.
        trace->holdWriter(true);
        for (int i = 0; i < 10; ++i) {
            trace->record(access(Kind::kRegisterWrite, 7, false, static_cast<std::uint8_t>(i)));
        }
        EXPECT_EQ(trace->dropped(), 6u);
        trace->holdWriter(false);
        // Text in the file shows that the writer has taken events out of the ring. Recording the
        // last event sooner could find the ring still full and lose it too.
        while (slurp(path).empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The end of this block destroys the trace, and the file is read only after that, when the
        // remaining events have been written.
        trace->record(access(Kind::kRegisterWrite, 7, false, 0x10));
    }
    const std::vector<std::string> lines = linesOf(slurp(path));
    std::remove(path.c_str());
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].substr(15), "3F8 out SCR 0" + std::to_string(i) + "h");
    }
    // The marker stands after the four events kept and before the first one recorded after the
    // gap, so a reader sees where the loss happened.
    EXPECT_EQ(lines[4].substr(15), "... 6 events dropped");
    EXPECT_EQ(lines[5].substr(15), "3F8 out SCR 10h");
}

TEST(TraceWriter, AFullDiskLeavesTheRecordersAloneAndIsReportedAtTheEnd) {
    std::string error;
    // Linux's /dev/full opens normally and fails each write with ENOSPC, so the error can show up
    // only after the trace has been handed out.
    std::unique_ptr<pc::Trace> trace = pc::Trace::open("/dev/full", &error, 16);
    ASSERT_NE(trace, nullptr) << error;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i) {
        trace->record(access(Kind::kRegisterRead, 5, false, 0x60));
    }
    // The capture spans both the recording and this close, and the text is compared whole, so the
    // failure has to be reported once and not for each failed write.
    trace.reset();
    EXPECT_EQ(withoutEventMarks(::testing::internal::GetCapturedStderr()),
              "PC_TRACE=/dev/full: No space left on device; the trace is incomplete\n");
    // A path that cannot be opened gives no trace at all, with the system's error text in the
    // string passed in.
    EXPECT_EQ(pc::Trace::open("/no/such/dir/t", &error), nullptr);
    EXPECT_EQ(error, "No such file or directory");
}

// Events of the kinds left out are not recorded; the wiring and the dropped markers always
// are. IRQ 0's events are the timer's, the other lines' are irq and pic.
TEST(TraceWriter, KindsLeftOutAreNotRecorded) {
    // Fields not set here keep their defaults, which is why the acknowledge lines below read
    // vector 00h, depth 0.
    auto irqEvent = [](Kind kind, int irq) {
        pc::TraceEvent e;
        e.kind = kind;
        e.irq = irq;
        return e;
    };
    pc::TraceEvent wired = irqEvent(Kind::kUartWired, 4);
    wired.port = 0x3F8;
    std::snprintf(wired.name, sizeof wired.name, "16550A");
    pc::TraceEvent mask = irqEvent(Kind::kMaskWrite, 0);
    mask.value = 0xA8;
    mask.oldMask = 0xB8;
    // Eight events, fewer than the ring's 16, so nothing is dropped however late the writer runs,
    // and the lines missing from a file are missing because of their kind.
    const pc::TraceEvent events[] = {
        wired,
        access(Kind::kRegisterWrite, 7, false, 0x55),
        irqEvent(Kind::kIrqRaised, 0),
        irqEvent(Kind::kAcknowledge, 0),
        irqEvent(Kind::kIrqRaised, 4),
        irqEvent(Kind::kAcknowledge, 4),
        mask,
        pc::traceEvent(0, Kind::kModemOutputs, 0x3F8),
    };
    using pc::TraceKind;
    struct Case {
        unsigned kinds;
        std::vector<std::string> lines;  // without their times
    };
    // The acknowledge of IRQ 0 counts as timer and that of IRQ 4 as pic: with pic alone only the
    // latter appears, with timer and irq only the former. Raising IRQ 4 is irq, so the pic case
    // lacks it. The UART's wiring heads all three lists though no case asks for it by itself.
    const std::vector<Case> cases = {
        {pc::kAllTraceKinds & ~pc::traceKindBit(TraceKind::kTimer),
         {"3F8 UART 16550A drives IRQ 4", "3F8 out SCR 55h", "IRQ 4 raised",
          "IRQ 4 acknowledged, vector 00h, depth 0", "IMR master A8h (was B8h): unmasks IRQ 4",
          "3F8 modem out DTR off, RTS off"}},
        {pc::traceKindBit(TraceKind::kPic),
         {"3F8 UART 16550A drives IRQ 4", "IRQ 4 acknowledged, vector 00h, depth 0",
          "IMR master A8h (was B8h): unmasks IRQ 4"}},
        {pc::traceKindBit(TraceKind::kTimer) | pc::traceKindBit(TraceKind::kIrq),
         {"3F8 UART 16550A drives IRQ 4", "IRQ 0 raised", "IRQ 0 acknowledged, vector 00h, depth 0",
          "IRQ 4 raised"}},
    };
    const std::string path = tempPath("kinds.trace");
    for (const Case& c : cases) {
        std::string error;
        {
            // The cases share one path and compare the whole file, so opening has to discard what
            // the case before left there. The inner block closes the trace before the file is
            // read.
            std::unique_ptr<pc::Trace> trace = pc::Trace::open(path, &error, 16, c.kinds);
            ASSERT_NE(trace, nullptr) << error;
            for (const pc::TraceEvent& e : events) {
                trace->record(e);
            }
        }
        std::vector<std::string> lines;
        for (const std::string& line : linesOf(slurp(path))) {
            lines.push_back(line.substr(15));
        }
        EXPECT_EQ(lines, c.lines);
    }
    std::remove(path.c_str());
}

// A FIFO is refused without a reader; with a reader that never reads, the recorders never
// wait (the ring fills and drops), and closing gives up within its bound and says so.
TEST(TraceWriter, AFifoNeverHoldsUpTheRecordersOrTheClose) {
    const std::string path = tempPath("trace.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::string error;
    // Has to come before the reader is opened: the refusal must be immediate, where a plain
    // blocking open for writing would wait for a reader.
    EXPECT_EQ(pc::Trace::open(path, &error), nullptr);
    EXPECT_EQ(error, "a FIFO without a reader (start its reader first)");

    // O_NONBLOCK lets this open return although no writer exists yet. Nothing is ever read from
    // the descriptor: it gives the FIFO its reader and lets FIONREAD tell how much is queued.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::unique_ptr<pc::Trace> trace = pc::Trace::open(path, &error, 64);
    ASSERT_NE(trace, nullptr) << error;
    // Events until the FIFO is nearly full (64 kB) and more: the writer then has text it cannot
    // write, and the ring drops.
    int queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both conditions are needed. A drop alone may only mean that the loop outran the writer for a
    // moment, while 60000 bytes queued show that the FIFO itself is filling up.
    for (int i = 0; trace->dropped() == 0 || queued < 60000; ++i) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << queued;
        trace->record(access(Kind::kRegisterWrite, 7, false, static_cast<std::uint8_t>(i)));
        // One pause for each 64 events, the size of the ring, gives the writer time to move them
        // into the FIFO. The count of queued bytes is refreshed only here.
        if (i % 64 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
        }
    }
    for (int i = 0; i < 100 * 64; ++i) {  // 100 ms more: the last room goes too
        trace->record(access(Kind::kRegisterWrite, 7, false, 0x55));
        if (i % 64 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    // The reader's descriptor stays open until after this. With it closed, writes would fail for
    // want of a reader, and the close would not meet a FIFO that is full and stays full.
    trace.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(
        withoutEventMarks(::testing::internal::GetCapturedStderr()),
        "PC_TRACE=" + path + ": its reader took nothing at the end; the trace is incomplete\n");
    ::close(reader);
    std::remove(path.c_str());
}

// The wiring first, then each write of a mask with what it changed; ICW2 to ICW4 and the
// command port are no mask writes.
TEST(TraceMachine, TheWiringAndTheMaskWritesWithTheLinesTheyChange) {
    const std::string path = tempPath("masks.trace");
    {
        pc::MachineConfig config;
        // The timer is left out so that no IRQ 0 events mix with the lines, which are compared as
        // a complete list.
        config.systemTimer = false;
        config.uarts.push_back(pc::UartSpec{0x2F8, 3, pc::ChipKind::k16450, nullptr});
        pc::Machine machine(config);
        std::string error;
        // Set before boot so that the wiring is recorded. The machine takes the trace over, so it
        // is closed when the machine goes at the end of the block, before the file is read.
        machine.setTrace(pc::Trace::open(path, &error));
        ASSERT_NE(machine.trace(), nullptr) << error;
        machine.boot();
        machine.out(0x21, 0xA8);
        // A8h to B0h changes two bits at once: 08h goes to 0 and 10h to 1, so one line reports IRQ
        // 3 unmasked and IRQ 4 masked.
        machine.out(0x21, 0xB0);
        // Boot leaves the slave at BDh. FDh sets bit 6 as well, and 8 + 6 is IRQ 14.
        machine.out(0xA1, 0xFD);
        machine.out(0x20, 0x0B);  // OCW3: no mask
        machine.out(0xA0, 0x11);  // ICW1, then ICW2 to ICW4 on the data port: no mask
        machine.out(0xA1, 0x70);
        machine.out(0xA1, 0x02);
        machine.out(0xA1, 0x01);
        machine.out(0xA1, 0xFF);  // the IMR again, cleared by ICW1
        machine.powerOff();
    }
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(slurp(path))) {
        lines.push_back(line.substr(15));
    }
    std::remove(path.c_str());
    // Five lines for the nine port writes above: OCW3, ICW1 and the three words after it leave
    // none. The last line's old value of 00h shows that ICW1 cleared the mask without a line of
    // its own.
    const std::vector<std::string> expected = {
        "2F8 UART 16450 drives IRQ 3",
        "IMR master A8h (was B8h): unmasks IRQ 4",
        "IMR master B0h (was A8h): unmasks IRQ 3, masks IRQ 4",
        "IMR slave FDh (was BDh): masks IRQ 14",
        "IMR slave FFh (was 00h): masks IRQ 8, 9, 10, 11, 12, 13, 14, 15",
    };
    EXPECT_EQ(lines, expected);
}

// A board and a UART at different rates: every character arrives other than it was sent, with
// framing errors, and the trace names both sides of each frame. A UART slower than the board
// samples across the board's back-to-back frames.
TEST(TraceMachine, ARateMismatchShowsBothRatesAtTheReceiver) {
    struct Case {
        const char* what;
        const char* boardOptions;
        std::uint8_t divisor;  // the UART's
        // Begins with a space so that the match starts at the whole format field, after the data
        // byte and its character if there is one.
        const char* received;
        const char* sent;
    };
    const Case cases[] = {
        {"board at 2400, UART at 9600", "", 12, " 8N2 9600 bit/s", "8N2 2400 bit/s"},
        {"board at 9600, UART at 2400", "rate=9600", 48, " 8N2 2400 bit/s", "8N2 9600 bit/s"},
        {"board at 1200, UART at 2400", "rate=1200", 48, " 8N2 2400 bit/s", "8N2 1200 bit/s"},
        {"board at 9600 7E1, UART at 2400 8N2", "rate=9600,format=7E1", 48, " 8N2 2400 bit/s",
         "7E1 9600 bit/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tempPath("mismatch.trace");
        {
            pc::SensorBoardOptions options;
            std::string error;
            ASSERT_TRUE(pc::parseSensorBoardOptions(c.boardOptions, &options, &error)) << error;
            // The 1000 ms the clock advances below cover ten such periods, which has to yield more
            // than the 10 frames asked for at the end.
            options.period = 100 * pc::kMillisecond;
            pc::MachineConfig config;
            config.systemTimer = false;
            config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A,
                                                std::make_shared<pc::SensorBoard>(options)});
            pc::Machine machine(config);
            machine.setTrace(pc::Trace::open(path, &error));
            ASSERT_NE(machine.trace(), nullptr) << error;
            machine.boot();
            // DLAB goes on first so that the next two writes reach the divisor latches: 12 gives
            // 9600 bit/s, 48 gives 2400. The LCR write after them clears DLAB again, so that 3F8h
            // is the data register when it is read below.
            machine.out(0x3FB, 0x80);
            machine.out(0x3F8, c.divisor);
            machine.out(0x3F9, 0);
            machine.out(0x3FB, 0x07);  // 8N2
            machine.out(0x3FC, 0x09);  // DTR and OUT2: the board starts
            // Machine time, not real time: the board's sending and the UART's sampling happen
            // within this call.
            machine.clock().advance(1000 * pc::kMillisecond);
            for (int i = 0; i < 64; ++i) {
                machine.in(0x3F8);
            }
            machine.powerOff();
        }
        const std::vector<std::string> lines = linesOf(slurp(path));
        std::remove(path.c_str());
        int received = 0;
        int asSent = 0;
        int framingErrors = 0;
        double last = -1;
        for (const std::string& line : lines) {
            // The first 14 columns are the time. Equal times are allowed, since several events can
            // fall on one instant, but a line may never go back. Starting from -1 lets a first
            // line at 0.000 pass.
            const double time = std::stod(line.substr(0, 14));
            EXPECT_GE(time, last) << line;
            last = time;
            // The trace also holds the wiring and the register accesses, which only the time check
            // above applies to.
            if (line.find("line in ") == std::string::npos) {
                continue;
            }
            ++received;
            // The comma ties the match to the receiver's side: the sender's format ends the line
            // and has none after it.
            EXPECT_NE(line.find(std::string(c.received) + ", "), std::string::npos) << line;
            EXPECT_NE(line.find(std::string(", sent as ")), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.size() - std::strlen(c.sent)), c.sent) << line;
            // "line in  52h 'R' ..., sent as 52h 'R'": the character came as it was sent.
            const std::size_t in = line.find("line in  ") + 9;
            // Compares the three characters of each hex value: received 80h against sent 52h adds
            // nothing, 52h against 52h adds one.
            asSent += line.substr(in, 3) == line.substr(line.find("sent as ") + 8, 3) ? 1 : 0;
            framingErrors += line.find("framing error") != std::string::npos ? 1 : 0;
        }
        EXPECT_GT(received, 10);
        // A few characters may come through unchanged by chance, so the bound is a quarter and not
        // zero. With 11 frames, 11 / 4 is 2 and at most one may match.
        EXPECT_LT(asSent, received / 4);
        EXPECT_GT(framingErrors, 3);
    }
}

}  // namespace
