/*
 * Starts a program on a new pseudo-terminal and gathers what it writes while the test waits on it.
 * The constructor forks and keeps the terminal's master and the pipe's read end; pump() moves
 * bytes from both into out_ and err_. No thread reads in the background: output arrives only while
 * waitFor() or finish() calls pump(), so a child that writes much can block between those calls.
 * finish() reaps the child and sets pid_ to -1, which tells the destructor that no process is left
 * to kill.
 */
#include "crv_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A terminal as a console would have it, but without output processing (so "\n" stays "\n"
// and the test sees the program's bytes exactly); Ctrl-C raises SIGINT.
termios consoleTermios() {
    termios t;
    std::memset(&t, 0, sizeof t);
    t.c_cflag = CS8 | CREAD;
    // Without ECHO the typed Ctrl-C does not turn up in the captured output, and without ICANON
    // input is passed on byte by byte, not line by line.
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
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        throw std::runtime_error("cannot find the test binary");
    }
    std::string dir(self, static_cast<std::size_t>(length));
    dir.resize(dir.rfind('/'));
    return dir + "/../logger/crv";
}

TempDir::TempDir() {
    char pattern[] = "/tmp/crv_e2e_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // One level deep is all the tests make (files, and a directory in a log file's way).
    if (DIR* dir = opendir(path_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                const std::string full = file(name);
                if (unlink(full.c_str()) != 0) {
                    rmdir(full.c_str());
                }
            }
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

std::vector<std::string> TempDir::filesEndingWith(const std::string& suffix) const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat info;
            // The length test comes first: for a name shorter than suffix the subtraction would
            // wrap round.
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                stat(file(name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

CrvChild::CrvChild(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& dir,
                   const ChildSetup& setup, const std::string& programPath) {
    const std::string program = programPath.empty() ? crvPath() : programPath;
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TZ=UTC"};
    for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(passed)) {
            environment.push_back(std::string(passed) + "=" + value);
        }
    }
    for (const auto& [name, value] : env) {
        environment.push_back(name + "=" + value);
    }
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Pointers are taken only once environment is complete, since a later push_back could move the
    // strings. All of this is built before the fork because the child of a process with threads
    // must not allocate memory.
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int errFds[2];
    // Both ends close at exec; only the copy that dup2() makes, which does not inherit the flag,
    // stays open in the program.
    if (pipe2(errFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    termios terminal = consoleTermios();
    winsize size = {24, 80, 0, 0};
    // forkpty() makes the slave the child's controlling terminal and its three standard
    // descriptors; this is why Ctrl-C reaches it, and why standard error is redirected afterwards.
    pid_ = forkpty(&master_, nullptr, &terminal, &size);
    if (pid_ < 0) {
        throw std::runtime_error("forkpty failed");
    }
    if (pid_ == 0) {
        dup2(errFds[1], STDERR_FILENO);
        if (chdir(dir.c_str()) != 0) {
            // _exit() skips the exit handlers and stdio buffers copied from the test process.
            // Status 126 means the directory could not be entered, 127 that the program could not
            // be executed.
            _exit(126);
        }
        if (setup) {
            setup();
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // As long as the parent held this write end, the pipe would not report its end after the child
    // has gone.
    close(errFds[1]);
    errPipe_ = errFds[0];
    fcntl(master_, F_SETFD, FD_CLOEXEC);
}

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
}

void CrvChild::pump(int timeoutMs) {
    // poll() ignores a negative descriptor and leaves its revents at 0, so a stream that has ended
    // is skipped below.
    pollfd fds[2] = {{outOpen_ ? master_ : -1, POLLIN, 0}, {errOpen_ ? errPipe_ : -1, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) {
        return;
    }
    char buffer[4096];
    // Any event leads to a read, a hang-up without data too; otherwise the end of the stream would
    // go unseen and poll() would keep returning at once.
    if (fds[0].revents != 0) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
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

bool CrvChild::waitFor(const std::function<bool(const std::string&)>& done, int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    // Asks done before looking at the clock, over all output since the start, so text that came
    // earlier counts even with timeoutMs 0.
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

void CrvChild::typeCtrlC() {
    const char ctrlC = 3;
    if (write(master_, &ctrlC, 1) != 1) {
        throw std::runtime_error("cannot type on the terminal");
    }
}

void CrvChild::sendSignal(int signalNumber) {
    kill(pid_, signalNumber);
}

int CrvChild::finish(int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    int status = 0;
    for (;;) {
        // Checking for the end alternates with reading, because a child whose pipe or terminal
        // buffer is full blocks in its write and would never end.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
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
        pollfd probe[2] = {{outOpen_ ? master_ : -1, POLLIN, 0},
                           {errOpen_ ? errPipe_ : -1, POLLIN, 0}};
        // A descendant of the child may still hold a stream open, so the loop also stops once a
        // probe without waiting finds nothing to read.
        if (poll(probe, 2, 0) == 0) {
            break;
        }
    }
    return status;
}

CrvResult runCrv(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& dir,
                 int timeoutMs, const ChildSetup& setup, const std::string& program) {
    CrvChild child(args, env, dir, setup, program);
    const int status = child.finish(timeoutMs);
    // The texts are copied here, before child is destroyed; on a timeout status is -1 and that
    // destruction kills the process.
    return {status, child.out(), child.err()};
}

std::string banner() {
    return "Corvane, 1.1\n"
           "Temperature logger for the serial sensor board; stop it with Ctrl-C.\n"
           "crv version 1.1, COM library 1.0\n"
           "\n\n\n\n\n";
}

}  // namespace e2e
