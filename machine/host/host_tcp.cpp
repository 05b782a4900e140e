// TCP line ends: the line's characters are the stream's bytes, both ways; no modem lines, no
// settings, no breaks. While connected the peer is present (CTS, DSR and DCD on); while not,
// the line is cut.
#include <algorithm>
#include <cerrno>

#include "host_devices.h"

namespace pc::host {

namespace {

// How often a loopback peer's socket is looked at while it is connected.
constexpr Nanos kPeerCheck = 200 * kMillisecond;

// Reads what a peer sent. A peer that has gone away leaves what it sent and the line has not
// carried yet undelivered, as a pulled cable would: the line is lost at once (0, end of file)
// rather than after it has carried a backlog that may be hours long, so the next peer is
// served at once.
long readFromPeer(int fd, void* pBuffer, std::size_t count) {
    return peerClosed(fd) ? 0 : readSome(fd, pBuffer, count);
}

// tcp:HOST:PORT, made again with back-off whenever it drops.
class TcpConnectDevice final : public HostDevice {
  public:
    TcpConnectDevice(std::string name, const TcpAddress& address, int comNumber, int fd)
        : name_(std::move(name)),
          prefix_("COM" + std::to_string(comNumber) + ": "),
          address_(address),
          fd_(fd) {}
    ~TcpConnectDevice() override { restore(); }

    std::string name() const override { return name_; }
    int dataFd() const override { return connecting_ ? -1 : fd_; }
    long readData(void* pBuffer, std::size_t count) override {
        return readFromPeer(fd_, pBuffer, count);
    }
    long writeData(const void* pBuffer, std::size_t count) override {
        return sendSome(fd_, pBuffer, count);
    }

    PollItem downWait() const override {
        PollItem item;
        if (connecting_) {
            item.fd = fd_;
            item.events = kWritable;
        }
        return item;
    }
    Nanos nextAttempt() const override { return connecting_ ? connectDeadline_ : nextAttempt_; }

    bool tryUp() override {
        const Nanos now = monotonicNow();
        if (!connecting_) {
            fd_ = tcpConnectStart(address_);
            if (fd_ < 0) {
                retryLater(now);
                return false;
            }
            connecting_ = true;
            connectDeadline_ = now + kConnectTimeout;
            return false;  // completes when the socket becomes writable
        }
        const int rc = tcpConnectResult(fd_);
        PollItem item{fd_, kWritable, 0};
        const bool done = pollFds(&item, 1, 0) > 0;
        if (rc == 0 && done) {
            connecting_ = false;
            delay_ = kRetryFirst;
            return true;
        }
        if (rc < 0 || now >= connectDeadline_) {
            closeFd(fd_);
            fd_ = -1;
            connecting_ = false;
            retryLater(now);
        }
        return false;
    }

    void announceUp() override {
        writeMessage(EventPriority::notice, prefix_ + "connected to " + name_ + " again");
    }

    void lost(int error) override {
        closeFd(fd_);
        fd_ = -1;
        writeMessage(EventPriority::warning,
                     prefix_ + "lost the connection to " + name_ + " (" +
                         (error == 0 ? std::string("closed by the peer") : errorText(error)) +
                         "); reconnecting");
        delay_ = kRetryFirst;
        nextAttempt_ = monotonicNow() + delay_;
    }

    void restore() override {
        closeFd(fd_);
        fd_ = -1;
        connecting_ = false;
    }

  private:
    void retryLater(Nanos now) {
        nextAttempt_ = now + delay_;
        delay_ = std::min(delay_ * 2, kRetryMax);
    }

    std::string name_;    // "host:port"
    std::string prefix_;  // "COM1: "
    TcpAddress address_;
    int fd_;
    bool connecting_ = false;
    Nanos connectDeadline_ = -1;
    Nanos nextAttempt_ = -1;
    Nanos delay_ = kRetryFirst;
};

// listen:PORT on 127.0.0.1, one peer at a time. While a peer is connected the listener is
// closed, so that a second connection attempt is refused outright instead of waiting in the
// backlog; it is opened again when the peer leaves.
class TcpListenDevice final : public HostDevice {
  public:
    TcpListenDevice(int listenFd, int port, int comNumber)
        : prefix_("COM" + std::to_string(comNumber) + ": "), listenFd_(listenFd), port_(port) {}
    ~TcpListenDevice() override { restore(); }

