// Machine time: exact pace of back-to-back characters, a computing flow that still gets its
// interrupts on the real-time clock, the idle halt's wake-ups, and what the halt's lag budget
// leaves of the program's view (nothing: the same interrupts at the same machine times).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interrupts/platform.h"
#include "machine/startup/pc_env.h"
#include "machine/support/test_machine.h"
#include "machine/uart/support/uart_rig.h"
#include "support/sanitized.h"

namespace {

using pc::Nanos;
using namespace support;

// A 16450 fed from THR-empty polling at each event sends back to back: the last of 10,000
// characters ends exactly 10,000 character times after the first start bit.
TEST(MachineTimeTest, BackToBackCharactersKeepTheExactPace) {
    UartRig rig({.kind = pc::ChipKind::k16450});
    rig.program(1, kLcr8N1);  // 115200 bit/s
    constexpr int kCount = 10000;
    const Nanos start = rig.machine.clock().hostNow();
    int sent = 0;
    int received = 0;
    Nanos lastEnd = 0;
    while (received < kCount) {
        if (sent < kCount && (rig.machine.peekIo(0x3F8 + kLsr) & 0x20) != 0) {
            rig.machine.pokeIo(0x3F8 + kThr, static_cast<std::uint8_t>(sent++));
        }
        ASSERT_TRUE(rig.machine.clock().runToNextEvent());
        const int now = static_cast<int>(rig.peer->takeFrames().size());
        if (now > 0) {
            received += now;
            lastEnd = rig.machine.clock().hostNow();
        }
    }
    EXPECT_EQ(lastEnd - start, kCount * rig.charTime());
}

// Two 16450s on a null modem at 115200 bit/s stream through interrupt routines while the
// program's flow computes for 500 ms with the flag set and no delivery point at all.
constexpr std::uint16_t kSender = 0x3F8;    // IRQ 4
constexpr std::uint16_t kReceiver = 0x2F8;  // IRQ 3
constexpr int kStreamLength = 4000;         // 347 ms of characters at 115200 bit/s
std::string gReceived;
int gSent = 0;
int gOverruns = 0;

void senderRoutine() {
    if ((PortIn(kSender + kIir) & 0x0F) == 0x02 && gSent < kStreamLength) {
        PortOut(kSender + kThr, gSent++ & 0xFF);
    }
    PortOut(0x20, 0x20);
}

void receiverRoutine() {
    while ((PortIn(kReceiver + kIir) & 0x01) == 0) {
        const int lsr = PortIn(kReceiver + kLsr);
        if (lsr & 0x02) {
            ++gOverruns;
        }
        if (lsr & 0x01) {
            gReceived += static_cast<char>(PortIn(kReceiver + kRbr));
        }
    }
    PortOut(0x20, 0x20);
}

TEST(MachineTimeRealTimeTest, AComputingFlowStillTakesItsInterruptsAndTimeGoesOn) {
    auto [a, b] = pc::NullModem::make();
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kRealTime;
    config.uarts.push_back(pc::UartSpec{kSender, 4, pc::ChipKind::k16450, a});
    config.uarts.push_back(pc::UartSpec{kReceiver, 3, pc::ChipKind::k16450, b});
    pc::Machine machine(config);
    machine.boot();
    gReceived.reserve(kStreamLength);
    gReceived.clear();
    gSent = 0;
    gOverruns = 0;
    hookIrq(machine, 4, senderRoutine);
    hookIrq(machine, 3, receiverRoutine);
    for (std::uint16_t base : {kSender, kReceiver}) {
        machine.out(base + kLcr, 0x80);
        machine.out(base + 0, 1);
        machine.out(base + 1, 0);
        machine.out(base + kLcr, kLcr8N1);
        machine.out(base + kMcr, 0x08);  // OUT2: the interrupt reaches the bus
    }
    machine.out(kReceiver + kIer, 0x01);
    unmaskAll(machine);
    const std::uint32_t ticksBefore = machine.bios().tickCount();
    machine.clock().resetStatistics();
    machine.out(kSender + kIer, 0x02);  // the first THR-empty cause starts the stream

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    volatile unsigned long spins = 0;
    while (std::chrono::steady_clock::now() < until) {
        spins = spins + 1;  // pure computation: no port access, no flag change
    }
    const std::uint32_t ticks = machine.bios().tickCount() - ticksBefore;
    const Nanos lateness = machine.clock().maxLateness();
    const std::string received = gReceived;
    const int overruns = gOverruns;

    EXPECT_GE(ticks, 8u) << "the system timer ticks on (500 ms: about nine ticks)";
    EXPECT_LE(ticks, 10u);
    EXPECT_EQ(overruns, 0);
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kStreamLength));
    for (int i = 0; i < kStreamLength; ++i) {
        ASSERT_EQ(static_cast<std::uint8_t>(received[i]), i & 0xFF) << "byte " << i;
    }
    // The watchdog's bound, and room for a loaded host's scheduling (CI runs four suites on
    // shared cores; under the sanitizers each event costs several times more). Without the
    // doorbell the lateness would be the whole 500 ms of computation.
    EXPECT_LT(lateness, pc::Cpu::kLagBound + (kSanitized ? 300 : 200) * pc::kMillisecond);
    EXPECT_GT(machine.cpu().doorbells(), 0u);
}

