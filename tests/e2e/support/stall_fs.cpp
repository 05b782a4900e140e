/*
 * Serves a flat in-memory directory through libfuse's low-level interface, on a session loop
 * thread that StallFs owns. Creations, writes and flushes pass through serveOrHold, which either
 * answers at once or parks the reply as a closure in the pending list. Going back to kServe, an
 * interrupt or the destructor takes the closure out and runs it. One mutex guards the mode, the
 * file tables, the pending list and the counters, and it is released before a reply is sent.
 * Without the FUSE library the same interface is built as stubs that never mount.
 */
#include "stall_fs.h"

#if defined(CORVANE_HAVE_FUSE3)

// Must come before the libfuse header, which picks its interface by it.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace support {

struct StallFs::State {
    struct File {
        fuse_ino_t ino;
        std::string content;
    };
    // A request held back: answer(true) serves it, answer(false) fails it with error.
    struct Pending {
        // Lets onInterrupt find the request again without a pointer into the list, whose entry may
        // be gone by then.
        std::uint64_t id;
        fuse_req_t req;
        // To be run once only: a FUSE request takes a single reply, after which req is no longer
        // valid.
        std::function<void(bool served, int error)> answer;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Mode mode = Mode::kServe;
    std::map<std::string, File> files;
    // The reverse of files, by inode number; create fills both under one lock so that they agree.
    std::map<fuse_ino_t, std::string> names;
    // Number 1 is FUSE_ROOT_ID, the directory itself.
    fuse_ino_t nextIno = 2;
    std::list<Pending> pending;
    std::uint64_t nextId = 1;
    int interrupted = 0;
    fuse_session* session = nullptr;
    std::thread loop;
    bool mounted = false;

    static State* of(fuse_req_t req) { return static_cast<State*>(fuse_req_userdata(req)); }

    // The caller holds the mutex and has made sure that ino is the root or a known file; at()
    // throws for others.
    struct stat attrOf(fuse_ino_t ino) const {
        struct stat st = {};
        st.st_ino = ino;
        if (ino == FUSE_ROOT_ID) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else {
            st.st_mode = S_IFREG | 0644;
            st.st_nlink = 1;
            st.st_size = static_cast<off_t>(files.at(names.at(ino)).content.size());
        }
        return st;
    }

    // Serves now, or holds the request back while the file system stalls.
    void serveOrHold(fuse_req_t req, std::function<void(bool, int)> answer) {
        std::unique_lock<std::mutex> lock(mutex);
        if (mode == Mode::kServe) {
            // The answers of create and write lock this mutex themselves, so running one with it
            // held would deadlock.
            lock.unlock();
            answer(true, 0);
            return;
        }
        const std::uint64_t id = nextId++;
        // Returning without a reply keeps the loop thread free, so lookups and getattrs still work
        // during a stall.
        pending.push_back(Pending{id, req, std::move(answer)});
        // Read under the lock, since setMode may change the mode once it is released.
        const bool interruptible = mode == Mode::kStallInterruptible;
        changed.notify_all();
        lock.unlock();
        if (interruptible) {
            fuse_req_interrupt_func(req, &State::onInterrupt, reinterpret_cast<void*>(id));
        }
    }

    // Whichever of this and answerAll removes the request under the lock is the one that replies.
    // If the id is no longer pending, answer stays empty and nothing is sent or counted.
    static void onInterrupt(fuse_req_t req, void* data) {
        State* self = of(req);
        const auto id = reinterpret_cast<std::uint64_t>(data);
        std::function<void(bool, int)> answer;
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            for (auto it = self->pending.begin(); it != self->pending.end(); ++it) {
                if (it->id == id) {
                    answer = std::move(it->answer);
                    self->pending.erase(it);
                    ++self->interrupted;
                    break;
                }
            }
            self->changed.notify_all();
        }
        if (answer) {
            answer(false, EINTR);
        }
    }

