/*
 * Builds the texts behind the listing exports. Model names and serial port names are gathered into
 * vectors and joined with commas. The USB-serial port is looked up first for a Silicon Labs
 * adapter, then for a Prolific one.
 */
#include "interface/ExportTexts.h"
#include "framework/CustomBadgeReader.h"
#include "transport/ProlificUsbCom.h"
#include "transport/SerialPortMap.h"
#include "transport/SilabUSBCOM.h"

#include <vector>

namespace {

// Puts a comma before every item except the first, so an empty list gives "" and {"COM1", "COM3"}
// gives "COM1,COM3"; the name callable turns each item into text.
template <class List, class Name>
std::string JoinWithCommas(const List &list, Name name)
{
    std::string text;
    bool first = true;
    for (const auto &item : list) {
        if (!first)
            text += ',';
        text += name(item);
        first = false;
    }
    return text;
}

} // namespace

std::string ModelsSupportedText()
{
    std::vector<TBadgeReaderModel> models;
    GetBadgeReaderModels(models);
    return JoinWithCommas(models, [](const TBadgeReaderModel &m) { return m.Name; });
}

std::string PortsAvailableText()
{
    std::vector<std::string> ports;
    ListSerialPorts(ports);
    return JoinWithCommas(ports, [](const std::string &port) { return port; });
}

std::string USBCOMPortText()
{
    std::string text = FindSilabComPort();
    if (text.empty())
        text = FindProlificComPort();
    return text;
}
