// The Windows build under Wine, 64-bit and 32-bit: the message system on user32 (windows, posts
// across threads, timers, released windows), the hand-over to the main thread, the port map from
// the registry, the shared table of reserved readers as named objects for the current user alone,
// and the export tables of both DLLs as a host loads them.
#include "TolvaBadge.h"
#include "drivers/lsu20/SharedDeviceTable.h"
#include "platform/Event.h"
#include "platform/SyncQueue.h"
#include "platform/Windows.h"
#include "transport/SerialPortMap.h"
#include "transport/SerialChannel.h"

#include <aclapi.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Dispatches the calling thread's messages until done() or ten seconds pass; sleeps in between.
bool PumpUntil(const std::function<bool()> &done)
{
    // The deadline is fixed once, so the ten seconds cover the whole wait, however many rounds of
    // dispatching it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MSG msg;
    while (!done()) {
        // Every message already queued is dispatched before done() is checked again, so one round
        // can handle a whole burst of posts.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        // Checking again right after dispatching ends the wait without first sleeping for up to 50
        // ms.
        if (done())
            return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::milliseconds(0))
            return false;
        // With no handles, this sleeps until input arrives or 50 ms pass, so the deadline is
        // checked at least that often. MWMO_INPUTAVAILABLE also wakes it for input that is already
        // queued.
        MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    return true;
}

// Keeps a copy of each message its window's handler receives, on whichever thread dispatches it.
// seen is declared before hwnd, so the vector exists before the window, and the handler that
// writes to it, is made.
struct Recorder {
    std::vector<MSG> seen;
    HWND hwnd = tb::AllocateWindow([this](HWND h, UINT m, WPARAM w, LPARAM l) {
        // The time and point fields are left zero; the tests read only the handle, message and
        // parameters.
        seen.push_back(MSG{h, m, w, l, 0, {}});
        return LRESULT(0);
    });
    ~Recorder() { tb::DeallocateWindow(hwnd); }
};

TEST(WindowsPlatform, PostsFromOtherThreadsArriveInOrderOnTheOwnersThread)
{
    Recorder r;
    ASSERT_NE(r.hwnd, nullptr);
    EXPECT_TRUE(tb::IsOwnWindow(r.hwnd));
    // The thread is joined before any pumping, so all 100 posts wait in the queue together, and
    // their order comes from the queue alone.
    std::thread poster([&] {
        // From another thread the same window is not its own, so IsOwnWindow tests the calling
        // thread, not just whether the window exists.
        EXPECT_FALSE(tb::IsOwnWindow(r.hwnd));
        for (WPARAM i = 1; i <= 100; ++i)
            PostMessageW(r.hwnd, WM_USER + 5, i, 0);
    });
    poster.join();
    ASSERT_TRUE(PumpUntil([&] { return r.seen.size() >= 100; }));
    // The first post carries 1, so entry i must carry i + 1: for example, seen[99] carries 100.
    for (size_t i = 0; i < r.seen.size(); ++i)
        EXPECT_EQ(r.seen[i].wParam, i + 1);
}

TEST(WindowsPlatform, TimerTicksUntilKilled)
{
    Recorder r;
    // Timer id 7 fires every 20 ms. Three ticks take about 60 ms, well inside PumpUntil's ten
    // seconds.
    ASSERT_NE(SetTimer(r.hwnd, 7, 20, nullptr), 0u);
    ASSERT_TRUE(PumpUntil([&] { return r.seen.size() >= 3; }));
    // Every recorded message must be this timer's WM_TIMER, so the window receives nothing else
    // while it ticks.
    for (const auto &m : r.seen) {
        EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
        EXPECT_EQ(m.wParam, 7u);
    }
    EXPECT_TRUE(KillTimer(r.hwnd, 7));
}

