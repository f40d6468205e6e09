#include "platform/DirWatch.h"
#include "platform/Exceptions.h"
#include "platform/FdWatch.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

namespace tb {

namespace {

// Changes kept for one subscriber between two takes; beyond, it is told to look at everything.
constexpr size_t kMaxPending = 4096;
constexpr uint32_t kSelf = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

std::atomic<WPARAM> g_lastId{0};

} // namespace

struct TDirWatch::Subscriber {
    WPARAM id;
    HWND hwnd;
    UINT message;
    uint32_t mask;
    int wd = -1;
    std::vector<TChange> pending; // guarded by Shared::mutex
    bool overflowed = false;      // guarded by Shared::mutex
};

namespace {

struct Shared {
    // Creating and ending the instance; never held by the loop thread.
    std::mutex life;
    // The subscribers; held by the loop thread while it hands changes out.
    std::mutex mutex;
    int fd = -1;
    std::unique_ptr<TLoopWatch> loop;
    std::multimap<int, std::shared_ptr<TDirWatch::Subscriber>> byWd; // guarded by mutex
    size_t count = 0;                                                // guarded by life
};

Shared &State()
{
    static Shared *state = new Shared; // never destroyed: watches may end in other libraries' unload
    return *state;
}

void Hand(TDirWatch::Subscriber &s, TDirWatch::TChange change, bool overflow)
{
    const bool first = s.pending.empty() && !s.overflowed;
    if (overflow || s.pending.size() >= kMaxPending) {
        s.overflowed = true;
        s.pending.clear();
    } else {
        s.pending.push_back(std::move(change));
    }
    if (first)
        PostMessageW(s.hwnd, s.message, s.id, 0); // a released window refuses it harmlessly
}

// On the loop thread: everything the instance fd holds, to the subscribers of each directory.
void Read(Shared &st, int fd)
{
    alignas(inotify_event) char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return; // EAGAIN: all read
        std::lock_guard lock(st.mutex);
        for (ssize_t off = 0; off < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                for (auto &[wd, s] : st.byWd)
                    Hand(*s, {}, true);
                continue;
            }
            const auto range = st.byWd.equal_range(ev->wd);
            for (auto it = range.first; it != range.second; ++it) {
                auto &s = *it->second;
                if ((ev->mask & (s.mask | kSelf)) != 0)
                    Hand(s, {ev->len > 0 ? std::string(ev->name) : std::string(), ev->mask}, false);
            }
        }
    }
}

} // namespace

TDirWatch::TDirWatch(const std::string &dir, uint32_t mask, HWND hwnd, UINT message)
{
    Shared &st = State();
    std::lock_guard life(st.life);
    if (st.fd < 0) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            throw EOutOfResources("No change watch of " + dir + ": no inotify instance (" + std::strerror(error) + ")",
                                  error);
        }
        try {
            st.loop = std::make_unique<TLoopWatch>(fd, [&st, fd](uint32_t) { Read(st, fd); });
        } catch (...) {
            ::close(fd);
            throw;
        }
        st.fd = fd;
    }
    auto sub = std::make_shared<Subscriber>();
    sub->id = ++g_lastId;
    sub->hwnd = hwnd;
    sub->message = message;
    sub->mask = mask;
    int error = 0;
    {
        std::lock_guard lock(st.mutex);
        // A directory watched already keeps its watch; the masks of its subscribers add up.
        sub->wd = ::inotify_add_watch(st.fd, dir.c_str(), mask | IN_MASK_ADD | IN_ONLYDIR);
        if (sub->wd >= 0)
            st.byWd.emplace(sub->wd, sub);
        else
            error = errno;
    }
    if (error == 0) {
        ++st.count;
        sub_ = std::move(sub);
        id_ = sub_->id;
        return;
    }
    if (st.count == 0) {
        st.loop.reset();
        ::close(st.fd);
        st.fd = -1;
    }
    throw EOutOfResources("No change watch of " + dir + ": " +
                          (error == ENOSPC ? std::string("the user's inotify watch limit is reached")
                                           : std::string(std::strerror(error))),
                          error);
}

TDirWatch::~TDirWatch()
{
    Shared &st = State();
    std::lock_guard life(st.life);
    {
        std::lock_guard lock(st.mutex);
        bool others = false;
        const auto range = st.byWd.equal_range(sub_->wd);
        for (auto it = range.first; it != range.second;) {
            if (it->second == sub_) {
                it = st.byWd.erase(it);
            } else {
                others = true;
                ++it;
            }
        }
        if (!others)
            ::inotify_rm_watch(st.fd, sub_->wd); // fails harmlessly for a directory gone already
    }
    if (--st.count == 0) {
        st.loop.reset(); // waits for a read in progress
        ::close(st.fd);
        st.fd = -1;
    }
}

std::vector<TDirWatch::TChange> TDirWatch::Take(bool &overflowed)
{
    std::lock_guard lock(State().mutex);
    overflowed = sub_->overflowed;
    sub_->overflowed = false;
    return std::exchange(sub_->pending, {});
}

int TDirWatch::Instances()
{
    Shared &st = State();
    std::lock_guard life(st.life);
    return st.fd >= 0 ? 1 : 0;
}

} // namespace tb
