// The texts that the listing exports hand to the host, each a comma-separated list or one name.
#pragma once
#include <string>

// TBModelsSupported: the registered model names in registry order, joined by commas.
std::string ModelsSupportedText();
// TBPortsAvailable: every port name of the serial port map, in map order, joined by commas.
std::string PortsAvailableText();
// TBUSBCOMPort: the port of a Silicon Labs adapter, else of a Prolific one; empty for none.
std::string USBCOMPortText();
