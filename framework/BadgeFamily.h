// A device family as the library knows it: one descriptor per family, registered once under its
// model names. The reader (TCustomBadgeReader) takes everything that differs between families
// from it: the class answers, the defaults, the timer period, how to make the protocol and the
// few rules a family keeps of its own.
//
// The model registry: model names with their families, one process-wide list per library, names
// compared case-insensitively, kept sorted, no duplicates. It is filled while the library loads
// and emptied while it unloads (TBadgeFamilyRegistration).
#pragma once
#include "framework/BadgeProtocol.h"
#include "platform/BadgeDefs.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TCustomBadgeReader;
struct TMessage;
namespace tb {
class TComponent;
}

// Track codes as a set: bit t stands for code t (0 to 31).
constexpr uint32_t TrackCodes(std::initializer_list<int32_t> codes)
{
    uint32_t set = 0;
    for (int32_t c : codes)
        set |= 1u << c;
    return set;
}
constexpr uint32_t kTrackCodes1To7 = TrackCodes({1, 2, 3, 4, 5, 6, 7});

struct TBadgeFamily {
    // The name the log shows for the family's readers.
    const char *Name = "";
    // The model names registered for the family.
    std::vector<std::string> Models;

    // Class answers.
    bool Writer = false;
    bool Stripe = false;
    uint32_t Tracks = 0;         // the track codes it supports (TrackCodes)
    bool HighCoercivity = false; // low coercivity always; high as well when set

    // The text SetTrack raises for a code the family does not support; none: stored unchecked.
    const char *TrackError = nullptr;
    // Device errors of the read command (WMP_DEVERROR with CMD_READ) become the read events:
    // 24 OnBadCRCData, 25 OnBadInsertBadge, any other OnFailReadBadge, each when assigned.
    bool ReadErrorsAsReadEvents = false;
    // The reader keeps a density (Bpi) and a start distance (Startmm), and hands them to its
    // protocol; without, both are ignored and Startmm stays at its default.
    bool KeepsStripeLayout = false;
    // Only the first of a series of time-outs is reported, until the device answers again, the
    // port changes or the reader is activated or deactivated.
    bool TimeoutReportedOnce = false;

    // Defaults of a new reader.
    int32_t TimerMs = 200;
    const char *Com = "";
    double Startmm = 7.5;
    bool Checksums = true; // CheckCRCTes and Crypt

    // Makes the protocol of an activated reader, and the port or device under it, posting to
    // window owner; none: activation only runs the timer.
    std::unique_ptr<TBadgeProtocol> (*MakeProtocol)(HWND owner) = nullptr;

    // Optional hooks.
    // Checks the settings a host is about to give the reader; raises to refuse them.
    void (*CheckSettings)(const TBadgeSettings &next) = nullptr;
    // Sees the reader window's messages that are not reader messages, while there is a protocol;
    // true when it handled the message.
    bool (*SystemMessage)(TBadgeProtocol &protocol, const TMessage &msg) = nullptr;
    // Creates the family's reader; none: a TCustomBadgeReader on this descriptor.
    TCustomBadgeReader *(*Create)(tb::TComponent *owner, const TBadgeFamily &family) = nullptr;

    bool TrackSupported(int32_t code) const { return code >= 0 && code < 32 && (Tracks >> code & 1u) != 0; }
    bool CoercitivitySupported(TCoercitivity coer) const { return coer == loco || (HighCoercivity && coer == hico); }
    // A new reader of the family, owned by owner.
    TCustomBadgeReader *NewReader(tb::TComponent *owner) const;
};

// Adds name with family unless the name is registered already (the first registration wins).
void RegisterBadgeReader(const std::string &name, const TBadgeFamily *family);
// Removes the entry of name, if any.
void UnregisterBadgeReader(const std::string &name);
// The family registered for name, or nullptr.
const TBadgeFamily *FindBadgeReaderClass(const std::string &name);

struct TBadgeReaderModel {
    std::string Name;
    const TBadgeFamily *Family;
};
// Replaces the content of list with a copy of the registry, in registry order.
void GetBadgeReaderModels(std::vector<TBadgeReaderModel> &list);
// The registered families, each once, in the order of their first model name.
std::vector<const TBadgeFamily *> RegisteredFamilies();

// Registers the models of family while it exists: a driver defines one static object of it next
// to its descriptor, so its models are registered when the library loads and removed when it
// unloads (a name is removed only if it still names the family).
//   const TBadgeFamilyRegistration registration(kLsr73Family);
struct TBadgeFamilyRegistration {
    explicit TBadgeFamilyRegistration(const TBadgeFamily &family);
    ~TBadgeFamilyRegistration();
    TBadgeFamilyRegistration(const TBadgeFamilyRegistration &) = delete;
    TBadgeFamilyRegistration &operator=(const TBadgeFamilyRegistration &) = delete;

private:
    const TBadgeFamily &family_;
};
