// A host tty behind a modelled UART: opened exclusively and raw, the UART's settings mirrored
// onto it, its modem inputs watched, and opened again when it comes back after an unplug as
// the same device. A terminal that is some session's controlling terminal is never taken.
#include <algorithm>
#include <atomic>
#include <cerrno>

#include "host_devices.h"

namespace pc::host {

namespace {

// The group that owns serial devices on the usual distributions.
constexpr const char* kSerialGroup = "dialout";
// While the line is up, the path is looked at this often to notice a node that went away or
// was replaced without the open descriptor hearing of it (a symbolic link moved to another
// device).
constexpr Nanos kNodeCheck = 500 * kMillisecond;

// Reasons of our own for not taking a device that opened, beside the errno values.
constexpr int kSessionTerminal = 10001;  // it is the controlling terminal of a session
constexpr int kAnotherDevice = 10002;    // a device named directly came back as another one

// Why a device that refuses us is busy: a program holds its lock (a logger, or any program
// that takes the same lock), or, when nobody does, exclusive mode was left set on it.
std::string busyReason(const std::string& path) {
    const std::string holder = lockHolder(path.c_str());
    if (!holder.empty()) {
        return "in use by another program (" + holder + " holds its lock)";
    }
    return "in use: its exclusive mode (TIOCEXCL) is set and no program holds its lock, so a "
           "program that ended without clearing it left it set (a logger killed with SIGKILL "
           "does), or a program that has it open set it; it stays set while any program has the "
           "device open: end those programs ('fuser -v " +
           path + "' lists them), or unplug and plug in the device, then start again";
}

std::string startupReason(int error, const std::string& path, const std::string& detail) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return "no such device";
        case EACCES:
        case EPERM: {
            std::string text = "permission denied (serial devices usually belong to the group \"";
            text += kSerialGroup;
            text += "\"";
            const std::string group = groupOfPath(path.c_str());
            const std::string& needed = group.empty() || group == "root" ? kSerialGroup : group;
            if (needed != kSerialGroup) {
                text += "; this one belongs to \"" + group + "\"";
            }
            text += ": add yourself with 'sudo usermod -aG " + needed + " $USER' and log in again)";
            return text;
        }
        case EISDIR:
            return "is a directory, not a serial device";
        case ENOTTY:
            return "not a serial device (not a tty)";
        case EBUSY:
        case EWOULDBLOCK:
            return busyReason(path);
        case kSessionTerminal:
            return "is the terminal of a session (" + detail +
                   "), not a serial line: it is not taken";
        case ENXIO:
        case ENODEV:
        case EIO:
            return "cannot open the device: " + errorText(error) + " (is it plugged in?)";
        default:
            return "cannot open the device: " + errorText(error);
    }
}

// How the device is found again after a loss.
enum class Following {
    kLink,       // a symbolic link: whatever it names then, as its owner decides
    kPtySlave,   // a pty named directly: never, a pty does not come back
    kSameDevice  // a device node named directly: only the same hardware (deviceIdentity)
};

class TtyDevice final : public HostDevice {
  public:
    TtyDevice(std::string path, int comNumber)
        : path_(std::move(path)),
          prefix_("COM" + std::to_string(comNumber) + ": "),
          following_(isSymbolicLink(path_.c_str()) ? Following::kLink : Following::kSameDevice) {}
    ~TtyDevice() override { restore(); }

    // Opens the device; -errno (or one of our reasons) when it cannot be used, with what the
    // reason names in *pDetail. Nothing of the device is changed before it is known to be one
    // we may take.
    int openNow(std::string* pDetail) {
        int fd = openTty(path_.c_str());
        if (fd < 0) {
            return isDirectory(path_.c_str()) ? -EISDIR : fd;
        }
        TtySettings saved;
        int rc = saveTtySettings(fd, &saved);
        if (rc < 0) {
            closeFd(fd);
            return rc == -EINVAL ? -ENOTTY : rc;
        }
        // Someone's terminal (a new pty that got the number of the one we lost, a link moved
        // to a shell's terminal, the console) is never a serial line.
        if (controllingProcess(fd, pDetail) != 0) {
            closeFd(fd);
            return -kSessionTerminal;
        }
        const bool first = !opened_;
        if (first && following_ == Following::kSameDevice && isPtySlave(fd)) {
            following_ = Following::kPtySlave;
        }
        NodeId node;
        nodeIdOfFd(fd, &node);
        if (following_ == Following::kSameDevice) {
            const std::string identity = deviceIdentity("/sys", node.rdev);
            if (!first && identity != identity_) {
                closeFd(fd);
                *pDetail = identity;
                return -kAnotherDevice;
            }
            identity_ = identity;
        }
        rc = lockExclusive(fd);
        if (rc < 0) {
            closeFd(fd);  // (the lock comes first: another program's exclusive mode stays)
            return rc == -EWOULDBLOCK ? -EBUSY : rc;
        }
        rc = setRawLine(fd);
        if (rc < 0) {
            restoreTtySettings(fd, saved);
            release(fd);
            return rc;
        }
        // Opening raised DTR and RTS; the UART's outputs follow as soon as the bridge runs.
        setModemOutputs(fd, false, false);
        node_ = node;
        ModemInputs inputs;
        modemLines_ = getModemInputs(fd, &inputs) == 0;
        LineCounts counts;
        counters_ = getLineCounts(fd, &counts) == 0;
        saved_ = saved;
        opened_ = true;
        fd_.store(fd);
        nextCheck_ = monotonicNow() + kNodeCheck;
        return 0;
    }

    std::string name() const override { return path_; }
    int dataFd() const override { return fd_.load(); }

    Nanos nextAttempt() const override { return fd_.load() < 0 ? nextAttempt_ : -1; }

