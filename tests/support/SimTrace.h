// Waiting for tolvasim's information lines ("# ..."): a simulator started with --verbose reports
// each byte exchange, so a test knows the device took in what the host wrote before it goes on.
#pragma once

#include <stdexcept>
#include <string>

#include "support/SimProcess.h"

namespace tbtest {

// Reads the simulator's output until an information line containing text; throws when none
// came within timeoutMs. Call it before the next command: a command's reply skips such lines.
inline std::string WaitTrace(SimProcess &sim, const std::string &text, int timeoutMs = 5000)
{
    for (;;) {
        std::string line = sim.ReadLine(timeoutMs);
        if (line.rfind("#", 0) == 0 && line.find(text) != std::string::npos)
            return line;
        if (line.rfind("#", 0) != 0)
            throw std::runtime_error("tolvasim answered '" + line + "' while '" + text + "' was awaited");
    }
}

} // namespace tbtest
