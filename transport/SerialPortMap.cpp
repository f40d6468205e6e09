// The serial port map's system-independent part: the map file's format, port names, and the walks
// over the map (ReadSerialPortMap is the system's: linux/SerialPortMap.cpp, win32/SerialPortMap.cpp).
#include "transport/SerialPortMap.h"
#include "platform/DebugLog.h"
#include "transport/TrustedFile.h"

#include <cstdint>
#include <sstream>

// The first argument is both the log key and the line's prefix, so each finder's changes are
// tracked apart; an empty port is logged as none found.
void LogFinding(const char *what, const std::string &port)
{
    if (tb::DebugEnabled())
        tb::DebugLogChange(std::string("finder ") + what,
                           std::string(what) + ": " + (port.empty() ? "none in the serial port map" : port));
}

// A byte that is not a continuation byte (10xxxxxx) starts a character: one unit, or two for a
// four-byte lead (0xF0 and up), a surrogate pair. "COM5" gives 4, "é" (C3 A9) gives 1.
size_t Utf16Length(const std::string &text)
{
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80)
            continue; // continuation byte
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

bool StartsWithNoCase(const std::string &text, const std::string &prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(prefix[i]);
        // Only ASCII bytes are folded; bytes of multibyte UTF-8 characters must match exactly.
        if (a < 0x80)
            a = static_cast<unsigned char>(std::tolower(a));
        if (b < 0x80)
            b = static_cast<unsigned char>(std::tolower(b));
        if (a != b)
            return false;
    }
    return true;
}

bool ValidPortName(const std::string &name)
{
    constexpr size_t kMaxDigits = 10; // 2147483647
    // The ten-digit limit keeps the 64-bit sum from overflowing, and the final check rejects
    // values above INT32_MAX. "COM" alone, "COM0" and "COM05" all fail here.
    if (name.size() < 4 || name.size() > 3 + kMaxDigits || !StartsWithNoCase(name, "COM") || name[3] == '0')
        return false;
    uint64_t n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        const char c = name[i];
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n <= INT32_MAX;
}

std::vector<TSerialPortEntry> ReadPortMapFile(const std::string &path, std::string *error)
{
    std::vector<TSerialPortEntry> entries;
    std::string text, problem;
    // Absent is not an error: the text stays empty and the result is an empty map.
    if (ReadTrustedFile(-1, path, kMaxPortMapFile, text, problem) == TTrustedRead::Refused) {
        if (error != nullptr)
            *error = "port map " + problem;
        // Every reader and every listing reads the map: the log tells of a refusal once per change.
        if (tb::DebugEnabled())
            tb::DebugLogChange("port map refused", "port map " + problem + ": no ports");
        return entries;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A CRLF file then parses like an LF one.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::vector<std::string> fields;
        size_t pos = first;
        // Fields are runs of non-blanks; trailing blanks end the loop without adding an empty
        // field, so "a  COM1\tb " gives three fields.
        while (pos < line.size()) {
            const auto end = line.find_first_of(" \t", pos);
            fields.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
            if (end == std::string::npos)
                break;
            pos = line.find_first_not_of(" \t", end);
            if (pos == std::string::npos)
                break;
        }
        if (fields.size() != 3 || !ValidPortName(fields[1]))
            continue; // malformed: skipped, the rest stands
        entries.push_back({fields[0], fields[1], fields[2]});
    }
    return entries;
}
void EnumSerialPortMap(size_t maxPortName,
                       const std::function<bool(const std::string &device, const std::string &port)> &visit)
{
    for (const auto &entry : ReadSerialPortMap()) {
        std::string port = entry.PortName.substr(0, entry.PortName.find('\0'));
        // This returns rather than skipping, so no entry after an oversized one is visited.
        if (Utf16Length(entry.DeviceName) > kMaxMapDeviceName || Utf16Length(port) > maxPortName)
            return;
        if (!visit(entry.DeviceName, port))
            return;
    }
}

std::string ResolveSerialPort(const std::string &portName, std::string *error)
{
    if (portName.empty())
        return {};
    for (const auto &entry : ReadSerialPortMap(error)) {
        const std::string port = entry.PortName.substr(0, entry.PortName.find('\0'));
        // Equal length plus the prefix test is equality ignoring case: "com5" matches "COM5", but
        // "COM5" does not match "COM50".
        if (port.size() == portName.size() && StartsWithNoCase(port, portName))
            return entry.DevicePath;
    }
    return {};
}

void ListSerialPorts(std::vector<std::string> &list)
{
    list.clear();
    // The visitor always continues, so the list ends only at the map's end or at an entry over the
    // limits.
    EnumSerialPortMap(kMaxListedPortName, [&](const std::string &, const std::string &port) {
        list.push_back(port);
        return true;
    });
}
