// The windowed component and the library's main-thread hand-over.
#include "framework/WindowedComponent.h"
#include "platform/Application.h"
#include "platform/Event.h"
#include "platform/Exceptions.h"
#include "platform/LibrarySync.h"
#include "support/Pump.h"
#include "transport/ReleasableThread.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Sends every message-box text into lines while it lives. The destructor sets the sink back to
// nullptr, so no later box writes into this object's vector after it is gone.
struct MessageBoxes {
    std::vector<std::string> lines;
    MessageBoxes()
    {
        tb::SetMessageBoxSink([this](const std::string &l) { lines.push_back(l); });
    }
    ~MessageBoxes() { tb::SetMessageBoxSink(nullptr); }
};

// PeekMessageW with PM_REMOVE reads only the calling thread's queue, so the count is meaningful
// only on the thread the messages were posted to.
int CountQueued(UINT message)
{
    // Takes the matching messages out and puts them back, to count them without dispatching.
    std::vector<MSG> taken;
    MSG m;
    while (PeekMessageW(&m, nullptr, message, message, PM_REMOVE))
        taken.push_back(m);
    for (const auto &t : taken)
        PostMessageW(t.hwnd, t.message, t.wParam, t.lParam);
    return static_cast<int>(taken.size());
}

// The window is made lazily on the first Handle call, and later calls return that same handle.
TEST(WindowedComponent, WindowIsCreatedOnFirstUseAndDefaultHandlingIsSkippedWhenHandled)
{
    TWindowedComponent comp(nullptr);
    EXPECT_FALSE(comp.HandleAllocated());
    HWND h = comp.Handle();
    EXPECT_TRUE(comp.HandleAllocated());
    EXPECT_EQ(comp.Handle(), h);

    std::vector<UINT> seen;
    // OnMessage sees every message before default handling; setting handled makes msg.Result the
    // value DispatchMessageW returns.
    comp.OnMessage = [&](TMessage &msg, bool &handled) {
        seen.push_back(msg.Msg);
        if (msg.Msg == WM_USER + 1) {
            msg.Result = 42;
            handled = true;
        }
    };
    // The message is dispatched directly rather than posted, so its result comes back from this
    // call.
    MSG m{};
    m.hwnd = h;
    m.message = WM_USER + 1;
    EXPECT_EQ(DispatchMessageW(&m), 42);
    m.message = WM_USER + 2;
    EXPECT_EQ(DispatchMessageW(&m), 0); // default handling
    EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
}

TEST(WindowedComponent, AnExceptionInAHandlerGoesToTheApplicationHookNotToTheDispatcher)
{
    MessageBoxes boxes;
    TWindowedComponent comp(nullptr);
    comp.OnMessage = [](TMessage &, bool &) { throw tb::Exception("handler failed"); };
    PostMessageW(comp.Handle(), WM_USER, 0, 0);
    // With no hook set, the handler's exception is caught during dispatch and shown as one box:
    // program name, colon, message.
    EXPECT_NO_THROW(tbtest::DispatchWaiting());
    ASSERT_EQ(boxes.lines.size(), 1u);
    EXPECT_EQ(boxes.lines[0], tb::ProgramName() + ": handler failed");

    void *sender = nullptr;
    // Once a hook is set, it gets the component as sender and the exception instead of a box, so
    // the box count stays at one.
    tb::SetApplicationExceptionHook([&](void *s, std::exception_ptr e) {
        sender = s;
        EXPECT_EQ(tb::ExceptionMessage(e), "handler failed");
    });
    PostMessageW(comp.Handle(), WM_USER, 0, 0);
    tbtest::DispatchWaiting();
    // Cleared here, before the lambda's captured locals go out of scope.
    tb::SetApplicationExceptionHook(nullptr);
    EXPECT_EQ(sender, &comp);
    EXPECT_EQ(boxes.lines.size(), 1u);
}

TEST(WindowedComponent, MessagesPendingAtDestructionAreNeitherDispatchedNorDeliveredLater)
{
    int handled = 0;
    HWND h;
    {
        TWindowedComponent comp(nullptr);
        comp.OnMessage = [&](TMessage &, bool &) { ++handled; };
        h = comp.Handle();
        PostMessageW(h, WM_USER, 0, 0);
    }
    // The window goes with the component. Posting to the old handle fails, and the message posted
    // before destruction never reaches the handler.
    EXPECT_FALSE(PostMessageW(h, WM_USER, 0, 0));
    tbtest::DispatchWaiting();
    EXPECT_EQ(handled, 0);
}

