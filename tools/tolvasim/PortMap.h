// The entry of a simulated port in a port map file ("device-name  port-name  device-path" per
// line). Every change takes an exclusive lock on "<map>.lock" (removed again when the change is
// made), reads the file, writes the new content to a temporary file beside it and renames it
// over the map, so readers always see a whole file and simulators sharing a map never lose each
// other's lines.
#pragma once

#include <string>

namespace tolvasim {

class PortMapEntry {
public:
    PortMapEntry(std::string mapFile, std::string deviceName, std::string portName);
    ~PortMapEntry(); // removes the entry when it is still written
    PortMapEntry(const PortMapEntry &) = delete;
    PortMapEntry &operator=(const PortMapEntry &) = delete;

    // Writes "device port path", replacing the first line of the same port name in place (and
    // dropping any further lines of that port); other lines stay as they are. Throws
    // std::runtime_error with the reason when the file cannot be written.
    void Write(const std::string &devicePath);
    // Removes the line of this port if it still names this entry's device path (another simulator
    // may have taken the port over since). Never throws; false with a message on failure.
    bool Remove(std::string &error);

    const std::string &MapFile() const { return mapFile_; }
    bool Written() const { return !path_.empty(); }

    // A name usable as a map field: not empty, no blanks or control characters, not starting with '#'.
    static bool ValidField(const std::string &s);

private:
    template <class Fn>
    void Update(Fn &&transform);

    std::string mapFile_, deviceName_, portName_;
    std::string path_; // device path currently written, empty when none
};

} // namespace tolvasim
