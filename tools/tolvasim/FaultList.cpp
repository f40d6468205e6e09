/*
 * Armed faults sit in a deque in the order they were armed. Arm appends to the back, and each Take
 * removes the first matching entry, so the oldest match hits once and is gone. Command and Summary
 * only report the list through Describe.
 */
#include "FaultList.h"

namespace tolvasim {

std::string FaultList::Describe(const Fault &f) { return f.arg.empty() ? f.name : f.name + ":" + Quote(f.arg); }

Outcome FaultList::Arm(std::string name, std::string arg)
{
    // Duplicates are kept. Arming the same fault twice makes it hit on two separate Takes.
    faults_.push_back({std::move(name), std::move(arg)});
    return Outcome::Ok("armed " + Describe(faults_.back()));
}

std::optional<FaultList::Fault> FaultList::Take(std::string_view name)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->name != name)
            continue;
        // The fault is moved out before erase, because erase invalidates the iterator.
        Fault f = std::move(*it);
        faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

std::optional<FaultList::Fault> FaultList::Take(std::string_view name, std::string_view arg)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // A fault armed with an empty arg matches any arg; one armed with an arg matches only that
        // exact arg.
        if (it->name != name || (!it->arg.empty() && it->arg != arg))
            continue;
        Fault f = std::move(*it);
        faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

Outcome FaultList::Command(const std::vector<Token> &args)
{
    if (args.size() == 2 && args[1].text == "clear") {
        faults_.clear();
        return Outcome::Ok("faults cleared");
    }
    if (args.size() > 1)
        return Outcome::Error("faults takes no argument but 'clear'");
    // Reply line: the count, then each fault, e.g. "faults 2 drop misread:..." for two armed
    // faults.
    std::string out = "faults " + std::to_string(faults_.size());
    for (const Fault &f : faults_)
        out += " " + Describe(f);
    return Outcome::Ok(out);
}

std::string FaultList::Summary() const
{
    std::string out;
    for (const Fault &f : faults_)
        out += (out.empty() ? "" : ",") + Describe(f);
    // The armed faults comma-separated, or "-" for an empty list, so the status line always has a
    // value.
    return out.empty() ? "-" : out;
}

} // namespace tolvasim