TEST(WindowedComponent, AHandlerMayDestroyItsOwnComponent)
{
    auto *comp = new TWindowedComponent(nullptr);
    // Deletes the component from inside its own handler, so dispatch must not touch the component
    // after OnMessage returns.
    comp->OnMessage = [&](TMessage &, bool &) { delete comp; };
    PostMessageW(comp->Handle(), WM_USER, 0, 0);
    tbtest::DispatchWaiting(); // ASan reports any use after the delete
}

TEST(WindowedComponent, OwnerDestroysOwnedComponents)
{
    struct Probe : tb::TComponent {
        bool *flag;
        // Passing the owner to the base constructor puts the probe in the owner's component list,
        // which is why ComponentCount becomes 1.
        Probe(tb::TComponent *o, bool *f) : tb::TComponent(o), flag(f) {}
        ~Probe() override { *flag = true; }
    };
    bool gone = false;
    auto *owner = new TWindowedComponent(nullptr);
    auto *child = new Probe(owner, &gone);
    EXPECT_EQ(owner->ComponentCount(), 1);
    EXPECT_EQ(owner->Components(0), child);
    // Only the owner is deleted; the probe's destructor runs through it and sets gone.
    delete owner;
    EXPECT_TRUE(gone);
}

// Read during start-up, after the library's load hook and before any test pumps.
const int g_wakeUpsAtLoad = CountQueued(WM_SYNC_WAKE);

TEST(HandOver, TheLoadLeavesOneWakeUpAndSeveralWakeUpsDrainOnce)
{
    // Counted before any test pumped, so the one wake-up posted during load was still waiting.
    EXPECT_EQ(g_wakeUpsAtLoad, 1);
    tbtest::DispatchWaiting(); // an empty drain does nothing

    std::vector<int> order;
    std::thread bg([&] {
        for (int i = 0; i < 3; ++i)
            LibrarySyncQueue().Queue([&order, i] { order.push_back(i); });
    });
    bg.join();
    // Each Queue call posts its own wake-up, three here.
    EXPECT_EQ(CountQueued(WM_SYNC_WAKE), 3);
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_SYNC_WAKE, WM_SYNC_WAKE, PM_REMOVE));
    // Dispatching only the first wake-up runs all three calls, in queue order; the two remaining
    // wake-ups find the queue empty.
    DispatchMessageW(&m);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    tbtest::DispatchWaiting();
    EXPECT_EQ(order.size(), 3u);
}

TEST(HandOver, AnErrorWhileDrainingShowsOneBoxAndLaterDrainsStillWork)
{
    MessageBoxes boxes;
    // Drains anything left over first, so that only this test's calls are seen.
    tbtest::DispatchWaiting();
    bool later = false;
    std::thread([] { LibrarySyncQueue().Queue([] { throw tb::Exception("drain failed"); }); }).join();
    tbtest::DispatchWaiting();
    // The thrown call becomes a single box and does not escape the drain.
    ASSERT_EQ(boxes.lines, (std::vector<std::string>{"TolvaDll: drain failed"}));
    std::thread([&] { LibrarySyncQueue().Queue([&] { later = true; }); }).join();
    tbtest::DispatchWaiting();
    // The queue still delivers after a call has thrown.
    EXPECT_TRUE(later);
    EXPECT_EQ(boxes.lines.size(), 1u);
}

