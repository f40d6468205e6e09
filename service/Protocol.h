// The protocol's messages (version 1, docs/service.md): a client's message parsed into a command
// with its fields checked, and the daemon's answers built. No I/O here: the same code serves the
// Unix socket, the WebSocket, the bridge and the fuzz target.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tb::service {

constexpr int kProtocolVersion = 1;
// The longest line or frame a client may send, in bytes.
constexpr size_t kMaxMessage = 64 * 1024;

enum class Op {
    Hello, List, Ping, Claim, Release, Write, SetTrack, SetCoercivity, Eject, StopWrite, Start, Stop
};

const char *OpName(Op op);

struct Command {
    Op op = Op::Ping;
    nlohmann::json id;       // the command's id (null for hello)
    std::string reader;      // commands of a reader
    std::string data;        // write
    int track = 0;           // set_track: 1..7
    int coercivity = 0;      // set_coercivity: 0 low, 1 high
    bool front = true;       // eject
    // hello
    std::string boot;
    std::optional<uint64_t> after;
};

// A message that could not be made a command: the error code, a text, and the id if one was read.
struct ProtocolError {
    std::string code;        // bad_json, unknown_op, bad_field, bad_version
    std::string message;
    nlohmann::json id;       // null when none
};

struct Parsed {
    std::optional<Command> command;
    ProtocolError error;     // when !command
};

// Parses one message (a line without its end, or a frame).
Parsed ParseMessage(std::string_view text);

// Answers.
nlohmann::json OkResult(const nlohmann::json &id);
nlohmann::json ErrorResult(const nlohmann::json &id, std::string_view code, std::string_view message);
// The wire form of a message: compact JSON, invalid UTF-8 replaced (never throws).
std::string Serialize(const nlohmann::json &message);

} // namespace tb::service
