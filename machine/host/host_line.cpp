/*
 * Turns the text given for a serial line into a bridge to a host device. A prefix test tells
 * whether a value belongs here at all; the factory then parses it, has the matching opener open
 * the device at once and wraps the result in a HostBridge, which takes ownership. Syntax errors
 * are worded here, while a device that cannot be opened is explained by its opener through the
 * same pError. Nothing is kept between calls.
 */
#include "host_line.h"

#include <cctype>

#include "host_bridge.h"
#include "host_devices.h"

namespace pc {

namespace {

bool startsWith(const std::string& text, const char* pPrefix) {
    return text.rfind(pPrefix, 0) == 0;
}

// A TCP port: 1 to 65535, or 0 where any free port will do.
bool parsePort(const std::string& text, bool allowZero, int* pPort) {
    // At most five digits keep the sum at 99999 or less, so it cannot overflow before the range
    // check. Leading zeros pass: "00080" gives 80.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int port = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        port = port * 10 + (c - '0');
    }
    if (port > 65535 || (port == 0 && !allowZero)) {
        return false;
    }
    *pPort = port;
    return true;
}

}  // namespace

bool isHostLineValue(const std::string& value) {
    return value == "pty" || startsWith(value, "tcp:") || startsWith(value, "listen:") ||
           startsWith(value, "/") || startsWith(value, "./") || startsWith(value, "../");
}

std::shared_ptr<LineEnd> makeHostLine(const std::string& value, const std::string& options,
                                      int comNumber, std::string* pError) {
    if (!options.empty()) {
        *pError = "a host line end takes no options (got '" + options + "')";
        return nullptr;
    }
    std::unique_ptr<host::HostDevice> device;
    if (value == "pty") {
        device = host::makePtyDevice(comNumber, pError);
    } else if (startsWith(value, "tcp:")) {
        const std::string rest = value.substr(4);
        // The last colon splits off the port, so an IPv6 host keeps its own colons: "[::1]:5000"
        // gives "[::1]" and "5000".
        const std::size_t colon = rest.rfind(':');
        int port = 0;
        if (colon == std::string::npos || !parsePort(rest.substr(colon + 1), false, &port)) {
            *pError = "expected tcp:HOST:PORT with a port from 1 to 65535";
            return nullptr;
        }
        std::string hostName = rest.substr(0, colon);
        if (hostName.size() >= 2 && hostName.front() == '[' && hostName.back() == ']') {
            hostName = hostName.substr(1, hostName.size() - 2);  // [::1]
        }
        // "tcp::5000" leaves the host empty, which means this machine.
        if (hostName.empty()) {
            hostName = "127.0.0.1";
        }
        device = host::connectTcpDevice(hostName, std::to_string(port), comNumber, pError);
    } else if (startsWith(value, "listen:")) {
        int port = 0;
        if (!parsePort(value.substr(7), true, &port)) {
            *pError = "expected listen:PORT with a port from 0 (any) to 65535";
            return nullptr;
        }
        device = host::listenTcpDevice(port, comNumber, pError);
    } else {
        device = host::openTtyDevice(value, comNumber, pError);
    }
    if (device == nullptr) {
        return nullptr;
    }
    return std::make_shared<host::HostBridge>(std::move(device));
}

}  // namespace pc
