// What the host system tells about a device beyond its descriptor: whether a path is a link,
// whether a tty is a pty slave or some session's controlling terminal (/proc/PID/stat), who
// holds a flock on it (/proc/locks), which piece of hardware stands behind a serial device
// node (sysfs), and whether a loopback peer has closed its socket (socket diagnostics).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_os.h"

namespace pc::host {

namespace {

// Unix98 pty slaves have majors 136 to 143 in every devpts instance.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

// Reads a /proc or sysfs file whole, up to limit bytes; empty when it cannot be read.
std::string readSmallFile(const std::string& path, std::size_t limit = 64 * 1024) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    char buffer[1024];
    std::string text;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) {
            break;
        }
    }
    ::close(fd);
    return text;
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

bool isNumber(const char* pText) {
    if (*pText == '\0') {
        return false;
    }
    for (; *pText != '\0'; ++pText) {
        if (*pText < '0' || *pText > '9') {
            return false;
        }
    }
    return true;
}

std::string processName(long pid) {
    const std::string name = firstLine(readSmallFile("/proc/" + std::to_string(pid) + "/comm"));
    return (name.empty() ? std::string("a program") : name) + ", process " + std::to_string(pid);
}

// Whether process pid has a descriptor other than skipFd open on the node (device, inode).
// False when its descriptors cannot be looked at (another user's process).
bool hasNodeOpen(const char* pPid, int skipFd, dev_t device, ino_t inode) {
    const std::string dirPath = std::string("/proc/") + pPid + "/fd";
    DIR* dir = ::opendir(dirPath.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        struct stat status;
        if (isNumber(entry->d_name) && std::atoi(entry->d_name) != skipFd &&
            ::stat((dirPath + "/" + entry->d_name).c_str(), &status) == 0 &&
            status.st_dev == device && status.st_ino == inode) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool isSymbolicLink(const char* pPath) {
    struct stat status;
    return ::lstat(pPath, &status) == 0 && S_ISLNK(status.st_mode);
}

bool isPtySlave(int fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        return false;
    }
    const unsigned deviceMajor = major(status.st_rdev);
    return deviceMajor >= kPtySlaveMajorFirst && deviceMajor <= kPtySlaveMajorLast;
}

long controllingProcess(int fd, std::string* pWho) {
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        return 0;
    }
    // /proc/PID/stat gives the controlling terminal's device number in the kernel's encoding.
    const unsigned long deviceMajor = major(status.st_rdev);
    const unsigned long deviceMinor = minor(status.st_rdev);
    const long ttyNumber = static_cast<long>((deviceMinor & 0xFF) | (deviceMajor << 8) |
                                             ((deviceMinor & ~0xFFul) << 12));
    // A pty number is not unique across devpts instances (containers, private mounts): for a
    // pty the process must also have this very node open, as a session leader has its
    // terminal.
    const bool pty = isPtySlave(fd);
    const long self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    long found = 0;
    while (dirent* entry = ::readdir(proc)) {
        if (!isNumber(entry->d_name)) {
            continue;
        }
        const std::string stat = readSmallFile(std::string("/proc/") + entry->d_name + "/stat");
        const std::size_t close = stat.rfind(')');  // the name may hold blanks and parentheses
        int terminal = 0;
        if (close == std::string::npos ||
            std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %d", &terminal) != 1 ||
            terminal == 0 || terminal != ttyNumber) {
            continue;
        }
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        // (Our own descriptor just opened on it does not count.)
        if (pty &&
            !hasNodeOpen(entry->d_name, pid == self ? fd : -1, status.st_dev, status.st_ino)) {
            continue;
        }
        found = pid;
        break;
    }
    ::closedir(proc);
    if (found != 0) {
        *pWho = processName(found);
    }
    return found;
}

