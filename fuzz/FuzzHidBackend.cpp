/*
 * Stands in for the HID layer of a fuzz target, steered by two file-wide flags: the plug state and
 * tracing. While plugged, Scan lists one fixed device and Open hands out a connection; unplugged,
 * the scan is empty and Open refuses with an error. A connection's read side only blocks until its
 * close event fires, so it never yields an input report and the harness raises those itself.
 */
#include "FuzzHidBackend.h"
#include "drivers/lsu20/ProtoUSBBadge.h"

#include <cstdio>

namespace {

bool g_plugged = true;
bool g_trace = false;

class TFuzzHidConnection : public THidConnection {
public:
    // Nothing ever comes to read: the read thread waits for its close event only.
    TWait WaitReadable(tb::TEvent &close) override
    {
        // Blocks with no time limit (-1) until close is signalled, then reports Closed.
        close.WaitFor(-1);
        return TWait::Closed;
    }
    TRead ReadReport(uint8_t &, std::vector<uint8_t> &, int &) override { return TRead::Nothing; }
    bool WriteReport(const uint8_t *report, size_t size) override
    {
        if (g_trace) {
            std::fprintf(stderr, "hid >");
            for (size_t i = 0; i < size; ++i)
                std::fprintf(stderr, " %02X", report[i]);
            std::fprintf(stderr, "\n");
        }
        // A write succeeds only while the device counts as plugged in, so unplugging shows up as
        // failed output reports.
        return g_plugged;
    }
};

class TFuzzHidBackend : public THidBackend {
public:
    std::string Name() const override { return "fuzz"; }
    std::vector<THidDeviceInfo> Scan() override
    {
        if (!g_plugged)
            return {};
        return {tbfuzz::FuzzHidDevice()};
    }
    int NotifyFd() const override { return -1; }
    THidNotifications TakeNotifications() override { return {}; }
    std::unique_ptr<THidConnection> Open(const THidDeviceInfo &, std::string &error) override
    {
        if (!g_plugged) {
            error = "the fuzz device is unplugged";
            return nullptr;
        }
        return std::make_unique<TFuzzHidConnection>();
    }
};

} // namespace

// Takes the place of the library's backend in a fuzz target's executable.
std::unique_ptr<THidBackend> NewHidBackend() { return std::make_unique<TFuzzHidBackend>(); }

namespace tbfuzz {

const THidDeviceInfo &FuzzHidDevice()
{
    static const THidDeviceInfo device{"fuzz0", "fuzz0", TProtoUSBBadge::kProductName, 7, 0x1d6b, 0x0104};
    return device;
}

void SetFuzzHidPlugged(bool plugged) { g_plugged = plugged; }
bool FuzzHidPlugged() { return g_plugged; }
void SetFuzzHidTrace(bool trace) { g_trace = trace; }

} // namespace tbfuzz
