// The operations behind the exported functions: result codes, the context table and its handle
// numbering, the buffer protocol, the library-wide switches, and notification delivery by window
// message and by callback. A test reader class stands in for a device driver.
#include "context/ReaderContext.h"
#include "framework/BadgeRead.h"
#include "framework/CustomBadgeReader.h"
#include "interface/ExportOperations.h"
#include "platform/BadgeDefs.h"
#include "platform/Windows.h"
#include "support/Pump.h"
#include "TolvaBadge.h"

#include <array>
#include <climits>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <thread>

using namespace tbdll;

namespace {

// A reader whose device state the test sets, and which remembers the last instance created.
class TTestReader : public TCustomBadgeReader {
public:
    // Set by the constructor and cleared only by the destructor of the same instance, so after a
    // Start a test reaches the reader that was just made through this pointer.
    static inline TTestReader *last = nullptr;
    // Returned by Status(). It is static and shared by every test, so SetUp puts it back to
    // sdAttivo; the events test switches it to sdTimeout and GetCardStatus then answers 0.
    static inline TStatiDispo state = sdAttivo;
    static inline std::string protocolData; // the card data of the reads the tests post
    // Receives the data that DoWriteTessera gets. An empty string after a test means no write
    // reached any reader.
    static inline std::string written;
    // Atomic because a reader may be destroyed on a thread other than the one that checks this
    // value. A default-constructed id means no reader has been destroyed since the test last reset
    // it.
    static inline std::atomic<std::thread::id> destroyedOn;

