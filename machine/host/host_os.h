// The bottom of the host line ends: every call into the host operating system that a host line
// end makes (descriptors, termios, modem ioctls, ptys, sockets, poll, the wake descriptor,
// messages on standard error) is made here and nowhere else, so the rest of the bridge is
// plain logic that tests can reason about.
//
// Results: an int that is >= 0 on success and -errno on failure, unless said otherwise.
// Functions marked "async-signal-safe" make only system calls that may be made from a signal
// handler (they are used when the program dies abnormally).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "machine/core/clock.h"
#include "machine/core/event_line.h"
#include "machine/core/line.h"

namespace pc::host {

// Host monotonic time in nanoseconds (not the machine's clock).
Nanos monotonicNow();

// The text of an errno value ("No such file or directory").
std::string errorText(int error);

// Writes one event line on standard error (machine/core/event_line.h): in a single write(2),
// so that lines of several threads never interleave, marked with its time or priority.
void writeMessage(EventPriority priority, const std::string& text);

// ---- Descriptors

// Opens a path as a tty would be opened for a line: O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC.
int openTty(const char* pPath);
void closeFd(int fd);
// Bytes read (0: end of file) or -errno (-EAGAIN: nothing there now).
long readSome(int fd, void* pBuffer, std::size_t count);
// Bytes written or -errno (-EAGAIN: no room now).
long writeSome(int fd, const void* pBuffer, std::size_t count);
// The same on a socket, where a peer that went away gives -EPIPE rather than SIGPIPE.
long sendSome(int fd, const void* pBuffer, std::size_t count);

// Which device a path or descriptor stands for, to notice a node replaced under a path.
struct NodeId {
    std::uint64_t device = 0;  // st_dev
    std::uint64_t inode = 0;   // st_ino
    std::uint64_t rdev = 0;    // st_rdev
    bool operator==(const NodeId&) const = default;
};
int nodeIdOfPath(const char* pPath, NodeId* pId);  // follows symbolic links
int nodeIdOfFd(int fd, NodeId* pId);
bool isDirectory(const char* pPath);
// The name of the group owning the path, empty when unknown.
std::string groupOfPath(const char* pPath);

// flock(LOCK_EX | LOCK_NB), then TIOCEXCL (further opens fail with EBUSY). -EWOULDBLOCK when
// another program holds the lock.
int lockExclusive(int fd);
// TIOCNXCL: clears the exclusive mode, which would otherwise outlive our descriptor for as long
// as any other program keeps the device open. Async-signal-safe.
int clearExclusive(int fd);

// ---- What the system tells about a device (host_os_device.cpp)

// Whether the path itself is a symbolic link (the last component, not followed).
bool isSymbolicLink(const char* pPath);
// Whether the open descriptor is the slave of a pseudo-terminal (in any devpts instance).
bool isPtySlave(int fd);
// A process whose controlling terminal the open tty is (a shell's, a terminal window's): its
// pid, with "name, process N" in *pWho; 0 when there is none. For a pty, whose number may exist
// in several devpts instances, the process must also have this very node open; processes we may
// not look into do not count then (another user's pty is not ours to open anyway).
long controllingProcess(int fd, std::string* pWho);
// The program that holds a flock on the node at path ("crv, process 1234", from /proc/locks);
// empty when none is seen.
std::string lockHolder(const char* pPath);
// Which hardware stands behind the character device rdev, from the sysfs tree at sysRoot
// ("/sys"): a USB adapter by vendor, product and serial number (by the port it is plugged into
// when it has no serial number), with its interface and port number; a built-in port by its
// place in the device tree; "device number M:N" when sysfs has no entry for it.
std::string deviceIdentity(const std::string& sysRoot, std::uint64_t rdev);
// Whether the peer of a connection on the loopback address has closed its socket, told by the
// peer's own socket (the kernel's socket diagnostics) rather than by our end, whose end of file
// comes only after everything the peer's kernel still holds for us has been read: a peer that
// queued megabytes and closed is seen at once. Looked up only while data waits unread on our
// side. False when the peer's socket is open or cannot be seen.
bool loopbackPeerClosed(int fd);

// ---- termios (host_os_termios.cpp)

// A device's termios as it was before we touched it, kept to be put back.
struct TtySettings {
    alignas(8) unsigned char bytes[64];  // a struct termios2
    bool valid = false;
};

// -ENOTTY when fd is not a terminal.
int saveTtySettings(int fd, TtySettings* pSettings);
// Puts saved settings back at once. Async-signal-safe.
int restoreTtySettings(int fd, const TtySettings& settings);
// Raw mode for a line: no echo, no line editing, no signals, no output processing, no flow
// control (CRTSCTS, IXON, IXOFF off), CREAD | CLOCAL, VMIN = VTIME = 0, and errors in band:
// INPCK | PARMRK with IGNPAR, ISTRIP, IGNBRK and BRKINT off. Keeps speed and format.
int setRawLine(int fd);
// Raw mode without the in-band error marks (the slave of a pty we made, for its peer).
int setRawPlain(int fd);
// The termios c_cflag bits that stand for a UART's divisor and LCR: the speed code (a
// standard B-constant, or BOTHER with the exact rate in speed), CSIZE, PARENB, PARODD, CMSPAR
// and CSTOPB. Divisor 0 (unprogrammed) gives no speed code and speed 0.
struct TermiosLine {
    std::uint32_t cflag = 0;
    std::uint32_t speed = 0;  // bit/s, for c_ispeed and c_ospeed
};
TermiosLine termiosForFormat(const LineFormat& format);
// Applies those bits at once, keeping the speed for divisor 0; callers drain output first
// when it matters. (A pty keeps only some: it forces CS8 and clears PARENB.)
int applyLineFormat(int fd, const LineFormat& format);
// Bytes written but not yet sent by the device (TIOCOUTQ).
int outputQueued(int fd);

// ---- Modem lines and counters

int setBreak(int fd, bool on);  // TIOCSBRK / TIOCCBRK
int setModemOutputs(int fd, bool dtr, bool rts);
int dropDtr(int fd);  // async-signal-safe
int getModemInputs(int fd, ModemInputs* pInputs);

// The driver's cumulative counters (TIOCGICOUNT).
struct LineCounts {
    std::uint32_t cts = 0, dsr = 0, ri = 0, dcd = 0;  // transitions of each modem input
    std::uint32_t frame = 0, parity = 0, brk = 0;     // receive errors and breaks
    std::uint32_t overrun = 0, bufferOverrun = 0;
};
int getLineCounts(int fd, LineCounts* pCounts);

// ---- Pseudo-terminals

// A new pty pair, both ends non-blocking: *pMaster, *pSlave (held open so that the master
// never sees a hang-up while no peer has the slave open) and the slave's path.
int openPtyPair(int* pMaster, int* pSlave, std::string* pSlavePath);

// ---- TCP

struct TcpAddress {
    alignas(8) unsigned char bytes[128];  // a struct sockaddr_storage
    unsigned length = 0;
};
// Resolves host and port for a TCP connection; *pError gets the resolver's message.
bool resolveTcp(const std::string& host, const std::string& port, TcpAddress* pAddress,
                std::string* pError);
// Starts a non-blocking connect: the socket (connected or still connecting) or -errno.
int tcpConnectStart(const TcpAddress& address);
// The outcome of a connect that has become writable: 0 or -errno.
int tcpConnectResult(int fd);
// Sockets for lines get a small receive buffer, so that a sender faster than the line is held
// back by TCP's flow control.
// A listening socket on 127.0.0.1:port (0: any free port), non-blocking.
int tcpListenLoopback(int port);
int tcpLocalPort(int fd);
// Accepts one peer (non-blocking socket, TCP_NODELAY) and gives its "address:port".
int tcpAccept(int listenFd, std::string* pPeer);
// Whether the peer of a connected socket has closed its side (its FIN has arrived), even while
// data it sent before is still unread.
bool peerClosed(int fd);

// ---- Waiting

// An eventfd that wakes a poll. wake() is async-signal-safe and never blocks.
int makeWakeFd();
void wake(int wakeFd);
void clearWake(int wakeFd);

enum : short {
    kReadable = 1,
    kWritable = 2,
    kHangup = 4,  // hang-up or error
};
struct PollItem {
    int fd = -1;  // negative: ignored
    short events = 0;
    short revents = 0;
};
// poll(2) with a timeout in nanoseconds (-1: none), rounded up to whole milliseconds. Number
// of ready items, 0 on time-out, or -errno (EINTR is retried).
int pollFds(PollItem* pItems, int count, Nanos timeout);

// Blocks every signal in the calling thread (the host I/O threads must not run the program's
// signal handlers or take the CPU's doorbell); gives the previous mask back to restore.
struct SignalMask {
    alignas(8) unsigned char bytes[128];  // a sigset_t
};
void blockAllSignals(SignalMask* pPrevious);
void restoreSignals(const SignalMask& previous);

}  // namespace pc::host
