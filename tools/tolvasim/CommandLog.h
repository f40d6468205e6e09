// What the host sent to a device, one entry per command (a framed payload, an escape command,
// or a marked entry such as "<junk:...>"), for the "log [clear]" command.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "Device.h"

namespace tolvasim {

class CommandLog {
public:
    void Add(std::string entry);
    // "log" lists the entries (count first), "log clear" forgets them.
    Outcome Command(const std::vector<Token> &args);

private:
    static constexpr size_t kLimit = 2000; // oldest entries go first
    std::deque<std::string> entries_;
};

} // namespace tolvasim