TEST(HandOver, SynchronousHandOverRunsOnTheMainThreadAndWaits)
{
    std::atomic<bool> returned{false};
    std::thread::id ranOn;
    std::thread bg([&] {
        EXPECT_TRUE(LibrarySyncQueue().Synchronize([&] { ranOn = std::this_thread::get_id(); }));
        returned = true;
    });
    // The call runs only while this thread pumps. PumpUntil both serves the call and waits for
    // Synchronize to return.
    ASSERT_TRUE(tbtest::PumpUntil([&] { return returned.load(); }));
    bg.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(HandOver, ABlockedSynchronousHandOverIsReleasedByItsCloseEvent)
{
    tb::TEvent close(true);
    std::atomic<int> result{-1};
    bool ran = false;
    std::thread bg([&] { result = LibrarySyncQueue().Synchronize([&] { ran = true; }, &close) ? 1 : 0; });
    // The main thread does not pump (as when it is busy closing the port).
    while (LibrarySyncQueue().Pending() == 0)
        std::this_thread::yield();
    close.SetEvent();
    bg.join();
    // Released by its event, Synchronize returns false and the call is withdrawn, so the drain
    // below does not run it.
    EXPECT_EQ(result.load(), 0);
    tbtest::DispatchWaiting();
    EXPECT_FALSE(ran) << "a withdrawn call must not run later";
}

TEST(HandOver, DrainingIsRefusedOffTheMainThread)
{
    std::string message;
    std::thread([&] {
        try {
            // On any thread but the main one, this throws instead of draining. The message begins
            // with the fixed prefix checked below.
            LibrarySyncQueue().CheckSynchronize(0);
        } catch (const tb::Exception &e) {
            message = e.what();
        }
    }).join();
    EXPECT_NE(message.find("which is NOT the main thread"), std::string::npos) << message;
    EXPECT_EQ(message.rfind("CheckSynchronize called from thread $", 0), 0u) << message;
}

TEST(HandOver, AfterTheComponentIsGoneAHandOverPostsNothing)
{
    tbtest::DispatchWaiting();
    auto *sync = new TDllSynchThreads(nullptr); // takes the hook over, as at load
    tbtest::DispatchWaiting();
    delete sync; // as at unload
    std::thread([] { LibrarySyncQueue().Queue([] {}); }).join();
    // With the component deleted, a queued call posts no wake-up.
    EXPECT_EQ(CountQueued(WM_SYNC_WAKE), 0);
}

// A background thread that hands one call over to the thread that created it.
class HandingThread : public TReleasableThread {
public:
    std::atomic<int> result{-1}; // 1 ran, 0 withdrawn
    std::atomic<bool> ran{false};
    std::thread::id ranOn;

protected:
    void Execute() override
    {
        // Hands the lambda to the creating thread's queue and blocks. True means it ran there;
        // false means it was withdrawn.
        result = Synchronize([this] {
            ranOn = std::this_thread::get_id();
            ran = true;
        })
                     ? 1
                     : 0;
    }
};

TEST(ThreadHandOver, EveryThreadHasItsOwnQueueAndTheLoadingThreadTheLibrarys)
{
    // On the loading thread, the per-thread queue is the library's own.
    EXPECT_EQ(ThreadSyncQueueShared(), LibrarySyncQueueShared());
    std::shared_ptr<tb::TSyncQueue> a, b, again;
    std::thread([&] {
        a = ThreadSyncQueueShared();
        again = ThreadSyncQueueShared();
    }).join();
    std::thread([&] { b = ThreadSyncQueueShared(); }).join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, b);
    EXPECT_NE(a, LibrarySyncQueueShared());
    // The shared_ptr keeps the queue object alive after its thread has ended, so Closed can still
    // be read.
    EXPECT_TRUE(a->Closed()) << "closed when its thread ended";
}

TEST(ThreadHandOver, APortThreadHandsOverToTheThreadThatCreatedItNotToTheLoadingThread)
{
    std::thread::id starter;
    std::shared_ptr<HandingThread> bg;
    std::thread([&] {
        starter = std::this_thread::get_id();
        // Its hand-over goes to this thread's queue, which only this thread serves by pumping.
        bg = TReleasableThread::New<HandingThread>(false);
        // Only this thread pumps; the loading thread never does in this test.
        EXPECT_TRUE(tbtest::PumpUntil([&] { return bg->Finished(); }));
    }).join();
    EXPECT_EQ(bg->result.load(), 1);
    EXPECT_EQ(bg->ranOn, starter);
}

TEST(ThreadHandOver, WhenTheThreadEndsQueuedCallsRunThereAndHandOversAreWithdrawn)
{
    std::promise<std::shared_ptr<tb::TSyncQueue>> made;
    std::promise<void> end;
    std::shared_ptr<HandingThread> bg;
    std::thread::id ending, ranOn;
    std::thread owner([&] {
        ending = std::this_thread::get_id();
        // It does not run until bg->Start() below, so the queue can be handed out first.
        bg = TReleasableThread::New<HandingThread>(true);
        made.set_value(ThreadSyncQueueShared());
        end.get_future().wait(); // ends without dispatching a message
    });
    auto queue = made.get_future().get();
    // Accepted because the owner thread is still alive; this call is expected to run on that
    // thread when it ends.
    EXPECT_TRUE(queue->Queue([&] { ranOn = std::this_thread::get_id(); }));
    bg->Start();
    // Two pending: the call queued above and bg's blocked hand-over.
    while (queue->Pending() < 2) // the hand-over waits for a thread that does not pump
        std::this_thread::yield();
    end.set_value();
    owner.join();
    EXPECT_TRUE(bg->WaitFor(10000));
    EXPECT_EQ(bg->result.load(), 0) << "withdrawn when its thread ended";
    EXPECT_FALSE(bg->ran.load());
    // The plain queued call ran on the ending thread itself, while the blocking hand-over was
    // withdrawn.
    EXPECT_EQ(ranOn, ending);
    // Later calls are refused at once.
    EXPECT_FALSE(queue->Queue([] {}));
    EXPECT_FALSE(queue->Synchronize([] {}));
}

} // namespace
