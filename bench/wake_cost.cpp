// What this host charges a process for waking up with nothing to do: a thread sleeps RATE times
// a second for SECONDS seconds, each sleep a timed wait that nothing ends early, and reports the
// CPU time it used as a share of one core and per wake-up. The anchor for the machine's own
// figures: a halted CPU wakes about 240 times a second at four busy ports and 170 times on a
// 2400 bit/s board at a 4 ms budget, and pays at least this for each. The waits, in turn:
//   sleep   ppoll with no descriptor (a plain timed sleep)
//   eventfd ppoll on an eventfd (a halt without host lines)
//   ppoll   ppoll on an eventfd and a pty (a halt with one host line, set up at each wait)
//   epoll   epoll_pwait2 on a set holding the same two (a halt with one host line, the set kept)
//
// Usage: wake_cost [--rate N] [--seconds S] [--runs K]
// Exit status 0, 2 on a usage or set-up error.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

long long nanosOf(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Descriptors {
    int wake = -1;
    int pty = -1;  // the slave of a pty pair nobody writes to
    int ptyMaster = -1;
    int set = -1;
};

bool open(Descriptors* d) {
    d->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d->ptyMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d->wake < 0 || d->ptyMaster < 0 || grantpt(d->ptyMaster) != 0 ||
        unlockpt(d->ptyMaster) != 0) {
        return false;
    }
    d->pty = ::open(ptsname(d->ptyMaster), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    d->set = epoll_create1(EPOLL_CLOEXEC);
    if (d->pty < 0 || d->set < 0) {
        return false;
    }
    for (int fd : {d->wake, d->pty}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(d->set, EPOLL_CTL_ADD, fd, &event) != 0) {
            return false;
        }
    }
    return true;
}

// One run of `count` timed waits of the given kind; the CPU share of one core and the CPU time
// per wake-up in microseconds.
void run(const Descriptors& d, const char* kind, long count, long long period, double* share,
         double* perWake) {
    const timespec timeout{0, static_cast<long>(period)};
    pollfd both[2] = {{d.wake, POLLIN, 0}, {d.pty, POLLIN, 0}};
    epoll_event ready[2];
    const long long wall0 = nanosOf(CLOCK_MONOTONIC);
    const long long cpu0 = nanosOf(CLOCK_PROCESS_CPUTIME_ID);
    for (long i = 0; i < count; ++i) {
        if (std::strcmp(kind, "sleep") == 0) {
            ppoll(nullptr, 0, &timeout, nullptr);
        } else if (std::strcmp(kind, "eventfd") == 0) {
            ppoll(both, 1, &timeout, nullptr);
        } else if (std::strcmp(kind, "ppoll") == 0) {
            ppoll(both, 2, &timeout, nullptr);
        } else {
            epoll_pwait2(d.set, ready, 2, &timeout, nullptr);
        }
    }
    const double cpu = static_cast<double>(nanosOf(CLOCK_PROCESS_CPUTIME_ID) - cpu0);
    const double wall = static_cast<double>(nanosOf(CLOCK_MONOTONIC) - wall0);
    *share = 100.0 * cpu / wall;
    *perWake = cpu / static_cast<double>(count) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    double rate = 240;
    double seconds = 10;
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--rate") == 0 && more) {
            rate = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--seconds") == 0 && more) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--runs") == 0 && more) {
            runs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: wake_cost [--rate N] [--seconds S] [--runs K]\n");
            return 2;
        }
    }
    if (rate <= 1 || seconds <= 0 || runs < 1) {
        std::fprintf(stderr, "wake_cost: the rate must be over 1, seconds and runs positive\n");
        return 2;
    }
    Descriptors d;
    if (!open(&d)) {
        std::perror("wake_cost: set-up");
        return 2;
    }
    const long long period = static_cast<long long>(1e9 / rate);
    const long count = static_cast<long>(rate * seconds);
    for (int r = 0; r < runs; ++r) {
        for (const char* kind : {"sleep", "eventfd", "ppoll", "epoll"}) {
            double share = 0;
            double perWake = 0;
            run(d, kind, count, period, &share, &perWake);
            std::printf(
                "wake_cost: %-7s %.0f wake-ups a second: cpu %.3f%% of one core, %.1f us "
                "each\n",
                kind, rate, share, perWake);
            std::fflush(stdout);
        }
    }
    return 0;
}
