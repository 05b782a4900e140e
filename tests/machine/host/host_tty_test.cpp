// A host tty line end against the slave of a pty pair the test makes itself: the test plays
// the far end on the master and reads the slave's termios through it (a pty master reports
// its slave's settings).
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine/host/host_bridge.h"
#include "machine/host/host_line.h"
#include "machine/host/host_os.h"
#include "machine/host/support/host_fixture.h"
#include "support/event_lines.h"
#include "support/read_all.h"

namespace pc {
namespace {

using support::LineHarness;
using support::waitFor;
using support::waitUntil;

// The master is a plain descriptor that nothing closes by itself: whoever calls openPty closes it.
struct Pty {
    int master = -1;
    std::string slave;
};

// The slave cannot be opened before unlockpt. The master does not block, which readAll depends on
// to stop when no more data is waiting.
Pty openPty() {
    Pty pty;
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(pty.master, 0);
    EXPECT_EQ(::grantpt(pty.master), 0);
    EXPECT_EQ(::unlockpt(pty.master), 0);
    // ptsname returns a buffer that its next call may overwrite, so the name is copied into a
    // string.
    pty.slave = ::ptsname(pty.master);
    return pty;
}

// termios2 holds the speed as a number besides the rate code in c_cflag, so rates without a code
// of their own can be checked too.
termios2 settingsOf(int master) {
    termios2 settings{};
    EXPECT_EQ(::ioctl(master, TCGETS2, &settings), 0);
    return settings;
}

// The refusal of a device whose lock this test holds.
std::string heldByUs() {
    // The line end runs inside the test, so the holder it finds is this very process. The text
    // also fixes the program's name: a test binary not called test_machine would fail here.
    return "in use by another program (test_machine, process " + std::to_string(::getpid()) +
           " holds its lock)";
}

// Whether the tty a descriptor is open on is in exclusive mode.
bool exclusive(int fd) {
    // Starts at -1, so a failed request does not read as exclusive mode.
    int on = -1;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &on), 0);
    return on == 1;
}

// Each test gets a fresh pty pair. TearDown closes whatever pty.master holds by then, so a test
// that replaces the pair stores the new one in pty and closes the old master itself.
class TtyLineTest : public ::testing::Test {
  protected:
    void SetUp() override { pty = openPty(); }
    void TearDown() override { ::close(pty.master); }

    std::shared_ptr<LineEnd> open(const std::string& path) {
        std::string error;
        auto line = makeHostLine(path, "", 1, &error);
        EXPECT_NE(line, nullptr) << error;
        return line;
    }
    // The port's own format is set before the line end is told, under one lock, so that
    // port.format() and the argument agree whichever the line end looks at.
    void format(LineHarness& harness, const LineFormat& f) {
        MachineLock guard(harness.machine.lock());
        harness.port.lineFormat = f;
        harness.line->formatChanged(f);
    }

    Pty pty;
};

TEST_F(TtyLineTest, OpensRawWithoutFlowControlAndExclusively) {
    auto line = open(pty.slave);
    // The harness has not started yet: the settings must be in place as soon as makeHostLine
    // returns.
    const termios2 t = settingsOf(pty.master);
    EXPECT_EQ(t.c_lflag, 0u) << "no echo, no line editing, no signals";
    EXPECT_EQ(t.c_oflag, 0u);
    // PARMRK puts a character with an error into the data as FFh 00h and the character, and a real
    // FFh is doubled to tell them apart. Comparing the whole word also rules out any translation
    // of CR and LF.
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(INPCK | PARMRK)) << "errors in band, no XON/XOFF";
    // CRTSCTS is in the mask but not in the expected value, so hardware flow control must be off.
    // CLOCAL keeps the tty from depending on carrier.
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | CRTSCTS), static_cast<tcflag_t>(CREAD | CLOCAL));
    // With VMIN and VTIME both 0 a read returns at once with what is there, even if that is
    // nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    const int other = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other >= 0) {  // a privileged test runs past TIOCEXCL; the lock still holds
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
        ::close(other);
    }
    std::string error;
    // A flock belongs to the open file, not to the process, so a second line end in the same
    // process is refused as well. The message names the lock's holder even where exclusive mode
    // already makes the open fail.
    EXPECT_EQ(makeHostLine(pty.slave, "", 2, &error), nullptr);
    EXPECT_EQ(error, heldByUs());
}

