// Descriptors, nodes, locks, ptys, sockets, poll and signals for the host line ends (termios
// and modem ioctls are in host_os_termios.cpp).
#include "host_os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace pc::host {

// The header keeps system structures as plain byte arrays; these checks guarantee that the copies
// and casts below stay inside them.
static_assert(sizeof(sockaddr_storage) <= sizeof(TcpAddress::bytes));
static_assert(sizeof(sigset_t) <= sizeof(SignalMask::bytes));

namespace {

// Must wrap the system call directly, as any call in between could change errno.
int result(int rc) {
    return rc < 0 ? -errno : rc;
}

// The receive buffer of a line's TCP socket, asked for before the connection is made so that
// the window it advertises is small from the start: TCP's flow control then holds a fast sender
// back at the line's pace (218 characters a second at 2400 bit/s 8N2) instead of the kernel
// taking megabytes the line needs hours to carry. The kernel doubles it for its own use.
constexpr int kTcpReceiveBuffer = 2048;

void limitReceiveBuffer(int fd) {
    int size = kTcpReceiveBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Reads the flags first, so that the others set on the descriptor survive.
int makeNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return -errno;
    }
    return 0;
}

}  // namespace

Nanos monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<Nanos>(now.tv_sec) * kSecond + now.tv_nsec;
}

std::string errorText(int error) {
    char buffer[128];
    // GNU strerror_r: gives a pointer that may or may not be the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

void writeMessage(EventPriority priority, const std::string& text) {
    writeEventLine(priority, text);
}

// O_NOCTTY keeps the tty from becoming the program's controlling terminal; O_NONBLOCK keeps the
// open from waiting for carrier on a serial port.
int openTty(const char* pPath) {
    return result(::open(pPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

// Ignores negative values, so cleanup code can pass a descriptor that was never opened, as
// openPtyPair does.
void closeFd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// A signal that interrupts the call leads to another try, never to an error for the caller. May
// return fewer bytes than asked for.
long readSome(int fd, void* pBuffer, std::size_t count) {
    for (;;) {
        ssize_t n = ::read(fd, pBuffer, count);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        }
    }
}

long writeSome(int fd, const void* pBuffer, std::size_t count) {
    for (;;) {
        ssize_t n = ::write(fd, pBuffer, count);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        }
    }
}

// MSG_NOSIGNAL works only on sockets, so ttys and ptys have to go through writeSome.
long sendSome(int fd, const void* pBuffer, std::size_t count) {
    for (;;) {
        ssize_t n = ::send(fd, pBuffer, count, MSG_NOSIGNAL);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        }
    }
}

namespace {

// A node deleted and created again under the same path can keep its rdev, which names the driver's
// device; device and inode identify the node itself.
void fillNodeId(const struct stat& status, NodeId* pId) {
    pId->device = status.st_dev;
    pId->inode = status.st_ino;
    pId->rdev = status.st_rdev;
}

}  // namespace

int nodeIdOfPath(const char* pPath, NodeId* pId) {
    struct stat status;
    if (::stat(pPath, &status) < 0) {
        return -errno;
    }
    fillNodeId(status, pId);
    return 0;
}

int nodeIdOfFd(int fd, NodeId* pId) {
    struct stat status;
    if (::fstat(fd, &status) < 0) {
        return -errno;
    }
    fillNodeId(status, pId);
    return 0;
}

bool isDirectory(const char* pPath) {
    struct stat status;
    return ::stat(pPath, &status) == 0 && S_ISDIR(status.st_mode);
}

std::string groupOfPath(const char* pPath) {
    struct stat status;
    if (::stat(pPath, &status) < 0) {
        return "";
    }
    group entry;
    group* pFound = nullptr;
    char buffer[4096];
    // A missing entry is not an error to getgrgid_r: it returns 0 and leaves pFound null, so both
    // need testing. The name lies in the local buffer and is copied into the returned string.
    if (getgrgid_r(status.st_gid, &entry, buffer, sizeof buffer, &pFound) != 0 ||
        pFound == nullptr) {
        return "";
    }
    return entry.gr_name;
}

// The lock comes first, so a caller that is refused leaves the other program's tty mode alone. The
// ioctl's result is ignored: holding the lock is enough for success.
int lockExclusive(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        return errno == EWOULDBLOCK ? -EWOULDBLOCK : -errno;
    }
    // TIOCEXCL: further opens of the device fail with EBUSY (except for a privileged caller).
    ::ioctl(fd, TIOCEXCL);
    return 0;
}

int clearExclusive(int fd) {
    return result(::ioctl(fd, TIOCNXCL));
}

// Each step runs only while rc is 0, and one cleanup block closes whatever was opened. The output
// parameters are written only on success, when the caller takes over both descriptors.
int openPtyPair(int* pMaster, int* pSlave, std::string* pSlavePath) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return -errno;
    }
    char name[128];
    int rc = 0;
    // The slave cannot be opened until unlockpt has released it, so this must come before the open
    // below.
    if (::grantpt(master) < 0 || ::unlockpt(master) < 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        rc = -errno;
    }
    int slave = -1;
    if (rc == 0) {
        slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave < 0) {
            rc = -errno;
        }
    }
    if (rc == 0) {
        rc = makeNonBlocking(master);
    }
    if (rc < 0) {
        closeFd(slave);
        ::close(master);
        return rc;
    }
    *pMaster = master;
    *pSlave = slave;
    *pSlavePath = name;
    return 0;
}

