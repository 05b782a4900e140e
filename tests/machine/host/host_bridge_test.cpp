// The bridge core on its own: the in-band error decoder, the frames made from received
// characters, and the bridge's ordering, pacing, modem-input and loss handling against a
// scripted device on a socket pair.
#include "machine/host/host_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "machine/host/support/host_fixture.h"

namespace pc::host {
namespace {

using support::LineHarness;
using support::waitFor;
using support::waitUntil;

// ---- InBandDecoder

struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // When false, reset() gets a null pointer and the decoder has just the bytes to go by: FF 00
    // 41 is then a parity error and FF 00 00 a break.
    bool counters;
    LineCounts counts;  // cumulative counts read before decoding (baseline: all zero)
    std::vector<RxChar> expected;
};

// The expected value for a character that arrived without an error; it keeps the tables below
// readable.
constexpr RxChar data(std::uint8_t c) {
    return RxChar{c, RxKind::kData};
}

TEST(InBandDecoder, DecodesMarksAndTellsErrorsApartByTheCounters) {
    const RxChar parity41{0x41, RxKind::kParityError};
    const RxChar framing41{0x41, RxKind::kFramingError};
    const RxChar brk{0, RxKind::kBreak};
    LineCounts oneFrame;
    oneFrame.frame = 1;
    LineCounts oneBreak;
    oneBreak.brk = 1;
    // One framing and one parity error against three marked characters: the framing error goes to
    // 41h, the parity error to 42h, and 43h, with no count left, falls back to parity.
    LineCounts oneEach;
    oneEach.frame = 1;
    oneEach.parity = 1;
    const DecodeCase cases[] = {
        {"plain bytes", {0x41, 0x00, 0x42}, false, {}, {data(0x41), data(0), data(0x42)}},
        {"FF FF is a data FFh", {0xFF, 0xFF, 0x41}, false, {}, {data(0xFF), data(0x41)}},
        {"mark without counters: parity", {0xFF, 0x00, 0x41}, false, {}, {parity41}},
        {"FF 00 00 without counters: break", {0xFF, 0x00, 0x00}, false, {}, {brk}},
        {"stray FF kept as data", {0xFF, 0x41}, false, {}, {data(0xFF), data(0x41)}},
        {"counted framing error", {0xFF, 0x00, 0x41}, true, oneFrame, {framing41}},
        {"no error counted: parity", {0xFF, 0x00, 0x41}, true, {}, {parity41}},
        {"counted break", {0xFF, 0x00, 0x00}, true, oneBreak, {brk}},
        {"00h with a framing error is no break",
         {0xFF, 0x00, 0x00},
         true,
         oneFrame,
         {RxChar{0, RxKind::kFramingError}}},
        {"each count is taken once",
         {0xFF, 0x00, 0x41, 0xFF, 0x00, 0x42, 0xFF, 0x00, 0x43},
         true,
         oneEach,
         {framing41, RxChar{0x42, RxKind::kParityError}, RxChar{0x43, RxKind::kParityError}}},
    };
    for (const DecodeCase& c : cases) {
        // A new decoder for each case, so that neither a held FFh nor a count already taken
        // carries over into the next row.
        InBandDecoder decoder;
        const LineCounts baseline;
        decoder.reset(c.counters ? &baseline : nullptr);
        // The decoder goes by how far the counts have moved since the baseline given to reset(),
        // so the order matters: baseline 0 and frame 1 leave one framing error to hand out.
        decoder.setCounts(c.counts);
        // No row yields more characters than it has bytes, so the input size is room enough;
        // resize() then trims to what was decoded, for instance from 3 entries to 1 for FF 00 41.
        std::vector<RxChar> out(c.bytes.size());
        const int n = decoder.decode(c.bytes.data(), static_cast<int>(c.bytes.size()), out.data());
        out.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

// Feeding one byte per call makes the decoder carry an unfinished mark from call to call, as it
// must when a read ends inside one. The six bytes give three characters: 41h, then 42h with a
// parity error from FF 00 42, then a data FFh from FF FF.
TEST(InBandDecoder, MarkSplitAcrossReads) {
    InBandDecoder decoder;
    decoder.reset(nullptr);
    const std::uint8_t bytes[] = {0x41, 0xFF, 0x00, 0x42, 0xFF, 0xFF};
    std::vector<RxChar> out;
    for (std::uint8_t byte : bytes) {
        // Room for two, because one byte can settle an FFh held from the call before: after FF, a
        // 41h gives both FFh and 41h, as in the stray FF row above.
        RxChar c[2];
        const int n = decoder.decode(&byte, 1, c);
        out.insert(out.end(), c, c + n);
    }
    EXPECT_EQ(out,
              (std::vector<RxChar>{data(0x41), RxChar{0x42, RxKind::kParityError}, data(0xFF)}));
}

// ---- frameFor

TEST(FrameFor, ParityStopBitAndBreakAsTheHostReportedThem) {
    struct Case {
        const char* name;
        int dataBits;
        Parity parity;
        RxChar received;
        // The character cut to the data bits of the format: with 7 bits, C1h becomes 41h.
        std::uint16_t data;
        // The bit as it would have been on the wire, not whether it was right. It is compared only
        // in the rows that have parity.
        bool parityBit;
        bool stopValid;
        bool isBreak;
    };
    // The parity bit is worked out from the masked data and inverted for a parity error. 41h has
    // two ones, so even parity gives 0 and odd gives 1; 43h has three, so even gives 1. With an
    // error, 41h under odd parity becomes 0, mark becomes 0 and space becomes 1. A framing error
    // and a break both clear stopBitsValid, but just the break sets isBreak.
    const Case cases[] = {
        {"8N", 8, Parity::kNone, data(0xC1), 0xC1, false, true, false},
        {"7E masks the 8th bit, even ones", 7, Parity::kEven, data(0xC1), 0x41, false, true, false},
        {"8E odd ones", 8, Parity::kEven, data(0x43), 0x43, true, true, false},
        {"8O", 8, Parity::kOdd, data(0x41), 0x41, true, true, false},
        {"8O with parity error", 8, Parity::kOdd, RxChar{0x41, RxKind::kParityError}, 0x41, false,
         true, false},
        {"mark", 8, Parity::kMark, data(0x10), 0x10, true, true, false},
        {"mark with error: 9th bit 0", 8, Parity::kMark, RxChar{0x10, RxKind::kParityError}, 0x10,
         false, true, false},
        {"space", 8, Parity::kSpace, data(0x10), 0x10, false, true, false},
        {"space with error: 9th bit 1", 8, Parity::kSpace, RxChar{0x10, RxKind::kParityError}, 0x10,
         true, true, false},
        {"framing error", 8, Parity::kNone, RxChar{0x55, RxKind::kFramingError}, 0x55, false, false,
         false},
        {"break", 8, Parity::kEven, RxChar{0, RxKind::kBreak}, 0, false, false, true},
    };
    for (const Case& c : cases) {
        LineFormat format{12, c.dataBits, false, c.parity, false};
        const Frame frame = frameFor(format, c.received);
        EXPECT_EQ(frame.format, format) << c.name;
        EXPECT_EQ(frame.data, c.data) << c.name;
        // Without parity there is no such bit in the character, so the value in the row is a
        // filler and is not checked.
        if (c.parity != Parity::kNone) {
            EXPECT_EQ(frame.parityBit, c.parityBit) << c.name;
        }
        EXPECT_EQ(frame.stopBitsValid, c.stopValid) << c.name;
        EXPECT_EQ(frame.isBreak, c.isBreak) << c.name;
    }
}

// ---- The bridge against a scripted device

const ModemInputs kPeerPresent{true, true, false, true};  // CTS, DSR, DCD

// A device on a socket pair: the test holds the far socket, and every setting the bridge
// applies is logged in order with the characters written.
class ScriptedDevice final : public HostDevice {
  public:
    // The pair exists from construction and up_ starts true, so the bridge finds a working device
    // without calling tryUp() first.
    ScriptedDevice() { makePair(); }
    ~ScriptedDevice() override {
        ::close(near_);
        ::close(far_);
    }

    std::string name() const override { return "scripted"; }
    // lost() leaves near_ open and merely clears up_; the old pair is closed when tryUp() replaces
    // it.
    int dataFd() const override { return up_ ? near_ : -1; }
    long readData(void* pBuffer, std::size_t count) override {
        const long n = HostDevice::readData(pBuffer, count);
        // Only the end of file is turned into an error, so bytes that were queued before the
        // hang-up are still read first.
        return n == 0 && readsEio.load() ? -EIO : n;  // as a pty slave's may after a hang-up
    }
    // Logs just the n bytes the socket accepted, so a short or failed write does not show up as
    // characters sent. Writes with no setting between them are joined into one entry: "b", "y",
    // "e" read "data:bye" however the bridge splits them.
    long writeData(const void* pBuffer, std::size_t count) override {
        const long n = HostDevice::writeData(pBuffer, count);
        if (n > 0) {
            std::string text(static_cast<const char*>(pBuffer), static_cast<std::size_t>(n));
            std::lock_guard<std::mutex> guard(mutex_);
            // rfind() with position 0 tests for a prefix: is the last entry already a run of
            // characters?
            if (!log_.empty() && log_.back().rfind("data:", 0) == 0) {
                log_.back() += text;
            } else {
                log_.push_back("data:" + text);
            }
        }
        return n;
    }
    Nanos nextAttempt() const override { return up_ ? -1 : nextAttempt_; }
    bool tryUp() override {
        // While the test keeps allowUp false each attempt fails and puts the next one a
        // millisecond on, which holds the line down for as long as the test needs.
        if (!allowUp.load()) {
            nextAttempt_ = monotonicNow() + kMillisecond;
            return false;
        }
        ::close(near_);
        ::close(far_);
        // The return brings a new pair, so a number the test got from far() earlier is stale and
        // has to be fetched again.
        makePair();
        up_ = true;
        record("up");
        return true;
    }
    // The check is made before record() takes mutex_. If the UART already saw the line up, the
    // entry's text differs and the comparison of logs fails, which is how the order of the two is
    // tested.
    void announceUp() override { record(lineSeenUp() ? "back, after the UART saw it" : "back"); }
    void lost(int error) override {
        up_ = false;
        nextAttempt_ = monotonicNow() + kMillisecond;
        record("lost " + std::to_string(error));
    }
    void applyFormat(const LineFormat& f) override {
        // Indexed by the value of Parity, so the order here must follow the enumerators. No parity
        // adds nothing: 2400 8N2 reads "format 48 8 2" and 9600 7E1 "format 12 7 1 E". The break
        // flag is left out because it arrives through applyBreak().
        const char* const parity[] = {"", " O", " E", " M", " S"};
        record("format " + std::to_string(f.divisor) + " " + std::to_string(f.dataBits) +
               (f.twoStopBits ? " 2" : " 1") + parity[static_cast<int>(f.parity)]);
    }
    void applyBreak(bool on) override { record(on ? "break on" : "break off"); }
    void applyModemOutputs(bool dtr, bool rts) override {
        record(std::string("dtr ") + (dtr ? "1" : "0") + " rts " + (rts ? "1" : "0"));
    }
    // Whatever the test put in queued. As long as it is not 0, the bridge has to hold back a
    // setting that follows characters.
    int outputQueued() override { return queued.load(); }
    bool modemInputs(ModemInputs* pInputs, LineCounts* pCounts) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // False means a device without modem lines, and the arguments stay untouched; the UART is
        // then shown kPeerPresent while the line is up.
        if (!hasModem_) {
            return false;
        }
        *pInputs = inputs_;
        *pCounts = counts_;
        return true;
    }
    bool errorsInBand() const override { return true; }
    // Answers whether or not hasModem_ is set, so a test can count line errors on a device that
    // has no modem inputs.
    bool errorCounts(LineCounts* pCounts) override {
        std::lock_guard<std::mutex> guard(mutex_);
        *pCounts = counts_;
        return true;
    }
    void restore() override { record("restore"); }

    // Test side.
    int far() {
        std::lock_guard<std::mutex> guard(mutex_);
        return far_;
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> guard(mutex_);
        return log_;
    }
    // Levels and counts change under one hold of the lock, so a poll cannot see the new levels
    // with the old counts and take a pulse for something else.
    void setModem(bool has, const ModemInputs& inputs, const LineCounts& counts) {
        std::lock_guard<std::mutex> guard(mutex_);
        hasModem_ = has;
        inputs_ = inputs;
        counts_ = counts;
    }
    std::atomic<int> queued{0};
    std::atomic<bool> allowUp{false};
    std::atomic<bool> readsEio{false};
    std::function<bool()> lineSeenUp;  // whether the UART's modem inputs show the line up

  private:
    // Does not close an earlier pair; tryUp() does that first. It takes mutex_ itself, as record()
    // does, and the mutex is not recursive, so neither may be called with it held.
    void makePair() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
        std::lock_guard<std::mutex> guard(mutex_);
        near_ = fds[0];
        far_ = fds[1];
    }
    void record(const std::string& entry) {
        std::lock_guard<std::mutex> guard(mutex_);
        log_.push_back(entry);
    }

    // Guards the log and the modem state, which the test reads or sets while the bridge is
    // running.
    std::mutex mutex_;
    int near_ = -1;
    int far_ = -1;
    bool up_ = true;
    Nanos nextAttempt_ = -1;
    bool hasModem_ = false;
    ModemInputs inputs_;
    LineCounts counts_;
    std::vector<std::string> log_;
};

// Connects a real bridge to a ScriptedDevice and to the harness's port. Tests act on the UART side
// through send() and format(), on the far side through the device, and judge the result by the
// device's log.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The bridge takes ownership, so the plain pointer is taken before the move. It gives the
        // test access to the device and is valid only as long as the bridge lives.
        auto owned = std::make_unique<ScriptedDevice>();
        device = owned.get();
        bridge = std::make_shared<HostBridge>(std::move(owned));
        device->lineSeenUp = [this] {
            MachineLock guard(harness.machine.lock());
            // The list is empty until the bridge first reports inputs, and back() on an empty list
            // is undefined.
            return !harness.port.inputs.empty() && harness.port.inputs.back() == kPeerPresent;
        };
    }
    // Separate from SetUp(), so that a test can set modem inputs or clear the divisor before the
    // bridge begins.
    void start() { harness.start(bridge); }

    void send(char c) { send(c, harness.port.lineFormat); }
    // The format travels in the frame and may differ from the one last given to formatChanged(),
    // which the stick parity test relies on.
    void send(char c, const LineFormat& sentWith) {
        MachineLock guard(harness.machine.lock());
        Frame frame;
        frame.format = sentWith;
        frame.data = static_cast<std::uint8_t>(c);
        bridge->transmit(frame);
    }
    void format(const LineFormat& f) {
        MachineLock guard(harness.machine.lock());
        harness.port.lineFormat = f;  // what the UART sends with from now on
        bridge->formatChanged(f);
    }
    ::testing::AssertionResult logShows(const std::vector<std::string>& expected) {
        // The bridge works while the test goes on, so the log is polled until it matches. The
        // whole log is compared: an extra, missing or misplaced entry fails. Something that comes
        // after the match is noticed by the next call, which expects the longer log.
        if (waitUntil([&] { return device->log() == expected; })) {
            return ::testing::AssertionSuccess();
        }
        std::string text;
        for (const std::string& entry : device->log()) {
            // Cut to 40 characters, since a run of characters can be as long as the ring.
            text += " [" + entry.substr(0, 40) + "]";
        }
        return ::testing::AssertionFailure() << "the device saw" << text;
    }

    LineHarness harness;
    ScriptedDevice* device = nullptr;
    std::shared_ptr<HostBridge> bridge;
};

