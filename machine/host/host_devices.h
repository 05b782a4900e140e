// The host devices a line end can bridge to. Each factory opens its device at once, so that a
// device that cannot be used is refused at start with a message for the user (the reason
// only: the caller names the variable and the value); later losses are dealt with while the
// machine runs.
#pragma once

#include <memory>
#include <string>

#include "host_bridge.h"

namespace pc::host {

// Back-off between attempts to bring a lost line back: the first retry comes quickly (a
// replugged adapter's node appears within tens of milliseconds), later ones at most this
// far apart, so waiting costs nothing measurable and the return is seen within half a second.
constexpr Nanos kRetryFirst = 50 * kMillisecond;
constexpr Nanos kRetryMax = 500 * kMillisecond;
// A TCP connection attempt that has not completed in this time is given up and retried.
constexpr Nanos kConnectTimeout = 5 * kSecond;

// A host tty ("/dev/ttyUSB0", a /dev/serial/by-id link, the slave of someone's pty).
std::unique_ptr<HostDevice> openTtyDevice(const std::string& path, int comNumber,
                                          std::string* pError);
// A pty pair made for the line; its slave's path goes to standard error for a peer to open.
std::unique_ptr<HostDevice> makePtyDevice(int comNumber, std::string* pError);
// A TCP connection to host:port, made again whenever it drops.
std::unique_ptr<HostDevice> connectTcpDevice(const std::string& host, const std::string& port,
                                             int comNumber, std::string* pError);
// A listener on 127.0.0.1:port (0: any free port) that takes one peer at a time.
std::unique_ptr<HostDevice> listenTcpDevice(int port, int comNumber, std::string* pError);

}  // namespace pc::host
