/*
 * Keeps a bounded history of what the host sent and serves the log command. Add appends an entry
 * and drops the oldest once there are more than kLimit; Command either clears the entries or lists
 * them.
 */
#include "CommandLog.h"

namespace tolvasim {

void CommandLog::Add(std::string entry)
{
    entries_.push_back(std::move(entry));
    if (entries_.size() > kLimit)
        entries_.pop_front();
}

Outcome CommandLog::Command(const std::vector<Token> &args)
{
    if (args.size() == 2 && args[1].text == "clear") {
        entries_.clear();
        return Outcome::Ok("log cleared");
    }
    if (args.size() > 1)
        return Outcome::Error("log takes no argument but 'clear'");
    std::string out = "log " + std::to_string(entries_.size());
    for (const std::string &e : entries_)
        out += " " + e;
    return Outcome::Ok(out);
}

} // namespace tolvasim