    // Answers every held request: served, or failed with error.
    void answerAll(bool served, int error) {
        std::list<Pending> taken;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Takes the whole list in one step, so that the answers run without the mutex, which
            // they need themselves.
            taken.swap(pending);
            changed.notify_all();
        }
        for (Pending& p : taken) {
            p.answer(served, error);
        }
    }

    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        State* self = of(req);
        std::unique_lock<std::mutex> lock(self->mutex);
        auto it = self->files.find(name);
        if (parent != FUSE_ROOT_ID || it == self->files.end()) {
            lock.unlock();
            fuse_reply_err(req, ENOENT);
            return;
        }
        // The zeroed timeouts keep the kernel from caching the entry, so a file's growing size is
        // asked for afresh.
        fuse_entry_param entry = {};
        entry.ino = it->second.ino;
        entry.attr = self->attrOf(entry.ino);
        lock.unlock();
        fuse_reply_entry(req, &entry);
    }

    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        State* self = of(req);
        std::unique_lock<std::mutex> lock(self->mutex);
        // Checked first because attrOf would throw on an unknown number.
        if (ino != FUSE_ROOT_ID && self->names.count(ino) == 0) {
            lock.unlock();
            fuse_reply_err(req, ENOENT);
            return;
        }
        const struct stat st = self->attrOf(ino);
        lock.unlock();
        fuse_reply_attr(req, &st, 0.0);
    }

    static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t,
                       fuse_file_info* fi) {
        State* self = of(req);
        const std::string fileName = name;
        // The name and *fi belong to libfuse and last only for this call, while the answer may run
        // much later, so it works on copies.
        const fuse_file_info info = *fi;
        self->serveOrHold(req, [self, req, parent, fileName, info](bool served, int error) {
            if (!served) {
                fuse_reply_err(req, error);
                return;
            }
            if (parent != FUSE_ROOT_ID) {
                fuse_reply_err(req, ENOENT);
                return;
            }
            fuse_entry_param entry = {};
            {
                std::lock_guard<std::mutex> guard(self->mutex);
                auto it = self->files.find(fileName);
                // A name that already exists keeps its inode number and content.
                if (it == self->files.end()) {
                    const fuse_ino_t ino = self->nextIno++;
                    it = self->files.emplace(fileName, File{ino, {}}).first;
                    self->names[ino] = fileName;
                }
                entry.ino = it->second.ino;
                entry.attr = self->attrOf(entry.ino);
            }
            fuse_file_info reply = info;
            reply.direct_io = 1;  // every write reaches the file system at once
            fuse_reply_create(req, &entry, &reply);
        });
    }

    // Not held back in a stall: only creating a file, writing to it and flushing it wait.
    static void open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        fi->direct_io = 1;
        fuse_reply_open(req, fi);
    }

    static void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t,
                      fuse_file_info*) {
        State* self = of(req);
        // Copied for the same reason as in create: buf is gone by the time a held write is
        // answered.
        std::string data(buf, size);
        self->serveOrHold(req, [self, req, ino, data](bool served, int error) {
            if (!served) {
                fuse_reply_err(req, error);
                return;
            }
            {
                std::lock_guard<std::mutex> guard(self->mutex);
                auto name = self->names.find(ino);
                if (name != self->names.end()) {
                    self->files[name->second].content += data;  // the log appends only
                }
            }
            fuse_reply_write(req, data.size());
        });
    }

    // The kernel sends a flush when a descriptor is closed, so close() stalls as well.
    static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
        of(req)->serveOrHold(
            req, [req](bool served, int error) { fuse_reply_err(req, served ? 0 : error); });
    }

    static void release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
    // Applies no change and replies with the attributes as they stand.
    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) {
        getattr(req, ino, fi);
    }
};

