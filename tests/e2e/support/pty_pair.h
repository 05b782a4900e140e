// A pseudo-terminal pair for a host line: the test holds the master, crv opens the slave as
// its serial device.
#pragma once

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace support {

struct Pty {
    int master = -1;
    std::string slave;
};

inline Pty openPty() {
    Pty pty;
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);  // not for the child
    EXPECT_GE(pty.master, 0);
    EXPECT_EQ(::grantpt(pty.master), 0);
    EXPECT_EQ(::unlockpt(pty.master), 0);
    pty.slave = ::ptsname(pty.master);
    return pty;
}

// The slave's settings, as its master reports them.
inline termios2 settingsOf(int master) {
    termios2 settings{};
    EXPECT_EQ(::ioctl(master, TCGETS2, &settings), 0);
    return settings;
}

}  // namespace support
