/*
 * Walks the serial port map, keeps the port of the first device whose name starts with the
 * Prolific driver prefix, and logs what it found.
 */
#include "transport/ProlificUsbCom.h"
#include "transport/SerialPortMap.h"

std::string FindProlificComPort()
{
    std::string result;
    EnumSerialPortMap(kMaxFinderPortName, [&](const std::string &device, const std::string &port) {
        if (!StartsWithNoCase(device, "\\Device\\ProlificSerial"))
            return true;
        result = port;
        return false;
    });
    LogFinding("Prolific adapter", result);
    return result;
}
