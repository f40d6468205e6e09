// The protocol framework: channel binding, chunked receive, enabling, sending, ticks and the
// device list; and a protocol over a real serial port on a pseudo-terminal.
#include "drivers/protocol.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "support/Pump.h"
#include "support/SerialFixtures.h"
#include "transport/SerialChannel.h"

#include <deque>
#include <gtest/gtest.h>
#include <thread>

namespace {

// A channel over an in-memory queue. It may announce more than it holds.
class QueueChannel : public TFisicVector {
public:
    // The flag lets a test see the moment a protocol deletes a channel it owns; it is left
    // untouched when no flag is given.
    explicit QueueChannel(bool *destroyed = nullptr) : TFisicVector(nullptr), destroyed_(destroyed) {}
    ~QueueChannel() override
    {
        if (destroyed_)
            *destroyed_ = true;
    }
    // Read hands these bytes out in order, and InQueCount reports their number, but a test may
    // still call OnReceive announcing more than the queue holds.
    std::deque<uint8_t> queued;
    std::string written;
    int reads = 0, timerTicks = 0;
    int32_t writeLimit = -1; // bytes a write takes; -1 all
    bool failOpen = false;

    int32_t InQueCount() override { return static_cast<int32_t>(queued.size()); }
    int32_t OutQueCount() override { return 0; }
    std::string ConnectString() const override { return {}; }
    void SetConnectString(const std::string &) override {}
    int32_t Write(const std::string &t) override
    {
        return WriteBuf(reinterpret_cast<const uint8_t *>(t.data()), static_cast<int32_t>(t.size()));
    }
    int32_t WriteBuf(const uint8_t *t, int32_t len) override
    {
        // A short write takes only writeLimit bytes: with a limit of 2, "abcd" stores "ab" and
        // returns 2, which SendTrama treats as a failed send.
        const int32_t n = writeLimit < 0 ? len : std::min(len, writeLimit);
        written.append(reinterpret_cast<const char *>(t), static_cast<size_t>(n));
        return n;
    }
    // Every call is counted, including one that returns 0 bytes, so a test can check that a short
    // channel costs exactly one empty read.
    int32_t Read(uint8_t *buf, int32_t count) override
    {
        ++reads;
        int32_t n = 0;
        while (n < count && !queued.empty()) {
            buf[n++] = queued.front();
            queued.pop_front();
        }
        return n;
    }
    void TimerProc() override { ++timerTicks; }
    // The failure is thrown before any state changes, so the channel stays disabled and OnConnect
    // is not fired.
    bool Open() override
    {
        if (failOpen)
            throw EVectorError("cannot open");
        FEnabled = true;
        FStato = vsActive;
        if (OnConnect)
            OnConnect(this, 0);
        return true;
    }
    void Close() override
    {
        // Only a channel that is not idle reports a disconnect, so closing twice fires
        // OnDisconnect once.
        if (FStato != vsIdle && OnDisconnect)
            OnDisconnect(this, 0);
        FEnabled = false;
        FStato = vsIdle;
    }
    void PurgeIn() override { queued.clear(); }
    void PurgeOut() override {}
    void Feed(size_t n)
    {
        // Byte i is i * 13 truncated to 8 bits, so a test can check any position: byte 19999 is
        // 259987 mod 256, which is 147.
        for (size_t i = 0; i < n; ++i)
            queued.push_back(static_cast<uint8_t>(i * 13));
    }

private:
    bool *destroyed_;
};

class TestProtocol : public TProtocol {
public:
    TestProtocol(int32_t id, TFisicVector *v) : TProtocol(id, nullptr, v) {}
    TStatiDispo StatoLettore() const override { return sdAttivo; }
    std::string LastTessera() const { return parsed; }
    std::vector<int32_t> chunks;
    std::string parsed;
    int resets = 0;
    bool throwOnParse = false;
    std::thread::id parseThread;
    // The thread, chunk size and bytes are recorded before any throw, so a frame that fails still
    // counts in parsed.
    void ParseData(const uint8_t *b, int32_t n) override
    {
        parseThread = std::this_thread::get_id();
        chunks.push_back(n);
        parsed.append(reinterpret_cast<const char *>(b), static_cast<size_t>(n));
        if (throwOnParse)
            throw tb::Exception("bad frame");
    }
    void ResetState() override { ++resets; }
    // FOwnVettore decides whether SetVector deletes a channel when it is replaced.
    void Own(bool own = true) { FOwnVettore = own; }
    int32_t TickCount() const { return Ticks.load(); }
};

struct HookCatcher {
    std::vector<std::string> messages;
    // The hook stays installed for this object's lifetime and is cleared in the destructor, so a
    // later test never writes into a destroyed vector.
    HookCatcher()
    {
        tb::SetApplicationExceptionHook(
            [this](void *, std::exception_ptr e) { messages.push_back(tb::ExceptionMessage(e)); });
    }
    ~HookCatcher() { tb::SetApplicationExceptionHook(nullptr); }
};

TEST(Protocol, ReceiveReadsInChunksAndNeverSpinsOnAShortChannel)
{
    QueueChannel ch;
    TestProtocol p(1, &ch);
    p.SetEnabled(true);
    ch.Feed(20000);
    ch.OnReceive(&ch, 20000);
    // The protocol reads at most 8192 bytes at a time: 20000 splits into 8192 + 8192 + 3616.
    EXPECT_EQ(p.chunks, (std::vector<int32_t>{8192, 8192, 3616}));
    ASSERT_EQ(p.parsed.size(), 20000u);
    EXPECT_EQ(static_cast<uint8_t>(p.parsed[19999]), static_cast<uint8_t>(19999 * 13));

    // The channel announced more than it holds: one read that yields nothing ends the loop.
    p.chunks.clear();
    ch.reads = 0;
    ch.Feed(100);
    ch.OnReceive(&ch, 20000);
    EXPECT_EQ(p.chunks, std::vector<int32_t>{100});
    // The first read yields all 100 bytes and the second yields 0, which ends the loop. OnReceive
    // with a count of 0 makes no read at all.
    EXPECT_EQ(ch.reads, 2);
    ch.OnReceive(&ch, 0);
    EXPECT_EQ(ch.reads, 2);
}

TEST(Protocol, ADisabledProtocolReadsNothing)
{
    QueueChannel ch;
    TestProtocol p(1, &ch);
    ch.Feed(10);
    ch.OnReceive(&ch, 10);
    // While the protocol is disabled, OnReceive leaves the queue for later.
    EXPECT_EQ(ch.reads, 0);
    EXPECT_EQ(ch.queued.size(), 10u);
    EXPECT_TRUE(p.chunks.empty());
}

TEST(Protocol, ParseErrorsGoToTheApplicationHookAndReceivingGoesOn)
{
    HookCatcher hook;
    QueueChannel ch;
    TestProtocol p(1, &ch);
    p.SetEnabled(true);
    p.throwOnParse = true;
    ch.Feed(5);
    EXPECT_NO_THROW(ch.OnReceive(&ch, 5));
    EXPECT_EQ(hook.messages, std::vector<std::string>{"bad frame"});
    p.throwOnParse = false;
    ch.Feed(3);
    ch.OnReceive(&ch, 3);
    // The count is 8: the 5 bytes of the failed frame plus the 3 that follow.
    EXPECT_EQ(p.parsed.size(), 8u);
}

TEST(Protocol, EnablingResetsAndOpensTheChannelAndNeedsOne)
{
    TestProtocol bare(1, nullptr);
    bare.SetEnabled(true);
    // With no channel, enabling does nothing and ResetState is not called.
    EXPECT_FALSE(bare.Enabled());
    EXPECT_EQ(bare.resets, 0);

    QueueChannel ch;
    TestProtocol p(1, &ch);
    int connects = 0, disconnects = 0;
    p.OnConnect = [&](TFisicVector *s, int32_t) {
        EXPECT_EQ(s, &ch);
        ++connects;
    };
    p.OnDisconnect = [&](TFisicVector *, int32_t) { ++disconnects; };
    p.SetEnabled(true);
    EXPECT_TRUE(p.Enabled());
    EXPECT_TRUE(ch.Enabled());
    EXPECT_EQ(p.resets, 1);
    p.SetEnabled(true);
    // Enabling an already enabled protocol neither resets it nor opens the channel again.
    EXPECT_EQ(p.resets, 1);
    p.SetEnabled(false);
    EXPECT_FALSE(ch.Enabled());
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(disconnects, 1);

    // An opening error passes to the caller and the protocol stays disabled.
    ch.failOpen = true;
    // The failure of Open reaches the caller unchanged.
    EXPECT_THROW(p.SetEnabled(true), EVectorError);
    EXPECT_FALSE(p.Enabled());
}

TEST(Protocol, BindingAChannelWiresItAndLettingGoUnwiresOrFreesIt)
{
    bool ownedGone = false;
    QueueChannel a;
    auto *owned = new QueueChannel(&ownedGone);
    {
        TestProtocol p(7, &a);
        EXPECT_EQ(p.Vector(), &a);
        // Binding gives the channel the protocol's id and its three handlers.
        EXPECT_EQ(a.ID(), 7);
        EXPECT_TRUE(a.OnReceive && a.OnConnect && a.OnDisconnect);

        p.SetVector(owned);
        EXPECT_EQ(a.ID(), 0);
        EXPECT_FALSE(a.OnReceive || a.OnConnect || a.OnDisconnect);
        EXPECT_EQ(owned->ID(), 7);
        p.Own();
        p.SetVector(owned); // the same channel: nothing happens
        EXPECT_FALSE(ownedGone);
        p.SetVector(&a); // an owned channel is freed when replaced
        EXPECT_TRUE(ownedGone);
        // The stack channel must not be deleted, so ownership is dropped before the protocol's
        // destructor runs.
        p.Own(false); // ownership stays as it was: the stack channel is not ours to free
    }
    // A protocol that goes leaves a borrowed channel without handlers into it.
    EXPECT_FALSE(a.OnReceive || a.OnConnect || a.OnDisconnect);
    EXPECT_EQ(a.ID(), 0);
}

TEST(Protocol, SendingTicksAndDefaults)
{
    QueueChannel ch;
    TestProtocol p(3, &ch);
    EXPECT_TRUE(p.SendTrama("\x02"
                            "abc\x03"));
    EXPECT_EQ(ch.written, "\x02"
                          "abc\x03");
    ch.writeLimit = 2;
    // Only 2 of the 4 bytes are taken, so the send reports failure. A protocol with no channel
    // fails too.
    EXPECT_FALSE(p.SendTrama("abcd"));
    TestProtocol bare(4, nullptr);
    EXPECT_FALSE(bare.SendTrama("x"));

    // Ticks count on every call, but the channel's timer runs only while the protocol is enabled.
    p.TimerProc(); // disabled: the channel's timer is not run
    EXPECT_EQ(p.TickCount(), 1);
    EXPECT_EQ(ch.timerTicks, 0);
    p.SetEnabled(true);
    p.TimerProc();
    EXPECT_EQ(p.TickCount(), 2);
    EXPECT_EQ(ch.timerTicks, 1);

    // The section is the demangled type name followed by the id, 3 here.
    EXPECT_EQ(p.ConfigSection(), "(anonymous namespace)::TestProtocol3");
    EXPECT_EQ(p.ConfigFile(), tb::ProgramPath());
    EXPECT_TRUE(p.AutoSave());
}

TEST(Protocol, BytesFromASerialPortReachTheParserOnTheMainThread)
{
    tbtest::PtyPair pty;
    auto *port = new TComm32(nullptr);
    port->SetDeviceName(pty.SlavePath());
    TestProtocol p(2, port);
    // Owning the port makes the protocol delete it when the test ends.
    p.Own();
    p.SetEnabled(true);
    ASSERT_TRUE(port->Enabled());
    pty.WriteAll("\x02"
                 "track2\r\x03");
    // Bytes arrive through the port and are parsed only as PumpUntil dispatches messages, which is
    // why parseThread is the test's own thread. The 9 bytes are STX, "track2", CR and ETX.
    ASSERT_TRUE(tbtest::PumpUntil([&] { return p.parsed.size() >= 9; }));
    EXPECT_EQ(p.parsed, "\x02"
                        "track2\r\x03");
    EXPECT_EQ(p.parseThread, std::this_thread::get_id());
    EXPECT_TRUE(p.SendTrama("ok"));
    EXPECT_EQ(pty.ReadUpTo(2), "ok");
}

} // namespace
