// A small FUSE file system in the test's own process, for a log file's directory that stops
// answering: one flat directory of files kept in memory, served normally until the test makes
// it stall. A stalled request waits until the test lets the file system go on; in the
// interruptible kind of stall a signal to the waiting program ends the request with EINTR (as
// a network file system that stops answering does), in the other it waits regardless.
//
// Needs /dev/fuse and the right to mount (root); available() says whether this build and
// this machine have both.
#pragma once

#include <memory>
#include <string>

namespace support {

class StallFs {
  public:
    enum class Mode { kServe, kStallInterruptible, kStallRegardless };

    // Mounts a new file system on the directory mountPoint (which must exist and be empty).
    explicit StallFs(const std::string& mountPoint);
    ~StallFs();  // answers every waiting request with EIO and unmounts
    StallFs(const StallFs&) = delete;
    StallFs& operator=(const StallFs&) = delete;

    // False with a reason when FUSE cannot be used here (the mount failed, or the build has
    // no FUSE library).
    static bool available(std::string* pWhy);
    bool mounted() const;

    // Writes, flushes and creations (the requests a log file's next record makes) stall from
    // now on, or are served again; going back to kServe answers the waiting ones as served.
    void setMode(Mode mode);
    // Requests waiting now, and requests interrupted so far.
    int waiting() const;
    int interrupted() const;
    // Waits until a request waits (true) or timeoutMs passed (false).
    bool waitForStalledRequest(int timeoutMs) const;

    // What the files hold, as written so far, one after another in name order.
    std::string allContent() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace support
