// termios, modem lines and counters of host ttys. Kept apart from host_os.cpp because struct
// termios2 (exact non-standard rates) comes from the kernel's headers, which cannot be mixed
// with the C library's <termios.h>.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host_os.h"

namespace pc::host {

static_assert(sizeof(termios2) <= sizeof(TtySettings::bytes));

namespace {

int result(int rc) {
    return rc < 0 ? -errno : rc;
}

int getSettings(int fd, termios2* pTermios) {
    return result(ioctl(fd, TCGETS2, pTermios));
}

int setSettings(int fd, const termios2& settings) {
    return result(ioctl(fd, TCSETS2, &settings));
}

struct StandardRate {
    unsigned rate;  // bit/s
    unsigned code;  // B-constant
};

// The rates a UART with the PC's 1.8432 MHz crystal can reach that have a B-constant; the
// others go out as BOTHER with the exact rate.
constexpr StandardRate kStandardRates[] = {
    {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

void setRaw(termios2* pTermios, bool errorsInBand) {
    pTermios->c_iflag = errorsInBand ? (INPCK | PARMRK) : 0;
    pTermios->c_oflag = 0;
    pTermios->c_lflag = 0;
    pTermios->c_cflag &= ~CRTSCTS;
    /* HUPCL: should the program be killed outright (SIGKILL, which nothing can catch), the
     * kernel still drops DTR at the device's last close. Restoring the device's own settings
     * takes it away again. */
    pTermios->c_cflag |= CREAD | CLOCAL | HUPCL;
    pTermios->c_cc[VMIN] = 0;
    pTermios->c_cc[VTIME] = 0;
}

int setRawMode(int fd, bool errorsInBand) {
    termios2 settings;
    int rc = getSettings(fd, &settings);
    if (rc < 0) {
        return rc;
    }
    setRaw(&settings, errorsInBand);
    return setSettings(fd, settings);
}

}  // namespace

int saveTtySettings(int fd, TtySettings* pSettings) {
    termios2 settings;
    int rc = getSettings(fd, &settings);
    if (rc < 0) {
        return rc;
    }
    std::memcpy(pSettings->bytes, &settings, sizeof settings);
    pSettings->valid = true;
    return 0;
}

int restoreTtySettings(int fd, const TtySettings& settings) {
    if (!settings.valid) {
        return -EINVAL;
    }
    return result(ioctl(fd, TCSETS2, settings.bytes));
}

int setRawLine(int fd) {
    return setRawMode(fd, true);
}

int setRawPlain(int fd) {
    return setRawMode(fd, false);
}

TermiosLine termiosForFormat(const LineFormat& format) {
    TermiosLine line;
    if (format.divisor != 0) {
        // 115200 / divisor, rounded; the PC's 110 bit/s is divisor 1047 (110.03 bit/s).
        const long divisor = format.divisor;
        const long rate = (115200L + divisor / 2) / divisor;
        const long error = 115200L - rate * divisor;  // scaled by the divisor
        line.cflag = BOTHER;
        for (const StandardRate& standard : kStandardRates) {
            // Within 0.5 % of a standard rate counts as that rate.
            if (static_cast<long>(standard.rate) == rate &&
                200 * std::labs(error) <= rate * divisor) {
                line.cflag = standard.code;
            }
        }
        line.speed = static_cast<std::uint32_t>(rate);
    }
    constexpr tcflag_t kSizes[4] = {CS5, CS6, CS7, CS8};
    line.cflag |= kSizes[std::clamp(format.dataBits, 5, 8) - 5];
    switch (format.parity) {
        case Parity::kNone:
            break;
        case Parity::kOdd:
            line.cflag |= PARENB | PARODD;
            break;
        case Parity::kEven:
            line.cflag |= PARENB;
            break;
        case Parity::kMark:  // stick parity: the bit is always 1
            line.cflag |= PARENB | CMSPAR | PARODD;
            break;
        case Parity::kSpace:  // stick parity: the bit is always 0
            line.cflag |= PARENB | CMSPAR;
            break;
    }
    if (format.twoStopBits) {
        // There is no setting for 1.5 stop bits (5 data bits); 2 is what a receiver set for
        // 1.5 accepts.
        line.cflag |= CSTOPB;
    }
    return line;
}

int applyLineFormat(int fd, const LineFormat& format) {
    termios2 settings;
    int rc = getSettings(fd, &settings);
    if (rc < 0) {
        return rc;
    }
    const TermiosLine line = termiosForFormat(format);
    settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    if (format.divisor != 0) {
        settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));  // input speed follows output
        settings.c_ispeed = line.speed;
        settings.c_ospeed = line.speed;
    }
    settings.c_cflag |= line.cflag;
    return setSettings(fd, settings);
}

int outputQueued(int fd) {
    int count = 0;
    int rc = result(ioctl(fd, TIOCOUTQ, &count));
    return rc < 0 ? rc : count;
}

int setBreak(int fd, bool on) {
    return result(ioctl(fd, on ? TIOCSBRK : TIOCCBRK));
}

int setModemOutputs(int fd, bool dtr, bool rts) {
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if (on != 0) {
        int rc = result(ioctl(fd, TIOCMBIS, &on));
        if (rc < 0) {
            return rc;
        }
    }
    if (off != 0) {
        return result(ioctl(fd, TIOCMBIC, &off));
    }
    return 0;
}

int dropDtr(int fd) {
    int bits = TIOCM_DTR;
    return result(ioctl(fd, TIOCMBIC, &bits));
}

int getModemInputs(int fd, ModemInputs* pInputs) {
    int bits = 0;
    int rc = result(ioctl(fd, TIOCMGET, &bits));
    if (rc < 0) {
        return rc;
    }
    pInputs->cts = (bits & TIOCM_CTS) != 0;
    pInputs->dsr = (bits & TIOCM_DSR) != 0;
    pInputs->ri = (bits & TIOCM_RNG) != 0;
    pInputs->dcd = (bits & TIOCM_CAR) != 0;
    return 0;
}

int getLineCounts(int fd, LineCounts* pCounts) {
    serial_icounter_struct counts;
    std::memset(&counts, 0, sizeof counts);
    int rc = result(ioctl(fd, TIOCGICOUNT, &counts));
    if (rc < 0) {
        return rc;
    }
    pCounts->cts = static_cast<std::uint32_t>(counts.cts);
    pCounts->dsr = static_cast<std::uint32_t>(counts.dsr);
    pCounts->ri = static_cast<std::uint32_t>(counts.rng);
    pCounts->dcd = static_cast<std::uint32_t>(counts.dcd);
    pCounts->frame = static_cast<std::uint32_t>(counts.frame);
    pCounts->parity = static_cast<std::uint32_t>(counts.parity);
    pCounts->brk = static_cast<std::uint32_t>(counts.brk);
    pCounts->overrun = static_cast<std::uint32_t>(counts.overrun);
    pCounts->bufferOverrun = static_cast<std::uint32_t>(counts.buf_overrun);
    return 0;
}

}  // namespace pc::host
