// A child made by fork inherits the parent's readers without their threads, and shares the
// parent's descriptors: its ports, epoll sets and inotify instance are the same kernel objects.
// In the child the inherited readers are dead: nothing reads from their descriptors and nothing
// is removed from the shared objects (no epoll_ctl, no inotify_rm_watch); the child closes its
// copies of their ports and forgets the rest, and readers it starts get a loop thread, change
// watch and queues of its own. The parent is not disturbed by anything the child does.
#pragma once

namespace tb {

#if defined(_WIN32)
inline unsigned ForkGeneration() { return 0; }
#else
// 0 in the process that loaded the library, one more in each child made by fork since. An object
// that holds kernel state records the generation it was made in: in a later one it is the
// parent's, and the child leaves its descriptors alone.
unsigned ForkGeneration();

// A descriptor that a forked child closes at once (its copy; the parent's stays open): a port or
// device of a reader, which is dead in the child. Forget it before closing it.
void CloseInForkedChild(int fd);
void ForgetInForkedChild(int fd);

namespace detail {
// Run in the child (one thread, the one that forked): the process-wide parts of the platform start
// afresh. The parent's state is left behind untouched (a thread the child does not have may hold
// its locks), and so are the descriptors it names.
void WindowTableAfterFork();
void LoopAfterFork();
void DirWatchAfterFork();
void EventsAfterFork();
} // namespace detail
#endif

} // namespace tb