using Log = std::vector<std::string>;
// Takes the log by value, so kUp + "data:A" builds a new list and leaves kUp as it is.
Log operator+(Log log, const std::string& entry) {
    log.push_back(entry);
    return log;
}
// What the device sees when the bridge brings it up with the UART at 2400 bit/s 8N2.
const Log kUp{"format 48 8 2", "dtr 0 rts 0"};

// Divisors count down from 115200 bit/s: 115200 / 48 = 2400, and 115200 / 12 = 9600 for the next
// one.
const LineFormat k2400_8N2{48, 8, true, Parity::kNone, false};
const LineFormat k9600_7E1{12, 7, false, Parity::kEven, false};

TEST_F(BridgeTest, SettingsWaitForTheCharactersBeforeThemToLeave) {
    start();
    // On coming up the device gets the UART's format and modem outputs.
    ASSERT_TRUE(logShows(kUp));
    format(k2400_8N2);  // no change: nothing to apply

    device->queued = 3;  // the device still has characters to send
    send('A');
    format(k9600_7E1);
    send('B');
    // A itself leaves although the device still has characters queued: only settings wait for an
    // empty device.
    ASSERT_TRUE(logShows(kUp + "data:A"));
    // That something does not happen cannot be polled for, so the bridge gets 20 ms to do it
    // wrongly. The expected size of 3 is the two entries of kUp and "data:A".
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(device->log().size(), 3u) << "the new format must wait for A to leave";

    device->queued = 0;
    EXPECT_TRUE(logShows(kUp + "data:A" + "format 12 7 1 E" + "data:B"));
}