TEST(WindowsPlatform, ReleasedWindowHandsBackItsQueueAndRefusesPosts)
{
    HWND hwnd = tb::AllocateWindow([](HWND, UINT, WPARAM, LPARAM) { return LRESULT(0); });
    ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 11, 0));
    ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 12, 0));
    std::vector<WPARAM> dropped;
    // The callback receives the messages that were posted but never dispatched, in posting order,
    // so no posted parameter is lost without notice.
    tb::DeallocateWindow(hwnd, [&](const MSG &m) { dropped.push_back(m.wParam); });
    EXPECT_EQ(dropped, (std::vector<WPARAM>{11, 12}));
    EXPECT_FALSE(tb::IsWindow(hwnd));
    // A post to a released handle fails instead of queuing a message that no one would handle.
    EXPECT_FALSE(PostMessageW(hwnd, WM_USER + 1, 13, 0));
}

TEST(WindowsPlatform, WindowReleasedFromAnotherThreadGoesOnItsOwnersThread)
{
    bool called = false;
    HWND hwnd = tb::AllocateWindow([&](HWND, UINT, WPARAM, LPARAM) {
        called = true;
        return LRESULT(0);
    });
    // Releasing from another thread makes tb::IsWindow false at once, but the system window itself
    // lives on until its owner thread does the rest.
    std::thread([hwnd] { tb::DeallocateWindow(hwnd); }).join();
    EXPECT_FALSE(tb::IsWindow(hwnd));
    // Pumping here on the owner thread lets the real window be destroyed, and the test waits for
    // the system's IsWindow to agree.
    ASSERT_TRUE(PumpUntil([&] { return !::IsWindow(hwnd); }));
    EXPECT_FALSE(called); // the handler is gone at once
}

TEST(WindowsPlatform, SynchronizeRunsOnTheMainThreadOrIsWithdrawnByItsCancelEvent)
{
    tb::TSyncQueue queue; // this thread is its main thread
    tb::TEvent cancel(true);
    std::thread::id ranOn;
    bool result = false;
    // The worker blocks inside Synchronize until this thread runs the call; the result records
    // whether it ran.
    std::thread worker([&] { result = queue.Synchronize([&] { ranOn = std::this_thread::get_id(); }); });
    // Pending() counts the calls waiting for the main thread, so this waits until the worker's
    // request is queued.
    ASSERT_TRUE(PumpUntil([&] { return queue.Pending() > 0; }));
    // With a zero timeout, CheckSynchronize runs what is already waiting and returns true because
    // it ran something.
    EXPECT_TRUE(queue.CheckSynchronize(0));
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    bool ran = false;
    std::thread withdrawn([&] { result = queue.Synchronize([&] { ran = true; }, &cancel); });
    ASSERT_TRUE(PumpUntil([&] { return queue.Pending() > 0; }));
    // Setting the cancel event makes the waiting Synchronize return false and withdraws its
    // request, so the main thread finds nothing to run afterwards.
    cancel.SetEvent();
    withdrawn.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(queue.CheckSynchronize(0));
    EXPECT_FALSE(ran);
}

TEST(WindowsPorts, PortMapComesFromTheRegistry)
{
    // Wine's own map names its first serial port: \Device\Serial0 COM1.
    bool found = false;
    for (const auto &e : ReadSerialPortMap()) {
        EXPECT_TRUE(ValidPortName(e.PortName)) << e.PortName;
        EXPECT_EQ(e.DevicePath, "\\\\.\\" + e.PortName);
        found = found || (e.PortName == "COM1" && e.DeviceName == "\\Device\\Serial0");
    }
    EXPECT_TRUE(found);
}

TEST(WindowsDeviceTable, ReservationsAreSharedAndLeaveWithTheirHolder)
{
    // The process ID in the name keeps concurrent runs from sharing one table.
    const std::string name = "TolvaUSBBadgeReader.test" + std::to_string(GetCurrentProcessId());
    // Two objects in one process with the same name open the same table, as two programs would.
    TSharedDeviceTable first(name), second(name);
    ASSERT_TRUE(first.Open()) << first.Error();
    ASSERT_TRUE(second.Open()) << second.Error();
    EXPECT_TRUE(first.Reserve(1234));
    EXPECT_FALSE(second.Reserve(1234)); // a living holder has it
    // 0 marks a free slot, so it can't be reserved.
    EXPECT_FALSE(first.Reserve(0));
    EXPECT_TRUE(second.Reserve(99));
    auto slots = second.Slots();
    // The table always has 20 slots, filled from the front in the order of reservation.
    ASSERT_EQ(slots.size(), 20u);
    EXPECT_EQ(slots[0], 1234u);
    EXPECT_EQ(slots[1], 99u);
    // Release reports success even for a number held by someone else, yet leaves that slot as it
    // is.
    EXPECT_TRUE(second.Release(1234)); // not its own: left alone
    EXPECT_EQ(second.Slots()[0], 1234u);
    {
        TSharedDeviceTable gone(name);
        ASSERT_TRUE(gone.Open());
        EXPECT_TRUE(first.Release(1234));
        EXPECT_TRUE(gone.Reserve(1234));
    } // its holder went: the slot is free again
    EXPECT_EQ(second.Slots()[0], 0u);
    EXPECT_TRUE(second.Reserve(1234));
}

