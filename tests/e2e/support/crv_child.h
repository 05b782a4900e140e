// The crv program run as a child process, its standard output on a pseudo-terminal (as on a
// console: line-buffered stdio, Ctrl-C through the terminal), its standard error on a pipe,
// in a directory of its own, with an environment the test chooses.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// A fresh directory under /tmp, removed with its files at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the regular files in it that end with suffix, sorted.
    std::vector<std::string> filesEndingWith(const std::string& suffix) const;

  private:
    std::string path_;
};

std::string readFile(const std::string& path);

// Runs in the child between fork and exec, after its standard descriptors and directory are
// set (to close descriptors, change the user, set limits). Async-signal-safe calls only: the
// test may be running threads.
using ChildSetup = std::function<void()>;

// The crv binary of this build.
std::string crvPath();

class CrvChild {
  public:
    // Starts crv with args in directory dir. The environment holds PATH, TZ=UTC, the
    // sanitizers' options when set, and env (for example PC_COM1). program, when not empty,
    // runs in place of this build's crv (a copy another user may run).
    CrvChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& dir, const ChildSetup& setup = {}, const std::string& program = "");
    pid_t pid() const { return pid_; }
    ~CrvChild();  // kills a child still running

    // Reads output until done(stdout so far) holds; false when the child ended or timeoutMs
    // passed first.
    bool waitFor(const std::function<bool(const std::string&)>& done, int timeoutMs);
    bool waitForText(const std::string& text, int timeoutMs);

    // Types Ctrl-C on the terminal.
    void typeCtrlC();
    void sendSignal(int signalNumber);

    // Reads everything until the child has ended and gives its wait status; -1 when it was
    // still running after timeoutMs (it is killed then).
    int finish(int timeoutMs);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    void pump(int timeoutMs);  // one round of reading both streams

    pid_t pid_ = -1;
    int master_ = -1;
    int errPipe_ = -1;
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

// The banner every run prints first.
std::string banner();

}  // namespace e2e