// After a quiet stretch with nothing armed, a character written to the transmitter starts at
// the present time: its start bit (20 ms at 50 bit/s) is still on the line when LSR is read
// right after the write.
TEST(MachineTimeRealTimeTest, AnAccessAfterAQuietStretchHappensAtThePresentTime) {
    auto peer = pc::ScriptedPeer::make();
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kRealTime;
    config.systemTimer = false;
    config.uarts.push_back(pc::UartSpec{kSender, 4, pc::ChipKind::k16450, peer});
    pc::Machine machine(config);
    machine.boot();
    machine.out(kSender + kLcr, 0x80);
    machine.out(kSender + 0, 2304 & 0xFF);  // 50 bit/s
    machine.out(kSender + 1, 2304 >> 8);
    machine.out(kSender + kLcr, kLcr8N1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    machine.out(kSender + kThr, 'A');
    EXPECT_EQ(machine.in(kSender + kLsr) & 0x20, 0) << "the byte is still in THR";
}

// A halted CPU with nothing armed but the system timer wakes once per tick: 18.2 times a
// second, counted over 37 ticks (2 s) so that a loaded host cannot move the count.
TEST(MachineTimeRealTimeTest, AnIdleCpuWakesOncePerTimerTick) {
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kRealTime;
    pc::Machine machine(config);
    machine.boot();
    InterruptsOff();
    InterruptsOn();
    const std::uint32_t firstTick = machine.bios().tickCount();
    const std::uint64_t halts = machine.cpu().halts();
    const std::uint64_t wakes = machine.cpu().wakes();
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::seconds(10);
    while (machine.bios().tickCount() - firstTick < 37 &&
           std::chrono::steady_clock::now() < limit) {
        InterruptsOff();
        InterruptsOn();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(machine.bios().tickCount() - firstTick, 37u);
    EXPECT_GE(machine.cpu().halts() - halts, 36u) << "over " << seconds << " s";
    EXPECT_LE(machine.cpu().halts() - halts, 38u) << "over " << seconds << " s";
    EXPECT_EQ(machine.cpu().wakes() - wakes, machine.cpu().halts() - halts)
        << "one wake-up per halt";
}

// ---- The lag budget, on the manual clock with the halt lagging as on the real-time one

pc::Machine* gMachine = nullptr;
std::vector<Nanos> gTickTimes;

void tickRoutine() {
    gTickTimes.push_back(gMachine->clock().now());
    PortOut(0x20, 0x20);
}

// Each halt sleeps through 100 ms past the next tick, so it runs two ticks at once; the
// program still takes every one of them, each at its own machine time.
TEST(MachineTimeTest, WithA100msBudgetEveryTimerTickReachesTheProgramAtItsOwnTime) {
    pc::MachineConfig config = bareConfig(true);
    config.lagBudget = 100 * pc::kMillisecond;
    config.haltLagsOnManualClock = true;
    pc::Machine machine(config);
    machine.boot();
    gMachine = &machine;
    gTickTimes.clear();
    gTickTimes.reserve(256);
    hookIrq(machine, 0, tickRoutine);
    const std::uint64_t halts = machine.cpu().halts();
    while (machine.clock().now() < 10 * pc::kSecond) {
        InterruptsOff();
        InterruptsOn();
    }
    int inTenSeconds = 0;
    for (Nanos at : gTickTimes) {
        inTenSeconds += at <= 10 * pc::kSecond ? 1 : 0;
    }
    EXPECT_NEAR(inTenSeconds, 182, 1);
    for (std::size_t i = 1; i < gTickTimes.size(); ++i) {
        ASSERT_EQ(gTickTimes[i] - gTickTimes[i - 1], pc::kTimerPeriod) << "tick " << i;
    }
    EXPECT_LE(machine.cpu().halts() - halts, 100u) << "about two ticks a halt, not one";
    gMachine = nullptr;
}

// A far end that sends bytes at fixed machine times, one character time apart within a burst.
class TimedSender final : public pc::LineEnd {
  public:
    explicit TimedSender(std::vector<std::pair<Nanos, std::string>> bursts)
        : bursts_(std::move(bursts)), event_(&TimedSender::onEvent, this) {}
    void attach(pc::LinePort& port) override { port_ = &port; }
    void detach() override { port_ = nullptr; }
    void transmit(const pc::Frame&) override {}
    void powerOn() override {
        pc::MachineLock guard(port_->machine().lock());
        port_->machine().clock().arm(event_, bursts_.front().first);
    }
    void powerOff() override {
        pc::MachineLock guard(port_->machine().lock());
        port_->machine().clock().disarm(event_);
    }

  private:
    static void onEvent(void* self) { static_cast<TimedSender*>(self)->sendNext(); }
    void sendNext() {
        const pc::LineFormat format = port_->format();
        port_->receive(
            pc::makeFrame(format, static_cast<std::uint8_t>(bursts_[burst_].second[offset_])));
        Nanos next = event_.due() + format.charTime();
        if (++offset_ == bursts_[burst_].second.size()) {
            offset_ = 0;
            if (++burst_ == bursts_.size()) {
                return;
            }
            next = std::max(next, bursts_[burst_].first);
        }
        port_->machine().clock().arm(event_, next);
    }

    std::vector<std::pair<Nanos, std::string>> bursts_;
    std::size_t burst_ = 0;
    std::size_t offset_ = 0;
    pc::LinePort* port_ = nullptr;
    pc::ClockEvent event_;
};

std::vector<std::pair<char, Nanos>> gArrivals;

void arrivalRoutine() {
    while ((PortIn(0x3F8 + kIir) & 0x01) == 0) {
        while (PortIn(0x3F8 + kLsr) & 0x01) {
            gArrivals.emplace_back(static_cast<char>(PortIn(0x3F8 + kRbr)),
                                   gMachine->clock().now());
        }
    }
    PortOut(0x20, 0x20);
}

// What a 16550A at 2400 bit/s (FIFO trigger 8, so the FIFO time-out matters) hands its
// interrupt routine from the same input while the halted CPU lags by `budget`.
// The board's start and a few readings, one arriving while the one before is still coming in.
const std::vector<std::pair<Nanos, std::string>> kBursts = {
    {100 * pc::kMillisecond, "R 2.1\r\n"},
    {1100 * pc::kMillisecond, "1 DS1 temp = 21.44\r\n"},
    {1180 * pc::kMillisecond, "2 18.69\r\n"},
    {2100 * pc::kMillisecond, "3 DS3 temp = 25.31\r\n4 4.06\r\n"},
};

std::vector<std::pair<char, Nanos>> arrivalsWithBudget(Nanos budget) {
    pc::MachineConfig config = bareConfig(true);
    config.lagBudget = budget;
    config.haltLagsOnManualClock = true;
    config.uarts.push_back(
        pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A, std::make_shared<TimedSender>(kBursts)});
    pc::Machine machine(config);
    gMachine = &machine;
    gArrivals.clear();
    gArrivals.reserve(256);
    machine.boot();
    hookIrq(machine, 4, arrivalRoutine);
    machine.out(0x3F8 + kLcr, 0x80);
    machine.out(0x3F8 + 0, 48);  // 2400 bit/s
    machine.out(0x3F8 + 1, 0);
    machine.out(0x3F8 + kLcr, kLcr8N1);
    machine.out(0x3F8 + kFcr, 0x81);  // FIFO on, trigger level 8
    machine.out(0x3F8 + kMcr, 0x08);  // OUT2
    machine.out(0x3F8 + kIer, 0x01);
    unmaskAll(machine);
    while (machine.clock().now() < 3 * pc::kSecond) {
        InterruptsOff();
        InterruptsOn();
    }
    machine.powerOff();
    gMachine = nullptr;
    return gArrivals;
}

TEST(MachineTimeTest, A2400BitLineGivesTheSameBytesAtTheSameTimesUnderEitherBudget) {
    const auto machineBudget = arrivalsWithBudget(pc::MachineConfig::kDefaultLagBudget);
    const auto programBudget = arrivalsWithBudget(pc::kProgramLagBudget);
    std::string sent;
    for (const auto& [at, text] : kBursts) {
        sent += text;
    }
    std::string bytes;
    for (const auto& [byte, at] : machineBudget) {
        bytes += byte;
    }
    EXPECT_EQ(bytes, sent);
    ASSERT_EQ(programBudget.size(), machineBudget.size());
    for (std::size_t i = 0; i < machineBudget.size(); ++i) {
        EXPECT_EQ(programBudget[i], machineBudget[i]) << "byte " << i;
    }
}

}  // namespace
