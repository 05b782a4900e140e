// The crv program run as a child process, its standard output on a pseudo-terminal (as on a
// console: line-buffered stdio, Ctrl-C through the terminal), its standard error on a pipe,
// in a directory of its own, with an environment the test chooses.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace support {

// The events of a sensor board's trace file ("dtr on", "sent 1 21.44", "power off"), in
// order, without their times.
std::vector<std::string> boardTraceEvents(const std::string& path);

struct CrvOptions {
    // Standard output on a pipe of the test's (the smallest a pipe can be) instead of the
    // terminal; the terminal stays the child's controlling terminal and standard input.
    bool stdoutToPipe = false;
};

// Runs in the child between fork and exec, after its standard descriptors and directory are
// set (to close descriptors, change the user, set limits). Async-signal-safe calls only: the
// test may be running threads.
using ChildSetup = std::function<void()>;

// The crv binary of this build.
std::string crvPath();

class CrvChild {
  public:
    // Starts crv with args in directory dir. The environment holds PATH, TZ=UTC, the
    // sanitizers' options when set, and env (for example PC_COM1), whose entries win over
    // those. program, when not empty, runs in place of this build's crv (a copy another user
    // may run). No core file is written, whatever signal ends it.
    CrvChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& dir, const ChildSetup& setup = {}, const std::string& program = "",
             const CrvOptions& options = {});
    CrvChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& dir, const CrvOptions& options);
    ~CrvChild();  // kills a child still running

    // Reads output until done(stdout so far) holds; false when the child ended or timeoutMs
    // passed first.
    bool waitFor(const std::function<bool(const std::string&)>& done, int timeoutMs);
    bool waitForText(const std::string& text, int timeoutMs);

    // Types Ctrl-C on the terminal.
    void typeCtrlC();
    // Holds the terminal by flow control (IXON on, Ctrl-S typed): the child's next write to
    // it blocks.
    void holdTerminal();
    void sendSignal(int signalNumber);

    // Reads everything until the child has ended and gives its wait status; -1 when it was
    // still running after timeoutMs (it is killed then).
    int finish(int timeoutMs);

    const std::string& out() const { return out_; }
    pid_t pid() const { return pid_; }
    // When finish() saw the child end (steady clock, ms).
    long long endedAtMs() const { return endedAtMs_; }

    // Standard output on a pipe: the test stops reading it and fills what room is left, so
    // that the child's next write to it blocks.
    void stopReadingAndFillStdout();
    // Waits until the child's main thread sleeps in a kernel function whose name holds the
    // text (as /proc/PID/wchan shows it, e.g. "pipe_write"); false after timeoutMs.
    bool waitUntilBlockedIn(const std::string& kernelFunction, int timeoutMs);
    const std::string& err() const { return err_; }

  private:
    void pump(int timeoutMs);  // one round of reading both streams
    int outputFd() const;

    pid_t pid_ = -1;
    int master_ = -1;
    int errPipe_ = -1;
    int outPipe_ = -1;  // read end of standard output's pipe; -1: output on the terminal
    bool readOutPipe_ = true;
    long long endedAtMs_ = 0;
    bool outOpen_ = true;
    bool errOpen_ = true;
    std::string out_;
    std::string err_;
};

// Runs crv to its end (for start-ups that fail or stop at once).
struct CrvResult {
    int status;  // wait status
    std::string out;
    std::string err;
};
CrvResult runCrv(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& dir,
                 int timeoutMs = 20000, const ChildSetup& setup = {},
                 const std::string& program = "");

// The steady clock in ms, as endedAtMs() gives it.
long long steadyNowMs();

// The banner every run prints first.
std::string banner();

}  // namespace support