TEST_F(BridgeTest, BreakAndModemOutputsKeepTheirOrder) {
    start();
    ASSERT_TRUE(logShows(kUp));
    // A break is a flag in the line format, so it is switched by format changes. As nothing else
    // in the format differs, the device must see just the break calls and no "format" entry.
    LineFormat breakOn = k2400_8N2;
    breakOn.breakOn = true;
    format(breakOn);
    format(k2400_8N2);
    {
        MachineLock guard(harness.machine.lock());
        bridge->modemOutputs(true, false);
    }
    // The character sits between two changes of DTR, so the log shows both that the first is not
    // late and that the second does not overtake it.
    send('x');
    {
        MachineLock guard(harness.machine.lock());
        bridge->modemOutputs(false, false);
    }
    EXPECT_TRUE(
        logShows(kUp + "break on" + "break off" + "dtr 1 rts 0" + "data:x" + "dtr 0 rts 0"));
}

TEST_F(BridgeTest, EachCharacterGoesOutWithTheStickParityItWasSentWith) {
    // 9-bit mode: the ninth bit is the stick parity, mark or space, of each character.
    const LineFormat mark{96, 8, false, Parity::kMark, false};
    const LineFormat space{96, 8, false, Parity::kSpace, false};
    start();
    ASSERT_TRUE(logShows(kUp));
    format(mark);
    send('a', mark);  // the format the device has
    format(space);    // the parity for the next character, set early...
    send('b', space);
    // The last format change said space and this frame says mark: the frame decides, so the device
    // is switched back to mark before c.
    send('c', mark);  // ...or a character whose parity bit went out before the change
    EXPECT_TRUE(logShows(kUp + "format 96 8 1 M" + "data:a" + "format 96 8 1 S" + "data:b" +
                         "format 96 8 1 M" + "data:c"));
}

