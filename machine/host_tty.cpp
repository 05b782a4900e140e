// A host tty behind a modelled UART: opened exclusively and raw, the UART's settings mirrored
// onto it, its modem inputs watched, and opened again when it comes back after an unplug.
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

std::string startupReason(int error, const std::string& path) {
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
            return "in use by another program (it has the device open exclusively)";
        case ENXIO:
        case ENODEV:
        case EIO:
            return "cannot open the device: " + errorText(error) + " (is it plugged in?)";
        default:
            return "cannot open the device: " + errorText(error);
    }
}

class TtyDevice final : public HostDevice {
  public:
    TtyDevice(std::string path, int comNumber)
        : path_(std::move(path)), prefix_("COM" + std::to_string(comNumber) + ": ") {}
    ~TtyDevice() override { restore(); }

    // The first open; -errno when the device cannot be used.
    int openNow() {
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
        rc = lockExclusive(fd);
        if (rc < 0) {
            closeFd(fd);
            return rc == -EWOULDBLOCK ? -EBUSY : rc;
        }
        rc = setRawLine(fd);
        if (rc < 0) {
            restoreTtySettings(fd, saved);
            closeFd(fd);
            return rc;
        }
        // Opening raised DTR and RTS; the UART's outputs follow as soon as the bridge runs.
        setModemOutputs(fd, false, false);
        nodeIdOfFd(fd, &node_);
        ModemInputs inputs;
        modemLines_ = getModemInputs(fd, &inputs) == 0;
        LineCounts counts;
        counters_ = getLineCounts(fd, &counts) == 0;
        saved_ = saved;
        fd_.store(fd);
        nextCheck_ = monotonicNow() + kNodeCheck;
        return 0;
    }

    std::string name() const override { return path_; }
    int dataFd() const override { return fd_.load(); }

    Nanos nextAttempt() const override { return fd_.load() < 0 ? nextAttempt_ : -1; }

    bool tryUp() override {
        const int rc = openNow();
        if (rc == 0) {
            delay_ = kRetryFirst;
            saidAccess_ = saidBusy_ = false;
            return true;
        }
        if ((rc == -EACCES || rc == -EPERM) && !saidAccess_) {
            // A node just created by the device manager may refuse us for a moment until its
            // group and mode are set.
            writeMessage(prefix_ + path_ +
                         " is back but refuses access (permission denied); waiting for its "
                         "permissions to be set");
            saidAccess_ = true;
            delay_ = kRetryFirst;
        } else if (rc == -EBUSY && !saidBusy_) {
            writeMessage(prefix_ + path_ + " is back but in use by another program; waiting");
            saidBusy_ = true;
        } else {
            delay_ = std::min(delay_ * 2, kRetryMax);
        }
        nextAttempt_ = monotonicNow() + delay_;
        return false;
    }

    void announceUp() override { writeMessage(prefix_ + path_ + " is back"); }

    void lost(int error) override {
        const int fd = fd_.exchange(-1);
        if (fd >= 0) {
            // The device may still be there (a node replaced under the path): leave it as it
            // was found.
            dropDtr(fd);
            restoreTtySettings(fd, saved_);
            closeFd(fd);
        }
        std::string why = error == 0        ? "hang-up"
                          : error == ENODEV ? "the device node went away or was replaced"
                                            : errorText(error);
        writeMessage(prefix_ + "lost " + path_ + " (" + why + "); waiting for it to come back");
        delay_ = kRetryFirst;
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
            closeFd(fd);  // also releases the flock
        }
    }

    void restoreAtPowerFail() override {
        const int fd = fd_.load();
        if (fd >= 0) {
            dropDtr(fd);
            restoreTtySettings(fd, saved_);
        }
    }

  private:
    std::string path_;
    std::string prefix_;  // "COM1: "
    std::atomic<int> fd_{-1};
    TtySettings saved_;  // as the device was before we opened it
    NodeId node_;
    bool modemLines_ = false;  // TIOCMGET works (not on a pty slave)
    bool counters_ = false;    // TIOCGICOUNT works
    Nanos nextCheck_ = -1;
    Nanos nextAttempt_ = -1;
    Nanos delay_ = kRetryFirst;
    bool saidAccess_ = false;
    bool saidBusy_ = false;
};

}  // namespace

std::unique_ptr<HostDevice> openTtyDevice(const std::string& path, int comNumber,
                                          std::string* pError) {
    auto device = std::make_unique<TtyDevice>(path, comNumber);
    const int rc = device->openNow();
    if (rc < 0) {
        *pError = startupReason(-rc, path);
        return nullptr;
    }
    return device;
}

}  // namespace pc::host