    TTestReader(tb::TComponent *owner, const TBadgeFamily &family) : TCustomBadgeReader(owner, family) { last = this; }
    ~TTestReader() override
    {
        // The guard stops the destruction of an older reader from clearing the pointer to a newer
        // one.
        if (last == this)
            last = nullptr;
        destroyedOn = std::this_thread::get_id();
    }
    TStatiDispo Status() override { return state; }

protected:
    // Both protocol hooks are left empty, so starting and stopping the reader builds and tears
    // down no protocol.
    void CreateProtocol() override {}
    void DestroyProtocol() override {}
    // Keeps the data and ignores the second argument, which lets a test compare exactly what the
    // export passed on, for example "1234".
    void DoWriteTessera(const std::string &data, uint8_t) override { written = data; }
};

// A reader whose port cannot be opened.
class TFailingReader : public TTestReader {
public:
    using TTestReader::TTestReader;
    // Activation always throws, which makes Start answer -2 for TST-FAIL while still using up a
    // handle number, as the numbering test shows.
    void SetActive(bool value) override
    {
        if (value)
            throw tb::Exception("error COM9 Comm port busy or not available");
        // Deactivation still reaches the base class, so stopping and destroying this reader works
        // normally.
        TTestReader::SetActive(false);
    }
};

// A reader that dispatches waiting messages while it is deactivated, as a driver does that
// flushes its device on close.
class TDispatchingReader : public TTestReader {
public:
    using TTestReader::TTestReader;
    // Inside a destructor, a virtual call resolves to this class's override. Calling it here makes
    // the dispatching deactivation run even when the reader is destroyed rather than stopped.
    ~TDispatchingReader() override { SetActive(false); }
    void SetActive(bool value) override
    {
        // The dispatch happens only on a change from active to inactive. A message posted before a
        // Stop, such as the restore in the nested-stop test, is therefore delivered while the stop
        // is still in progress.
        if (!value && Active())
            ProcessMessages();
        TTestReader::SetActive(value);
    }
};

// A writer of tracks 1 to 3 at both coercivities, made as reader class R.
template <class R>
TBadgeFamily TestFamily(const char *model)
{
    // Each family has the same capabilities and differs only in model name and reader class.
    // Tracks 1 to 3 and high coercivity define what the IsTrackSupported and
    // IsCoercitivitySupported tests expect.
    return TBadgeFamily{
        .Name = model,
        .Models = {model},
        .Writer = true,
        .Tracks = TrackCodes({1, 2, 3}),
        .HighCoercivity = true,
        .TrackError = "Track not supported",
        .Create = [](tb::TComponent *owner, const TBadgeFamily &family) -> TCustomBadgeReader * {
            // The reader is allocated with new and handed to whoever calls Create.
            return new R(owner, family);
        },
    };
}

const TBadgeFamily kTestFamily = TestFamily<TTestReader>("TST-1");
const TBadgeFamily kFailingFamily = TestFamily<TFailingReader>("TST-FAIL");
const TBadgeFamily kDispatchingFamily = TestFamily<TDispatchingReader>("TST-DISPATCH");
// These namespace-scope registrations run at static initialisation, so Start can find TST-1,
// TST-FAIL and TST-DISPATCH by model name before any test begins.
const TBadgeFamilyRegistration testModels(kTestFamily);
const TBadgeFamilyRegistration failingModels(kFailingFamily);
const TBadgeFamilyRegistration dispatchingModels(kDispatchingFamily);

// A host window that records the notifications it receives.
struct HostWindow {
    // The message id each context is told to post. The window records only this id and ignores
    // everything else it receives.
    static constexpr UINT kMsg = WM_USER + 77;
    std::vector<std::pair<WPARAM, LPARAM>> got;
    // The lambda captures this, so a HostWindow must stay at its address for as long as the window
    // exists. Copying or moving it would leave the window writing into the old object.
    HWND hwnd = tb::AllocateWindow([this](HWND, UINT m, WPARAM w, LPARAM l) {
        if (m == kMsg)
            got.emplace_back(w, l);
        return LRESULT(0);
    });
    ~HostWindow() { tb::DeallocateWindow(hwnd); }
};

// Reads the context's error text into a 256-byte buffer. It uses EXPECT because ASSERT can only be
// used in functions that return void.
std::string LastError(int32_t h)
{
    char buf[256];
    int32_t size = sizeof buf;
    EXPECT_EQ(GetLastError(h, buf, &size), 0);
    return buf;
}

class Exports : public ::testing::Test {
protected:
    void SetUp() override
    {
        TTestReader::state = sdAttivo;
        TTestReader::protocolData.clear();
        TTestReader::written.clear();
        // The checksum and crypt switches are library-wide, and the first test shows they keep
        // working without initialisation. They are reset here so each test starts with both off.
        SetCheckCrc(0);
        SetTvCrypt(0);
    }
    // Uninitialising after every test destroys all contexts, so the next test's numbering starts
    // again at 1.
    void TearDown() override { Uninitialize(); }
};

TEST_F(Exports, EveryHandleExportAnswersItsCodeBeforeInitialisation)
{
    Uninitialize();
    char buf[16] = "untouched";
    int32_t size = sizeof buf, cs = 7, ok = 7;
    EXPECT_EQ(GetVersion(), 107);
    // The header's version macros are the build's version: 1.0.7 is 107.
    EXPECT_EQ(GetVersion(), TOLVABADGE_VERSION_NUMBER);
    // The weighted sum of major, minor and patch is checked separately from the 107 that
    // GetVersion returns.
    EXPECT_EQ(TOLVABADGE_VERSION_MAJOR * 10000 + TOLVABADGE_VERSION_MINOR * 100 + TOLVABADGE_VERSION_PATCH, 10007);
    EXPECT_EQ(Start("TST-1", "", nullptr, 0), -5);
    EXPECT_EQ(StartCallBack("TST-1", "", nullptr, 0), -5);
    // Before Initialize, every export that acts on a handle answers -5.
    for (auto code :
         {Stop(1), GetCurrentOperation(1), GetCardStatus(1), SetTrack(1, 2), SetCoercitivity(1, 1),
          SetWriteTimeout(1, 5), WriteCard(1, "1"), EjectFront(1), EjectBack(1), StopWriteOperation(1),
          GetLastCardData(1, buf, &size), GetLastError(1, buf, &size), GetAllStatus(1, &cs, &ok, buf, &size)})
        EXPECT_EQ(code, -5);
    // The getters whose result is a number answer -2 instead.
    for (auto code : {GetWorkingTrack(1), GetWorkingCoercitivity(1), GetWriteTimeout(1)})
        EXPECT_EQ(code, -2);
    // The yes/no queries answer 0, the same answer they give for "no". IsWriter(5) later shows -1
    // for "yes".
    for (auto code : {IsWriter(1), IsCoercitivitySupported(1, 0), IsTrackSupported(1, 2)})
        EXPECT_EQ(code, 0);
    // The failed calls left every output untouched: the buffer, its size and the card status.
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(size, int32_t(sizeof buf));
    EXPECT_EQ(cs, 7);
    // The switches still change the library-wide defaults.
    EXPECT_EQ(SetCheckCrc(5), 0);
    EXPECT_EQ(GetCheckCrc(), -1);
    EXPECT_EQ(SetTvCrypt(1), 0);
    EXPECT_EQ(GetTvCrypt(), -1);
    EXPECT_EQ(SetTvCrypt(0), 0);
    EXPECT_EQ(GetTvCrypt(), 0);
}

TEST_F(Exports, HandlesAreNumberedFromOneAndFailedStartsConsumeANumber)
{
    HostWindow host;
    ASSERT_EQ(Initialize(), 0);
    EXPECT_EQ(Start("TST-1", "COM1", host.hwnd, HostWindow::kMsg), 1);
    // An unknown model and null names each answer -3, yet each uses up a number: 2 and 3 here, and
    // 4 for the failed TST-FAIL start. The next successful start therefore gets 5.
    EXPECT_EQ(Start("LSR-74", "COM1", host.hwnd, HostWindow::kMsg), -3);
    EXPECT_EQ(Start(nullptr, nullptr, host.hwnd, HostWindow::kMsg), -3);
    EXPECT_EQ(Start("TST-FAIL", "COM9", host.hwnd, HostWindow::kMsg), -2);
    EXPECT_EQ(Stop(4), -2) << "a failed start leaves nothing behind";
    EXPECT_EQ(Start("tst-1", "COM1", host.hwnd, HostWindow::kMsg), 5) << "model names ignore case";
    EXPECT_EQ(Stop(1), 0);
    // None of these names a live context: 0 and -1 are never issued, 1 has just been stopped, 2
    // was a failed start and 99 was never reached.
    for (int32_t h : {0, -1, 1, 2, 99}) {
        EXPECT_EQ(Stop(h), -2);
        EXPECT_EQ(SetTrack(h, 2), -2);
        EXPECT_EQ(IsWriter(h), 0);
    }
    EXPECT_EQ(IsWriter(5), -1);
    // A second initialisation destroys every context and starts the numbering again.
    ASSERT_EQ(Initialize(), 0);
    EXPECT_EQ(IsWriter(5), 0);
    EXPECT_EQ(Start("TST-1", "COM1", host.hwnd, HostWindow::kMsg), 1);
}

TEST_F(Exports, NumberingWrapsToOneAndLookupsFindTheOlderContextFirst)
{
    HostWindow host;
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(Start("TST-1", "", host.hwnd, HostWindow::kMsg), 1);
    ASSERT_EQ(SetWriteTimeout(1, 111), 0);
    // Moving the counter to INT32_MAX - 1 makes the next start take INT32_MAX and the one after
    // wrap to 1, while the first context numbered 1 still exists.
    SetHandleCounter(INT32_MAX - 1);
    EXPECT_EQ(Start("TST-1", "", host.hwnd, HostWindow::kMsg), INT32_MAX);
    EXPECT_EQ(Start("TST-1", "", host.hwnd, HostWindow::kMsg), 1);
    // 111 is the older context's timeout, so a lookup of a duplicated number finds the older
    // context first.
    EXPECT_EQ(GetWriteTimeout(1), 111);
    EXPECT_EQ(Stop(1), 0);
    // With the older context stopped, the lookup reaches the younger one, whose timeout was never
    // set and reads 0.
    EXPECT_EQ(GetWriteTimeout(1), 0) << "the younger context with number 1 remains";
}

TEST_F(Exports, FamilyOperationsReachTheReaderAndStoreErrorTexts)
{
    HostWindow host;
    ASSERT_EQ(Initialize(), 0);
    const int32_t h = Start("TST-1", "COM3", host.hwnd, HostWindow::kMsg);
    ASSERT_GT(h, 0);
    // A new context starts on track 2.
    EXPECT_EQ(GetWorkingTrack(h), 2);
    EXPECT_EQ(SetTrack(h, 3), 0);
    EXPECT_EQ(GetWorkingTrack(h), 3);
    // Track 9 is outside tracks 1 to 3. The family's TrackError text becomes the context's error,
    // and the track stays 3.
    EXPECT_EQ(SetTrack(h, 9), -1);
    EXPECT_EQ(LastError(h), "Track not supported");
    EXPECT_EQ(GetWorkingTrack(h), 3);
    // 0x101 is cut to its low byte, 0x01, so the working coercivity reads back as 1.
    EXPECT_EQ(SetCoercitivity(h, 0x101), 0) << "only the low 8 bits travel";
    EXPECT_EQ(GetWorkingCoercitivity(h), 1);
    EXPECT_EQ(SetWriteTimeout(h, -1), 0);
    EXPECT_EQ(GetWriteTimeout(h), -1);
    EXPECT_EQ(GetCurrentOperation(h), 54);
    // -1 means supported. Tracks go up to 3, and coercivity values up to 1 pass while 2 does not.
    EXPECT_EQ(IsTrackSupported(h, 3), -1);
    EXPECT_EQ(IsTrackSupported(h, 4), 0);
    EXPECT_EQ(IsCoercitivitySupported(h, 1), -1);
    EXPECT_EQ(IsCoercitivitySupported(h, 2), 0);
    EXPECT_EQ(SetTrack(h, 2), 0);
    EXPECT_EQ(WriteCard(h, "1234"), 0);
    EXPECT_EQ(TTestReader::written, "1234");
    // A null data pointer is refused with -1.
    EXPECT_EQ(WriteCard(h, nullptr), -1);
    EXPECT_EQ(EjectFront(h), 0);
    EXPECT_EQ(EjectBack(h), 0);
    EXPECT_EQ(StopWriteOperation(h), 0);
}

TEST_F(Exports, SwitchesApplyToRunningContextsAndToLaterStarts)
{
    HostWindow host;
    ASSERT_EQ(Initialize(), 0);
    const int32_t h = Start("TST-1", "", host.hwnd, HostWindow::kMsg);
    ASSERT_NE(TTestReader::last, nullptr);
    // SetUp turned both switches off, and a new context takes those defaults.
    EXPECT_FALSE(TTestReader::last->CheckCRCTes()) << "contexts start with the library defaults";
    EXPECT_FALSE(TTestReader::last->Crypt());
    EXPECT_EQ(SetCheckCrc(5), 0);
    EXPECT_EQ(GetCheckCrc(), -1);
    // Changing a switch reaches a context that is already running, not only later starts.
    EXPECT_TRUE(TTestReader::last->CheckCRCTes());
    EXPECT_EQ(SetTvCrypt(1), 0);
    EXPECT_TRUE(TTestReader::last->Crypt());
    EXPECT_EQ(WriteCard(h, "1234"), 0);
    EXPECT_EQ(TTestReader::written.size(), 6u) << "checksum appended, then substituted";
    // A start made after the change also takes the new default.
    Start("TST-1", "", host.hwnd, HostWindow::kMsg);
    EXPECT_TRUE(TTestReader::last->Crypt());
}

TEST_F(Exports, BufferProtocol)
{
    // CopyToBuffer is the one implementation behind every text export.
    char buf[8];
    int32_t size;
    // Each case gives the text, the capacity passed in, the expected result and the size
    // afterwards. The size afterwards is the length plus the terminator, for example 4 for "abc"
    // and 1 for "".
    struct Case {
        const char *text;
        int32_t capacity;
        int32_t result;
        int32_t sizeAfter;
    } cases[] = {
        {"abc", 4, 0, 4}, {"abc", 3, -3, 4}, {"abc", 0, -3, 4}, {"abc", -5, -3, 4}, {"", 1, 0, 1}, {"", 0, -3, 1},
    };
    for (const auto &c : cases) {
        // Filling the buffer with 'x' makes an untouched buffer visible in the failure branch.
        std::memset(buf, 'x', sizeof buf);
        size = c.capacity;
        EXPECT_EQ(CopyToBuffer(c.text, buf, &size), c.result) << c.text << " " << c.capacity;
        EXPECT_EQ(size, c.sizeAfter);
        if (c.result == 0)
            EXPECT_STREQ(buf, c.text);
        else
            EXPECT_EQ(buf[0], 'x') << "the buffer is untouched when the text does not fit";
    }
    // A null size pointer answers -1.
    EXPECT_EQ(CopyToBuffer("abc", buf, nullptr), -1);
    size = 8;
    // A null buffer with a non-zero capacity answers -1 and leaves the size alone.
    EXPECT_EQ(CopyToBuffer("abc", nullptr, &size), -1);
    EXPECT_EQ(size, 8);
    size = 0;
    EXPECT_EQ(CopyToBuffer("abc", nullptr, &size), -3) << "a size query needs no buffer";
    EXPECT_EQ(size, 4);
}

TEST_F(Exports, ReaderEventsReachAHostWindowAsNotifications)
{
    HostWindow host;
    ASSERT_EQ(Initialize(), 0);
    const int32_t h = Start("TST-1", "", host.hwnd, HostWindow::kMsg);
    ASSERT_GT(h, 0);
    // Messages posted to the reader's own window play the part of driver events.
    HWND reader = TTestReader::last->Handle();
    TTestReader::protocolData = "0123456789";
    PostMessageW(reader, WMP_BADGESTATUS, 1, 2);
    PostBadgeRead(reader, 1, BADGEREAD_OK, TTestReader::protocolData);
    PostBadgeRead(reader, 1, BADGEREAD_BADCRC, TTestReader::protocolData);
    PostBadgeRead(reader, 1, BADGEREAD_FAILED, TTestReader::protocolData);
    PostMessageW(reader, WMP_BADINSERT, 0, 0);
    PostMessageW(reader, WMP_TIMEOUT, 0, 0);
    PostMessageW(reader, WMP_RESTORE, 0, 0);
    PostMessageW(reader, WMP_CMDDONE, '7', 0);
    PostMessageW(reader, WMP_DEVERROR, '6', 21);
    PostMessageW(reader, WMP_COMMERROR, 0, 0);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return host.got.size() >= 10; }));
    // Traced against the posts above: status becomes 4 and carries its lparam 2, while the rest
    // carry the handle. A good read gives 7, a bad CRC 1, a failed read 5, a bad insert 3, a
    // timeout 9, a restore 8, a done command 10, and both device and communication errors 6.
    const std::vector<std::pair<WPARAM, LPARAM>> expected = {{4, 2}, {7, h}, {1, h},  {5, h}, {3, h},
                                                             {9, h}, {8, h}, {10, h}, {6, h}, {6, h}};
    EXPECT_EQ(host.got, expected);
    EXPECT_EQ(GetCardStatus(h), 2);
    EXPECT_EQ(LastError(h), "Communication Error") << "the second of two errors";
    int32_t cs = 0, ok = 9;
    char buf[32];
    int32_t size = 4;
    // 4 bytes cannot hold the 11 that "0123456789" needs with its terminator, so the call answers
    // -3. It still fills in the card status and the read flag.
    EXPECT_EQ(GetAllStatus(h, &cs, &ok, buf, &size), -3);
    EXPECT_EQ(cs, 2);
    EXPECT_EQ(ok, 0) << "the failed read came after the good one";
    EXPECT_EQ(size, 11);
    // size now holds 11 from the previous call, so this call fits.
    EXPECT_EQ(GetLastCardData(h, buf, &size), 0);
    EXPECT_STREQ(buf, "0123456789") << "a failed read keeps the card data";
    TTestReader::state = sdTimeout;
    EXPECT_EQ(GetCardStatus(h), 0);
    EXPECT_EQ(GetAllStatus(h, &cs, &ok, buf, &size), 0);
    EXPECT_EQ(cs, 0);
}

