// TCP line ends on the loopback address: listen:PORT with one peer at a time, tcp:HOST:PORT
// that connects again after a drop, and their start-up errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

// What the UART is shown while a peer is connected: CTS, DSR and DCD on, RI off. A default
// ModemInputs, with all of them off, is the line cut.
constexpr ModemInputs kPresent{true, true, false, true};

// Port and address are both stored in network byte order. Port 0 asks the system to pick a free
// port when the address is bound.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A blocking connect to 127.0.0.1:port: the socket, or -errno.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        // Kept before close(), which may change errno.
        const int error = errno;
        ::close(fd);
        return -error;
    }
    // Limits each receive on this socket to two seconds, so a missing answer fails the test
    // instead of hanging it.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Returns the listening socket, which the caller closes, and the port the system picked.
// Connections complete in the backlog before anyone accepts them.
int listenOn(int* pPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *pPort = ntohs(address.sin_port);
    return fd;
}

int acceptWithin(int listener, int seconds) {
    // On Linux the receive timeout of a listening socket also limits accept(), which then returns
    // -1. The accepted socket is given the same limit for its own reads.
    timeval limit{seconds, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

// TCP may deliver the text in pieces, so it reads until enough has come. On a close, an error or
// the timeout it returns what it has, and the caller's comparison shows the short text.
std::string receiveFrom(int fd, std::size_t count) {
    std::string text;
    char buffer[64];
    while (text.size() < count) {
        const long n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void transmit(LineHarness& harness, const std::string& text) {
    MachineLock guard(harness.machine.lock());
    for (const char c : text) {
        Frame frame;
        frame.format = harness.port.lineFormat;
        // By way of an unsigned byte: where char is signed, \xFF would otherwise be widened to
        // FFFFh.
        frame.data = static_cast<std::uint8_t>(c);
        harness.line->transmit(frame);
    }
}

// Covers every frame since the harness started, across connections; nothing here clears the list.
std::string framesText(LineHarness& harness) {
    MachineLock guard(harness.machine.lock());
    std::string text;
    for (const Frame& frame : harness.port.frames) {
        text += static_cast<char>(frame.data);
    }
    return text;
}

// The port a listen:0 line took, from its device's name ("listen:PORT").
int listenerPort(const std::shared_ptr<pc::LineEnd>& line) {
    const std::string name = std::dynamic_pointer_cast<host::HostBridge>(line)->device().name();
    return std::stoi(name.substr(name.find(':') + 1));
}

// Looks at the newest inputs alone, so steps on the way there do not matter. The lambda checks for
// an empty list first, since none may have been reported yet.
bool inputsAre(LineHarness& harness, const ModemInputs& inputs) {
    return waitFor(harness.machine, [&] {
        return !harness.port.inputs.empty() && harness.port.inputs.back() == inputs;
    });
}

TEST(TcpLine, ListenerTakesOnePeerAtATimeAndWaitsForTheNext) {
    ::testing::internal::CaptureStderr();
    std::string error;
    auto line = makeHostLine("listen:0", "", 1, &error);
    ASSERT_NE(line, nullptr) << error;
    const std::string name = std::dynamic_pointer_cast<host::HostBridge>(line)->device().name();
    const int port = listenerPort(line);

    LineHarness harness;
    harness.start(line);
    EXPECT_TRUE(inputsAre(harness, ModemInputs{})) << "no peer: the line is cut";

    const int peer = connectTo(port);
    ASSERT_GE(peer, 0) << errno;
    ASSERT_TRUE(inputsAre(harness, kPresent));
    // A refusal means that nothing listens on the port: the listener has to be closed while a peer
    // is on, or the second peer would connect into its backlog.
    EXPECT_EQ(connectTo(port), -ECONNREFUSED) << "a second peer is refused while one is on";

    ASSERT_EQ(::send(peer, "1 21.75\r\n", 9, 0), 9);
    ASSERT_TRUE(harness.receiveFrames(9));
    EXPECT_EQ(framesText(harness), "1 21.75\r\n");
    transmit(harness, "\xFF?");
    EXPECT_EQ(receiveFrom(peer, 2), "\xFF?");

    ::close(peer);
    EXPECT_TRUE(inputsAre(harness, ModemInputs{}));
    int next = -1;
    // Attempts are refused until the listener is open again, so connecting is retried; next keeps
    // the socket of the attempt that succeeded.
    ASSERT_TRUE(waitUntil([&] { return (next = connectTo(port)) >= 0; }))
        << "the listener comes back for another peer";
    ASSERT_TRUE(inputsAre(harness, kPresent));
    ASSERT_EQ(::send(next, "R", 1, 0), 1);
    // The count runs on from the first peer: its 9 characters and this one.
    EXPECT_TRUE(harness.receiveFrames(10));
    ::close(next);
    harness.line->powerOff();
    const std::string messages = withoutEventMarks(::testing::internal::GetCapturedStderr());
    // Matched as a prefix that ends at the peer's address, because the port the peer connects from
    // is picked by the system.
    EXPECT_EQ(
        messages.rfind("COM1: waiting for a connection on " + name + "\nCOM1: peer 127.0.0.1:", 0),
        0u)
        << messages;
    EXPECT_NE(messages.find("COM1: peer went away (closed); waiting for another on " + name),
              std::string::npos)
        << messages;
}

// A peer that queued far more than the line carries and closed: it is seen gone at once,
// what it left is dropped, and the next peer's characters come next.
TEST(TcpLine, APeerThatQueuedMuchAndClosedIsDroppedForTheNext) {
    ::testing::internal::CaptureStderr();
    std::string error;
    auto line = makeHostLine("listen:0", "", 1, &error);
    ASSERT_NE(line, nullptr) << error;
    const int port = listenerPort(line);
    LineHarness harness;
    harness.start(line);

    const int flooder = connectTo(port);
    ASSERT_GE(flooder, 0) << errno;
    ASSERT_TRUE(inputsAre(harness, kPresent));
    ::fcntl(flooder, F_SETFL, O_NONBLOCK);
    const std::string block(64 * 1024, 'x');
    std::size_t queued = 0;
    // Stops at 1 MiB or when the non-blocking send finds no more room, whichever comes first; how
    // much fits depends on the socket buffers.
    while (queued < 1024 * 1024) {
        const long n = ::send(flooder, block.data(), block.size(), 0);
        if (n <= 0) {
            break;
        }
        queued += static_cast<std::size_t>(n);
    }
    // Makes sure the case is the one meant: well more is queued than kRxChars, so the end of the
    // connection lies behind characters not yet passed on.
    EXPECT_GT(queued, 2 * host::HostBridge::kRxChars);
    ASSERT_TRUE(harness.receiveFrames(1));
    ::close(flooder);
    ASSERT_TRUE(inputsAre(harness, ModemInputs{}));
    int next = -1;
    ASSERT_TRUE(waitUntil([&] { return (next = connectTo(port)) >= 0; }));
    ASSERT_EQ(::send(next, "AB", 2, 0), 2);
    ASSERT_TRUE(waitUntil([&] {
        // Characters enter at the line's pace in machine time, so each poll has to move the clock.
        // The frames already received from the first peer stay in front, hence the look at the
        // last two characters.
        harness.machine.clock().advance(kMillisecond);
        const std::string text = framesText(harness);
        return text.size() >= 2 && text.compare(text.size() - 2, 2, "AB") == 0;
    })) << framesText(harness).size()
        << " frames";
    // Had the flood been played out to the UART, there would be more than 2 * kRxChars frames
    // here.
    EXPECT_LT(framesText(harness).size(), host::HostBridge::kRxChars) << "the backlog was dropped";
    ::close(next);
    harness.line->powerOff();
    ::testing::internal::GetCapturedStderr();
}

TEST(TcpLine, ConnectionIsMadeAgainAfterADrop) {
    int port = 0;
    const int listener = listenOn(&port);
    std::string error;
    // The connection is made inside this call and completes in the listener's backlog, so the
    // accept can follow on the same thread.
    auto line = makeHostLine("tcp:127.0.0.1:" + std::to_string(port), "", 1, &error);
    ASSERT_NE(line, nullptr) << error;
    const int first = acceptWithin(listener, 2);
    ASSERT_GE(first, 0);

    ::testing::internal::CaptureStderr();
    LineHarness harness;
    harness.start(line);
    ASSERT_TRUE(inputsAre(harness, kPresent));
    transmit(harness, "go");
    EXPECT_EQ(receiveFrom(first, 2), "go");

    ::close(first);
    EXPECT_TRUE(inputsAre(harness, ModemInputs{}));
    // The listener stayed open all along, so the new connection waits in its backlog until it is
    // taken here.
    const int second = acceptWithin(listener, 2);
    ASSERT_GE(second, 0) << "the line end connects again";
    ASSERT_TRUE(inputsAre(harness, kPresent));
    ASSERT_EQ(::send(second, "ok", 2, 0), 2);
    EXPECT_TRUE(harness.receiveFrames(2));
    EXPECT_EQ(framesText(harness), "ok");
    harness.line->powerOff();
    const std::string messages = withoutEventMarks(::testing::internal::GetCapturedStderr());
    const std::string where = "127.0.0.1:" + std::to_string(port);
    // The full text is compared: one loss and one return, with nothing added by powerOff(). The
    // first connection is not in it because the capture began after the line was made.
    EXPECT_EQ(messages, "COM1: lost the connection to " + where +
                            " (closed by the peer); reconnecting\nCOM1: connected to " + where +
                            " again\n");
    ::close(second);
    ::close(listener);
}

// The CPU waits on the line's descriptors from one halt to the next: after a drop it waits on
// the connection made again, whatever number its descriptor has (the old one's, as a rule).
TEST(TcpLine, AHaltedCpuWaitsOnTheConnectionMadeAgain) {
    int port = 0;
    const int listener = listenOn(&port);
    ::testing::internal::CaptureStderr();
    std::string error;
    auto line = makeHostLine("tcp:127.0.0.1:" + std::to_string(port), "", 1, &error);
    ASSERT_NE(line, nullptr) << error;
    const int first = acceptWithin(listener, 2);
    ASSERT_GE(first, 0);
    // Declared outside the receiver's scope, as the lambda sets it and it is checked and closed
    // after the receiver is gone.
    int second = -1;
    {
        support::QuietReceiver receiver(line);
        // The byte is sent over the second connection alone, so its arrival shows that the halted
        // CPU was waiting on that one.
        EXPECT_EQ(receiver.awaitByte([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // halted on `first`
            ::close(first);
            second = acceptWithin(listener, 3);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // halted again
            if (second >= 0) {
                (void)!::send(second, "Q", 1, 0);
            }
        }),
                  'Q');
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_GE(second, 0) << "the line end connects again";
    ::close(second);
    ::close(listener);
}

TEST(TcpLine, StartUpErrors) {
    int port = 0;
    // Stays open until the cases are done, so that its port is in use when listen: asks for it.
    // The other port is picked the same way and closed at once, which leaves a number that refuses
    // connections.
    const int taken = listenOn(&port);  // a listener of someone else's
    int freePort = 0;
    ::close(listenOn(&freePort));  // a port where nothing listens
    struct Case {
        std::string value;
        std::string error;
    };
    // The messages are compared word for word, so new wording must be changed here too. Port 0 is
    // an error for tcp:, which needs a real port to connect to, but allowed for listen:, where it
    // means any free one; 70000 is beyond the 16-bit range.
    const Case cases[] = {
        {"tcp:127.0.0.1:" + std::to_string(freePort),
         "cannot connect to 127.0.0.1:" + std::to_string(freePort) + ": Connection refused"},
        {"tcp:localhost", "expected tcp:HOST:PORT with a port from 1 to 65535"},
        {"tcp:127.0.0.1:0", "expected tcp:HOST:PORT with a port from 1 to 65535"},
        {"tcp:127.0.0.1:http", "expected tcp:HOST:PORT with a port from 1 to 65535"},
        {"listen:", "expected listen:PORT with a port from 0 (any) to 65535"},
        {"listen:70000", "expected listen:PORT with a port from 0 (any) to 65535"},
        {"listen:" + std::to_string(port), "cannot listen on 127.0.0.1:" + std::to_string(port) +
                                               ": Address already in use (another program "
                                               "uses the port)"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(makeHostLine(c.value, "", 1, &error), nullptr) << c.value;
        EXPECT_EQ(error, c.error) << c.value;
    }
    ::close(taken);
}

}  // namespace
}  // namespace pc