TEST_F(BridgeTest, ReceivedCharactersAndErrorsBecomeFramesAtTheLinePace) {
    LineCounts counts;
    counts.frame = 1;
    counts.brk = 1;
    start();
    ASSERT_TRUE(logShows(kUp));
    device->setModem(false, {}, counts);  // counted after the baseline the bridge took
    // Nine bytes, four characters: FF 00 41 is 41h with the one framing error counted, FF FF is a
    // data FFh, 42h is plain, and FF 00 00 is the counted break.
    const std::uint8_t bytes[] = {0xFF, 0x00, 0x41, 0xFF, 0xFF, 0x42, 0xFF, 0x00, 0x00};
    ASSERT_EQ(::write(device->far(), bytes, sizeof bytes), static_cast<long>(sizeof bytes));
    // All four must be in the bridge before the clock moves; from here on the number of frames
    // depends on machine time alone.
    ASSERT_TRUE(waitUntil([&] { return bridge->receivePending() == 4; }));

    // One frame per character time at the UART's format (2400 bit/s 8N2: 4.58 ms).
    const Nanos t = harness.port.lineFormat.charTime();
    const Nanos start = harness.machine.clock().now();
    // Advancing by nothing runs what is due now: the first character enters without waiting a
    // character time.
    harness.machine.clock().advance(0);
    EXPECT_EQ(harness.framesSeen(), 1u);
    // One nanosecond short of the second frame's time, then exactly on it, which pins the pace
    // from both sides.
    harness.machine.clock().advance(t - 1);
    EXPECT_EQ(harness.framesSeen(), 1u);
    harness.machine.clock().advance(1);
    EXPECT_EQ(harness.framesSeen(), 2u);
    harness.machine.clock().advance(2 * t);

    MachineLock guard(harness.machine.lock());
    const auto& frames = harness.port.frames;
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].data, 0x41);
    EXPECT_FALSE(frames[0].stopBitsValid);
    EXPECT_EQ(frames[1].data, 0xFF);
    EXPECT_TRUE(frames[1].stopBitsValid);
    EXPECT_EQ(frames[2].data, 0x42);
    EXPECT_TRUE(frames[3].isBreak);
    for (std::size_t i = 0; i < 4; ++i) {
        // Each time is reckoned from the first frame, so an error that adds up from frame to frame
        // would show as well.
        EXPECT_EQ(harness.port.times[i], start + static_cast<Nanos>(i) * t) << i;
    }
}

