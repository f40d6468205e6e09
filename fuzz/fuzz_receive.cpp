// The receive parser of one device family, fed as the serial layer feeds it: chunks of random
// size, the clock advancing between them, the protocol's timer ticking every 55 ms of that clock,
// and every message the protocol posts handled by a badge reader as in a running library.
//
// Built once per family with TB_FUZZ_MODEL, one of the family's model names: the protocol comes
// from the registered class's MakeProtocol, so the harness knows nothing of the family. A protocol
// with a channel talks through a channel of this harness instead (what it sends goes nowhere,
// what it reads is the chunk); one without (a data module's port) is fed its bytes directly.
//
// Input: one settings byte (bits 0-2 the working track, 0 meaning 2; bit 4 the checksum; bit 5
// the digit substitution), then chunks of [length][gap in 4 ms steps][bytes].
#include "FuzzClock.h"
#include "FuzzInput.h"
#include "drivers/protocol.h"
#include "framework/CustomBadgeReader.h"
#include "platform/Application.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#ifndef TB_FUZZ_MODEL
#error "TB_FUZZ_MODEL names the model whose family is fuzzed"
#endif

namespace {

constexpr uint32_t kTickMs = 55;

// A channel that is always open: reads serve the chunk being fed, writes are taken and dropped.
class TFuzzChannel : public TFisicVector {
public:
    using TFisicVector::TFisicVector;
    void Feed(const std::string &bytes)
    {
        pending_ = bytes;
        at_ = 0;
    }
    int32_t InQueCount() override { return static_cast<int32_t>(pending_.size() - at_); }
    int32_t OutQueCount() override { return 0; }
    std::string ConnectString() const override { return DeviceName(); }
    void SetConnectString(const std::string &) override {}
    int32_t Write(const std::string &Trama) override { return static_cast<int32_t>(Trama.size()); }
    int32_t WriteBuf(const uint8_t *, int32_t len) override { return len; }
    int32_t Read(uint8_t *Buf, int32_t count) override
    {
        const size_t n = std::min(pending_.size() - at_, static_cast<size_t>(count < 0 ? 0 : count));
        std::copy_n(pending_.data() + at_, n, Buf);
        at_ += n;
        return static_cast<int32_t>(n);
    }
    bool Open() override
    {
        FEnabled = true;
        FStato = vsActive;
        return true;
    }
    void Close() override
    {
        FEnabled = false;
        FStato = vsIdle;
    }
    bool Reopen() override { return Open(); }
    void PurgeIn() override { at_ = pending_.size(); }
    void PurgeOut() override {}

private:
    std::string pending_;
    size_t at_ = 0;
};

// A reader that takes a protocol made outside it.
class TFuzzReader : public TCustomBadgeReader {
public:
    using TCustomBadgeReader::TCustomBadgeReader;
    void Adopt(std::unique_ptr<TBadgeProtocol> protocol) { ProtB = std::move(protocol); }
    TStatiDispo Status() override { return ProtB ? ProtB->StatoLettore() : sdTimeout; }

protected:
    std::string GetProtocolTessera() override { return ProtB ? ProtB->LastTessera() : std::string(); }
};

const TBadgeReaderClass *FamilyClass()
{
    static const TBadgeReaderClass *cls = [] {
        const TBadgeReaderClass *c = FindBadgeReaderClass(TB_FUZZ_MODEL);
        if (c == nullptr || c->MakeProtocol == nullptr) {
            std::fprintf(stderr, "fuzz_receive: %s is not registered with a protocol\n", TB_FUZZ_MODEL);
            std::abort();
        }
        return c;
    }();
    return cls;
}

void DispatchWaiting()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
}

void Check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_receive %s: %s\n", TB_FUZZ_MODEL, what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // No port of the machine is looked at: every port name resolves to nothing.
    ::setenv("TOLVABADGE_PORTMAP", "/dev/null", 1);
    tb::SetMessageBoxSink([](const std::string &) {});
    // Errors a parser raises go where the serial layer sends them: the application hook.
    tb::SetApplicationExceptionHook([](void *, std::exception_ptr) {});
    FamilyClass();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tbfuzz::FuzzInput in(data, size);
    tbfuzz::SetClock(1000000);
    const uint8_t settings = in.Byte();
    const int32_t track = (settings & 7) != 0 ? (settings & 7) : 2;

    {
        TFuzzReader reader(nullptr);
        reader.SetCheckCRCTes((settings & 0x10) != 0);
        reader.SetCrypt((settings & 0x20) != 0);
        std::unique_ptr<TBadgeProtocol> made = FamilyClass()->MakeProtocol(reader.Handle());
        auto *protocol = dynamic_cast<TProtocol *>(made.get());
        Check(protocol != nullptr, "the family's protocol is not a TProtocol: it needs a harness of its own");
        TFuzzChannel *channel = nullptr;
        if (protocol->Vector() != nullptr) {
            channel = new TFuzzChannel(reader.Handle());
            protocol->SetVector(channel); // the protocol owns it, as it owned the one it made
        }
        reader.Adopt(std::move(made));
        try {
            reader.SetTrack(track);
            protocol->SetEnabled(true);
        } catch (const std::exception &) {
            // A family that cannot open its port still parses what it is given.
        }
        uint32_t nextTick = tbfuzz::Clock() + kTickMs;
        while (!in.Empty()) {
            const size_t length = in.Byte();
            tbfuzz::AdvanceClock(4u * in.Byte());
            while (static_cast<int32_t>(tbfuzz::Clock() - nextTick) >= 0) {
                try {
                    protocol->TimerProc();
                } catch (const std::exception &) {
                }
                nextTick += kTickMs;
            }
            const std::string chunk = in.Bytes(length);
            if (channel != nullptr) {
                channel->Feed(chunk);
                protocol->DoReceive(channel, static_cast<int32_t>(chunk.size()));
            } else {
                try {
                    protocol->ParseData(reinterpret_cast<const uint8_t *>(chunk.data()),
                                        static_cast<int32_t>(chunk.size()));
                } catch (const std::exception &) {
                }
            }
            DispatchWaiting();
        }
    }
    DispatchWaiting();
    return 0;
}
