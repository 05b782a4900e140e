// The "pty" line end: the machine makes the pair and a peer plays the far end on the slave.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "machine/host/host_bridge.h"
#include "machine/host/host_line.h"
#include "machine/host/support/host_fixture.h"
#include "support/event_lines.h"

namespace pc {
namespace {

using support::LineHarness;
using support::waitFor;
using support::waitUntil;

TEST(PtyLine, APeerOnTheSlavePlaysTheFarEnd) {
    ::testing::internal::CaptureStderr();
    std::string error;
    auto line = makeHostLine("pty", "", 2, &error);
    const std::string announced = withoutEventMarks(::testing::internal::GetCapturedStderr());
    ASSERT_NE(line, nullptr) << error;
    const std::string slave = std::dynamic_pointer_cast<host::HostBridge>(line)->device().name();
    EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    EXPECT_EQ(announced, "COM2: " + slave + "\n");

    LineHarness harness;
    harness.start(line);
    const int peer = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(peer, 0);

    // No modem lines on a pty: a peer that is there.
    ASSERT_TRUE(waitFor(harness.machine, [&] { return !harness.port.inputs.empty(); }));
    {
        MachineLock guard(harness.machine.lock());
        EXPECT_EQ(harness.port.inputs.back(), (ModemInputs{true, true, false, true}));
    }

    // The slave is raw: the peer's bytes arrive as they are, \r and \xFF included.
    ASSERT_EQ(::write(peer, "1 23.5\r\n\xFF", 9), 9);
    ASSERT_TRUE(harness.receiveFrames(9));
    {
        MachineLock guard(harness.machine.lock());
        std::string got;
        for (const Frame& frame : harness.port.frames) {
            got += static_cast<char>(frame.data);
        }
        EXPECT_EQ(got, "1 23.5\r\n\xFF");
        for (const char c : std::string("\x01\n")) {
            Frame frame;
            frame.format = harness.port.lineFormat;
            frame.data = static_cast<std::uint8_t>(c);
            harness.line->transmit(frame);
        }
        // The peer can ask the slave for the rate the UART runs at; modem and break requests
        // are refused by a pty and tolerated.
        harness.line->formatChanged(LineFormat{12, 8, false, Parity::kNone, true});
        harness.line->modemOutputs(true, true);
    }
    std::string received;
    EXPECT_TRUE(waitUntil([&] {
        char buffer[16];
        const long n = ::read(peer, buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received == "\x01\n";
    })) << received;
    EXPECT_TRUE(waitUntil([&] {
        termios2 t{};
        ::ioctl(peer, TCGETS2, &t);
        return t.c_ospeed == 9600;
    }));
    ::close(peer);
}

// On the real-time clock the halted CPU waits on its host lines itself: with nothing armed on
// its clock it sleeps until the byte a peer writes wakes it.
TEST(PtyLine, AByteOnAQuietLineWakesAHaltedCpuWithNothingArmed) {
    ::testing::internal::CaptureStderr();
    std::string error;
    auto line = makeHostLine("pty", "", 1, &error);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(line, nullptr) << error;
    const std::string slave = std::dynamic_pointer_cast<host::HostBridge>(line)->device().name();
    const int peer = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(peer, 0);
    {
        support::QuietReceiver receiver(line);
        EXPECT_EQ(receiver.awaitByte([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            (void)!::write(peer, "Q", 1);
        }),
                  'Q');
    }
    ::close(peer);
}

}  // namespace
}  // namespace pc