// Static members let a plain function pointer reach the log. throwOn picks the notification code
// that makes the callback throw, and stopInside makes it stop its own handle.
struct CallbackLog {
    static inline std::vector<std::array<int64_t, 4>> calls;
    static inline int throwOn = -1;
    static inline bool stopInside = false;
    static void TBAPI Callback(int32_t h, uint32_t w, uint32_t l, int32_t user)
    {
        calls.push_back({h, w, l, user});
        if (stopInside)
            Stop(h);
        if (static_cast<int>(w) == throwOn)
            throw std::runtime_error("host callback failed");
    }
};

TEST_F(Exports, CallbacksRunLaterOnTheStartingThreadAndAThrowingCallbackBecomesAnErrorNotification)
{
    CallbackLog::calls.clear();
    // 6 is the error notification, so every error delivered raises another one. The test checks
    // this cycle advances one dispatch at a time.
    CallbackLog::throwOn = 6;
    ASSERT_EQ(Initialize(), 0);
    const int32_t h = StartCallBack("TST-1", "COM3", &CallbackLog::Callback, -42);
    ASSERT_GT(h, 0);
    TTestReader::protocolData = "55";
    PostBadgeRead(TTestReader::last->Handle(), 1, BADGEREAD_OK, TTestReader::protocolData);
    PostMessageW(TTestReader::last->Handle(), WMP_COMMERROR, 0, 0);
    // Nothing is delivered until this thread pumps messages, even though the events were posted.
    EXPECT_TRUE(CallbackLog::calls.empty());
    // Each notification 6 makes the callback throw, which posts a new 6: one per dispatch, never
    // a recursive call.
    ASSERT_TRUE(tbtest::PumpUntil([&] { return CallbackLog::calls.size() >= 5; }));
    // The good read arrives as 7 with the handle as its lparam, and the user value -42 is passed
    // through unchanged.
    EXPECT_EQ(CallbackLog::calls[0], (std::array<int64_t, 4>{h, 7, h, -42}));
    for (size_t i = 1; i < CallbackLog::calls.size(); ++i)
        EXPECT_EQ(CallbackLog::calls[i][1], 6);
    EXPECT_EQ(LastError(h), "host callback failed");
    CallbackLog::throwOn = -1;
    const size_t before = CallbackLog::calls.size();
    // After throwing stops, one error that was already posted is still delivered, and then nothing
    // more arrives.
    tbtest::DispatchWaiting();
    EXPECT_EQ(CallbackLog::calls.size(), before + 1) << "the last notification 6 arrives once more, then quiet";
}

