// Trimming a text: the blanks stripped from both ends are the space and the ASCII control
// characters below it (tab, line ends, form feed, NUL, ...), the characters a port name, a line of
// a description file or a one-value sysfs attribute never has at either end.
#pragma once
#include <string>
#include <string_view>

namespace tb {

inline std::string Trim(std::string_view s)
{
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    size_t from = 0, to = s.size();
    while (from < to && blank(s[from]))
        ++from;
    while (to > from && blank(s[to - 1]))
        --to;
    return std::string(s.substr(from, to - from));
}

} // namespace tb
