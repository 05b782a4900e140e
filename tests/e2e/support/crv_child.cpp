/*
 * Runs a program as a child process on a pseudo-terminal of its own, with standard error on a pipe
 * and, by option, standard output on another, and gathers what it writes. The constructor prepares
 * arguments and environment, forks and executes; from then on output is read only inside pump(),
 * which the waiting methods call in a loop until their condition or their deadline. No thread
 * reads in the background, so a child that writes much can block while the test does something
 * else. finish() reaps the child and collects its last output, and the destructor kills a child
 * that was not reaped. runCrv() does all this in one call.
 */
#include "e2e/support/crv_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace support {

namespace {

long long nowMs() {
    return steadyNowMs();
}

// A terminal as a console would have it, but without output processing (so "\n" stays "\n"
// and the test sees the program's bytes exactly); Ctrl-C raises SIGINT.
termios consoleTermios() {
    termios t;
    std::memset(&t, 0, sizeof t);
    t.c_cflag = CS8 | CREAD;
    t.c_lflag = ISIG;
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 034;
    t.c_cc[VSUSP] = 032;
    t.c_cc[VMIN] = 1;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

}  // namespace

// ../logger/crv beside this test binary's directory, or CRV_BINARY when set.
std::string crvPath() {
    if (const char* path = std::getenv("CRV_BINARY")) {
        return path;
    }
    char self[4096];
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        throw std::runtime_error("cannot find the test binary");
    }
    std::string dir(self, static_cast<std::size_t>(length));
    dir.resize(dir.rfind('/'));
    return dir + "/../logger/crv";
}

// The steady clock does not jump when the system time is set, so deadlines made from it hold. Only
// the difference between two values has a meaning.
long long steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> boardTraceEvents(const std::string& path) {
    std::vector<std::string> events;
    std::istringstream text(readFile(path));
    for (std::string line; std::getline(text, line);) {
        // Drops the first word of the line and keeps the rest: "120 dtr off" gives "dtr off". In a
        // line without a space, find gives npos, npos + 1 is 0, and the whole line is kept.
        events.push_back(line.substr(line.find(' ') + 1));
    }
    return events;
}