// What a host sees of a read result while it handles its notification: the card (asked twice,
// first with a buffer too small) and GetAllStatus's read flag and card.
struct ReadSeen {
    WPARAM code;
    std::string card, again, all;
    int32_t readOk;
    bool operator==(const ReadSeen &) const = default;
};

std::ostream &operator<<(std::ostream &os, const ReadSeen &r)
{
    return os << "{" << r.code << " " << r.card << "/" << r.again << "/" << r.all << " ok " << r.readOk << "}";
}

// Asks for the card first with a 1-byte buffer to learn the size it needs, then again with that
// size. It then asks once more with the full buffer, and finally asks GetAllStatus for the read
// flag and the card.
ReadSeen SeeRead(int32_t h, WPARAM code)
{
    ReadSeen r{code, {}, {}, {}, 0};
    char buf[64];
    int32_t size = 1;
    // The second call runs only if the first reported "too small" and the size it asked for fits
    // in 64 bytes.
    if (GetLastCardData(h, buf, &size) == -3 && size <= int32_t(sizeof buf) && GetLastCardData(h, buf, &size) == 0)
        r.card = buf;
    size = sizeof buf;
    if (GetLastCardData(h, buf, &size) == 0)
        r.again = buf;
    int32_t cs = 0;
    size = sizeof buf;
    if (GetAllStatus(h, &cs, &r.readOk, buf, &size) == 0)
        r.all = buf;
    return r;
}