bool resolveTcp(const std::string& host, const std::string& port, TcpAddress* pAddress,
                std::string* pError) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // Lets the resolver return IPv4 or IPv6; only the first address in its list is kept.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &pList);
    if (rc != 0) {
        *pError = gai_strerror(rc);
        return false;
    }
    std::memcpy(pAddress->bytes, pList->ai_addr, pList->ai_addrlen);
    pAddress->length = static_cast<unsigned>(pList->ai_addrlen);
    ::freeaddrinfo(pList);
    return true;
}

// Both socket options are set before connect. A connect still under way counts as success: the
// caller waits until the socket is writable, then asks tcpConnectResult.
int tcpConnectStart(const TcpAddress& address) {
    const auto* pAddress = reinterpret_cast<const sockaddr*>(address.bytes);
    int fd = ::socket(pAddress->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -errno;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    limitReceiveBuffer(fd);
    if (::connect(fd, pAddress, address.length) < 0 && errno != EINPROGRESS) {
        // Saved because close may overwrite errno.
        int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

// Reading SO_ERROR also clears it, so the outcome can be fetched only once; a second call would
// report 0.
int tcpConnectResult(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
        return -errno;
    }
    return -error;
}

// The port must already lie in 0 to 65535: the cast to 16 bits would turn 65536 into 0, which asks
// for any free port. tcpLocalPort then tells which one was given.
int tcpListenLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -errno;
    }
    int one = 1;
    // The listener is closed while a peer is connected and opened again when it leaves; the
    // port must be usable again at once.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    limitReceiveBuffer(fd);  // accepted sockets inherit it
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(fd, 1) < 0) {
        int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

// Reads the address as IPv4, which fits the sockets tcpListenLoopback makes.
int tcpLocalPort(int fd) {
    sockaddr_in address;
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        return -errno;
    }
    return ntohs(address.sin_port);
}

// The flags are passed to accept4 because on Linux an accepted socket does not inherit the
// listener's non-blocking mode. *pPeer is set only on success.
int tcpAccept(int listenFd, std::string* pPeer) {
    sockaddr_in address;
    socklen_t length = sizeof address;
    int fd;
    do {
        fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    *pPeer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    return fd;
}

// POLLRDHUP is reported only when asked for, while POLLHUP and POLLERR come unasked. The zero
// timeout makes this a look at the present state, and no data is consumed.
bool peerClosed(int fd) {
    pollfd item = {fd, POLLRDHUP, 0};
    return ::poll(&item, 1, 0) > 0 && (item.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The eventfd holds a counter: wake adds 1 and clearWake reads it back to 0, so several wakes
// before one clear merge into a single one.
int makeWakeFd() {
    return result(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

void wake(int wakeFd) {
    std::uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable.
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
}

// With the counter at 0 the read fails at once instead of blocking, so clearing without a pending
// wake does no harm.
void clearWake(int wakeFd) {
    std::uint64_t count;
    ssize_t n = ::read(wakeFd, &count, sizeof count);
    (void)n;
}

int pollFds(PollItem* pItems, int count, Nanos timeout) {
    constexpr int kMaxItems = 4;
    pollfd fds[kMaxItems];
    // Refused before the arrays are touched; a caller that needs more items must raise kMaxItems.
    if (count > kMaxItems) {
        return -EINVAL;
    }
    for (int i = 0; i < count; ++i) {
        fds[i].fd = pItems[i].fd;
        fds[i].events = static_cast<short>(((pItems[i].events & kReadable) ? POLLIN : 0) |
                                           ((pItems[i].events & kWritable) ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    int milliseconds = -1;
    if (timeout >= 0) {
        // Rounding down would turn a short wait into 0 and make the caller spin. 1,500,000 ns
        // becomes 2 ms, and 1 ns becomes 1 ms; 0 stays 0 and only looks.
        const Nanos rounded = (timeout + kMillisecond - 1) / kMillisecond;
        // Waits are cut at one minute, so a return of 0 may come before a longer timeout has
        // passed; the caller must check the time itself.
        milliseconds = rounded > 60000 ? 60000 : static_cast<int>(rounded);
    }
    int rc;
    do {
        rc = ::poll(fds, static_cast<nfds_t>(count), milliseconds);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return -errno;
    }
    // Reached on a time-out too, which clears every revents; on failure they keep their old
    // values. Hang-ups are reported even for an item with events 0, and a descriptor that is not
    // open (POLLNVAL) shows as kHangup.
    for (int i = 0; i < count; ++i) {
        const short revents = fds[i].revents;
        pItems[i].revents = static_cast<short>(
            ((revents & POLLIN) ? kReadable : 0) | ((revents & POLLOUT) ? kWritable : 0) |
            ((revents & (POLLHUP | POLLERR | POLLNVAL)) ? kHangup : 0));
    }
    return rc;
}

// Affects the calling thread alone, but threads it starts meanwhile inherit the full mask. SIGKILL
// and SIGSTOP cannot be blocked.
void blockAllSignals(SignalMask* pPrevious) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, reinterpret_cast<sigset_t*>(pPrevious->bytes));
}

// Replaces the whole mask, so changes made since blockAllSignals are lost; call it in the same
// thread, with the mask saved there.
void restoreSignals(const SignalMask& previous) {
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(previous.bytes), nullptr);
}

}  // namespace pc::host
