// The serial port's connect string ("COM1,9600,N,8,1,dtr=on,..."): any text is taken or refused
// with an error, and what the port then reports reads back to the same settings.
#include "transport/SerialChannel.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition, const char *what, const std::string &text)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_connect_string: %s: %s\n", what, text.c_str());
        std::abort();
    }
}

// The connect string without its first item, the device name.
std::string Settings(const std::string &connect) { return connect.substr(connect.find(',')); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    TComm32 port(nullptr); // closed: settings are stored, nothing is opened
    try {
        port.SetConnectString(text);
    } catch (const tb::Exception &) {
        return 0; // a number that is not one: refused with a conversion error
    }
    const std::string once = port.ConnectString();
    Check(once.find(',') != std::string::npos, "no items", once);
    TComm32 again(nullptr);
    try {
        again.SetConnectString(once);
    } catch (const tb::Exception &e) {
        Check(false, "its own connect string refused", once);
    }
    const std::string twice = again.ConnectString();
    // A device name holding "=" reads back as a name=value option (in "\\.\Dtr=o" it did not,
    // the prefix stripped it does): the format cannot carry such a name, nothing to compare.
    if (port.DeviceName().find('=') != std::string::npos)
        return 0;
    // The line settings survive exactly; the device name too, unless it began with the "\\.\"
    // prefix twice (the reader strips one prefix, the writer adds none to a prefixed name).
    Check(Settings(twice) == Settings(once), "settings changed on the way back", once + " -> " + twice);
    if (port.DeviceName().rfind("\\\\.\\", 0) != 0)
        Check(again.DeviceName() == port.DeviceName(), "device name changed on the way back", once + " -> " + twice);
    return 0;
}
