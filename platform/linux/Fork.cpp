#include "platform/Fork.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <unordered_set>

namespace tb {

namespace {

std::atomic<unsigned> g_generation{0};

struct ChildCloses {
    std::mutex mutex; // a leaf: nothing else is taken while it is held
    std::unordered_set<int> fds;
};

ChildCloses &Closes()
{
    static ChildCloses *closes = new ChildCloses; // never destroyed: used until the last close
    return *closes;
}

void Prepare() { Closes().mutex.lock(); } // the set is whole in the child

void Parent() { Closes().mutex.unlock(); }

// The child has one thread, the one that forked.
void Child()
{
    g_generation.fetch_add(1, std::memory_order_relaxed);
    ChildCloses &c = Closes();
    for (int fd : c.fds)
        ::close(fd);
    c.fds.clear();
    c.mutex.unlock();
    detail::WindowTableAfterFork();
    detail::LoopAfterFork();
    detail::DirWatchAfterFork();
    detail::EventsAfterFork();
}

[[maybe_unused]] const int g_registered = ::pthread_atfork(Prepare, Parent, Child);

} // namespace

unsigned ForkGeneration() { return g_generation.load(std::memory_order_relaxed); }

void CloseInForkedChild(int fd)
{
    ChildCloses &c = Closes();
    std::lock_guard lock(c.mutex);
    c.fds.insert(fd);
}

void ForgetInForkedChild(int fd)
{
    ChildCloses &c = Closes();
    std::lock_guard lock(c.mutex);
    c.fds.erase(fd);
}

} // namespace tb