StallFs::StallFs(const std::string& mountPoint) : state_(std::make_unique<State>()) {
    // Operations left null get libfuse's default handling.
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o = {};
        o.lookup = State::lookup;
        o.getattr = State::getattr;
        o.setattr = State::setattr;
        o.create = State::create;
        o.open = State::open;
        o.write = State::write;
        o.flush = State::flush;
        o.release = State::release;
        return o;
    }();
    char name[] = "crv_stall_fs";
    char* argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    // The last argument is what State::of gets back from each request, so the State has to outlive
    // the session.
    state_->session = fuse_session_new(&args, &ops, sizeof ops, state_.get());
    fuse_opt_free_args(&args);
    if (state_->session == nullptr) {
        return;
    }
    if (fuse_session_mount(state_->session, mountPoint.c_str()) != 0) {
        fuse_session_destroy(state_->session);
        // A null session tells the destructor that there is nothing to unmount or join.
        state_->session = nullptr;
        return;
    }
    state_->mounted = true;
    fuse_session* session = state_->session;
    state_->loop = std::thread([session] { fuse_session_loop(session); });
}

StallFs::~StallFs() {
    if (state_->session == nullptr) {
        return;
    }
    // Held requests are answered first, while the session can still carry replies, so that
    // programs blocked in them wake up.
    state_->answerAll(false, EIO);
    // This only sets a flag; a loop blocked in its read notices once the unmount ends that read.
    // The join therefore follows the unmount, and the session is destroyed only when the thread
    // has stopped using it.
    fuse_session_exit(state_->session);
    fuse_session_unmount(state_->session);
    if (state_->loop.joinable()) {
        state_->loop.join();
    }
    fuse_session_destroy(state_->session);
}

// Tries a real mount, since an accessible device does not prove the right to mount. pWhy must not
// be null and is written only on failure.
bool StallFs::available(std::string* pWhy) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *pWhy = "no usable /dev/fuse";
        return false;
    }
    // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
    char dir[] = "/tmp/crv_fuse_probe_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *pWhy = "no temporary directory";
        return false;
    }
    bool ok;
    {
        StallFs probe(dir);
        ok = probe.mounted();
    }
    rmdir(dir);
    if (!ok) {
        *pWhy = "mounting a FUSE file system is not allowed here";
    }
    return ok;
}

// No lock is needed: the constructor sets the flag before it starts the loop thread, and nothing
// changes it later.
bool StallFs::mounted() const {
    return state_->mounted;
}

void StallFs::setMode(Mode mode) {
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        // Changed before the waiting requests are answered: a request that saw the stall is
        // already in the list by now, and a later one is served directly, so none is left behind.
        state_->mode = mode;
    }
    if (mode == Mode::kServe) {
        state_->answerAll(true, 0);
    }
}

int StallFs::waiting() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return static_cast<int>(state_->pending.size());
}

int StallFs::interrupted() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->interrupted;
}

// Returns true at once if a request is already waiting; one that was answered earlier does not
// count.
bool StallFs::waitForStalledRequest(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [this] { return !state_->pending.empty(); });
}

std::string StallFs::allContent() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    std::string all;
    // The map's order gives the name order. A held write shows up only once it is served, and one
    // that failed never does.
    for (const auto& [name, file] : state_->files) {
        all += file.content;
    }
    return all;
}

}  // namespace support

#else  // no FUSE library in this build

namespace support {

// Defined though empty, since unique_ptr needs the complete type to create and delete it.
struct StallFs::State {};

StallFs::StallFs(const std::string&) : state_(std::make_unique<State>()) {}
StallFs::~StallFs() = default;
bool StallFs::available(std::string* pWhy) {
    *pWhy = "built without the FUSE library (libfuse3-dev)";
    return false;
}
bool StallFs::mounted() const {
    return false;
}
void StallFs::setMode(Mode) {}
int StallFs::waiting() const {
    return 0;
}
int StallFs::interrupted() const {
    return 0;
}
// Gives up at once instead of waiting out the timeout, as no request can ever arrive.
bool StallFs::waitForStalledRequest(int) const {
    return false;
}
std::string StallFs::allContent() const {
    return {};
}

}  // namespace support

#endif
