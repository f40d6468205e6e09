// The port map file behind TOLVABADGE_PORTMAP, read by every port lookup and by the exports that
// list ports: any file gives a map of well-formed entries (malformed lines skipped), the finders
// and the texts for the host agree with it, and the kernel view's names are always valid.
#include "FuzzInput.h"
#include "interface/ExportTexts.h"
#include "interface/ExportOperations.h"
#include "transport/ProlificUsbCom.h"
#include "transport/SerialPortMap.h"
#include "transport/SilabUSBCOM.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int g_mapFd = -1;
std::string g_mapPath;

void Check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_portmap: %s\n", what);
        std::abort();
    }
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The map lives in memory; the library reads it through its /proc path like any file.
    g_mapFd = ::memfd_create("tb-fuzz-portmap", MFD_CLOEXEC);
    Check(g_mapFd >= 0, "no memory file");
    g_mapPath = "/proc/self/fd/" + std::to_string(g_mapFd);
    ::setenv("TOLVABADGE_PORTMAP", g_mapPath.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_mapFd < 0)
        LLVMFuzzerInitialize(nullptr, nullptr);
    tbfuzz::FuzzInput in(data, size);
    // The kernel view: any tty name and device number give a valid port name (none for 0:0).
    unsigned major = in.Byte();
    major = (major << 8 | in.Byte()) & 0xFFF;
    unsigned minor = in.Byte();
    minor = minor << 8 | in.Byte();
    minor = (minor << 8 | in.Byte()) & 0xFFFFF;
    const std::string tty = in.Bytes(in.Byte() & 15);
    const std::string kernelName = KernelComName(tty, major, minor);
    Check(kernelName.empty() ? major == 0 && minor == 0 : ValidPortName(kernelName),
          "the kernel view named a port invalidly");

    const std::string file = in.Rest();
    Check(::ftruncate(g_mapFd, 0) == 0, "truncate");
    Check(::pwrite(g_mapFd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()), "write");

    const auto entries = ReadSerialPortMap();
    for (const auto &e : entries) {
        Check(ValidPortName(e.PortName), "an entry with an invalid port name");
        for (const std::string *field : {&e.DeviceName, &e.PortName, &e.DevicePath}) {
            Check(!field->empty(), "an empty field");
            for (char c : *field)
                Check(!Blank(c), "a field holding a blank");
        }
        Check(e.DeviceName[0] != '#', "a comment taken for an entry");
    }
    std::vector<std::string> list;
    ListSerialPorts(list);
    Check(list.size() <= entries.size(), "more ports listed than entries");
    for (size_t i = 0; i < list.size(); ++i)
        Check(list[i] == entries[i].PortName, "the list differs from the map");
    if (!entries.empty())
        Check(!ResolveSerialPort(entries[0].PortName).empty(), "the first entry does not resolve");
    const std::string silab = FindSilabComPort();
    const std::string prolific = FindProlificComPort();
    Check(silab.empty() || ValidPortName(silab), "an adapter port that is not a port name");
    Check(prolific.empty() || ValidPortName(prolific), "a Prolific port that is not a port name");

    std::string text = PortsAvailableText();
    char buffer[64];
    int32_t capacity = sizeof buffer;
    const int32_t code = tbdll::CopyToBuffer(text, buffer, &capacity);
    Check(code == (text.size() < sizeof buffer ? 0 : -3), "the buffer protocol");
    Check(capacity == static_cast<int32_t>(text.size() + 1), "the size needed");
    text = USBCOMPortText();
    Check(text.empty() || ValidPortName(text), "a USB port that is not a port name");
    return 0;
}
