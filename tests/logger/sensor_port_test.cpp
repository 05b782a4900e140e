// The logger's port handling in process, on a manual-clock PC with a scripted peer on COM1:
// the opening, DTR, ReadLine's assembly of lines, trimming, and the hand-over to the line
// handling.
#include "logger/sensor_port.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "logger/readings.h"
#include "machine/heapfault/heap.h"
#include "machine/lines/scripted_peer.h"
#include "machine/pc/machine.h"
#include "serial/com.h"
#include "support/read_all.h"
#include "support/temp_dir.h"

namespace {

class SensorPortTest : public testing::Test {
  protected:
    void SetUp() override {
        peer_ = pc::ScriptedPeer::make();
        pc::MachineConfig config;
        config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A, peer_});
        machine_ = std::make_unique<pc::Machine>(config);
        machine_->boot();
    }
    void TearDown() override {
        COMExitHook();  // what exit would do, while the machine is still on
        machine_.reset();
    }

    std::shared_ptr<pc::ScriptedPeer> peer_;
    std::unique_ptr<pc::Machine> machine_;
};

TEST_F(SensorPortTest, OpensTheBoardsFormatWithDtrAndTheHookDropsIt) {
    EXPECT_FALSE(peer_->dtr());
    OpenSensorPort("1");
    EXPECT_EQ(nSelectedPort, 0);
    EXPECT_TRUE(peer_->dtr());
    const pc::LineFormat format = peer_->uartFormat();
    EXPECT_EQ(format.divisor, 48) << "2400 bit/s";
    EXPECT_EQ(format.dataBits, 8);
    EXPECT_EQ(format.parity, pc::Parity::kNone);
    EXPECT_TRUE(format.twoStopBits);
    ReleaseSensorPort();
    EXPECT_FALSE(peer_->dtr());
}

TEST_F(SensorPortTest, ReadLineAssemblesLinesAndTrimLineStripsCrAndLf) {
    struct Case {
        const char* what;
        std::string sent;
        std::vector<std::string> lines;  // what successive ReadLine calls give
        std::vector<std::string> trimmed;
    };
    const std::string a200(200, 'a');
    const std::vector<Case> cases = {
        {"carriage returns around a reading", "\r\r1 23.5\r\n", {"\r\r1 23.5\r\n"}, {"1 23.5"}},
        {"a bare CR LF", "\r\n", {"\r\n"}, {""}},
        {"LF alone ends a line", "2 19.5\n", {"2 19.5\n"}, {"2 19.5"}},
        {"200 characters without LF: 127, then the rest",
         a200 + "\n",
         {std::string(127, 'a'), std::string(73, 'a') + "\n"},
         {std::string(127, 'a'), std::string(73, 'a')}},
    };
    OpenSensorPort("1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer_->send(c.sent);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            char buffer[SENSOR_LINE_SIZE];
            std::memset(buffer, '#', sizeof buffer);
            ASSERT_EQ(ReadLine(buffer, SENSOR_LINE_SIZE), buffer);
            EXPECT_EQ(std::string(buffer), c.lines[i]);
            EXPECT_EQ(std::string(TrimLine(buffer)), c.trimmed[i]);
        }
    }
}

TEST(TrimLine, TrimsOnlyLineEndsAtTheEndsOfTheLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\r\n\r\n", ""},
        {"\n\r1 20.0", "1 20.0"},
        {"1 2\r\n0\n", "1 2\r\n0"},
        {" 1 20.0 \r", " 1 20.0 "},
    };
    for (const auto& [line, trimmed] : cases) {
        char buffer[SENSOR_LINE_SIZE];
        std::strcpy(buffer, line.c_str());
        EXPECT_EQ(std::string(TrimLine(buffer)), trimmed) << "line of " << line.size();
    }
}

// A far end that delivers each chunk of its script at once at the chunk's time, as a burst
// that a receiver cannot keep up with (a scripted flood; on a real 2400 bit/s wire the
// characters would come one character time apart).
class BurstPeer final : public pc::LineEnd {
  public:
    struct Chunk {
        pc::Nanos at;
        std::string bytes;
    };
    explicit BurstPeer(std::vector<Chunk> script) : script_(std::move(script)) {}
    void attach(pc::LinePort& port) override {
        port_ = &port;
        port.machine().clock().arm(event_, script_[0].at);
    }
    void transmit(const pc::Frame&) override {}