struct ReadHost {
    static inline int32_t handle = 0;
    static inline std::vector<ReadSeen> seen;
    static void TBAPI Callback(int32_t h, uint32_t w, uint32_t, int32_t)
    {
        if (w == NOTIFY_CARD_READ || w == NOTIFY_READ_FAILED)
            seen.push_back(SeeRead(h, w));
    }
};

// Reads that come before the host's thread gets to their notifications: each notification gives
// the host its own read, in callback and in window-message mode; between notifications the context
// holds the last read.
TEST_F(Exports, EachReadNotificationGivesTheHostItsOwnRead)
{
    // Runs once with callback delivery and once with window messages. The window's procedure
    // passes the lparam on as the handle, matching the window notifications in the events test.
    for (const bool callback : {true, false}) {
        ReadHost::seen.clear();
        ASSERT_EQ(Initialize(), 0);
        const HWND host = tb::AllocateWindow([](HWND, UINT m, WPARAM w, LPARAM l) {
            if (m == HostWindow::kMsg)
                ReadHost::Callback(static_cast<int32_t>(l), static_cast<uint32_t>(w), 0, 0);
            return LRESULT(0);
        });
        const int32_t h = callback ? StartCallBack("TST-1", "", &ReadHost::Callback, 0)
                                   : Start("TST-1", "", host, HostWindow::kMsg);
        ASSERT_GT(h, 0);
        const HWND reader = TTestReader::last->Handle();
        // All four reads are posted before any pumping. The failed read carries no card data.
        PostBadgeRead(reader, 1, BADGEREAD_OK, "1111");
        PostBadgeRead(reader, 1, BADGEREAD_OK, "2222");
        PostBadgeRead(reader, 1, BADGEREAD_FAILED);
        PostBadgeRead(reader, 1, BADGEREAD_OK, "3333");
        // The reader handles its messages before the host's notifications come to their turn.
        ASSERT_TRUE(tbtest::PumpUntil([&] { return ReadHost::seen.size() >= 4; })) << callback;
        // The failed read shows "2222" with read flag 0: the context keeps the previous card and
        // clears only the flag.
        const std::vector<ReadSeen> expected = {{7, "1111", "1111", "1111", 1},
                                                {7, "2222", "2222", "2222", 1},
                                                {5, "2222", "2222", "2222", 0},
                                                {7, "3333", "3333", "3333", 1}};
        EXPECT_EQ(ReadHost::seen, expected) << (callback ? "callback" : "window");
        // Once every notification has been handled, the context holds the last read, 3333.
        EXPECT_EQ(SeeRead(h, 0), (ReadSeen{0, "3333", "3333", "3333", 1}));
        // The contexts are uninitialised before the window they notify is freed.
        Uninitialize();
        tb::DeallocateWindow(host);
    }
}

