// A simulated device of a family, for tests through the exports: a HID reader in a virtual HID
// directory of its own (TOLVABADGE_HIDSIM names it while the device lives), or a serial device on
// COM9 whose port map the library reads.
#pragma once
#include "support/SimProcess.h"
#include "support/VirtualHid.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace tbtest {

// The virtual HID directory, made before the simulator starts and gone after it ends.
class SimulatedHidDir {
protected:
    explicit SimulatedHidDir(bool hid)
    {
        if (hid) {
            dir_ = std::make_unique<TempDir>();
            ::setenv("TOLVABADGE_HIDSIM", dir_->Path().c_str(), 1);
        }
    }
    ~SimulatedHidDir()
    {
        if (dir_)
            ::unsetenv("TOLVABADGE_HIDSIM");
    }
    // tolvasim's options for a HID device in the directory; idSalt keeps tests' instance ids apart.
    std::vector<std::string> HidOptions(uint32_t idSalt) const
    {
        if (!dir_)
            return {};
        const uint32_t id = static_cast<uint32_t>(::getpid()) * 64 + idSalt;
        return {"--hid-dir", dir_->Path(), "--hid-id", std::to_string(id)};
    }

private:
    std::unique_ptr<TempDir> dir_;
};

class SimulatedDevice : private SimulatedHidDir, public SimProcess {
public:
    // name: the HID device's name (a serial device is on COM9).
    SimulatedDevice(const std::string &model, bool hid, const std::string &name, uint32_t idSalt)
        : SimulatedHidDir(hid), SimProcess(model, hid ? name : "COM9", HidOptions(idSalt))
    {
        if (!hid)
            UseAsPortMap();
    }
};

} // namespace tbtest
