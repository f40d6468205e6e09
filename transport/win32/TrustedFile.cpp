/*
 * Loads a file into text only if it exists, is a regular file and fits within maxBytes, returning
 * Absent, Refused with a message in error, or Read.
 */
#include "transport/TrustedFile.h"

#include <filesystem>
#include <fstream>
#include <system_error>

TTrustedRead ReadTrustedFile(int, const std::string &path, size_t maxBytes, std::string &text, std::string &error)
{
    text.clear();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Any status failure, not only a missing path, counts as Absent, since ec keeps it from
    // throwing.
    if (!std::filesystem::exists(status))
        return TTrustedRead::Absent;
    if (!std::filesystem::is_regular_file(status)) {
        error = path + ": refused, not a regular file";
        return TTrustedRead::Refused;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return TTrustedRead::Refused;
    }
    char chunk[4096];
    // Using gcount lets the last partial chunk be appended after read fails at end of file.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        // With maxBytes 0, an empty file is Read but any byte is Refused.
        if (text.size() > maxBytes) {
            text.clear();
            error = path + ": refused, larger than " + std::to_string(maxBytes) + " bytes";
            return TTrustedRead::Refused;
        }
    }
    return TTrustedRead::Read;
}
