// A pseudo-terminal made for the line: the machine keeps the master, a peer (a terminal
// program, socat, a script) opens the slave and plays whatever stands at the far end.
#include "host_devices.h"

namespace pc::host {

namespace {

class PtyDevice final : public HostDevice {
  public:
    PtyDevice(int master, int slave, std::string slavePath)
        : master_(master), slave_(slave), slavePath_(std::move(slavePath)) {}
    ~PtyDevice() override { restore(); }

    std::string name() const override { return slavePath_; }
    int dataFd() const override { return master_; }
    bool tryUp() override { return master_ >= 0; }

    void lost(int error) override {
        // Holding the slave open keeps the master from ever hanging up, so this is a real
        // failure of the pair; the line stays down.
        writeMessage(EventPriority::error,
                     "pty " + slavePath_ + " failed (" +
                         (error == 0 ? std::string("hang-up") : errorText(error)) + ")");
        restore();
    }

    // The slave shows the UART's rate and format to a peer that asks (tcgetattr); a pty has
    // no rate of its own, no modem lines and no breaks.
    void applyFormat(const LineFormat& format) override { applyLineFormat(slave_, format); }

    void restore() override {
        closeFd(master_);
        closeFd(slave_);
        master_ = slave_ = -1;
    }

  private:
    int master_;
    int slave_;  // held so that the master never hangs up while no peer has the slave open
    std::string slavePath_;
};

}  // namespace

std::unique_ptr<HostDevice> makePtyDevice(int comNumber, std::string* pError) {
    int master = -1;
    int slave = -1;
    std::string path;
    const int rc = openPtyPair(&master, &slave, &path);
    if (rc < 0) {
        *pError = "cannot make a pty: " + errorText(-rc);
        return nullptr;
    }
    // Raw, so that the peer sees the line's bytes unchanged even before it sets the slave up.
    setRawPlain(slave);
    writeMessage(EventPriority::notice, "COM" + std::to_string(comNumber) + ": " + path);
    return std::make_unique<PtyDevice>(master, slave, path);
}

}  // namespace pc::host
