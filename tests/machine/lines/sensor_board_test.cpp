// The simulated sensor board on its own: a fake UART line side records what the board sends,
// with the machine time at which each character completed, on a manual clock.
#include "machine/lines/sensor_board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine/core/machine.h"

namespace {

using pc::kMillisecond;
using pc::kSecond;
using pc::Nanos;

// 11 bits (start, 8 data, 2 stop) at 2400 bit/s: 4.58 ms.
const Nanos kCharTime = pc::LineFormat{48, 8, true}.charTime();

struct Received {
    Nanos at;
    pc::Frame frame;
};

// The UART's side of the line, reduced to a recorder.
class RecordingPort : public pc::LinePort {
  public:
    explicit RecordingPort(pc::Machine& machine) : machine_(machine) {}
    void receive(const pc::Frame& frame) override {
        received.push_back({machine_.clock().now(), frame});
    }
    void setModemInputs(const pc::ModemInputs&) override {}
    pc::LineFormat format() const override { return pc::LineFormat{48, 8, true}; }
    bool dtr() const override { return false; }
    bool rts() const override { return false; }
    pc::Machine& machine() override { return machine_; }

    // The text received so far, split into lines at LF (CR LF kept off).
    std::vector<std::string> lines() const {
        std::vector<std::string> result(1);
        for (const Received& r : received) {
            if (r.frame.data == '\n') {
                EXPECT_FALSE(result.back().empty() || result.back().back() != '\r')
                    << "line without CR before LF: " << result.back();
                result.back().pop_back();
                result.emplace_back();
            } else {
                result.back() += static_cast<char>(r.frame.data);
            }
        }
        result.pop_back();  // the part after the last LF
        return result;
    }

    std::vector<Received> received;

  private:
    pc::Machine& machine_;
};

class SensorBoardTest : public testing::Test {
  protected:
    void start(pc::SensorBoardOptions options) {
        pc::MachineConfig config;
        config.systemTimer = false;  // only the board's events on the clock
        machine_ = std::make_unique<pc::Machine>(config);
        machine_->boot();
        port_ = std::make_unique<RecordingPort>(*machine_);
        board_ = std::make_unique<pc::SensorBoard>(std::move(options));
        board_->attach(*port_);
        board_->powerOn();
    }
    void TearDown() override {
        if (board_ != nullptr) {
            board_->powerOff();
            board_->detach();
        }
    }
    void setDtr(bool on) {
        pc::MachineLock guard(machine_->lock());
        board_->modemOutputs(on, on);
    }
    void advance(Nanos delta) { machine_->clock().advance(delta); }
    Nanos now() {
        pc::MachineLock guard(machine_->lock());
        return machine_->clock().now();
    }

    std::unique_ptr<pc::Machine> machine_;
    std::unique_ptr<RecordingPort> port_;
    std::unique_ptr<pc::SensorBoard> board_;
};

// A reading line's sensor number and value, checked against the two forms the line handling
// accepts: "n v" with the value at index 2 (at most 10 characters) or 11 characters between
// "n " and the value at index 13.
struct Reading {
    int sensor;
    double value;
    bool longForm;
};

Reading parseReading(const std::string& line) {
    Reading reading{line[0] - '0', 0.0, line.size() >= 11};
    EXPECT_EQ(line[1], ' ') << line;
    const std::size_t at = reading.longForm ? 13 : 2;
    if (reading.longForm) {
        EXPECT_EQ(line.substr(2, 11), "DS" + std::to_string(reading.sensor) + " temp = ") << line;
    }
    char* end = nullptr;
    reading.value = std::strtod(line.c_str() + at, &end);
    EXPECT_EQ(*end, '\0') << "value not a plain number: " << line;
    return reading;
}

TEST_F(SensorBoardTest, SilentUntilDtrThenVersionAndReadingsInTurnInBothForms) {
    start(pc::SensorBoardOptions{});
    advance(5 * kSecond);
    EXPECT_TRUE(port_->received.empty()) << "a board held in reset sends nothing";

    const Nanos dtrAt = now();
    setDtr(true);
    advance(10 * kSecond - kMillisecond);
    const std::vector<std::string> lines = port_->lines();
    ASSERT_EQ(lines.size(), 10u);  // version, then one reading line per second
    EXPECT_EQ(lines[0], "R 2.1");

    // The first character completes one character time after the start-up time; characters
    // follow each other at one character time, all in the board's format.
    EXPECT_EQ(port_->received.front().at, dtrAt + pc::SensorBoard::kStartUpTime + kCharTime);
    for (std::size_t i = 0; i < port_->received.size(); ++i) {
        const pc::Frame& frame = port_->received[i].frame;
        EXPECT_EQ(frame.format, (pc::LineFormat{48, 8, true, pc::Parity::kNone, false}));
        EXPECT_TRUE(frame.stopBitsValid);
        EXPECT_FALSE(frame.isBreak);
    }
    EXPECT_EQ(port_->received[1].at - port_->received[0].at, kCharTime);

    // Sensors 1 to 4 in turn; the first round short, the second long.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const Reading reading = parseReading(lines[i]);
        EXPECT_EQ(reading.sensor, static_cast<int>((i - 1) % 4) + 1);
        EXPECT_EQ(reading.longForm, ((i - 1) / 4) % 2 == 1);
        EXPECT_GT(reading.value, -10.0);
        EXPECT_LT(reading.value, 40.0);
    }
}