std::string lockHolder(const char* pPath) {
    struct stat status;
    if (::stat(pPath, &status) != 0) {
        return "";
    }
    // Lines such as "3: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; a waiter's has "->"
    // after the number.
    const std::string locks =
        readSmallFile("/proc/locks", 16 * 1024 * 1024);  // read at refusals only
    std::size_t at = 0;
    while (at < locks.size()) {
        std::size_t end = locks.find('\n', at);
        if (end == std::string::npos) {
            end = locks.size();
        }
        const std::string line = locks.substr(at, end - at);
        at = end + 1;
        char kind[16];
        long pid = 0;
        unsigned deviceMajor = 0;
        unsigned deviceMinor = 0;
        unsigned long inode = 0;
        if (line.find("->") != std::string::npos ||
            std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &deviceMajor,
                        &deviceMinor, &inode) != 5) {
            continue;
        }
        if (std::strcmp(kind, "FLOCK") == 0 && pid > 0 && inode == status.st_ino &&
            deviceMajor == major(status.st_dev) && deviceMinor == minor(status.st_dev)) {
            return processName(pid);
        }
    }
    return "";
}

std::string deviceIdentity(const std::string& sysRoot, std::uint64_t rdev) {
    const std::string number = std::to_string(major(static_cast<dev_t>(rdev))) + ":" +
                               std::to_string(minor(static_cast<dev_t>(rdev)));
    char* pReal = ::realpath((sysRoot + "/dev/char/" + number).c_str(), nullptr);
    if (pReal == nullptr) {
        return "device number " + number;  // no sysfs entry: the number is all there is
    }
    const std::string real = pReal;
    std::free(pReal);
    // A USB adapter: the nearest directory above the tty with the device's vendor and product.
    // Its serial number says which adapter it is, wherever it is plugged in; without one, the
    // port it is plugged into does. The interface and the usb-serial port number say which of
    // a multi-port adapter's lines it is.
    std::string interface;
    std::string port;
    for (std::string dir = real; dir.size() > sysRoot.size();) {
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            break;
        }
        const std::string vendor = firstLine(readSmallFile(dir + "/idVendor"));
        if (!vendor.empty()) {
            const std::string product = firstLine(readSmallFile(dir + "/idProduct"));
            const std::string serial = firstLine(readSmallFile(dir + "/serial"));
            std::string text = "USB " + vendor + ":" + product;
            text += serial.empty() ? " in port " + dir.substr(slash + 1) : " serial " + serial;
            if (!interface.empty()) {
                text += " interface " + interface;
            }
            if (!port.empty()) {
                text += " port " + port;
            }
            return text;
        }
        if (interface.empty()) {
            interface = firstLine(readSmallFile(dir + "/bInterfaceNumber"));
        }
        if (port.empty()) {
            port = firstLine(readSmallFile(dir + "/port_number"));
        }
        dir.resize(slash);
    }
    // Built in (a UART on the main board, a PCI card): where it sits does not change.
    return "device " + (real.rfind(sysRoot, 0) == 0 ? real.substr(sysRoot.size()) : real);
}

bool loopbackPeerClosed(int fd) {
    // With nothing unread on our side, a close of the peer's shows as our end of file at once.
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) {
        return false;
    }
    sockaddr_in ours{};
    sockaddr_in theirs{};
    socklen_t length = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 ||
        ours.sin_family != AF_INET) {
        return false;
    }
    length = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) {
        return errno == ENOTCONN;
    }
    // The kernel's socket diagnostics look up the peer's own socket by its addresses (its
    // local end is the peer's address, its remote end ours) and give its state.
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) {
        return false;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = theirs.sin_port;
    message.request.id.idiag_dport = ours.sin_port;
    message.request.id.idiag_src[0] = theirs.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = ours.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool closed = false;
    alignas(nlmsghdr) char reply[1024];
    if (::send(diag, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
        const ssize_t n = ::recv(diag, reply, sizeof reply, 0);
        const auto* pHeader = reinterpret_cast<const nlmsghdr*>(reply);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) &&
            pHeader->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* pSocket = static_cast<const inet_diag_msg*>(NLMSG_DATA(pHeader));
            closed = pSocket->idiag_state != TCP_ESTABLISHED;
        }
        // (An error reply, no such socket: not to be seen; our end of file will tell.)
    }
    ::close(diag);
    return closed;
}

}  // namespace pc::host
