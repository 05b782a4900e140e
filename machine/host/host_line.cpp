/*
 * Turns the text of a host line setting into a working line end. Checking and making share one
 * parser, so both accept the same values and give the same messages for a malformed one. Parsing
 * opens nothing; only makeHostLine goes on to call the device factory for the parsed kind and
 * hands the device to a HostBridge. A failure at either stage ends in a null result.
 */
#include "host_line.h"

#include <cctype>

#include "host_bridge.h"
#include "host_devices.h"

namespace pc {

namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is
// never scanned.
bool startsWith(const std::string& text, const char* pPrefix) {
    return text.rfind(pPrefix, 0) == 0;
}

// A TCP port: 1 to 65535, or 0 where any free port will do.
bool parsePort(const std::string& text, bool allowZero, int* pPort) {
    // Five digits at most keep the sum below 100000, so it cannot overflow; "000080" is refused
    // for its length.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int port = 0;
    for (char c : text) {
        // isdigit is undefined for negative values, which a plain char above 127 may have.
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

// Looks at the prefix alone: "tcp:" by itself passes here and is refused by parseHostLineValue. A
// relative path needs its "./" or "../" to count.
bool isHostLineValue(const std::string& value) {
    return value == "pty" || startsWith(value, "tcp:") || startsWith(value, "listen:") ||
           startsWith(value, "/") || startsWith(value, "./") || startsWith(value, "../");
}

namespace {

// A host line end's value taken apart, checked, nothing opened.
struct HostLineValue {
    enum class Kind { kPty, kTcp, kListen, kTty } kind = Kind::kTty;
    std::string hostName;  // tcp
    int port = 0;          // tcp, listen
};

// Whatever matches no keyword becomes a tty path, unchecked here; a bad path shows only when the
// device is opened.
bool parseHostLineValue(const std::string& value, const std::string& options,
                        HostLineValue* pParsed, std::string* pError) {
    if (!options.empty()) {
        *pError = "a host line end takes no options (got '" + options + "')";
        return false;
    }
    if (value == "pty") {
        pParsed->kind = HostLineValue::Kind::kPty;
    } else if (startsWith(value, "tcp:")) {
        const std::string rest = value.substr(4);
        // The last colon ends the host, since an IPv6 address has colons of its own: "[::1]:2000"
        // splits into "[::1]" and 2000.
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos ||
            !parsePort(rest.substr(colon + 1), false, &pParsed->port)) {
            *pError = "expected tcp:HOST:PORT with a port from 1 to 65535";
            return false;
        }
        std::string hostName = rest.substr(0, colon);
        if (hostName.size() >= 2 && hostName.front() == '[' && hostName.back() == ']') {
            hostName = hostName.substr(1, hostName.size() - 2);  // [::1]
        }
        pParsed->kind = HostLineValue::Kind::kTcp;
        // "tcp::2000" leaves the host empty and so means this machine.
        pParsed->hostName = hostName.empty() ? "127.0.0.1" : hostName;
    } else if (startsWith(value, "listen:")) {
        if (!parsePort(value.substr(7), true, &pParsed->port)) {
            *pError = "expected listen:PORT with a port from 0 (any) to 65535";
            return false;
        }
        pParsed->kind = HostLineValue::Kind::kListen;
    } else {
        pParsed->kind = HostLineValue::Kind::kTty;
    }
    return true;
}

}  // namespace

bool checkHostLine(const std::string& value, const std::string& options, std::string* pError) {
    HostLineValue parsed;
    return parseHostLineValue(value, options, &parsed, pError);
}

std::shared_ptr<LineEnd> makeHostLine(const std::string& value, const std::string& options,
                                      int comNumber, std::string* pError) {
    HostLineValue parsed;
    if (!parseHostLineValue(value, options, &parsed, pError)) {
        return nullptr;
    }
    std::unique_ptr<host::HostDevice> device;
    switch (parsed.kind) {
        case HostLineValue::Kind::kPty:
            device = host::makePtyDevice(comNumber, pError);
            break;
        case HostLineValue::Kind::kTcp:
            // The port has gone through an int, so "0080" arrives here as "80".
            device = host::connectTcpDevice(parsed.hostName, std::to_string(parsed.port), comNumber,
                                            pError);
            break;
        case HostLineValue::Kind::kListen:
            device = host::listenTcpDevice(parsed.port, comNumber, pError);
            break;
        case HostLineValue::Kind::kTty:
            device = host::openTtyDevice(value, comNumber, pError);
            break;
    }
    if (device == nullptr) {
        return nullptr;
    }
    return std::make_shared<host::HostBridge>(std::move(device));
}

}  // namespace pc
