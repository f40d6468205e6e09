// The readable name of a C++ class, as the run time's class names are used for settings
// sections and class references.
#pragma once
#include <string>
#include <typeinfo>

namespace tb {

// The demangled name of type (e.g. "TComm32"); the raw name when it cannot be demangled.
std::string ClassName(const std::type_info &type);

} // namespace tb
