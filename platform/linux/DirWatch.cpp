#include "platform/DirWatch.h"
#include "platform/Exceptions.h"
#include "platform/FdWatch.h"
#include "platform/Fork.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

namespace tb {

namespace {

constexpr uint32_t kSelf = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

std::atomic<WPARAM> g_lastId{0};
std::atomic<uint64_t> g_posted{0};

} // namespace

struct TDirWatch::Subscriber {
    unsigned generation = ForkGeneration(); // a watch of the parent's is dead in a forked child
    WPARAM id;
    HWND hwnd;
    UINT message;
    uint32_t mask;
    TNameFilter wanted; // empty: every entry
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

Shared *&StatePointer()
{
    static Shared *state = new Shared; // never destroyed: watches may end in other libraries' unload
    return state;
}

Shared &State() { return *StatePointer(); }

void Hand(TDirWatch::Subscriber &s, const inotify_event *ev)
{
    const bool first = s.pending.empty() && !s.overflowed;
    if (ev == nullptr || s.pending.size() >= TDirWatch::kMaxPending) {
        s.overflowed = true;
        s.pending = {}; // everything will be looked at: the memory goes now
    } else if (!s.overflowed) {
        const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
        for (const auto &c : s.pending)
            if (c.Mask == ev->mask && c.Name == name)
                return; // waiting already
        s.pending.push_back({std::string(name), ev->mask});
    }
    if (first) {
        g_posted.fetch_add(1, std::memory_order_relaxed);
        PostMessageW(s.hwnd, s.message, s.id, 0); // a released window refuses it harmlessly
    }
}

bool Wanted(const TDirWatch::Subscriber &s, const inotify_event *ev)
{
    if ((ev->mask & kSelf) != 0)
        return true;
    if ((ev->mask & s.mask) == 0)
        return false;
    return ev->len == 0 || !s.wanted || s.wanted(std::string_view(ev->name)); // no name: the directory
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
                    Hand(*s, nullptr);
                continue;
            }
            const auto range = st.byWd.equal_range(ev->wd);
            for (auto it = range.first; it != range.second; ++it)
                if (Wanted(*it->second, ev))
                    Hand(*it->second, ev);
        }
    }
}

} // namespace

TDirWatch::TDirWatch(const std::string &dir, uint32_t mask, HWND hwnd, UINT message, TNameFilter wanted)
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
    sub->wanted = std::move(wanted);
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

// The parent's instance is the parent's: a child's watch gets an instance of its own.
void detail::DirWatchAfterFork() { StatePointer() = new Shared; }

TDirWatch::~TDirWatch()
{
    if (sub_->generation != ForkGeneration())
        return; // the parent's watch: nothing of the shared instance is removed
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
    overflowed = false;
    if (sub_->generation != ForkGeneration())
        return {};
    std::lock_guard lock(State().mutex);
    overflowed = sub_->overflowed;
    sub_->overflowed = false;
    return std::exchange(sub_->pending, {});
}

uint64_t TDirWatch::Posted() { return g_posted.load(std::memory_order_relaxed); }

int TDirWatch::Instances()
{
    Shared &st = State();
    std::lock_guard life(st.life);
    return st.fd >= 0 ? 1 : 0;
}

} // namespace tb
