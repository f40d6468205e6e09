/*
 * Turns one client message into a checked Command, or into a ProtocolError with a code and text,
 * without throwing to the caller. The JSON is parsed with exceptions off. Then the id is read, the
 * op is looked up in kOps, and each op's fields are checked by helpers that throw FieldError. A
 * single catch turns those into bad_field errors that carry the id. kOps also serves OpName and
 * records which ops need a "reader" field. OkResult, ErrorResult and Serialize build and dump the
 * daemon's answers.
 */
#include "Protocol.h"

#include <limits>

namespace tb::service {

namespace {

// Internal only: thrown by the field helpers and the id checks, and caught within ParseMessage.
struct FieldError {
    std::string message;
};

// obj is always an object here, since ParseMessage returns early for anything else.
const nlohmann::json &Field(const nlohmann::json &obj, const char *name)
{
    auto it = obj.find(name);
    if (it == obj.end())
        throw FieldError{std::string("missing field \"") + name + "\""};
    return *it;
}

// The length is counted in bytes of the UTF-8 string, not in characters.
std::string StringField(const nlohmann::json &obj, const char *name, size_t maxLength)
{
    const nlohmann::json &v = Field(obj, name);
    if (!v.is_string())
        throw FieldError{std::string("field \"") + name + "\" must be a string"};
    const std::string &s = v.get_ref<const std::string &>();
    if (s.size() > maxLength)
        throw FieldError{std::string("field \"") + name + "\" is longer than " + std::to_string(maxLength)};
    return s;
}

// A float such as 2.0 is rejected, since the parser keeps it as a floating-point number.
int64_t IntegerField(const nlohmann::json &obj, const char *name, int64_t lo, int64_t hi)
{
    const nlohmann::json &v = Field(obj, name);
    if (!v.is_number_integer())
        throw FieldError{std::string("field \"") + name + "\" must be an integer"};
    bool inRange;
    int64_t n = 0;
    if (v.is_number_unsigned()) {
        // A literal without a sign is unsigned in the parsed document: both bounds apply to it too.
        uint64_t u = v.get<uint64_t>();
        // The short-circuit casts u to int64 only after u <= hi holds, so the value fits: u = 2^63
        // with hi = INT64_MAX fails the first test and is reported out of range.
        inRange = u <= static_cast<uint64_t>(hi) && static_cast<int64_t>(u) >= lo;
        n = inRange ? static_cast<int64_t>(u) : 0;
    } else {
        n = v.get<int64_t>();
        inRange = n >= lo && n <= hi;
    }
    if (!inRange)
        throw FieldError{std::string("field \"") + name + "\" must be from " + std::to_string(lo) + " to " +
                         std::to_string(hi)};
    return n;
}

// reader marks the ops whose message must carry a "reader" string.
struct OpEntry {
    const char *name;
    Op op;
    bool reader;
};

constexpr OpEntry kOps[] = {
    {"hello", Op::Hello, false},       {"list", Op::List, false},
    {"ping", Op::Ping, false},         {"claim", Op::Claim, true},
    {"release", Op::Release, true},    {"write", Op::Write, true},
    {"set_track", Op::SetTrack, true}, {"set_coercivity", Op::SetCoercivity, true},
    {"eject", Op::Eject, true},        {"stop_write", Op::StopWrite, true},
    {"start", Op::Start, true},        {"stop", Op::Stop, true},
};

} // namespace

// Linear search; any value not listed gives "?".
const char *OpName(Op op)
{
    for (const OpEntry &e : kOps)
        if (e.op == op)
            return e.name;
    return "?";
}

Parsed ParseMessage(std::string_view text)
{
    Parsed p;
    // With allow_exceptions false, invalid input yields a discarded value instead of throwing.
    nlohmann::json msg = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
        p.error = {"bad_json", msg.is_discarded() ? "the message is not valid JSON" : "the message is not a JSON object",
                   nullptr};
        return p;
    }
    // The id is echoed as it came, if it is one a client can match: a string or a number.
    nlohmann::json id = nullptr;
    auto idIt = msg.find("id");
    // An over-long string or a value of another type leaves id null. For hello this is silently
    // accepted, while other ops are rejected below.
    bool idOk = idIt != msg.end() && (idIt->is_string() || idIt->is_number()) &&
                !(idIt->is_string() && idIt->get_ref<const std::string &>().size() > 256);
    if (idOk)
        id = *idIt;
    auto opIt = msg.find("op");
    if (opIt == msg.end() || !opIt->is_string()) {
        p.error = {"unknown_op", "the message has no \"op\" string", id};
        return p;
    }
    const std::string &opName = opIt->get_ref<const std::string &>();
    const OpEntry *entry = nullptr;
    for (const OpEntry &e : kOps)
        if (opName == e.name)
            entry = &e;
    if (!entry) {
        // Only the first 40 bytes of an unknown name are echoed, so the error text stays short.
        std::string shown = opName.size() > 40 ? opName.substr(0, 40) + "..." : opName;
        p.error = {"unknown_op", "unknown op \"" + shown + "\"", id};
        return p;
    }
    Command c;
    c.op = entry->op;
    try {
        // hello is handled before the id checks because it needs no id. v accepts any integer, so
        // only its type can fail as a field error, and a wrong value gets bad_version instead.
        if (c.op == Op::Hello) {
            int64_t v = IntegerField(msg, "v", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
            if (v != kProtocolVersion) {
                p.error = {"bad_version", "this daemon speaks protocol version 1", id};
                return p;
            }
            if (msg.contains("boot"))
                c.boot = StringField(msg, "boot", 64);
            if (msg.contains("after"))
                c.after = static_cast<uint64_t>(IntegerField(msg, "after", 0, std::numeric_limits<int64_t>::max()));
            c.id = id;
            p.command = std::move(c);
            return p;
        }
        // A missing id and a malformed one get different texts, both as bad_field.
        if (idIt == msg.end())
            throw FieldError{"missing field \"id\""};
        if (!idOk)
            throw FieldError{"field \"id\" must be a string (up to 256 bytes) or a number"};
        c.id = id;
        if (entry->reader)
            c.reader = StringField(msg, "reader", 64);
        switch (c.op) {
        case Op::Write:
            c.data = StringField(msg, "data", 4096);
            break;
        case Op::SetTrack:
            // The range check guarantees that the narrowing to int is exact.
            c.track = static_cast<int>(IntegerField(msg, "track", 1, 7));
            break;
        case Op::SetCoercivity: {
            std::string v = StringField(msg, "coercivity", 16);
            if (v != "low" && v != "high")
                throw FieldError{"field \"coercivity\" must be \"low\" or \"high\""};
            // Encoded as the reader API expects it: 0 for low, 1 for high.
            c.coercivity = v == "high" ? 1 : 0;
            break;
        }
        case Op::Eject: {
            std::string v = StringField(msg, "side", 16);
            if (v != "front" && v != "back")
                throw FieldError{"field \"side\" must be \"front\" or \"back\""};
            c.front = v == "front";
            break;
        }
        default:
            break;
        }
    } catch (const FieldError &e) {
        // Every field error ends here with the id, if one was read, so the client can match the
        // answer.
        p.error = {"bad_field", e.message, id};
        return p;
    }
    p.command = std::move(c);
    return p;
}

nlohmann::json OkResult(const nlohmann::json &id) { return {{"type", "result"}, {"id", id}, {"ok", true}}; }

nlohmann::json ErrorResult(const nlohmann::json &id, std::string_view code, std::string_view message)
{
    return {{"type", "result"}, {"id", id}, {"ok", false}, {"error", code}, {"message", message}};
}

std::string Serialize(const nlohmann::json &message)
{
    // Indent -1 gives compact output. The replace handler substitutes U+FFFD for invalid UTF-8
    // instead of throwing.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace tb::service
