// Faults armed by a command for the next exchange they fit ("misread", "drop", ...): each hits
// once, the oldest first, and "faults [clear]" lists or clears them.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Device.h"

namespace tolvasim {

class FaultList {
public:
    struct Fault {
        std::string name;
        std::string arg; // what the arming command gave, e.g. a status character
    };

    // Arms a fault and answers the reply line of the arming command.
    Outcome Arm(std::string name, std::string arg = {});
    // Takes the oldest armed fault of this name, if any.
    std::optional<Fault> Take(std::string_view name);
    // Takes the oldest armed fault of this name armed for arg or for anything (no argument).
    std::optional<Fault> Take(std::string_view name, std::string_view arg);
    // "faults" lists, "faults clear" clears.
    Outcome Command(const std::vector<Token> &args);
    // The armed faults as "name,name:arg,..." ("-" when none), for status lines.
    std::string Summary() const;

private:
    static std::string Describe(const Fault &f);

    std::deque<Fault> faults_;
};

} // namespace tolvasim