  private:
    static void onChunk(void* self) {
        auto* peer = static_cast<BurstPeer*>(self);
        for (char c : peer->script_[peer->next_].bytes) {
            peer->port_->receive(
                pc::makeFrame(peer->port_->format(), static_cast<std::uint8_t>(c)));
        }
        if (++peer->next_ < peer->script_.size()) {
            peer->port_->machine().clock().arm(peer->event_, peer->script_[peer->next_].at);
        }
    }
    std::vector<Chunk> script_;
    std::size_t next_ = 0;
    pc::LinePort* port_ = nullptr;
    pc::ClockEvent event_{onChunk, this};
};

TEST(SensorPortOverflow, AnOverflowMidLineIsReportedAndTheSameLineGoesOn) {
    // The line starts slowly ("1 23.5", taken by ReadLine byte by byte), then 16 bytes arrive
    // at once: the interrupt service moves 9 of them from the FIFO (down to below its trigger
    // of 8) into a 4-byte receive queue and drops 5; the rest of the FIFO and the LF follow.
    const std::vector<BurstPeer::Chunk> script = {
        {10 * pc::kMillisecond, "1"},
        {20 * pc::kMillisecond, " "},
        {30 * pc::kMillisecond, "2"},
        {40 * pc::kMillisecond, "3"},
        {50 * pc::kMillisecond, "."},
        {60 * pc::kMillisecond, "5"},
        {400 * pc::kMillisecond, std::string(16, 'x')},
        {900 * pc::kMillisecond, "\n"},
    };
    auto peer = std::make_shared<BurstPeer>(script);
    pc::MachineConfig config;
    config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A, peer});
    pc::Machine machine(config);
    COMSetRXQueueSize(0, 4);
    machine.boot();
    OpenSensorPort("1");

    testing::internal::CaptureStdout();
    char buffer[SENSOR_LINE_SIZE];
    ReadLine(buffer, SENSOR_LINE_SIZE);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    COMExitHook();

    EXPECT_EQ(out, "crv: COMReadChar: receive buffer overflow\n");
    EXPECT_EQ(std::string(buffer), "1 23.5" + std::string(11, 'x') + "\n")
        << "the bytes before and after the overflow stay in one line";
}

TEST_F(SensorPortTest, EachLineReachesTheLineHandlingTrimmedAndTimeStamped) {
    support::TempDir dir;  // the record goes to the day's log file in the current directory
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    InitReadings();
    OpenSensorPort("1");
    peer_->send("R 1.3\r\n\r\r1 23.5\r\n");
    testing::internal::CaptureStdout();
    const time_t before = time(nullptr);
    HandleNextLine();
    HandleNextLine();
    const time_t after = time(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(chdir(previous), 0);

    const std::string indent(11, ' ');
    const std::string rule = indent + "+-------------------+--------+--------+--------+--------+\n";
    const std::string head = "Microcontroller reports version 1.3\n\n" + rule + indent +
                             "| Year-Day Time     |   DS1  |   DS2  |   DS3  |   DS4  |\n" + rule;
    ASSERT_EQ(out.substr(0, head.size()), head);
    const std::string row = out.substr(head.size());
    ASSERT_EQ(row.size(), 70u) << row;  // the row, "\r", and "\n" after its record
    EXPECT_EQ(row.substr(30), " |  23.50 |        |        |        |\r\n");
    // The row's time is local time when the line was complete.
    bool matched = false;
    for (time_t t = before; t <= after && !matched; ++t) {
        struct tm local;
        localtime_r(&t, &local);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "| %04d-%03d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_yday, local.tm_hour, local.tm_min, local.tm_sec);
        matched = row.substr(11, 19) == stamp;
    }
    EXPECT_TRUE(matched) << row;
    EXPECT_EQ(dir.filesEndingWith(".log").size(), 1u);
}

// A far end that notes each change of DTR together with whether the port's IRQ line is still
// unmasked at the 8259A (it is from the opening until the library closes the port).
class DtrWatcher final : public pc::LineEnd {
  public:
    struct Change {
        bool dtr;
        bool lineOpen;
    };
    void attach(pc::LinePort& port) override { port_ = &port; }
    void detach() override { port_ = nullptr; }
    void transmit(const pc::Frame&) override {}
    void modemOutputs(bool dtr, bool) override {
        if (port_ != nullptr && dtr != dtr_ && count_ < 8) {
            changes_[count_++] = {dtr, irq4Unmasked()};
        }
        dtr_ = dtr;
    }
    bool irq4Unmasked() const { return (port_->machine().pic().master().imr() & 0x10) == 0; }
    const Change* changes() const { return changes_; }
    int count() const { return count_; }

  private:
    pc::LinePort* port_ = nullptr;
    bool dtr_ = false;
    Change changes_[8] = {};
    int count_ = 0;
};

// The exit path as the program takes it: the library's hook (registered inside the opening)
// and the logger's (registered after it) run in reverse order, so DTR drops while the port is
// still open, and the library closes it afterwards.
TEST(SensorPortExit, DtrDropsBeforeTheLibraryClosesThePort) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static std::shared_ptr<DtrWatcher> watcher = std::make_shared<DtrWatcher>();
        static int reportFd = pipeFds[1];
        // Registered first, so it runs after every other exit hook: reports what the far end
        // saw and whether the line is masked again.
        atexit([] {
            std::string report;
            for (int i = 0; i < watcher->count(); ++i) {
                report += watcher->changes()[i].dtr ? "dtr on" : "dtr off";
                report += watcher->changes()[i].lineOpen ? " (open), " : " (closed), ";
            }
            report += watcher->irq4Unmasked() ? "end: open" : "end: closed";
            ssize_t written = write(reportFd, report.data(), report.size());
            (void)written;
        });
        pc::MachineConfig config;
        config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A, watcher});
        // Never destroyed: the machine must outlast every exit hook.
        static pc::Machine* machine = new pc::Machine(config);
        machine->boot();
        OpenSensorPort("1");
        atexit(ReleaseSensorPort);
        exit(0);
    }
    close(pipeFds[1]);
    const std::string report = readAll(pipeFds[0]);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(report, "dtr on (open), dtr off (open), end: closed");
}