// One UART format and what it should become in termios. The table serves two tests: one checks the
// conversion alone, the other what arrives at a device.
struct FormatCase {
    LineFormat format;
    unsigned baudCode;  // CBAUD bits
    unsigned speed;     // c_ospeed
    tcflag_t bits;      // CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
};
// The speed is 115200 divided by the divisor, as a whole number: 48 gives 2400, 1047 gives 110 and
// 7 gives 16457. Rates with no B code use BOTHER and are carried by the speed alone. Mark and
// space parity both need CMSPAR; PARODD makes it mark.
const FormatCase kFormats[] = {
    {{48, 8, true, Parity::kNone, false}, B2400, 2400, CS8 | CSTOPB},  // the board's line
    {{12, 7, false, Parity::kEven, false}, B9600, 9600, CS7 | PARENB},
    {{1, 8, false, Parity::kOdd, false}, B115200, 115200, CS8 | PARENB | PARODD},
    {{96, 8, false, Parity::kMark, false}, B1200, 1200, CS8 | PARENB | CMSPAR | PARODD},
    {{96, 8, false, Parity::kSpace, false}, B1200, 1200, CS8 | PARENB | CMSPAR},
    {{1047, 5, true, Parity::kNone, false}, B110, 110, CS5 | CSTOPB},  // 1.5 stop bits
    {{3, 6, false, Parity::kNone, false}, B38400, 38400, CS6},
    {{5, 8, false, Parity::kNone, false}, BOTHER, 23040, CS8},  // no standard rate
    {{7, 8, false, Parity::kNone, false}, BOTHER, 16457, CS8},
};

TEST(TermiosForFormat, RateSizeParityAndStopBitsOfTheUart) {
    for (const FormatCase& c : kFormats) {
        const host::TermiosLine line = host::termiosForFormat(c.format);
        // The result holds rate and format bits only. CREAD and CLOCAL, which an open device must
        // have, are not part of it.
        EXPECT_EQ(line.cflag, c.baudCode | c.bits)
            << "divisor " << c.format.divisor << ": " << std::oct << line.cflag;
        EXPECT_EQ(line.speed, c.speed) << "divisor " << c.format.divisor;
    }
    // A default format has divisor 0, which must not be divided by. CS5 is 0 on Linux, so the
    // whole flag word is expected to be empty.
    const host::TermiosLine unprogrammed = host::termiosForFormat(LineFormat{});
    EXPECT_EQ(unprogrammed.cflag, static_cast<tcflag_t>(CS5)) << "divisor 0 sets no speed";
}

TEST_F(TtyLineTest, MirrorsTheUartsFormatOntoTheDevice) {
    LineHarness harness;
    harness.start(open(pty.slave));
    // A pty forces CS8 and clears PARENB whatever it is given; the rest shows.
    const tcflag_t kept = CBAUD | PARODD | CMSPAR | CSTOPB;
    // The formats follow each other on one open device, so bits of the last one must be cleared as
    // well as new ones set: going from mark to space parity has to drop PARODD.
    for (const FormatCase& c : kFormats) {
        format(harness, c.format);
        // The change may reach the device after formatChanged has returned, so the settings are
        // polled.
        EXPECT_TRUE(waitUntil([&] {
            const termios2 t = settingsOf(pty.master);
            // The last two formats share BOTHER and the same flag bits; only c_ospeed tells them
            // apart.
            return (t.c_cflag & kept) == ((c.baudCode | c.bits) & kept) && t.c_ospeed == c.speed;
        })) << "divisor "
            << c.format.divisor << ": cflag " << std::oct << settingsOf(pty.master).c_cflag
            << std::dec << " speed " << settingsOf(pty.master).c_ospeed;
    }
    EXPECT_EQ(settingsOf(pty.master).c_iflag, static_cast<tcflag_t>(INPCK | PARMRK))
        << "a format change keeps raw mode";
}

