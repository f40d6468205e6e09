// The reader service's message parser: any bytes give a command whose fields are in range, or an
// error with a code and a text; the answers built from either serialise to valid JSON.
#include "service/Protocol.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void Check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_service_protocol: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tb::service;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    Parsed p = ParseMessage(text);
    nlohmann::json answer;
    if (p.command) {
        const Command &c = *p.command;
        Check(c.op == Op::Hello || c.id.is_string() || c.id.is_number(), "a command without an id");
        Check(c.op != Op::SetTrack || (c.track >= 1 && c.track <= 7), "track out of range");
        Check(c.op != Op::SetCoercivity || c.coercivity == 0 || c.coercivity == 1, "coercivity out of range");
        Check(c.reader.size() <= 64, "reader id too long");
        answer = OkResult(c.id);
    } else {
        Check(!p.error.code.empty() && !p.error.message.empty(), "an error without code or text");
        Check(p.error.id.is_null() || p.error.id.is_string() || p.error.id.is_number(), "an odd id");
        answer = ErrorResult(p.error.id, p.error.code, p.error.message);
    }
    std::string wire = Serialize(answer);
    Check(!nlohmann::json::parse(wire, nullptr, false).is_discarded(), "an answer that is not JSON");
    return 0;
}