// A COM port whose far side takes what is written (TB_TEST_PORT, set by scripts/test-windows.sh
// once a simulated device plays COM5).
TEST(WindowsSerial, TheEventThreadGoesOnWritingWhileItsHandOverWaitsForTheOpeningThread)
{
    // The test needs a real port with a far side, so it is skipped when the variable is unset, not
    // failed.
    const char *name = std::getenv("TB_TEST_PORT");
    if (name == nullptr)
        GTEST_SKIP() << "no TB_TEST_PORT: needs a COM port with a far side";
    TComm32 port(nullptr);
    // The monitored events are errors, received characters and the output queue running empty; the
    // last one drives OnTxEmptySignal.
    port.SetMonitorEvents(C32Events({evError, evRxChar, evTxEmpty}));
    port.SetDeviceName(name);
    ASSERT_TRUE(port.Open());
    int emptied = 0;
    port.OnTxEmptySignal = [&](TComm32 *) { ++emptied; };
    // The event thread writes the output and hands "output sent" over to this thread, which does
    // not pump: the thread must not wait for it, or the next output would never go.
    ASSERT_EQ(port.Write("a"), 1);
    // Polls the output count every 10 ms for up to ten seconds and reports whether the queue
    // drained.
    auto sent = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (port.OutQueCount() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return port.OutQueCount() == 0;
    };
    ASSERT_TRUE(sent());
    // This write can only drain if the event thread is not stuck waiting for the first hand-over,
    // which this thread has not yet dispatched.
    ASSERT_EQ(port.Write("b"), 1);
    EXPECT_TRUE(sent());
    EXPECT_EQ(emptied, 0); // nothing runs here before this thread dispatches
    // The hand-overs are dispatched only here, so OnTxEmptySignal runs on this thread.
    ASSERT_TRUE(PumpUntil([&] { return emptied > 0; }));
    port.Close();
}

// The SID of the user running this test.
std::vector<uint8_t> UserSid()
{
    HANDLE token = nullptr;
    DWORD size = 0;
    std::vector<uint8_t> info;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // A first call with no buffer fails but reports the size needed; the second call fills a
        // buffer of that size.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        info.resize(size);
        if (!GetTokenInformation(token, TokenUser, info.data(), size, &size))
            info.clear();
        CloseHandle(token);
    }
    // Any failure gives an empty vector, which the caller checks before use.
    if (info.empty())
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER *>(info.data())->User.Sid;
    const auto *bytes = static_cast<const uint8_t *>(sid);
    // The SID is copied out, because the token information it points into is freed on return.
    return std::vector<uint8_t>(bytes, bytes + GetLengthSid(sid));
}