TEST_F(TtyLineTest, PowerOffAndPowerFailPutTheSettingsBack) {
    termios2 before = settingsOf(pty.master);
    // Settings that differ from what the line end uses, in rate, line editing and hang-up on
    // close, so that a restore that did nothing would show.
    before.c_cflag = (before.c_cflag & ~(CBAUD | CSIZE)) | B4800 | CS7 | PARENB | HUPCL;
    before.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(::ioctl(pty.master, TCSETS2, &before), 0);
    // Read back because the pty does not keep all it is given: it forces CS8 and clears PARENB.
    // What counts is the state the tty really had.
    before = settingsOf(pty.master);
    // A power-off at the end of the run, and the dying program's power fail, which puts the
    // settings back at once while the line end is still running.
    // Another program keeps the device open: the exclusive mode must not outlive the line end.
    const int holder = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // Opened before the line end exists, since exclusive mode would turn away a later open. This
    // descriptor also lets the test ask for that mode after the line end has let go.
    ASSERT_GE(holder, 0);
    // Each round builds a new line end on the same slave, so the second also needs the first to
    // have released its lock.
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "power fail" : "power off");
        LineHarness harness;
        harness.start(open(pty.slave));
        EXPECT_TRUE(exclusive(holder));
        format(harness, LineFormat{1, 8, true, Parity::kMark, false});
        // Makes sure the device was really changed; otherwise the comparison below could pass with
        // nothing to put back.
        ASSERT_TRUE(waitUntil([&] { return settingsOf(pty.master).c_ospeed == 115200; }));
        if (fail) {
            // The harness still calls powerOff and detach when it goes, so both must work after a
            // power fail.
            harness.line->powerFail();
        } else {
            harness.line->powerOff();
        }
        // Checked without waiting: both calls must have undone everything by the time they return.
        EXPECT_FALSE(exclusive(holder));
        const termios2 after = settingsOf(pty.master);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_ospeed, before.c_ospeed);
    }
    ::close(holder);
}

TEST_F(TtyLineTest, CarriesCharactersBothWays) {
    LineHarness harness;
    harness.start(open(pty.slave));
    // A pty slave refuses the modem ioctls: the line shows a peer that is there.
    ASSERT_TRUE(waitFor(harness.machine, [&] { return !harness.port.inputs.empty(); }));
    {
        MachineLock guard(harness.machine.lock());
        EXPECT_EQ(harness.port.inputs.back(), (ModemInputs{true, true, false, true}));
    }

    ASSERT_EQ(::write(pty.master, "R1\xFF", 3), 3);  // FFh comes doubled by PARMRK
    // The slave hands over four bytes for these three characters, FFh being doubled, and the line
    // end has to fold the pair back into one frame.
    ASSERT_TRUE(harness.receiveFrames(3));
    {
        MachineLock guard(harness.machine.lock());
        EXPECT_EQ(harness.port.frames[0].data, 'R');
        EXPECT_EQ(harness.port.frames[1].data, '1');
        EXPECT_EQ(harness.port.frames[2].data, 0xFF);
        // The FFh must count as data, not as the start of an error mark.
        EXPECT_TRUE(harness.port.frames[2].stopBitsValid);
        // The text ends in \r\n to show that the tty does not turn the \n into another \r\n on its
        // way out.
        for (const char c : std::string("ok\r\n")) {
            Frame frame;
            frame.format = harness.port.lineFormat;
            frame.data = static_cast<std::uint8_t>(c);
            harness.line->transmit(frame);
        }
        harness.line->modemOutputs(true, true);  // refused by the pty, and tolerated
    }
    std::string received;
    EXPECT_TRUE(waitUntil([&] {
        // The text may come in pieces and is collected across polls. One byte too many also fails,
        // as the strings then never become equal.
        received += readAll(pty.master);
        return received == "ok\r\n";
    })) << received;
}