TEST(OpenFailureMessage, OneMessagePerResult) {
    const std::pair<int, const char*> cases[] = {
        {-1, "crv: COMPortOpen: No UART chip detected for that serial port\n"},
        {-2, "crv: COMPortOpen: No memory to allocate receive buffer\n"},
        {-7, "crv: COMPortOpen: Library setup failure\n"},
        {-5, "crv: COMPortOpen: unknown status\n"},
        {-3, "crv: COMPortOpen: unknown status\n"},
        {1, "crv: COMPortOpen: unknown status\n"},
    };
    for (const auto& [result, message] : cases) {
        EXPECT_STREQ(OpenFailureMessage(result), message) << "result " << result;
    }
}

TEST(PortArgument, OnlyPorts1To4CheckedBeforeNarrowing) {
    const std::pair<const char*, int> cases[] = {
        {"1", 1},   {"4", 1},    {" 2", 1},  {"+3", 1}, {"2x", 1},         {"0", 0},  {"5", 0},
        {"257", 0}, {"-255", 0}, {"abc", 0}, {"", 0},   {"4294967297", 0}, {"-1", 0},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(PortArgumentValid(text), valid) << "'" << text << "'";
    }
}

// Every allocation the opening makes, failed in turn (1, 2, ... until the opening succeeds):
// each failure ends the program with status 1 and the library's reason on standard output,
// without DTR; the library's own set-up fails first (-7), the port's queue blocks later (-2).
TEST(SensorPortOpening, EveryFailedAllocationEndsWithItsMessageAndStatus1) {
    const std::string noMemory = "crv: COMPortOpen: No memory to allocate receive buffer\n";
    const std::string setupFailure = "crv: COMPortOpen: Library setup failure\n";
    bool sawSetupFailure = false;
    bool sawNoMemory = false;
    for (int n = 1;; ++n) {
        ASSERT_LT(n, 100) << "the opening never succeeded";
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            auto peer = pc::ScriptedPeer::make();
            pc::MachineConfig config;
            config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A, peer});
            pc::Machine machine(config);
            machine.boot();
            pc::heap::failNthAllocation(n);
            OpenSensorPort("1");
            pc::heap::failNthAllocation(0);
            _exit(peer->dtr() ? 0 : 2);  // opened: DTR must be up
        }
        close(pipeFds[1]);
        const std::string out = readAll(pipeFds[0]);
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "allocation " << n << ": status " << status;
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(out, "");
            break;
        }
        SCOPED_TRACE("allocation " + std::to_string(n));
        ASSERT_EQ(WEXITSTATUS(status), 1);
        if (out == setupFailure) {
            EXPECT_FALSE(sawNoMemory) << "the library's set-up comes before the port's blocks";
            sawSetupFailure = true;
        } else {
            EXPECT_EQ(out, noMemory);
            sawNoMemory = true;
        }
    }
    EXPECT_TRUE(sawSetupFailure);
    EXPECT_TRUE(sawNoMemory);
}

}  // namespace