TEST(WindowsDeviceTable, ItsObjectsAreTheUsersAloneAndObjectsOpenToOthersAreRefused)
{
    const std::string name = "TolvaUSBBadgeReader.sd" + std::to_string(GetCurrentProcessId());
    std::vector<uint8_t> user = UserSid();
    ASSERT_FALSE(user.empty());
    TSharedDeviceTable table(name);
    ASSERT_TRUE(table.Open()) << table.Error();
    ASSERT_TRUE(table.Reserve(5));
    const std::wstring wide(name.begin(), name.end());
    // Both named mappings of the table are checked: the slots and the holders.
    for (const std::wstring &object : {wide, wide + L".holders"}) {
        // Opening with READ_CONTROL alone is enough to read the object's security.
        HANDLE h = OpenFileMappingW(READ_CONTROL, FALSE, object.c_str());
        ASSERT_NE(h, nullptr);
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        // GetSecurityInfo allocates sd, which owner and dacl point into; it is freed with
        // LocalFree only after the checks.
        ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_TRUE(EqualSid(owner, user.data()));
        ASSERT_NE(dacl, nullptr);
        // A single entry, allowing the current user, means no one else is let in.
        ASSERT_EQ(dacl->AceCount, 1);
        void *ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, &ace));
        EXPECT_EQ(static_cast<ACE_HEADER *>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart, user.data()));
        LocalFree(sd);
        CloseHandle(h);
    }

    // Objects made beforehand by someone else's rules: no access list at all (everyone in), or
    // one that lets everyone in.
    SECURITY_DESCRIPTOR open{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    // A present but null access list grants everyone all access.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES openToAll{sizeof(SECURITY_ATTRIBUTES), &open, FALSE};
    std::vector<uint8_t> everyone(SECURITY_MAX_SID_SIZE);
    DWORD everyoneSize = static_cast<DWORD>(everyone.size());
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone.data(), &everyoneSize));
    // The buffer has room for the ACL header and two entries, each with a SID of the largest
    // possible size.
    std::vector<uint8_t> aclBytes(sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE));
    auto *acl = reinterpret_cast<ACL *>(aclBytes.data());
    ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(aclBytes.size()), ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user.data()));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, everyone.data()));
    SECURITY_DESCRIPTOR shared{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&shared, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&shared, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES readableByAll{sizeof(SECURITY_ATTRIBUTES), &shared, FALSE};

    // Each case creates, under a fresh name, one of the table's objects with open rules before the
    // table does. Open must then refuse the table and not adopt the object.
    struct Case {
        const char *what;
        std::function<HANDLE(const std::wstring &)> make;
    } cases[] = {
        {"lock without an access list",
         [&](const std::wstring &n) { return CreateMutexW(&openToAll, FALSE, (n + L".lock").c_str()); }},
        {"slots readable by everyone",
         [&](const std::wstring &n) {
             return CreateFileMappingW(INVALID_HANDLE_VALUE, &readableByAll, PAGE_READWRITE, 0, 80, n.c_str());
         }},
        {"holders without an access list",
         [&](const std::wstring &n) {
             return CreateFileMappingW(INVALID_HANDLE_VALUE, &openToAll, PAGE_READWRITE, 0, 80,
                                       (n + L".holders").c_str());
         }},
    };
    int i = 0;
    for (const Case &c : cases) {
        // A counter in the name (.other1, .other2, .other3) gives each case its own table, so the
        // cases don't meet.
        const std::string other = name + ".other" + std::to_string(++i);
        HANDLE squatter = c.make(std::wstring(other.begin(), other.end()));
        ASSERT_NE(squatter, nullptr) << c.what;
        TSharedDeviceTable refused(other);
        EXPECT_FALSE(refused.Open()) << c.what;
        // The error text must say "refused", which tells this failure apart from other failures to
        // open.
        EXPECT_NE(refused.Error().find("refused"), std::string::npos) << c.what << ": " << refused.Error();
        EXPECT_FALSE(refused.Reserve(5)) << c.what;
        CloseHandle(squatter);
        // Closing the only handle removes the object, so the same table now opens with its own
        // objects.
        EXPECT_TRUE(refused.Open()) << c.what << ": " << refused.Error(); // gone with its last handle
    }
}

// The DLLs as a host loads them, beside this program.
struct Library {
    // Null when the DLL can't be loaded; the tests assert on it before use.
    HMODULE module;
    explicit Library(const wchar_t *name) : module(LoadLibraryW(name)) {}
    ~Library()
    {
        if (module != nullptr)
            FreeLibrary(module);
    }
    template <class F>
    F Get(const char *name) const
    {
        // GetProcAddress returns null for a missing export, which the tests use to prove a name is
        // absent. The cast through void * turns its function pointer into F.
        return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    }
};

// The decorated names of this architecture: 4 bytes per argument on 32-bit, the names the
// interface fixes on 64-bit.
#if defined(_WIN64)
constexpr const char *kModels = "TBModelsSupported@12", *kStartCallBack = "TBStartCallBack@28",
                     *kLastError = "TBGetLastError@16", *kOtherStart = "TBStart@16";