TEST_F(TtyLineTest, ComesBackWhenTheDeviceReturnsUnderItsPath) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("corvane-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path link = dir / "ttyBOARD";
    std::filesystem::create_symlink(pty.slave, link);

    LineHarness harness;
    harness.start(open(link.string()));
    const LineFormat f{48, 8, true, Parity::kNone, false};
    format(harness, f);
    ASSERT_TRUE(waitUntil([&] { return settingsOf(pty.master).c_ospeed == 2400; }));

    ::testing::internal::CaptureStderr();
    // Unplugged: the link goes away, as a device manager removes it, then the device. (A link
    // left naming the old pty's number would name whatever pty another program opens next.)
    std::filesystem::remove(link);
    ::close(pty.master);
    pty.master = -1;
    const bool cut = waitFor(harness.machine, [&] {
        return !harness.port.inputs.empty() && harness.port.inputs.back() == ModemInputs{};
    });
    // Plugged in again as another device under the same name, whose settings are fresh.
    pty = openPty();
    std::filesystem::create_symlink(pty.slave, link);
    const bool back = waitFor(harness.machine, [&] {
        return harness.port.inputs.back() == ModemInputs{true, true, false, true};
    });
    const std::string messages = withoutEventMarks(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(cut) << "DSR and DCD drop when the line is lost";
    ASSERT_TRUE(back) << messages;
    EXPECT_EQ(messages, "COM1: lost " + link.string() +
                            " (hang-up); waiting for it to come back\nCOM1: " + link.string() +
                            " is back\n");

    EXPECT_TRUE(waitUntil([&] {
        const termios2 t = settingsOf(pty.master);
        return t.c_ospeed == 2400 && (t.c_cflag & CSTOPB) && t.c_iflag == (INPCK | PARMRK);
    })) << "the UART's settings are applied to the returned device";
    ASSERT_EQ(::write(pty.master, "Z", 1), 1);
    EXPECT_TRUE(harness.receiveFrames(1));
    std::filesystem::remove_all(dir);
}

// The hardware behind a device node, told from a sysfs tree: a USB adapter by its serial
// number wherever it is plugged in, by its port without one; a built-in port by its place.
TEST(DeviceIdentity, TellsAdaptersApartBySerialNumberOrPort) {
    // Made canonical so that resolved paths below it begin with root exactly as spelled here; the
    // built-in port's identity is expected with that part cut off.
    const std::filesystem::path root =
        std::filesystem::canonical(std::filesystem::temp_directory_path()) /
        ("corvane-sys-" + std::to_string(::getpid()));
    // Writes one attribute with the newline that sysfs files end in. The expected identities
    // contain none, so it has to be stripped.
    auto put = [&](const std::string& file, const std::string& text) {
        std::filesystem::create_directories((root / file).parent_path());
        std::FILE* pFile = std::fopen((root / file).c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fputs((text + "\n").c_str(), pFile);
        std::fclose(pFile);
    };
    // Links dev/char/MAJOR:MINOR to the device's directory, as sysfs does. The link is relative
    // and climbs two levels from dev/char to root, so it stays inside the test's tree.
    auto node = [&](const std::string& number, const std::string& target) {
        std::filesystem::create_directories(root / "dev/char");
        std::filesystem::create_directories(root / target);
        std::filesystem::create_symlink("../.." + ("/" + target), root / "dev/char" / number);
    };
    const std::string hub = "devices/pci0000:00/0000:00:14.0/usb1/";
    // A two-port adapter with a serial number in port 1-2, the same model without one in 1-3.
    for (const char* device : {"1-2", "1-3"}) {
        put(hub + device + "/idVendor", "0403");
        put(hub + device + "/idProduct", "6010");
    }
    put(hub + "1-2/serial", "A1B2C3");
    put(hub + "1-2/1-2:1.0/bInterfaceNumber", "00");
    // Both ports of this adapter have port_number 0, so the interface number alone tells them
    // apart.
    put(hub + "1-2/1-2:1.0/ttyUSB0/port_number", "0");
    put(hub + "1-2/1-2:1.1/bInterfaceNumber", "01");
    put(hub + "1-2/1-2:1.1/ttyUSB1/port_number", "0");
    put(hub + "1-3/1-3:1.0/bInterfaceNumber", "00");
    put(hub + "1-3/1-3:1.0/ttyUSB2/port_number", "0");
    node("188:0", hub + "1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
    node("188:1", hub + "1-2/1-2:1.1/ttyUSB1/tty/ttyUSB1");
    node("188:2", hub + "1-3/1-3:1.0/ttyUSB2/tty/ttyUSB2");
    // This device has no USB attributes in its own or any higher directory, so its path has to
    // serve as its identity.
    node("4:64", "devices/pnp0/00:00/tty/ttyS0");

    struct Case {
        unsigned deviceMajor, deviceMinor;
        const char* identity;
    };
    // The ttyUSB names do not appear in the USB identities, as they can change when an adapter is
    // plugged in again. Device 4:65 has no entry in the tree and falls back to its number.
    const Case cases[] = {
        {188, 0, "USB 0403:6010 serial A1B2C3 interface 00 port 0"},
        {188, 1, "USB 0403:6010 serial A1B2C3 interface 01 port 0"},
        {188, 2, "USB 0403:6010 in port 1-3 interface 00 port 0"},
        {4, 64, "device /devices/pnp0/00:00/tty/ttyS0"},
        {4, 65, "device number 4:65"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::deviceIdentity(root.string(), makedev(c.deviceMajor, c.deviceMinor)),
                  c.identity);
    }
    std::filesystem::remove_all(root);
}

TEST(TtyLineStart, RefusesWhatIsNoSerialDevice) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("corvane-start-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "plain").string();
    std::FILE* pFile = std::fopen(file.c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    std::fclose(pFile);

    Pty held = openPty();
    const int holder = ::open(held.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    // The holder takes only the lock and does not set exclusive mode, so it is the lock that must
    // cause the refusal.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);  // another program has it

    struct Case {
        std::string path;
        std::string error;
    };
    // /dev/null is a character device, so it passes a test of the file type and is turned down
    // only for not being a tty. A missing directory on the way reads the same as a missing device.
    const Case cases[] = {
        {"/dev/ttyNOSUCHDEVICE", "no such device"},
        {(dir / "missing" / "tty").string(), "no such device"},
        {dir.string(), "is a directory, not a serial device"},
        {file, "not a serial device (not a tty)"},
        {"/dev/null", "not a serial device (not a tty)"},
        {held.slave, heldByUs()},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(makeHostLine(c.path, "", 1, &error), nullptr) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
    std::string error;
    // The device is still locked, yet the expected message is about the option: options are
    // refused before the device's state is reported.
    EXPECT_EQ(makeHostLine(held.slave, "exclusive=no", 1, &error), nullptr);
    EXPECT_EQ(error, "a host line end takes no options (got 'exclusive=no')");

    ::close(holder);
    ::close(held.master);
    std::filesystem::remove_all(dir);
}

TEST(TtyLineStart, PermissionDeniedNamesTheSerialGroup) {
    // This style starts the test program anew for the child instead of only forking, which is the
    // sound way when threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string file =
        std::filesystem::temp_directory_path() / ("corvane-denied-" + std::to_string(::getpid()));
    std::FILE* pFile = std::fopen(file.c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    std::fclose(pFile);
    ::chmod(file.c_str(), 0);
    // The statement runs in a child process, so giving up root there does not affect the other
    // tests.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && ::setuid(65534) != 0) {  // root passes any mode
                // Any code but 1 fails the expectation, so a child that could not give up root is
                // not taken for a refusal.
                std::exit(2);
            }
            std::string error;
            makeHostLine(file, "", 1, &error);
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        },
        ::testing::ExitedWithCode(1),
        "permission denied \\(serial devices usually belong to the group \"dialout\".*: add "
        "yourself with 'sudo usermod -aG .* \\$USER' and log in again\\)");
    // Deleting depends on the directory's permissions, so the file's mode 0 does not prevent it.
    std::remove(file.c_str());
}

}  // namespace
}  // namespace pc