TEST_F(SensorBoardTest, DtrDropSilencesAtOnceAndRaisingItAgainRestarts) {
    start(pc::SensorBoardOptions{});
    setDtr(true);
    // Into the middle of the version line "R 2.1\r\n".
    advance(pc::SensorBoard::kStartUpTime + 3 * kCharTime);
    ASSERT_EQ(port_->received.size(), 3u);
    setDtr(false);
    advance(1 * kMillisecond);  // the fourth character was being shifted out
    advance(10 * kSecond);
    EXPECT_EQ(port_->received.size(), 3u) << "nothing after DTR dropped";

    port_->received.clear();
    setDtr(true);
    advance(1500 * kMillisecond);
    const std::vector<std::string> lines = port_->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "R 2.1");
    EXPECT_EQ(lines[1][0], '1') << "a restart begins again with sensor 1";
}

TEST_F(SensorBoardTest, OptionsSetCadenceSensorsFormAndVersion) {
    pc::SensorBoardOptions options;
    std::string error;
    ASSERT_TRUE(pc::parseSensorBoardOptions("period=200ms,sensors=2,form=long,version=0.9b",
                                            &options, &error))
        << error;
    start(options);
    setDtr(true);
    advance(pc::SensorBoard::kStartUpTime + 2 * kSecond);
    const std::vector<std::string> lines = port_->lines();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "R 0.9b");
    // A long line (20 characters, 100 ms) fits the 200 ms cadence: lines start 200 ms apart.
    std::vector<Nanos> starts;
    bool lineStart = true;
    for (const Received& r : port_->received) {
        if (lineStart) {
            starts.push_back(r.at);
        }
        lineStart = r.frame.data == '\n';
    }
    EXPECT_EQ(starts[3] - starts[2], 200 * kMillisecond);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const Reading reading = parseReading(lines[i]);
        EXPECT_EQ(reading.sensor, static_cast<int>((i - 1) % 2) + 1);
        EXPECT_TRUE(reading.longForm);
    }
}

TEST_F(SensorBoardTest, CadenceShorterThanALineSendsLinesBackToBack) {
    pc::SensorBoardOptions options;
    options.period = kMillisecond;
    options.form = pc::ReadingForm::kShort;
    start(options);
    setDtr(true);
    advance(pc::SensorBoard::kStartUpTime + 1 * kSecond);
    for (std::size_t i = 1; i < port_->received.size(); ++i) {
        ASSERT_EQ(port_->received[i].at - port_->received[i - 1].at, kCharTime) << "gap at " << i;
    }
    EXPECT_GE(port_->lines().size(), 20u);
}

TEST(SensorBoardTemperature, DriftsSlowlyWithinPlausibleRanges) {
    for (int sensor = 0; sensor < 4; ++sensor) {
        int low = pc::SensorBoard::temperatureSixteenths(sensor, 0);
        int high = low;
        int previous = low;
        for (Nanos t = kSecond; t <= 3 * 3600 * kSecond; t += kSecond) {
            const int value = pc::SensorBoard::temperatureSixteenths(sensor, t);
            ASSERT_LE(std::abs(value - previous), 1)
                << "sensor " << sensor << " jumps at " << t / kSecond << " s";
            previous = value;
            low = std::min(low, value);
            high = std::max(high, value);
        }
        EXPECT_GE(high - low, 16) << "sensor " << sensor << " should vary by a degree or more";
        EXPECT_LE(high - low, 80) << "sensor " << sensor << " varies implausibly";
        EXPECT_GE(low, 0);
        EXPECT_LE(high, 30 * 16);
    }
}