#else
// On 32-bit the suffix is 4 bytes per argument: TBStartCallBack has four arguments, so @16.
constexpr const char *kModels = "TBModelsSupported@8", *kStartCallBack = "TBStartCallBack@16",
                     *kLastError = "TBGetLastError@12", *kOtherStart = "TBStart@28";
#endif

TEST(WindowsExports, DecoratedLibraryAnswersByItsDecoratedNames)
{
    Library vc(L"VCTolvaBadge.dll");
    ASSERT_NE(vc.module, nullptr);
    // Undecorated names must not resolve in this library, so a host finds each entry point only by
    // its decorated name.
    EXPECT_EQ(vc.Get<void *>("TBStart"), nullptr); // decorated names only
    EXPECT_EQ(vc.Get<void *>("TBSetCheckCrc"), nullptr);
    // kOtherStart is the other architecture's decoration, so a host of the wrong width finds
    // nothing.
    EXPECT_EQ(vc.Get<void *>(kOtherStart), nullptr); // the other architecture's decoration
    auto initialize = vc.Get<int32_t(TBAPI *)()>("TBInitialize@0");
    auto uninitialize = vc.Get<void(TBAPI *)()>("TBUninitialize@0");
    auto version = vc.Get<int32_t(TBAPI *)()>("TBGetVersion@0");
    auto models = vc.Get<int32_t(TBAPI *)(char *, int32_t *)>(kModels);
    auto start = vc.Get<int32_t(TBAPI *)(const char *, const char *, TCallBackProc, int32_t)>(kStartCallBack);
    auto lastError = vc.Get<int32_t(TBAPI *)(int32_t, char *, int32_t *)>(kLastError);
    ASSERT_TRUE(initialize && uninitialize && version && models && start && lastError);
    EXPECT_EQ(initialize(), 0);
    EXPECT_EQ(version(), 107);
    char text[256];
    // A size of 3 is too small for the list, so the first call returns -3, writes the size needed
    // into size and leaves text alone. The second call, with that size, succeeds.
    int32_t size = 3;
    EXPECT_EQ(models(text, &size), -3); // too small: the size needed, the buffer untouched
    ASSERT_GT(size, 3);
    EXPECT_EQ(models(text, &size), 0);
    EXPECT_NE(std::string(text).find("LSR-73"), std::string::npos);
    // An unknown model name fails with -3 before any port is opened.
    EXPECT_EQ(start("NO-SUCH", "COM1", nullptr, 0), -3);
    // 12345 is a number that no start returned, and it gets -2.
    EXPECT_EQ(lastError(12345, text, &size), -2);
    uninitialize();
}

TEST(WindowsExports, PlainLibraryAnswersByPlainNames)
{
    Library plain(L"TolvaBadge.dll");
    ASSERT_NE(plain.module, nullptr);
    auto initialize = plain.Get<int32_t(TBAPI *)()>("TBInitialize");
    auto setCrc = plain.Get<int32_t(TBAPI *)(int32_t)>("TBSetCheckCrc");
    auto getCrc = plain.Get<int32_t(TBAPI *)()>("TBGetCheckCrc");
    auto stop = plain.Get<int32_t(TBAPI *)(int32_t)>("TBStop");
    auto track = plain.Get<int32_t(TBAPI *)(int32_t, int32_t)>("TBSetTrack");
    ASSERT_TRUE(initialize && setCrc && getCrc && stop && track);
    // Neither decoration of TBStart is present here: this library exports plain names only.
    EXPECT_EQ(plain.Get<void *>("TBStart@28"), nullptr);
    EXPECT_EQ(plain.Get<void *>("TBStart@16"), nullptr);
    EXPECT_EQ(initialize(), 0);
    EXPECT_EQ(setCrc(1), 0);
    EXPECT_EQ(getCrc(), -1);
    // 777 is a number that no start returned: both calls answer -2, like TBGetLastError in the
    // other library.
    EXPECT_EQ(stop(777), -2);
    EXPECT_EQ(track(777, 2), -2);
}

} // namespace
