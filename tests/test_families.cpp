// What every device family answers before it is activated, one row per reader class: its model
// names in the registry, its defaults, its class answers and the text it refuses a track with.
#include "drivers/dkw46/DKW46BadgeWriter.h"
#include "drivers/en20/SerialBadgeWriter2.h"
#include "drivers/lsr7x/LSR71.h"
#include "drivers/lsr7x/LSR73.h"
#include "drivers/lsu20/USBBadgeReader.h"
#include "drivers/lsw71/LSW71.h"
#include "drivers/prx30/RDX530.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FamilyDefaults {
    const TBadgeReaderClass *cls;
    std::vector<const char *> models; // registered names, in any letter case
    const char *com;
    bool checksums; // CheckCRCTes and Crypt
    double startmm;
    const char *version;
    int32_t currentOperation;
    bool writer, stripe, highCoercivity;
    unsigned tracks; // bit t: track code t supported (0 to 8)
    const char *trackError;
};

void PrintTo(const FamilyDefaults &f, std::ostream *os) { *os << f.models.front(); }

constexpr unsigned kTracks1To7 = 0xFE, kTracks1To3 = 0x0E, kTrack2 = 0x04;

const FamilyDefaults kFamilies[] = {
    {BadgeReaderClassOf<TLSR73BadgeReader>(),
     {"LSR-73", "PXD-800", "pxd-900"},
     "COM3",
     true,
     7.5,
     "",
     54,
     false,
     true,
     true,
     kTracks1To7,
     "Tack value invalid: use 1 to 7"},
    {BadgeReaderClassOf<TLSR71BadgeReader>(),
     {"LSR-71"},
     "COM3",
     true,
     7.5,
     "",
     54,
     false,
     true,
     true,
     kTrack2,
     "Invalid track value: only track 2 is enabled"},
    {BadgeReaderClassOf<TSerialBadgeWriter2>(),
     {"en-20"},
     "COM1",
     true,
     7.5,
     "",
     0,
     true,
     false,
     false,
     kTracks1To3,
     "Tack value invalid: use 1 or 2 or 3"},
    {BadgeReaderClassOf<TLSW71BadgeWriter>(),
     {"lsw-71"},
     "COM1",
     true,
     16.0,
     "",
     0,
     true,
     true,
     true,
     kTracks1To7,
     "Tack value invalid: use 1 to 7"},
    {BadgeReaderClassOf<TDKW46BadgeWriter>(),
     {"DKW-46", "dkw-46"},
     "COM1",
     false,
     7.5,
     "",
     0,
     true,
     true,
     true,
     kTracks1To7,
     "Tack value invalid: use 1 to 7"},
    {BadgeReaderClassOf<TPRX30BadgeReader>(),
     {"PRX-30", "prx-30"},
     "COM3",
     true,
     7.5,
     "",
     54,
     false,
     true,
     true,
     kTracks1To7,
     "Tack value invalid: use 1 to 7"},
    {BadgeReaderClassOf<TUSBBadgeReader>(),
     {"LSU-20"},
     "",
     true,
     7.5,
     "",
     54,
     false,
     false,
     false,
     kTrack2,
     "Invalid track value: only track 2 is enabled"},
};

class Families : public ::testing::TestWithParam<FamilyDefaults> {};

TEST_P(Families, DefaultsClassAnswersAndRegistration)
{
    const FamilyDefaults &f = GetParam();
    for (const char *name : f.models)
        EXPECT_EQ(FindBadgeReaderClass(name), f.cls) << name;
    std::unique_ptr<TCustomBadgeReader> r(f.cls->Create(nullptr));
    EXPECT_EQ(r->ClassType(), f.cls);
    EXPECT_EQ(r->COM(), f.com);
    EXPECT_EQ(r->Track(), 2);
    EXPECT_EQ(r->CheckCRCTes(), f.checksums);
    EXPECT_EQ(r->Crypt(), f.checksums);
    EXPECT_EQ(r->Coercitivity(), loco);
    EXPECT_EQ(r->TimeoutWrite(), 0);
    EXPECT_EQ(r->Bpi(), 0);
    EXPECT_EQ(r->Startmm(), f.startmm);
    EXPECT_FALSE(r->Active());
    EXPECT_EQ(r->Status(), sdTimeout);
    EXPECT_EQ(r->DispVersion(), f.version);
    EXPECT_EQ(r->StatoTessera(), 1);
    EXPECT_EQ(r->CurrentOperation(), f.currentOperation);

    EXPECT_EQ(f.cls->IsWriter(), f.writer);
    EXPECT_EQ(f.cls->IsStripe(), f.stripe);
    EXPECT_TRUE(f.cls->CoercitivitySupported(loco));
    EXPECT_EQ(f.cls->CoercitivitySupported(hico), f.highCoercivity);
    for (int32_t t = -1; t <= 8; ++t) {
        const bool supported = t >= 0 && (f.tracks >> t & 1) != 0;
        EXPECT_EQ(f.cls->TrackSupported(t), supported) << t;
        if (supported)
            continue;
        try {
            r->SetTrack(t);
            ADD_FAILURE() << t << " accepted";
        } catch (const tb::Exception &e) {
            EXPECT_EQ(e.Message(), f.trackError) << t;
        }
        EXPECT_EQ(r->Track(), 2) << t;
    }
    r->SetCoercitivity(hico);
    EXPECT_EQ(r->Coercitivity(), f.highCoercivity ? hico : loco);
    if (!f.writer)
        EXPECT_THROW(r->WriteTessera("123", 2), EBadgeError);
}

INSTANTIATE_TEST_SUITE_P(All, Families, ::testing::ValuesIn(kFamilies), [](const auto &info) {
    std::string name = info.param.models.front();
    std::erase(name, '-');
    return name;
});

} // namespace
