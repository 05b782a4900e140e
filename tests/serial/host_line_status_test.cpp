// Errors that a host tty reports in band (PARMRK) reach the modelled UART's LSR and the COM
// library's status records with their bytes, as from a wire: the bridge on a socket that
// stands in for the tty, the real 16550A and the real library above it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/core/machine.h"
#include "machine/host/host_bridge.h"
#include "serial/com.h"

namespace {

// What a tty set to PARMRK | INPCK delivers, on a socket pair, with the driver's counters.
class InBandDevice final : public pc::host::HostDevice {
  public:
    InBandDevice() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_); }
    ~InBandDevice() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    std::string name() const override { return "in-band"; }
    int dataFd() const override { return fds_[0]; }
    bool tryUp() override { return true; }
    void lost(int) override {}
    void restore() override {}
    bool errorsInBand() const override { return true; }
    bool errorCounts(pc::host::LineCounts* pCounts) override {
        std::lock_guard<std::mutex> guard(mutex_);
        *pCounts = counts_;
        return true;
    }

    // The tty's driver counted these, then delivered bytes.
    void receive(const pc::host::LineCounts& counts, const std::string& bytes) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            counts_ = counts;
        }
        ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    }

  private:
    int fds_[2];
    std::mutex mutex_;
    pc::host::LineCounts counts_;
};

struct Received {
    char data;
    int lineStatus;
    int bit9;
};

// COM1 with the device on its line, opened by the library with the given parity.
class StatusRun {
  public:
    explicit StatusRun(int parity) {
        auto owned = std::make_unique<InBandDevice>();
        device = owned.get();
        auto bridge = std::make_shared<pc::host::HostBridge>(std::move(owned));
        pc::MachineConfig config;
        config.clock = pc::ClockMode::kManual;
        // A 16450: every byte is taken in the interrupt that reports its line status. (With a
        // FIFO trigger above one, a status reported before its byte reaches the trigger is not
        // kept with the byte by the library.)
        config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16450, bridge, false});
        machine = std::make_unique<pc::Machine>(std::move(config));
        machine->boot();
        EXPECT_EQ(COMPortOpen(0, 2400, 8, parity, 1, 0, nullptr), 0);
        // The bridge takes its baseline of the driver's counters when the line comes up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!bridge->lineUp() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~StatusRun() {
        COMShutdown();
        machine->powerOff();
    }

    // Reads count bytes with their status records, moving the clock on meanwhile (the
    // bridge's thread hands bytes over in real time, the UART takes them at the line's pace).
    std::vector<Received> read(std::size_t count) {
        std::vector<Received> got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < count && std::chrono::steady_clock::now() < until) {
            char c = 0;
            COMStat stat{};
            if (COMReadChar(0, &c, &stat) == 0) {
                got.push_back(Received{c, stat.nLineStatus, stat.bBit9});
                continue;
            }
            machine->clock().advance(pc::kMillisecond);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return got;
    }

    InBandDevice* device = nullptr;
    std::unique_ptr<pc::Machine> machine;
};

constexpr int kParityError = 0x04;
constexpr int kFramingError = 0x08;
constexpr int kBreak = 0x10;

TEST(HostLineStatus, ParityFramingAndBreakReachTheStatusRecords) {
    StatusRun run('E');
    pc::host::LineCounts counts;
    counts.frame = 1;  // the marks cannot say which error; the counters can
    counts.brk = 1;
    run.device->receive(counts, std::string("A\xFF\x00"
                                            "B\xFF\x00"
                                            "C\xFF\x00\x00\xFF\xFFZ",
                                            13));
    const std::vector<Received> got = run.read(6);
    ASSERT_EQ(got.size(), 6u);
    const Received expected[] = {
        {'A', 0, 0},       {'B', kFramingError, 0}, {'C', kParityError, 0},
        {'\0', kBreak, 0}, {'\xFF', 0, 0},          {'Z', 0, 0},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].data, expected[i].data) << i;
        if (expected[i].lineStatus == kBreak) {
            EXPECT_NE(got[i].lineStatus & kBreak, 0) << i << ": LSR " << got[i].lineStatus;
        } else {
            EXPECT_EQ(got[i].lineStatus, expected[i].lineStatus) << i;
        }
    }
}

TEST(HostLineStatus, NinthBitArrivesAsAStickParityMismatch) {
    // In 9-bit mode the UART expects space; the host, set to space parity too, marks a byte
    // whose ninth bit was 1 as a parity error.
    StatusRun run('9');
    run.device->receive({}, std::string("\xFF\x00"
                                        "a"
                                        "b",
                                        4));
    const std::vector<Received> got = run.read(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, 'a');
    EXPECT_EQ(got[0].bit9, 1);
    EXPECT_EQ(got[1].data, 'b');
    EXPECT_EQ(got[1].bit9, 0);
}

}  // namespace