TEST_F(Exports, ACallbackMayStopItsOwnContext)
{
    CallbackLog::calls.clear();
    CallbackLog::throwOn = -1;
    CallbackLog::stopInside = true;
    ASSERT_EQ(Initialize(), 0);
    const int32_t h = StartCallBack("TST-1", "", &CallbackLog::Callback, 0);
    // The restore's callback stops the context, so the timeout posted after it must not be
    // delivered.
    PostMessageW(TTestReader::last->Handle(), WMP_RESTORE, 0, 0);
    PostMessageW(TTestReader::last->Handle(), WMP_TIMEOUT, 0, 0);
    ASSERT_TRUE(tbtest::PumpUntil([&] { return !CallbackLog::calls.empty(); }));
    // The extra pumping gives a late notification time to show up before the count is checked.
    tbtest::PumpFor(std::chrono::milliseconds(50));
    CallbackLog::stopInside = false;
    EXPECT_EQ(CallbackLog::calls.size(), 1u) << "nothing is delivered after the stop";
    EXPECT_EQ(Stop(h), -2);
}

TEST_F(Exports, ACallbackThatStopsTheContextWhileItIsBeingStoppedFindsNothing)
{
    CallbackLog::calls.clear();
    CallbackLog::throwOn = -1;
    CallbackLog::stopInside = true;
    ASSERT_EQ(Initialize(), 0);
    // TST-DISPATCH dispatches waiting messages while it is being deactivated. The restore is
    // therefore delivered inside Stop, and its callback calls Stop on the same handle.
    const int32_t h = StartCallBack("TST-DISPATCH", "", &CallbackLog::Callback, 0);
    ASSERT_GT(h, 0);
    PostMessageW(TTestReader::last->Handle(), WMP_RESTORE, 0, 0);
    // The stop dispatches the restore, whose callback stops the same handle again.
    EXPECT_EQ(Stop(h), 0);
    CallbackLog::stopInside = false;
    ASSERT_EQ(CallbackLog::calls.size(), 1u);
    EXPECT_EQ(CallbackLog::calls[0][1], NOTIFY_RESTORED);
    EXPECT_EQ(Stop(h), -2);
}