CrvChild::CrvChild(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& dir,
                   const ChildSetup& setup, const std::string& programPath,
                   const CrvOptions& options) {
    const std::string program = programPath.empty() ? crvPath() : programPath;
    // The child gets only these variables and not the test's whole environment. The caller's are
    // put in last, so they can replace the defaults, TZ for example.
    std::map<std::string, std::string> variables = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(passed)) {
            variables[passed] = value;
        }
    }
    for (const auto& [name, value] : env) {
        variables[name] = value;
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) {
        environment.push_back(name + "=" + value);
    }
    // argv and envp hold plain pointers into program, args and environment, so none of these
    // strings may change or move before execve. All of it is built before the fork, which leaves
    // the child little more than system calls to make.
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int errFds[2];
    if (pipe2(errFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int outFds[2] = {-1, -1};
    if (options.stdoutToPipe) {
        if (pipe2(outFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        fcntl(outFds[0], F_SETPIPE_SZ, 4096);  // fills with a few rows
    }
    termios terminal = consoleTermios();
    winsize size = {24, 80, 0, 0};
    pid_ = forkpty(&master_, nullptr, &terminal, &size);
    if (pid_ < 0) {
        throw std::runtime_error("forkpty failed");
    }
    if (pid_ == 0) {
        // forkpty has put the terminal on all three standard streams; this takes standard error,
        // and by option standard output, away again. The copies made by dup2 do not have the
        // close-on-exec flag, so they outlive execve while the original pipe ends go.
        dup2(errFds[1], STDERR_FILENO);
        if (outFds[1] >= 0) {
            dup2(outFds[1], STDOUT_FILENO);
        }
        // The limit survives execve, so a child ended by SIGQUIT leaves no core file.
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        // Runs in the child, after chdir and just before execve, so a setup that drops privileges
        // cannot affect the change of directory.
        if (setup) {
            setup();
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must give up its write ends: while it held one, the pipe would never report its
    // end, even with the child gone.
    close(errFds[1]);
    errPipe_ = errFds[0];
    if (outFds[1] >= 0) {
        close(outFds[1]);
        outPipe_ = outFds[0];
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
}

CrvChild::CrvChild(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& dir,
                   const CrvOptions& options)
    : CrvChild(args, env, dir, ChildSetup(), std::string(), options) {}

// pid_ is still positive only if finish() has not reaped the child. SIGKILL cannot be caught, so
// the waitpid after it comes to an end and leaves no zombie.
CrvChild::~CrvChild() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
        close(master_);
    }
    if (errPipe_ >= 0) {
        close(errPipe_);
    }
    if (outPipe_ >= 0) {
        close(outPipe_);
    }
}

// One wait and at most one read from each stream. poll skips negative descriptors, so a closed
// stream costs nothing, and with both closed this is a plain sleep of timeoutMs.
void CrvChild::pump(int timeoutMs) {
    const int outFd = outputFd();
    pollfd fds[2] = {{outOpen_ ? outFd : -1, POLLIN, 0}, {errOpen_ ? errPipe_ : -1, POLLIN, 0}};
    if (outPipe_ >= 0 && !readOutPipe_) {
        outOpen_ = false;
    }
    if (poll(fds, 2, timeoutMs) <= 0) {
        return;
    }
    char buffer[4096];
    // Any event counts, not only POLLIN: a hang-up has to reach read() too, since that is where
    // the end of the stream is noticed.
    if (fds[0].revents != 0) {
        const ssize_t n = read(outFd, buffer, sizeof buffer);
        if (n > 0) {
            out_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            outOpen_ = false;  // EIO: the terminal's last user has gone
        }
    }
    if (fds[1].revents != 0) {
        const ssize_t n = read(errPipe_, buffer, sizeof buffer);
        if (n > 0) {
            err_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            errOpen_ = false;
        }
    }
}

int CrvChild::outputFd() const {
    // Standard output comes from the terminal or from its pipe, while the test reads it.
    return outPipe_ >= 0 ? (readOutPipe_ ? outPipe_ : -1) : master_;
}

// Needs a child started with stdoutToPipe. Afterwards the child's next write to standard output
// blocks, as the pipe is full and pump() no longer empties it.
void CrvChild::stopReadingAndFillStdout() {
    readOutPipe_ = false;
    // A second, non-blocking way into the same pipe: the child's own stays blocking.
    const std::string path = "/proc/self/fd/" + std::to_string(outPipe_);
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open the output pipe for writing");
    }
    const std::string filler(4096, '.');
    // A write of 4096 bytes to a pipe is all or nothing, so this loop stops while up to 4095 bytes
    // may still be free. The next one fills these byte by byte.
    while (write(fd, filler.data(), filler.size()) > 0 || errno == EINTR) {
    }
    while (write(fd, filler.data(), 1) > 0 || errno == EINTR) {
    }
    close(fd);
}

// Reads the name of the kernel function in which the child's main thread sleeps; that thread's
// task number is the process number. A part of the name is enough to match. pump() between the
// looks keeps the child from blocking on standard error instead.
bool CrvChild::waitUntilBlockedIn(const std::string& kernelFunction, int timeoutMs) {
    const std::string path =
        "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/wchan";
    const long long deadline = nowMs() + timeoutMs;
    while (nowMs() < deadline) {
        if (readFile(path).find(kernelFunction) != std::string::npos) {
            return true;
        }
        pump(10);
    }
    return false;
}

// The condition sees all output since the start and is asked before any waiting, so text that has
// already come counts even with a timeout of 0. Once both streams have ended nothing new can come,
// and the wait gives up before its deadline.
bool CrvChild::waitFor(const std::function<bool(const std::string&)>& done, int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    while (!done(out_)) {
        const long long left = deadline - nowMs();
        if (left <= 0 || (!outOpen_ && !errOpen_)) {
            return false;
        }
        pump(static_cast<int>(std::min<long long>(left, 100)));
    }
    return true;
}

bool CrvChild::waitForText(const std::string& text, int timeoutMs) {
    return waitFor([&](const std::string& out) { return out.find(text) != std::string::npos; },
                   timeoutMs);
}

// The byte passes through the terminal, which turns it into SIGINT for the foreground process
// group, as a real key press would. sendSignal() goes to the child's process directly.
void CrvChild::typeCtrlC() {
    const char ctrlC = 3;
    if (write(master_, &ctrlC, 1) != 1) {
        throw std::runtime_error("cannot type on the terminal");
    }
}

void CrvChild::holdTerminal() {
    termios t;
    if (tcgetattr(master_, &t) != 0) {
        throw std::runtime_error("cannot read the terminal's settings");
    }
    // Flow control must be on before the byte is typed, or Ctrl-S would be ordinary input. 023 is
    // Ctrl-S and 021 Ctrl-Q in octal; output then stands still until a Ctrl-Q.
    t.c_iflag |= IXON;
    t.c_cc[VSTOP] = 023;
    t.c_cc[VSTART] = 021;
    tcsetattr(master_, TCSANOW, &t);
    const char ctrlS = 023;
    if (write(master_, &ctrlS, 1) != 1) {
        throw std::runtime_error("cannot type on the terminal");
    }
}

void CrvChild::sendSignal(int signalNumber) {
    kill(pid_, signalNumber);
}

// Gives the raw wait status, to be read with WIFEXITED and its like, or -1 when time runs out.
// Output is read while waiting, because a child blocked on a full pipe would never end.
int CrvChild::finish(int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            endedAtMs_ = nowMs();
            // The number is free for reuse once the child is reaped, so the destructor must not
            // signal it.
            pid_ = -1;
            break;
        }
        if (nowMs() >= deadline) {
            return -1;  // the destructor kills it
        }
        pump(20);
    }
    // What the child wrote before it ended.
    while (outOpen_ || errOpen_) {
        pump(200);
        pollfd probe[2] = {{outOpen_ ? outputFd() : -1, POLLIN, 0},
                           {errOpen_ ? errPipe_ : -1, POLLIN, 0}};
        // A stream can stay open after the child's end if another process still holds it. With
        // nothing left to read, the loop stops here and does not wait for that process.
        if (poll(probe, 2, 0) == 0) {
            break;
        }
    }
    return status;
}

CrvResult runCrv(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& dir,
                 int timeoutMs, const ChildSetup& setup, const std::string& program) {
    // After a timeout the status is -1 and the result has the output so far; the child is killed
    // as this object goes out of scope.
    CrvChild child(args, env, dir, setup, program);
    const int status = child.finish(timeoutMs);
    return {status, child.out(), child.err()};
}

std::string banner() {
    return "Corvane, 1.1\n"
           "Temperature logger for the serial sensor board; stop it with Ctrl-C.\n"
           "crv version 1.1, COM library 1.0\n"
           "\n\n\n\n\n";
}

}  // namespace support
