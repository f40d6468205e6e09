// The receive parser of one device family on a serial line, fed as the serial layer feeds it:
// chunks of random size through the port's receive event, the clock advancing between them, the
// reader's timer ticking at its own interval on that clock, and every message the protocol posts
// handled by the family's own reader, as in a running library.
//
// Built once per family with TB_FUZZ_MODEL, one of the family's model names; it ticks at the
// family's timer period. The reader is the registered family of the model, activated as a
// host activates it; the ports it opens (its protocol's channel or its data module's port
// component) are this target's (FuzzSerialPort.h), so the harness knows nothing of the family.
//
// Input: one settings byte (bits 0-2 the working track, 0 meaning 2; bit 3 high coercivity; bit 4
// the checksum; bit 5 the digit substitution; bit 6 line events), then records of
// [length][gap in 4 ms steps][length bytes]. With line events, the lengths 0xFC to 0xFF are
// events instead: 0xFF the line hangs up, 0xFE it is back, 0xFD a line error, 0xFC the host
// writes a card, whose data is a count byte and that many bytes.
//
// TB_FUZZ_TRACE set in the environment prints the exchange and the reader's events (replay_<name>
// on a seed shows what the seed does).
#include "FuzzClock.h"
#include "FuzzInput.h"
#include "FuzzMessages.h"
#include "FuzzSerialPort.h"
#include "framework/CustomBadgeReader.h"
#include "platform/Application.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#ifndef TB_FUZZ_MODEL
#error "TB_FUZZ_MODEL names the model whose family is fuzzed"
#endif

namespace {

enum : uint8_t { kWriteCard = 0xFC, kLineError = 0xFD, kBack = 0xFE, kHangUp = 0xFF };

const TBadgeFamily *FamilyClass()
{
    static const TBadgeFamily *cls = [] {
        const TBadgeFamily *c = FindBadgeReaderClass(TB_FUZZ_MODEL);
        if (c == nullptr || c->MakeProtocol == nullptr) {
            std::fprintf(stderr, "fuzz_receive: %s is not registered with a protocol\n", TB_FUZZ_MODEL);
            std::abort();
        }
        return c;
    }();
    return cls;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // No port of the machine is looked at: the port map holds COM1 alone, as a USB-serial
    // adapter, so that a family that looks for its adapter again after a hang-up finds it.
    static std::string map = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tbfuzz-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr)
            return std::string("/dev/null");
        const std::string file = dir + "/portmap";
        if (FILE *f = std::fopen(file.c_str(), "w")) {
            std::fputs("\\Device\\ProlificSerial0 COM1 /dev/null\n", f);
            std::fclose(f);
        }
        return file;
    }();
    std::atexit([] {
        if (map != "/dev/null") {
            std::remove(map.c_str());
            std::remove(map.substr(0, map.rfind('/')).c_str());
        }
    });
    ::setenv("TOLVABADGE_PORTMAP", map.c_str(), 1);
    tb::SetMessageBoxSink([](const std::string &) {});
    // Errors a parser raises go where the serial layer sends them: the application hook.
    tb::SetApplicationExceptionHook([](void *, std::exception_ptr) {});
    FamilyClass();
    TFuzzSerialPort::trace = std::getenv("TB_FUZZ_TRACE") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tbfuzz::FuzzInput in(data, size);
    tbfuzz::SetClock(1000000);
    const uint8_t settings = in.Byte();
    const int32_t track = (settings & 7) != 0 ? (settings & 7) : 2;
    const bool lineEvents = (settings & 0x40) != 0;

    {
        std::unique_ptr<TCustomBadgeReader> reader(FamilyClass()->NewReader(nullptr));
        // The card data of each read is taken as a host takes it.
        reader->OnReadedBadge = [](TCustomBadgeReader *, const std::string &card) {
            if (TFuzzSerialPort::trace)
                std::fprintf(stderr, "card read: %s\n", card.c_str());
        };
        if (TFuzzSerialPort::trace) {
            reader->OnError = [](TCustomBadgeReader *, uint8_t command, uint8_t code, const std::string &text) {
                std::fprintf(stderr, "error %u/%u %s\n", command, code, text.c_str());
            };
            reader->OnTimeout = [](TCustomBadgeReader *) { std::fprintf(stderr, "device silent\n"); };
            reader->OnRestore = [](TCustomBadgeReader *) { std::fprintf(stderr, "device answers\n"); };
            reader->OnWritedBadge = [](TCustomBadgeReader *) { std::fprintf(stderr, "card written\n"); };
            reader->OnFailReadBadge = [](TCustomBadgeReader *) { std::fprintf(stderr, "read failed\n"); };
            reader->OnBadCRCData = [](TCustomBadgeReader *) { std::fprintf(stderr, "bad checksum\n"); };
        }
        reader->SetCheckCRCTes((settings & 0x10) != 0);
        reader->SetCrypt((settings & 0x20) != 0);
        reader->SetCoercitivity((settings & 0x08) != 0 ? hico : loco);
        reader->SetCOM("COM1");
        try {
            reader->SetTrack(track);
        } catch (const std::exception &) {
            // A track the model refuses leaves its default.
        }
        try {
            reader->SetActive(true);
        } catch (const std::exception &) {
            // A family that could not start still parses what it is given.
        }
        // The reader's timer period, as its family sets it.
        const auto kTickMs = static_cast<uint32_t>(FamilyClass()->TimerMs);
        uint32_t nextTick = tbfuzz::Clock() + kTickMs;
        while (!in.Empty()) {
            const uint8_t length = in.Byte();
            tbfuzz::AdvanceClock(4u * in.Byte());
            while (static_cast<int32_t>(tbfuzz::Clock() - nextTick) >= 0) {
                tbfuzz::Tick(reader->Handle());
                nextTick += kTickMs;
            }
            TFuzzSerialPort *port = TFuzzSerialPort::NewestOpen();
            if (lineEvents && length >= kWriteCard) {
                if (length == kWriteCard) {
                    const std::string card = in.Bytes(in.Byte());
                    try {
                        reader->WriteCard(card);
                    } catch (const std::exception &) {
                        // Data the model refuses is refused before anything is sent.
                    }
                } else if (length == kBack) {
                    for (TFuzzSerialPort *p : TFuzzSerialPort::All())
                        p->Back();
                } else if (port != nullptr) {
                    if (length == kHangUp)
                        port->HangUp();
                    else
                        port->LineError();
                }
            } else {
                const std::string chunk = in.Bytes(length);
                if (port != nullptr)
                    port->Deliver(chunk);
            }
            tbfuzz::DispatchWaiting();
        }
        reader.reset();
    }
    tbfuzz::DispatchWaiting();
    return 0;
}