TEST(SensorBoardOptions, ParsesGoodTextAndNamesTheBadItem) {
    struct Case {
        const char* text;
        const char* errorPart;  // null: accepted
    };
    const Case cases[] = {
        {"", nullptr},
        {"period=2s", nullptr},
        {"period=250us,sensors=1", nullptr},
        {"version=", nullptr},
        {"trace=/tmp/x,form=short", nullptr},
        {"period=86401s", "bad period '86401s'"},
        {"period=0ms", "bad period '0ms'"},
        {"period=200", "bad period '200'"},
        {"period=1.5s", "bad period '1.5s'"},
        {"period=ms", "bad period 'ms'"},
        {"sensors=0", "bad sensors '0'"},
        {"sensors=5", "bad sensors '5'"},
        {"sensors=2x", "bad sensors '2x'"},
        {"form=medium", "bad form 'medium'"},
        {"version=123456789012345678901", "bad version"},
        {"trace=", "trace needs a file name"},
        {"colour=red", "unknown board option 'colour=red'"},
        {"period=1s,,sensors=2", "unknown board option ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        pc::SensorBoardOptions options;
        std::string error;
        const bool ok = pc::parseSensorBoardOptions(c.text, &options, &error);
        if (c.errorPart == nullptr) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
    pc::SensorBoardOptions options;
    std::string error;
    ASSERT_TRUE(pc::parseSensorBoardOptions("period=250us,sensors=3,form=short", &options, &error));
    EXPECT_EQ(options.period, 250 * pc::kMicrosecond);
    EXPECT_EQ(options.sensors, 3);
    EXPECT_EQ(options.form, pc::ReadingForm::kShort);
}

TEST_F(SensorBoardTest, TraceRecordsDtrChangesLinesAndPowerOff) {
    char directory[] = "/tmp/crv_board_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/board.trace";
    pc::SensorBoardOptions options;
    options.tracePath = path;
    options.sensors = 1;
    options.form = pc::ReadingForm::kShort;
    start(options);
    setDtr(true);
    advance(pc::SensorBoard::kStartUpTime + 1100 * kMillisecond);
    setDtr(false);
    board_->powerOff();
    board_->detach();
    board_.reset();

    std::ifstream file(path);
    std::vector<std::string> events;
    for (std::string line; std::getline(file, line);) {
        events.push_back(line.substr(line.find(' ') + 1));
    }
    const std::vector<std::string> lines = port_->lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::string> expected = {"dtr on", "sent R 2.1", "sent " + lines[1],
                                               "dtr off", "power off"};
    EXPECT_EQ(events, expected);
    std::remove(path.c_str());
    rmdir(directory);
}

// The board on a modelled UART: programmed as the board sends, the UART receives the version
// line intact; programmed with another rate or format, it receives what a wire would give it:
// garbage with framing errors at 9600 bit/s; at 7 data bits with even parity the 7-bit ASCII
// text with parity errors (the parity bit it samples is the board's eighth data bit, 0).
TEST(SensorBoardOnUart, OnlyTheBoardsOwnFormatReceivesItsLineIntact) {
    struct Case {
        const char* what;
        std::uint8_t divisor;
        std::uint8_t lcr;
        bool textIntact;
        std::uint8_t errors;  // LSR error bits seen: 04h parity, 08h framing
    };
    const Case cases[] = {
        {"2400 8N2", 48, 0x07, true, 0x00},
        {"9600 8N1", 12, 0x03, false, 0x08},
        {"2400 7E1", 48, 0x1A, true, 0x04},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pc::MachineConfig config;
        config.systemTimer = false;
        config.uarts.push_back(
            pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A,
                         std::make_shared<pc::SensorBoard>(pc::SensorBoardOptions{})});
        pc::Machine machine(config);
        machine.boot();
        machine.pokeIo(0x3FB, 0x80);  // DLAB
        machine.pokeIo(0x3F8, c.divisor);
        machine.pokeIo(0x3F9, 0);
        machine.pokeIo(0x3FB, c.lcr);
        machine.pokeIo(0x3FC, 0x01);  // DTR: the board starts
        std::string received;
        std::uint8_t errors = 0;
        // Polled every millisecond, faster than characters come at either rate.
        for (int ms = 0; ms < 300; ++ms) {
            machine.clock().advance(kMillisecond);
            const std::uint8_t lsr = machine.peekIo(0x3FD);
            errors |= lsr & 0x0C;
            if (lsr & 0x01) {
                received += static_cast<char>(machine.peekIo(0x3F8));
            }
        }
        EXPECT_EQ(received == "R 2.1\r\n", c.textIntact) << received.size() << " characters";
        EXPECT_EQ(errors, c.errors);
    }
}

}  // namespace