// Characters the device received before the UART's rate was set wait for it, however long,
// and enter at the programmed pace once the program has finished setting divisor and format.
TEST_F(BridgeTest, CharactersBeforeTheRateIsSetAreHeldUntilItIs) {
    {
        MachineLock guard(harness.machine.lock());
        harness.port.lineFormat = LineFormat{};  // as at power-on: divisor 0
    }
    start();
    // No "format" entry as in kUp: with divisor 0 there is no rate to give the device, but the
    // modem outputs are still applied.
    ASSERT_TRUE(logShows({"dtr 0 rts 0"}));
    ASSERT_EQ(::write(device->far(), "R 2", 3), 3);
    ASSERT_TRUE(waitUntil([&] { return bridge->receivePending() == 3; }));
    harness.machine.clock().advance(60 * kSecond);
    EXPECT_EQ(harness.framesSeen(), 0u) << "not paced at the unprogrammed divisor";

    format(LineFormat{48, 5, false, Parity::kNone, false});  // the divisor first
    // Stops one nanosecond before the held characters would be let in. The second change then
    // starts the wait anew; otherwise they would enter during the next advance, still in the 5-bit
    // format.
    harness.machine.clock().advance(HostBridge::kHeldSettle - 1);
    format(k2400_8N2);  // then the format: the characters wait for it
    harness.machine.clock().advance(HostBridge::kHeldSettle - 1);
    EXPECT_EQ(harness.framesSeen(), 0u);
    // One nanosecond from now, kHeldSettle has passed since the last change. The advance below
    // covers that one and two character times, enough for frames at first, first + t and first +
    // 2t.
    const Nanos first = harness.machine.clock().now() + 1;
    const Nanos t = k2400_8N2.charTime();
    harness.machine.clock().advance(1 + 2 * t);

    MachineLock guard(harness.machine.lock());
    ASSERT_EQ(harness.port.frames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(harness.port.frames[i].data, static_cast<std::uint8_t>("R 2"[i])) << i;
        EXPECT_EQ(harness.port.frames[i].format, k2400_8N2) << i;
        EXPECT_EQ(harness.port.times[i], first + static_cast<Nanos>(i) * t) << i;
    }
}

