// The daemon's page and its scripts, embedded at build time from service/web/ (a generated file).
#pragma once

#include <cstddef>
#include <string_view>

namespace tb::service {

struct WebFile {
    const char *path;         // "/", "/app.js", ...
    const char *contentType;
    const unsigned char *data;
    size_t size;
};

// The embedded files (those that existed when the daemon was built); nullptr when none has path.
const WebFile *FindWebFile(std::string_view path);

} // namespace tb::service
