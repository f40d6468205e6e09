// tolvasim's command language and its simulated devices: command lines split, tokenised and run
// by the device of a model, with bytes from the host in between. Any input is answered with a
// reply or an error; quoting reads back as the bytes it quotes.
//
// Input: one byte choosing the model, then lines; a line starting with byte 1 is bytes the host
// wrote to the line, any other line is a command line as the simulator reads it.
#include "FuzzInput.h"
#include "tools/tolvasim/CommandLine.h"
#include "tools/tolvasim/Device.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition, const char *what, const std::string &text)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_tolvasim: %s: %s\n", what, tolvasim::Quote(text).c_str());
        std::abort();
    }
}

// The line as the device sees it: what it sends is counted, not kept.
class Host : public tolvasim::DeviceHost {
public:
    void Send(std::string_view bytes) override { sent += bytes.size(); }
    void Trace(int, const std::string &) override {}
    size_t sent = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tbfuzz::FuzzInput in(data, size);
    const auto &models = tolvasim::Models();
    const tolvasim::ModelInfo &model = models[in.Byte() % models.size()];
    Host host;
    const auto device = model.create(host, model.name, 1);
    const std::string rest = in.Rest();
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find('\n', at);
        if (end == std::string::npos)
            end = rest.size();
        const std::string line = rest.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '\x01') {
            device->Received(std::string_view(line).substr(1));
            continue;
        }
        // Quoting: any bytes become one token that reads back to them.
        std::vector<tolvasim::Token> tokens;
        std::string error;
        Check(tolvasim::Tokenize(tolvasim::Quote(line), tokens, error) && tokens.size() == 1 && tokens[0].text == line,
              "a quoted token does not read back", line);
        for (const std::string &command : tolvasim::SplitCommands(line)) {
            tokens.clear();
            if (!tolvasim::Tokenize(command, tokens, error)) {
                Check(!error.empty(), "a command refused without a message", command);
                continue;
            }
            if (tokens.empty())
                continue;
            long number = 0;
            for (const auto &t : tokens) {
                std::string bytes;
                if (tolvasim::ParseHex(t.text, bytes))
                    Check(bytes.size() * 2 <= t.text.size(), "hex gave more bytes than digits", t.text);
                if (tolvasim::ParseInt(t.text, -1000, 1000, number))
                    Check(number >= -1000 && number <= 1000, "a number out of its range", t.text);
            }
            const tolvasim::Outcome outcome = device->Command(tokens);
            Check(outcome.handled || !outcome.ok, "an unknown command answered ok", command);
            Check(outcome.ok || outcome.send.empty(), "a refused command sends bytes", command);
        }
    }
    return 0;
}