    std::string name() const override { return "127.0.0.1:" + std::to_string(port_); }
    int dataFd() const override { return fd_; }
    long readData(void* pBuffer, std::size_t count) override {
        return readFromPeer(fd_, pBuffer, count);
    }
    long writeData(const void* pBuffer, std::size_t count) override {
        return sendSome(fd_, pBuffer, count);
    }

    PollItem downWait() const override {
        PollItem item;
        item.fd = listenFd_;
        item.events = kReadable;
        return item;
    }
    Nanos nextAttempt() const override { return listenFd_ < 0 ? nextAttempt_ : -1; }

    bool tryUp() override {
        if (listenFd_ < 0) {
            relisten();
            return false;  // a peer can come once the listener is back
        }
        std::string peer;
        const int fd = tcpAccept(listenFd_, &peer);
        if (fd < 0) {
            return false;
        }
        fd_ = fd;
        closeFd(listenFd_);
        listenFd_ = -1;
        nextCheck_ = monotonicNow() + kPeerCheck;
        writeMessage(EventPriority::notice, prefix_ + "peer " + peer + " connected on " + name());
        return true;
    }

    // A peer that queued more than the line can carry and closed is noticed by its own socket:
    // its end of file would reach us only after the line had carried all it queued.
    Nanos nextCheck() const override { return fd_ >= 0 ? nextCheck_ : -1; }
    bool check() override {
        nextCheck_ = monotonicNow() + kPeerCheck;
        return !loopbackPeerClosed(fd_);
    }

    void lost(int error) override {
        closeFd(fd_);
        fd_ = -1;
        writeMessage(EventPriority::warning,
                     prefix_ + "peer went away (" +
                         (error == 0 ? std::string("closed") : errorText(error)) +
                         "); waiting for another on " + name());
        delay_ = kRetryFirst;
        relisten();
    }

    void restore() override {
        closeFd(fd_);
        closeFd(listenFd_);
        fd_ = listenFd_ = -1;
    }

  private:
    void relisten() {
        listenFd_ = tcpListenLoopback(port_);
        if (listenFd_ >= 0) {
            said_ = false;
            return;
        }
        if (!said_) {
            writeMessage(EventPriority::warning, prefix_ + "cannot listen on " + name() +
                                                     " again (" + errorText(-listenFd_) +
                                                     "); retrying");
            said_ = true;
        }
        listenFd_ = -1;
        nextAttempt_ = monotonicNow() + delay_;
        delay_ = std::min(delay_ * 2, kRetryMax);
    }

    std::string prefix_;
    int listenFd_;
    int port_;  // the port bound, also when 0 (any) was asked for
    int fd_ = -1;
    Nanos nextCheck_ = -1;
    Nanos nextAttempt_ = -1;
    Nanos delay_ = kRetryFirst;
    bool said_ = false;
};

}  // namespace

std::unique_ptr<HostDevice> connectTcpDevice(const std::string& host, const std::string& port,
                                             int comNumber, std::string* pError) {
    TcpAddress address;
    std::string reason;
    if (!resolveTcp(host, port, &address, &reason)) {
        *pError = "cannot find " + host + ": " + reason;
        return nullptr;
    }
    int fd = tcpConnectStart(address);
    if (fd >= 0) {
        PollItem item{fd, kWritable, 0};
        const int ready = pollFds(&item, 1, kConnectTimeout);
        const int rc = ready > 0 ? tcpConnectResult(fd) : -ETIMEDOUT;
        if (rc < 0) {
            closeFd(fd);
            fd = rc;
        }
    }
    if (fd < 0) {
        *pError = "cannot connect to " + host + ":" + port + ": " + errorText(-fd);
        return nullptr;
    }
    return std::make_unique<TcpConnectDevice>(host + ":" + port, address, comNumber, fd);
}

std::unique_ptr<HostDevice> listenTcpDevice(int port, int comNumber, std::string* pError) {
    const int fd = tcpListenLoopback(port);
    if (fd < 0) {
        *pError = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + errorText(-fd) +
                  (fd == -EADDRINUSE ? " (another program uses the port)" : "");
        return nullptr;
    }
    const int bound = tcpLocalPort(fd);
    writeMessage(EventPriority::notice,
                 "COM" + std::to_string(comNumber) +
                     ": waiting for a connection on 127.0.0.1:" + std::to_string(bound));
    return std::make_unique<TcpListenDevice>(fd, bound, comNumber);
}

}  // namespace pc::host
