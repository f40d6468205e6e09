// Change watches of directories, shared by the whole process: one inotify instance serves every
// directory that any thread watches (the port map's, the virtual HID devices'), however many
// ports and controllers care, so a process with a thousand readers holds one instance, not one
// per reader. The process's loop thread reads the instance and hands each subscriber the changes
// of its directory: the first change after a Take posts the subscriber's message to its window
// (WParam the watch's Id(), LParam 0), and the window's handler takes the changes, on the window's
// thread. The loop thread drops the changes of entries the watch does not want (its name filter)
// and a change already waiting, and keeps at most kMaxPending changes per watch (beyond, the
// watch is told to look at everything), so what others do in a shared directory costs a watch
// next to nothing: no message, no memory.
#pragma once
#include "tbplatform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

class TDirWatch {
public:
    struct TChange {
        std::string Name; // the entry's name in the directory; empty for the directory itself
        uint32_t Mask;    // inotify bits (IN_CREATE, IN_DELETE, IN_DELETE_SELF, ...)
    };

    // Whether the changes of the entry with this name matter to the watch; called on the loop
    // thread. Changes of the directory itself always matter.
    using TNameFilter = std::function<bool(std::string_view name)>;

    // Changes kept for one watch between two takes.
    static constexpr size_t kMaxPending = 256;

    // Watches dir for the inotify events in mask (IN_IGNORED, IN_DELETE_SELF and IN_MOVE_SELF of
    // the directory itself always come), of the entries wanted accepts (all without it). Raises
    // tb::EOutOfResources with the reason and errno when the directory cannot be watched: no
    // inotify instance to be had, the user's watch limit reached, no such directory.
    TDirWatch(const std::string &dir, uint32_t mask, HWND hwnd, UINT message, TNameFilter wanted = {});
    ~TDirWatch();
    TDirWatch(const TDirWatch &) = delete;
    TDirWatch &operator=(const TDirWatch &) = delete;

    WPARAM Id() const { return id_; }
    bool IsMine(WPARAM wParam) const { return wParam == id_; }
    // The changes since the last Take, in order. overflowed: changes were lost (the kernel's
    // queue or this watch's overflowed): everything the directory holds must be looked at again.
    std::vector<TChange> Take(bool &overflowed);

    // Inotify instances this process holds for directory watches (0 or 1).
    static int Instances();
    // Messages the loop thread has posted to the watches of this process so far.
    static uint64_t Posted();

    struct Subscriber; // one watch's share of the process's watch

private:
    std::shared_ptr<Subscriber> sub_;
    WPARAM id_ = 0;
};

} // namespace tb