TEST_F(BridgeTest, ModemInputPulsesBetweenPollsStillReachTheUart) {
    const ModemInputs present{true, true, false, true};
    device->setModem(true, present, {});
    start();
    ASSERT_TRUE(waitFor(harness.machine, [&] { return harness.port.inputs.size() == 1; }));

    // RI rang and stopped between two polls (counter moved, level the same); DSR dropped.
    LineCounts counts;
    // Two changes of RI, on and off, bring it back to the level it had; a single change of DSR
    // leaves it different. The UART is shown a step between with RI on and DSR still on, then the
    // new levels with both off.
    counts.ri = 2;
    counts.dsr = 1;
    device->setModem(true, ModemInputs{true, false, false, true}, counts);
    ASSERT_TRUE(waitFor(harness.machine, [&] { return harness.port.inputs.size() == 3; }));
    MachineLock guard(harness.machine.lock());
    EXPECT_EQ(harness.port.inputs[0], present);
    EXPECT_EQ(harness.port.inputs[1], (ModemInputs{true, true, true, true}));  // RI on: a pulse
    EXPECT_EQ(harness.port.inputs[2], (ModemInputs{true, false, false, true}));
}

TEST_F(BridgeTest, LostLineCutsTheModemInputsAndComesBackWithTheSettings) {
    start();
    // The device's log is never cleared, so the expected one grows through both passes.
    Log log = kUp;
    ASSERT_TRUE(logShows(log));
    // A hang-up read as end of file, then one whose reads answer EIO: both are a hang-up.
    for (const bool eio : {false, true}) {
        SCOPED_TRACE(eio ? "reads answer EIO" : "end of file");
        // Set before the hang-up, as the first pass leaves it true and the device could otherwise
        // return before the cut was checked.
        device->allowUp = false;
        device->readsEio = eio;
        ::shutdown(device->far(), SHUT_RDWR);
        ASSERT_TRUE(logShows(log = log + "lost 0"));
        ASSERT_TRUE(waitFor(harness.machine, [&] {
            return !harness.port.inputs.empty() && harness.port.inputs.back() == ModemInputs{};
        }));
        send('z');  // sent while the line is cut: lost on the way
        {
            MachineLock guard(harness.machine.lock());
            // True in the first pass and false in the second, so each time the outputs differ from
            // those the device had before and the return must apply the newest ones.
            bridge->modemOutputs(!eio, !eio);
        }
        // The bridge has taken both from its ring while the line is down (a thread that has
        // not run yet would find them only after the return).
        ASSERT_TRUE(waitUntil([&] { return bridge->transmitPending() == 0; }));

        device->allowUp = true;
        const std::string outputs = eio ? "dtr 0 rts 0" : "dtr 1 rts 1";
        // The return is said before the UART sees the line up.
        ASSERT_TRUE(logShows(log = log + "up" + "format 48 8 2" + outputs + "back"));
        EXPECT_TRUE(
            waitFor(harness.machine, [&] { return harness.port.inputs.back() == kPeerPresent; }));
        send('k');
        EXPECT_TRUE(logShows(log = log + "data:k"));
    }
}

