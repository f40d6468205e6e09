// The serial port map on Windows: the values of the registry key HARDWARE\DEVICEMAP\SERIALCOMM, one
// per port, named by the driver's device object (\Device\Silabser0) and holding the port name.
#include "transport/SerialPortMap.h"

#include <windows.h>

namespace {

std::string Narrow(const wchar_t *text, size_t length)
{
    if (length == 0)
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), n, nullptr, nullptr);
    return narrow;
}

} // namespace

std::vector<TSerialPortEntry> ReadSerialPortMap(std::string *)
{
    std::vector<TSerialPortEntry> entries;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return entries; // no serial port at all
    for (DWORD index = 0;; ++index) {
        wchar_t name[kMaxMapDeviceName + 1];
        wchar_t data[kMaxListedPortName + 2];
        DWORD nameLength = static_cast<DWORD>(std::size(name));
        DWORD dataBytes = sizeof data - sizeof(wchar_t); // room for a terminator of our own
        DWORD type = 0;
        const LONG r =
            RegEnumValueW(key, index, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE *>(data), &dataBytes);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS || type != REG_SZ)
            continue; // a value too long for a port name, or not a text: no port
        size_t length = dataBytes / sizeof(wchar_t);
        data[length] = L'\0';
        while (length > 0 && data[length - 1] == L'\0')
            --length;
        const std::string port = Narrow(data, length);
        if (!ValidPortName(port))
            continue;
        entries.push_back({Narrow(name, nameLength), port, "\\\\.\\" + port});
    }
    RegCloseKey(key);
    return entries;
}
