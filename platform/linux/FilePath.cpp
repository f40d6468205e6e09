/*
 * Takes the part of a path after its last slash, and resolves a path to its canonical absolute
 * form, giving an empty string when that fails.
 */
#include "platform/FilePath.h"

#include <cstdlib>

namespace tb {

std::string BaseName(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealPath(const std::string &path)
{
    char *p = ::realpath(path.c_str(), nullptr);
    if (p == nullptr)
        return {};
    std::string result(p);
    std::free(p);
    return result;
}

} // namespace tb