// A host that uninitialises on one thread while another is inside an export: the other thread
// gets clear codes, never a freed lock or table (ASan and TSan builds run this too).
TEST_F(Exports, UninitialisingWhileAnotherThreadIsInsideAnExportGivesCodes)
{
    // The first pass leaves the table empty, so the other thread sees only -5 or -2. The second
    // pass starts handle 1 on this thread, so the other thread may also see -1 for a reader that
    // is not its own.
    for (const bool startReaders : {false, true}) {
        ASSERT_EQ(Initialize(), 0);
        std::atomic<bool> done{false};
        std::atomic<int> calls{0};
        std::set<int32_t> statusCodes, textCodes, trackCodes;
        std::thread other([&] {
            char buf[64];
            for (; !done.load(); ++calls) {
                statusCodes.insert(GetCardStatus(1));
                int32_t size = sizeof buf;
                textCodes.insert(GetLastError(1, buf, &size));
                trackCodes.insert(GetWorkingTrack(1));
                // Each Initialize restarts numbering and only one reader is started, so handle 2
                // never exists here.
                EXPECT_EQ(IsWriter(2), 0);
            }
        });
        // Both sides keep going until each has made its share of calls while the other ran.
        for (int round = 0; round < 2000 || calls.load() < 2000; ++round) {
            Uninitialize();
            ASSERT_EQ(Initialize(), 0);
            if (startReaders) {
                ASSERT_EQ(StartCallBack("TST-1", "", &CallbackLog::Callback, 0), 1);
            }
        }
        done = true;
        other.join();
        Uninitialize();
        const std::set<int32_t> idle = {-5, -2};
        if (!startReaders) {
            // std::includes(idle, codes) checks that every code seen is in the idle set. Both are
            // std::set, so both ranges are sorted as it requires.
            EXPECT_TRUE(std::includes(idle.begin(), idle.end(), statusCodes.begin(), statusCodes.end()));
            EXPECT_TRUE(std::includes(idle.begin(), idle.end(), textCodes.begin(), textCodes.end()));
            EXPECT_EQ(trackCodes, std::set<int32_t>{-2});
        } else {
            // The reader belongs to the other thread: its status and settings are refused here,
            // its texts are not.
            for (int32_t code : statusCodes) {
                EXPECT_TRUE(code == -5 || code == -2 || code == -1) << code;
            }
            for (int32_t code : textCodes) {
                EXPECT_TRUE(code == -5 || code == -2 || code == 0) << code;
            }
            for (int32_t code : trackCodes) {
                EXPECT_TRUE(code == -2 || code == -1) << code;
            }
        }
    }
}

