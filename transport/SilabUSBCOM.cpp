/*
 * Walks the serial port map once and keeps the port of each device matching a listed driver
 * prefix, in map order. A Silicon Labs match ends the walk, and any other match is replaced by a
 * later one. The result is logged.
 */
#include "transport/SilabUSBCOM.h"
#include "transport/SerialPortMap.h"

std::string FindSilabComPort()
{
    struct Prefix {
        const char *text;
        bool stop;
    };
    static const Prefix prefixes[] = {
        {"\\Device\\Silabser", true}, {"\\Device\\Slabser", true},  {"\\Device\\USBSER", false},
        {"\\Device\\Serial", false},  {"\\Device\\U2SPORT", false}, {"\\Device\\ProlificSerial", false},
    };
    std::string result;
    EnumSerialPortMap(kMaxFinderPortName, [&](const std::string &device, const std::string &port) {
        for (const auto &prefix : prefixes) {
            if (StartsWithNoCase(device, prefix.text)) {
                result = port;
                // A Silicon Labs prefix stops the walk; any other match lets the walk go on.
                return !prefix.stop;
            }
        }
        return true;
    });
    LogFinding("USB-serial adapter", result);
    return result;
}