    bool tryUp() override {
        std::string detail;
        const int rc = openNow(&detail);
        if (rc == 0) {
            delay_ = kRetryFirst;
            said_ = 0;
            return true;
        }
        if (rc == -EACCES || rc == -EPERM) {
            // A node just created by the device manager may refuse us for a moment until its
            // group and mode are set.
            sayOnce(rc,
                    "is back but refuses access (permission denied); waiting for its "
                    "permissions to be set");
            delay_ = kRetryFirst;
        } else {
            if (rc == -EBUSY) {
                sayOnce(rc, "is back but " + busyReason(path_) + "; waiting");
            } else if (rc == -kSessionTerminal) {
                sayOnce(rc, "is back but is the terminal of a session (" + detail +
                                "); not taken, waiting");
            } else if (rc == -kAnotherDevice) {
                sayOnce(rc, "is back but is another device (" + detail + ", not " + identity_ +
                                "); not taken, waiting for the one that went away");
            }
            delay_ = std::min(delay_ * 2, kRetryMax);
        }
        nextAttempt_ = monotonicNow() + delay_;
        return false;
    }

    void announceUp() override {
        writeMessage(EventPriority::notice, prefix_ + path_ + " is back");
    }

    void lost(int error) override {
        const int fd = fd_.exchange(-1);
        if (fd >= 0) {
            // The device may still be there (a node replaced under the path): leave it as it
            // was found.
            dropDtr(fd);
            restoreTtySettings(fd, saved_);
            release(fd);
        }
        std::string why = error == 0        ? "hang-up"
                          : error == ENODEV ? "the device node went away or was replaced"
                                            : errorText(error);
        if (following_ == Following::kPtySlave) {
            // A pty whose far end has gone does not come back; a new pty with its number is
            // someone else's (a new terminal window), so the path is not opened again.
            writeMessage(EventPriority::warning,
                         prefix_ + "lost " + path_ + " (" + why +
                             "); a pty does not come back, so the line stays cut (name it through "
                             "a symbolic link to follow a new one)");
            nextAttempt_ = -1;
            return;
        }
        writeMessage(EventPriority::warning,
                     prefix_ + "lost " + path_ + " (" + why + "); waiting for it to come back");
        delay_ = kRetryFirst;
        said_ = 0;
        nextAttempt_ = monotonicNow() + delay_;
    }
    Nanos nextCheck() const override { return fd_.load() >= 0 ? nextCheck_ : -1; }

    bool check() override {
        nextCheck_ = monotonicNow() + kNodeCheck;
        NodeId now;
        return nodeIdOfPath(path_.c_str(), &now) == 0 && now == node_;
    }

    void applyFormat(const LineFormat& format) override { applyLineFormat(fd_.load(), format); }
    void applyBreak(bool on) override { setBreak(fd_.load(), on); }
    void applyModemOutputs(bool dtr, bool rts) override { setModemOutputs(fd_.load(), dtr, rts); }
    int outputQueued() override { return std::max(0, host::outputQueued(fd_.load())); }

    bool modemInputs(ModemInputs* pInputs, LineCounts* pCounts) override {
        const int fd = fd_.load();
        if (!modemLines_ || getModemInputs(fd, pInputs) < 0) {
            return false;  // a pty slave has no modem lines
        }
        if (!counters_ || getLineCounts(fd, pCounts) < 0) {
            *pCounts = LineCounts{};
        }
        return true;
    }

    bool errorsInBand() const override { return true; }
    bool errorCounts(LineCounts* pCounts) override {
        return counters_ && getLineCounts(fd_.load(), pCounts) == 0;
    }

    void restore() override {
        const int fd = fd_.exchange(-1);
        if (fd >= 0) {
            dropDtr(fd);
            restoreTtySettings(fd, saved_);
            release(fd);
        }
    }

    void restoreAtPowerFail() override {
        const int fd = fd_.load();
        if (fd >= 0) {
            dropDtr(fd);
            restoreTtySettings(fd, saved_);
            clearExclusive(fd);  // the flock goes with the process
        }
    }

  private:
    // Exclusive mode is cleared before the descriptor goes, or it would stay set for as long
    // as another program keeps the device open; closing releases the flock.
    static void release(int fd) {
        clearExclusive(fd);
        closeFd(fd);
    }

    // Says why the device is not taken, once for each reason in a row of attempts.
    void sayOnce(int reason, const std::string& text) {
        if (said_ != reason) {
            writeMessage(EventPriority::warning, prefix_ + path_ + " " + text);
            said_ = reason;
        }
    }

    std::string path_;
    std::string prefix_;  // "COM1: "
    std::atomic<int> fd_{-1};
    TtySettings saved_;  // as the device was before we opened it
    NodeId node_;
    bool modemLines_ = false;  // TIOCMGET works (not on a pty slave)
    bool counters_ = false;    // TIOCGICOUNT works
    Following following_;
    std::string identity_;  // kSameDevice: the hardware first opened (deviceIdentity)
    bool opened_ = false;   // opened once at least
    Nanos nextCheck_ = -1;
    Nanos nextAttempt_ = -1;
    Nanos delay_ = kRetryFirst;
    int said_ = 0;  // the reason last said on standard error while waiting, 0 none
};

}  // namespace

std::unique_ptr<HostDevice> openTtyDevice(const std::string& path, int comNumber,
                                          std::string* pError) {
    auto device = std::make_unique<TtyDevice>(path, comNumber);
    std::string detail;
    const int rc = device->openNow(&detail);
    if (rc < 0) {
        *pError = startupReason(-rc, path, detail);
        return nullptr;
    }
    return device;
}

}  // namespace pc::host