// A reader belongs to the thread that started it: another thread may read its texts and ask
// what its model can do, and is refused the rest with a code and a reason.
TEST_F(Exports, AReaderBelongsToTheThreadThatStartedIt)
{
    ASSERT_EQ(Initialize(), 0);
    // Reset so that the owner thread's pump condition waits for this test's own destruction.
    TTestReader::destroyedOn = std::thread::id();
    std::promise<int32_t> started;
    std::thread::id ownerId;
    std::thread owner([&] {
        ownerId = std::this_thread::get_id();
        started.set_value(StartCallBack("TST-1", "", &CallbackLog::Callback, 0));
        // Pumps until the reader is destroyed here, by an uninitialisation on another thread.
        tbtest::PumpUntil([] { return TTestReader::destroyedOn.load() != std::thread::id(); });
    });
    // Blocks until the owner thread has started the reader and passed back its handle.
    const int32_t h = started.get_future().get();
    ASSERT_GT(h, 0);
    char buf[128];
    int32_t size = sizeof buf, cs = 0, ok = 0;
    // From this thread, every call that acts on the reader or reads its state answers -1, and so
    // does Stop.
    for (int32_t code :
         {SetTrack(h, 1), SetCoercitivity(h, 1), SetWriteTimeout(h, 3), WriteCard(h, "1"), EjectFront(h), EjectBack(h),
          StopWriteOperation(h), GetCurrentOperation(h), GetCardStatus(h), GetAllStatus(h, &cs, &ok, buf, &size),
          GetWorkingTrack(h), GetWorkingCoercitivity(h), GetWriteTimeout(h), Stop(h)})
        EXPECT_EQ(code, -1);
    EXPECT_EQ(LastError(h), "Called on a thread other than the one that started the reader");
    // The card text and the model queries are still answered from a thread that does not own the
    // reader.
    EXPECT_EQ(GetLastCardData(h, buf, &size), 0);
    EXPECT_EQ(IsWriter(h), -1);
    EXPECT_EQ(IsTrackSupported(h, 3), -1);
    EXPECT_EQ(IsCoercitivitySupported(h, 1), -1);
    EXPECT_TRUE(TTestReader::written.empty()) << "nothing reached the reader";
    // Uninitialising here: the reader leaves the table at once and is destroyed on its thread.
    Uninitialize();
    // The context has already left the table, so the lookup answers "not initialised" even before
    // the owner thread has destroyed the reader.
    EXPECT_EQ(GetLastCardData(h, buf, &size), -5);
    owner.join();
    EXPECT_EQ(TTestReader::destroyedOn.load(), ownerId);
}

TEST_F(Exports, AReaderWhoseThreadEndedIsStoppedByAnyThread)
{
    ASSERT_EQ(Initialize(), 0);
    int32_t h1 = 0, h2 = 0;
    // The thread that starts both readers ends before any of them is stopped.
    std::thread([&] {
        h1 = StartCallBack("TST-1", "", &CallbackLog::Callback, 0);
        h2 = StartCallBack("TST-1", "", &CallbackLog::Callback, 0);
    }).join();
    ASSERT_GT(h1, 0);
    ASSERT_GT(h2, 0);
    TTestReader::destroyedOn = std::thread::id();
    // Once the owning thread has ended, Stop succeeds here and the reader is destroyed on this
    // thread.
    EXPECT_EQ(Stop(h1), 0);
    EXPECT_EQ(TTestReader::destroyedOn.load(), std::this_thread::get_id());
    EXPECT_EQ(Stop(h1), -2);
    // Only the stop is allowed: other calls on h2 are still refused with -1.
    EXPECT_EQ(SetTrack(h2, 1), -1) << "the rest stays refused: the reader is not this thread's";
    TTestReader::destroyedOn = std::thread::id();
    Uninitialize();
    EXPECT_EQ(TTestReader::destroyedOn.load(), std::this_thread::get_id());
}

TEST_F(Exports, AThreadThatEndsWithoutPumpingStillDestroysItsUninitialisedReaders)
{
    ASSERT_EQ(Initialize(), 0);
    std::promise<void> started, uninitialised;
    std::thread::id ownerId;
    TTestReader::destroyedOn = std::thread::id();
    std::thread owner([&] {
        ownerId = std::this_thread::get_id();
        EXPECT_GT(StartCallBack("TST-1", "", &CallbackLog::Callback, 0), 0);
        started.set_value();
        // The owner waits on a future instead of pumping messages, so the destruction handed to it
        // cannot run through a dispatched message.
        uninitialised.get_future().wait();
        // Ends without dispatching a message: the destruction handed to it runs as it ends.
    });
    started.get_future().wait();
    // Uninitialize returns without destroying the reader here, because the reader belongs to the
    // owner thread.
    Uninitialize();
    EXPECT_EQ(TTestReader::destroyedOn.load(), std::thread::id()) << "not destroyed on this thread";
    uninitialised.set_value();
    owner.join();
    EXPECT_EQ(TTestReader::destroyedOn.load(), ownerId);
}

TEST(Context, WithoutAReaderTheReaderIsRefused)
{
    // A context created with no reader.
    TReaderContext ctx(nullptr);
    try {
        // The try/catch lets the test check the exception's message, not just its type.
        ctx.Reader();
        FAIL() << "no exception";
    } catch (const tb::Exception &e) {
        EXPECT_EQ(e.Message(), "Device not active");
    }
    // An unknown model makes Start throw EBadModelError.
    EXPECT_THROW(ctx.Start("NOPE", "", false, false), EBadModelError);
}

} // namespace
