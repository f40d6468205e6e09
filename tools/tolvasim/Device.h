// The interface between the simulator core (line, port map, command input) and one simulated
// device family. A device sees the bytes the host writes, sends bytes of its own through its
// DeviceHost, and runs the commands that belong to its family.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.h"

namespace tolvasim {

class DeviceHost {
public:
    // Bytes to the host now (dropped while the line is hung up).
    virtual void Send(std::string_view bytes) = 0;
    // An information line for the person watching: level 1 for events, 2 for every exchange.
    virtual void Trace(int level, const std::string &text) = 0;

protected:
    ~DeviceHost() = default;
};

// The result of a command: one reply line, and bytes for the simulator to send (it may split
// them into chunks and reports the line once they are out).
struct Outcome {
    bool handled = true; // false: the device has no such command
    bool ok = true;
    std::string text;
    std::string send;

    static Outcome Ok(std::string text, std::string send = {})
    {
        return {true, true, std::move(text), std::move(send)};
    }
    static Outcome Error(std::string text) { return {true, false, std::move(text), {}}; }
    static Outcome Unknown() { return {false, false, {}, {}}; }
};

struct HelpEntry {
    const char *syntax;
    const char *text;
};

class Device {
public:
    explicit Device(DeviceHost &host) : host_(host) {}
    virtual ~Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    virtual std::string Model() const = 0;
    // Bytes the host wrote to the port.
    virtual void Received(std::string_view bytes) = 0;
    // args[0] is the command name (already known not to be a core command).
    virtual Outcome Command(const std::vector<Token> &args) = 0;
    virtual std::vector<HelpEntry> Help() const = 0;
    // The device's own state as "key=value" words.
    virtual std::string Status() const = 0;
    // The line was hung up or came back, or the device restarts: forget half-received input and
    // unanswered exchanges.
    virtual void LineReset() {}
    // The size of the device's input reports on a HID line; 0 for a serial device.
    virtual size_t ReportSize() const { return 0; }

    // A silent device receives but neither answers nor reports cards.
    void SetSilent(bool silent) { silent_ = silent; }
    bool Silent() const { return silent_; }

protected:
    DeviceHost &host_;
    bool silent_ = false;
};

struct ModelInfo {
    const char *name;
    const char *family;
    std::unique_ptr<Device> (*create)(DeviceHost &host, const std::string &model, uint32_t seed);
    // The USB product string of a HID device (played in the HID device directory); null for the
    // serial devices (played on a pseudo-terminal named in the port map).
    const char *hidProduct = nullptr;
};

// Every simulated model, in the order help lists them.
const std::vector<ModelInfo> &Models();
const ModelInfo *FindModel(std::string_view name);

std::unique_ptr<Device> CreateLsr7x(DeviceHost &host, const std::string &model, uint32_t seed);
std::unique_ptr<Device> CreateEn20(DeviceHost &host, const std::string &model, uint32_t seed);
std::unique_ptr<Device> CreateLsw71(DeviceHost &host, const std::string &model, uint32_t seed);
std::unique_ptr<Device> CreateDkw46(DeviceHost &host, const std::string &model, uint32_t seed);
std::unique_ptr<Device> CreatePrx30(DeviceHost &host, const std::string &model, uint32_t seed);
std::unique_ptr<Device> CreateLsu20(DeviceHost &host, const std::string &model, uint32_t seed);

} // namespace tolvasim
