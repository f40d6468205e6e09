// Names of files on Linux: the last component of a path and a path with its links resolved.
#pragma once
#include <string>

namespace tb {

// The last component of a path (ttyUSB0 for /dev/ttyUSB0); the whole text when it has no slash.
std::string BaseName(const std::string &path);

// The absolute path with every link resolved; "" when it cannot be resolved (it does not exist).
std::string RealPath(const std::string &path);

} // namespace tb