TEST_F(BridgeTest, FullRingDropsCharactersAndAppliesLostSettingsAfterwards) {
    start();
    ASSERT_TRUE(logShows(kUp));
    device->queued = 1;  // the format waits for the device; meanwhile nothing leaves the ring
    format(k9600_7E1);
    // The bridge has taken the format out of the ring and is holding it, so the ring is empty and
    // exactly kTxRecords of the characters below fit.
    ASSERT_TRUE(waitUntil([&] { return bridge->transmitPending() == 0; }));
    for (std::size_t i = 0; i < HostBridge::kTxRecords + 10; ++i) {
        send('a');
    }
    EXPECT_EQ(bridge->transmitDropped(), 10u);
    {
        MachineLock guard(harness.machine.lock());
        // A setting cannot just be dropped like a character: once the ring has drained, the bridge
        // must bring the device to the latest outputs.
        bridge->modemOutputs(true, true);  // does not fit either
    }
    device->queued = 0;
    EXPECT_TRUE(logShows(kUp + "format 12 7 1 E" +
                         ("data:" + std::string(HostBridge::kTxRecords, 'a')) + "dtr 1 rts 1"));
}

TEST_F(BridgeTest, PowerOffSendsWhatIsPendingThenRestores) {
    start();
    ASSERT_TRUE(logShows(kUp));
    {
        MachineLock guard(harness.machine.lock());
        bridge->modemOutputs(true, false);
    }
    send('b');
    send('y');
    send('e');
    {
        MachineLock guard(harness.machine.lock());
        bridge->modemOutputs(false, false);
    }
    bridge->powerOff();
    // Compared at once, without logShows(): powerOff() must not return before the pending
    // characters and settings have reached the device and restore() has been called.
    EXPECT_EQ(device->log(), kUp + "dtr 1 rts 0" + "data:bye" + "dtr 0 rts 0" + "restore");
}

}  // namespace
}  // namespace pc::host
