// The LSU-20's exchange, fed as the HID layer feeds it: input reports of any content and size, each
// raised through the HID controller's data event as the device's read thread raises it, the clock
// advancing between them, the reader's 200 ms timer ticking on that clock (the poll requests and
// the time-outs of the exchange), the device unplugged and plugged in again, and every message
// the protocol posts handled by the LSU-20 reader, as in a running library.
//
// The reports are raised on the harness's thread, so that every run of an input takes the same
// course; the device's read thread runs as it does for a real device, with nothing to read. The
// protocol reserves its device in a table of this process's own, never in the user's.
//
// Input: one settings byte (bit 0 monitor mode; bit 1 the device unplugged at the start; bit 4
// the checksum; bit 5 the digit substitution), then
// records of [length][gap in 4 ms steps][length bytes], each an input report (its first byte the
// report id); the length 0xFF is no report but the device unplugged, or plugged in again.
//
// TB_FUZZ_TRACE set in the environment prints the exchange and the reader's events.
#include "FuzzClock.h"
#include "FuzzHidBackend.h"
#include "FuzzInput.h"
#include "FuzzMessages.h"
#include "drivers/lsu20/SharedDeviceTable.h"
#include "drivers/lsu20/Lsu20Family.h"
#include "framework/CustomBadgeReader.h"
#include "platform/Application.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t kTickMs = TProtoUSBBadge::kTimerIntervalMs;
constexpr uint8_t kPlugToggle = 0xFF;

bool g_trace = false;

// The LSU-20 reader with a protocol made outside it (on this process's own device table).
class TFuzzUsbReader : public TCustomBadgeReader {
public:
    explicit TFuzzUsbReader(tb::TComponent *owner) : TCustomBadgeReader(owner, kLsu20Family) {}
    void Adopt(std::unique_ptr<TBadgeProtocol> protocol) { ProtB = std::move(protocol); }
};

// Never destroyed: the exit handler that removes the table runs after the static destructors of
// objects made after it was registered, and must still find the name.
const std::string &TableName()
{
    static const std::string *name = new std::string("/tbfuzz-lsu20." + std::to_string(::getpid()));
    return *name;
}

// Raises an input report for the device the thread's controller has lent out, if any.
void RaiseReport(const std::string &report)
{
    TGlobalHidController *controller = ExistingHidController();
    if (controller == nullptr || report.empty() || !controller->OnDeviceData)
        return;
    const auto *bytes = reinterpret_cast<const uint8_t *>(report.data());
    for (int i = 0; i < controller->Count(); ++i) {
        THidDevice *device = controller->Items(i);
        if (device->IsCheckedOut())
            controller->OnDeviceData(device, bytes[0], bytes + 1, static_cast<uint16_t>(report.size() - 1));
    }
}

void TogglePlug()
{
    tbfuzz::SetFuzzHidPlugged(!tbfuzz::FuzzHidPlugged());
    if (g_trace)
        std::fprintf(stderr, "device %s\n", tbfuzz::FuzzHidPlugged() ? "plugged in" : "unplugged");
    if (TGlobalHidController *controller = ExistingHidController())
        controller->DeviceChange();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ::unsetenv("TOLVABADGE_HIDSIM");
    tb::SetMessageBoxSink([](const std::string &) {});
    tb::SetApplicationExceptionHook([](void *, std::exception_ptr) {});
    g_trace = std::getenv("TB_FUZZ_TRACE") != nullptr;
    tbfuzz::SetFuzzHidTrace(g_trace);
    std::atexit([] { TSharedDeviceTable::Unlink(TableName()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tbfuzz::FuzzInput in(data, size);
    tbfuzz::SetClock(1000000);
    const uint8_t settings = in.Byte();
    tbfuzz::SetFuzzHidPlugged((settings & 2) == 0);
    {
        TFuzzUsbReader reader(nullptr);
        reader.SetCheckCRCTes((settings & 0x10) != 0);
        reader.SetCrypt((settings & 0x20) != 0);
        reader.OnReadedBadge = [](TCustomBadgeReader *, const std::string &card) {
            if (g_trace)
                std::fprintf(stderr, "card read: %s\n", card.c_str());
        };
        if (g_trace) {
            reader.OnChangedBadgeStatus = [](TCustomBadgeReader *, int32_t status) {
                std::fprintf(stderr, "card status %d\n", status);
            };
            reader.OnTimeout = [](TCustomBadgeReader *) { std::fprintf(stderr, "device silent\n"); };
            reader.OnRestore = [](TCustomBadgeReader *) { std::fprintf(stderr, "device answers\n"); };
            reader.OnFailReadBadge = [](TCustomBadgeReader *) { std::fprintf(stderr, "read failed\n"); };
            reader.OnBadInsertBadge = [](TCustomBadgeReader *) { std::fprintf(stderr, "badly inserted\n"); };
            reader.OnBadCRCData = [](TCustomBadgeReader *) { std::fprintf(stderr, "bad checksum\n"); };
        }
        auto protocol = std::make_unique<TProtoUSBBadge>(reader.Handle(), TableName());
        protocol->SetIsMonitor((settings & 1) != 0);
        reader.Adopt(std::move(protocol));
        try {
            reader.SetActive(true);
        } catch (const std::exception &) {
            // A reader that could not start still handles what arrives.
        }
        uint32_t nextTick = tbfuzz::Clock() + kTickMs;
        while (!in.Empty()) {
            const uint8_t length = in.Byte();
            tbfuzz::AdvanceClock(4u * in.Byte());
            while (static_cast<int32_t>(tbfuzz::Clock() - nextTick) >= 0) {
                tbfuzz::Tick(reader.Handle());
                nextTick += kTickMs;
            }
            if (length == kPlugToggle) {
                TogglePlug();
            } else {
                const std::string report = in.Bytes(length);
                if (g_trace && !report.empty()) {
                    std::fprintf(stderr, "hid <");
                    for (unsigned char c : report)
                        std::fprintf(stderr, " %02X", c);
                    std::fprintf(stderr, "\n");
                }
                RaiseReport(report);
            }
            tbfuzz::DispatchWaiting();
        }
    }
    tbfuzz::DispatchWaiting();
    return 0;
}
