// Files and directories that name devices (the port map file, the virtual HID directory and its
// descriptions) are taken only from the user: on Linux they must belong to the user or to root and
// must not be writable by others, or another local user could make the library drive a device of
// their choosing. They are read without ever blocking the calling thread: a description or map
// must be a regular file (a FIFO or a device node is refused without being opened) and no larger
// than the caller's limit. Every descriptor is closed on every path.
#pragma once
#include <cstddef>
#include <string>

enum class TTrustedRead {
    Read,    // text holds the whole file
    Absent,  // there is no such file
    Refused, // error tells why
};

// Reads the file at path (relative to the directory descriptor dirFd when that is not -1; on
// Windows dirFd is ignored and no owner is checked).
TTrustedRead ReadTrustedFile(int dirFd, const std::string &path, size_t maxBytes, std::string &text,
                             std::string &error);

#if !defined(_WIN32)
struct stat;

// Empty when st (of path) belongs to the user or to root and others cannot write it; otherwise
// the refusal, naming path, owner and mode.
std::string TrustedOwnerProblem(const struct stat &st, const std::string &path);

// Opens the directory at path for reading (O_DIRECTORY): its descriptor, or -1 with error set when
// it cannot be opened or is refused by TrustedOwnerProblem.
int OpenTrustedDirectory(const std::string &path, std::string &error);
#endif
