// What every device family answers before it is activated, one row per registered family: its
// model names in the registry, its defaults, its class answers and the text it refuses a track
// with. Every registered family must have its row here, and every registered model its device in
// the simulator.
#include "Device.h"
#include "drivers/dkw46/Dkw46Family.h"
#include "drivers/en20/En20Family.h"
#include "drivers/lsr7x/Lsr7xFamily.h"
#include "drivers/lsu20/Lsu20Family.h"
#include "drivers/lsw71/Lsw71Family.h"
#include "drivers/prx30/Prx30Family.h"
#include "framework/CustomBadgeReader.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FamilyDefaults {
    const TBadgeFamily *family;
    std::vector<const char *> models; // registered names, in any letter case
    const char *com;
    bool checksums; // CheckCRCTes and Crypt
    double startmm;
    int32_t currentOperation;
    bool writer, stripe, highCoercivity;
    unsigned tracks; // bit t: track code t supported (0 to 8)
    const char *trackError;
};

void PrintTo(const FamilyDefaults &f, std::ostream *os) { *os << f.models.front(); }

// Each mask sets bit t for a supported track code t: 0xFE sets bits 1 to 7, 0x0E sets bits 1 to 3,
// and 0x04 sets only bit 2, so no row allows track 0.
constexpr unsigned kTracks1To7 = 0xFE, kTracks1To3 = 0x0E, kTrack2 = 0x04;

// One row per registered family, with fields in the order of FamilyDefaults; the LSU-20 row
// expects an empty COM name.
const FamilyDefaults kFamilies[] = {
    {&kLsr73Family,
     {"LSR-73", "PXD-800", "pxd-900"},
     "COM3",
     true,
     7.5,
     54,
     false,
     true,
     true,
     kTracks1To7,
     "Tack value invalid: use 1 to 7"},
    {&kLsr71Family,
     {"LSR-71"},
     "COM3",
     true,
     7.5,
     54,
     false,
     true,
     true,
     kTrack2,
     "Invalid track value: only track 2 is enabled"},
    {&kEn20Family,
     {"en-20"},
     "COM1",
     true,
     7.5,
     0,
     true,
     false,
     false,
     kTracks1To3,
     "Tack value invalid: use 1 or 2 or 3"},
    {&kLsw71Family,
     {"lsw-71"},
     "COM1",
     true,
     16.0,
     0,
     true,
     true,
     true,
     kTracks1To7,
     "Tack value invalid: use 1 to 7"},
    {&kDkw46Family,
     {"DKW-46", "dkw-46"},
     "COM1",
     false,
     7.5,
     0,
     true,
     true,
     true,
     kTracks1To7,
     "Tack value invalid: use 1 to 7"},
    {&kPrx30Family,
     {"PRX-30", "prx-30"},
     "COM3",
     true,
     7.5,
     54,
     false,
     true,
     true,
     kTracks1To7,
     "Tack value invalid: use 1 to 7"},
    {&kLsu20Family,
     {"LSU-20"},
     "",
     true,
     7.5,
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
    // Every listed spelling must resolve to this very family object, so rows with both upper- and
    // lower-case names check that lookup ignores case.
    for (const char *name : f.models)
        EXPECT_EQ(FindBadgeReaderClass(name), f.family) << name;
    // NewReader gets nullptr and the reader is never activated, so what follows checks the answers
    // the family gives before activation.
    std::unique_ptr<TCustomBadgeReader> r(f.family->NewReader(nullptr));
    EXPECT_EQ(&r->Family(), f.family);
    EXPECT_EQ(r->COM(), f.com);
    // Track 2 is the starting track for every family, and every row's mask includes bit 2.
    EXPECT_EQ(r->Track(), 2);
    EXPECT_EQ(r->CheckCRCTes(), f.checksums);
    EXPECT_EQ(r->Crypt(), f.checksums);
    EXPECT_EQ(r->Coercitivity(), loco);
    EXPECT_EQ(r->TimeoutWrite(), 0);
    EXPECT_EQ(r->Bpi(), 0);
    EXPECT_EQ(r->Startmm(), f.startmm);
    EXPECT_FALSE(r->Active());
    EXPECT_EQ(r->Status(), sdTimeout);
    EXPECT_EQ(r->CurrentOperation(), f.currentOperation);

    EXPECT_EQ(f.family->Writer, f.writer);
    EXPECT_EQ(f.family->Stripe, f.stripe);
    EXPECT_TRUE(f.family->CoercitivitySupported(loco));
    EXPECT_EQ(f.family->CoercitivitySupported(hico), f.highCoercivity);
    // The loop also covers -1 and 8, just outside the codes. For kTrack2 (0x04), t=2 gives
    // (0x04>>2)&1 = 1, so it is supported, while t=3 gives 0. The test t >= 0 comes first, so -1
    // is never shifted.
    for (int32_t t = -1; t <= 8; ++t) {
        const bool supported = t >= 0 && (f.tracks >> t & 1) != 0;
        EXPECT_EQ(f.family->TrackSupported(t), supported) << t;
        if (supported)
            continue;
        // An unsupported track must throw tb::Exception with the row's exact message. If SetTrack
        // returns instead, ADD_FAILURE records it.
        try {
            r->SetTrack(t);
            ADD_FAILURE() << t << " accepted";
        } catch (const tb::Exception &e) {
            EXPECT_EQ(e.Message(), f.trackError) << t;
        }
        // A refused track leaves the reader on the track it had, here 2.
        EXPECT_EQ(r->Track(), 2) << t;
    }
    // A family without high coercivity keeps loco when asked for hico; one with it switches.
    r->SetCoercitivity(hico);
    EXPECT_EQ(r->Coercitivity(), f.highCoercivity ? hico : loco);
    // Families that are not writers must refuse a write with EBadgeError, even before activation.
    if (!f.writer)
        EXPECT_THROW(r->WriteCard("123"), EBadgeError);
}

// A model name as the fuzz targets name their family: lower case without the dash ("lsu20").
std::string TargetName(std::string model)
{
    // The dash is dropped and the rest is lowered, so "LSU-20" gives "lsu20", to match the names
    // in tb_fuzz_target lines.
    std::erase(model, '-');
    for (char &c : model)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return model;
}

TEST(Families, EveryRegisteredFamilyHasAFuzzTarget)
{
    // The fuzz list: tb_fuzz_receive(name MODEL archive) for a family on the serial transport,
    // tb_fuzz_target(name ...) for a harness of its own.
    std::ifstream list(TB_FUZZ_LIST);
    ASSERT_TRUE(list.is_open()) << TB_FUZZ_LIST;
    std::vector<std::string> models, targets;
    // Only the first two words of a line are read. For tb_fuzz_receive the second word is the
    // model. For tb_fuzz_target the name is stuck to the parenthesis, as in
    // "tb_fuzz_target(lsu20", and the substr keeps "lsu20".
    for (std::string line; std::getline(list, line);) {
        std::istringstream words(line);
        std::string call, model;
        words >> call >> model;
        if (call.rfind("tb_fuzz_receive(", 0) == 0) {
            models.push_back(model);
        } else if (call.rfind("tb_fuzz_target(", 0) == 0) {
            targets.push_back(call.substr(std::string("tb_fuzz_target(").size()));
        }
    }
    for (const TBadgeFamily *family : RegisteredFamilies()) {
        // A family counts as received when some listed model resolves to a family with the same
        // MakeProtocol, so families that share a protocol share one target.
        const bool received = std::any_of(models.begin(), models.end(), [&](const std::string &m) {
            const TBadgeFamily *f = FindBadgeReaderClass(m);
            return f != nullptr && f->MakeProtocol == family->MakeProtocol;
        });
        // Otherwise one of its own models, normalised by TargetName, must name a harness of its
        // own.
        const bool own = std::any_of(family->Models.begin(), family->Models.end(), [&](const std::string &m) {
            return std::find(targets.begin(), targets.end(), TargetName(m)) != targets.end();
        });
        EXPECT_TRUE(received || own) << family->Name << " has no fuzz target";
    }
}

TEST(Families, EveryRegisteredFamilyHasItsRowAndEveryModelItsSimulatedDevice)
{
    const std::vector<const TBadgeFamily *> registered = RegisteredFamilies();
    // The count check and the search below must both pass, so each registered family has a row and
    // there is one row per family.
    EXPECT_EQ(registered.size(), std::size(kFamilies));
    for (const TBadgeFamily *family : registered) {
        EXPECT_TRUE(std::any_of(std::begin(kFamilies), std::end(kFamilies),
                                [&](const FamilyDefaults &f) { return f.family == family; }))
            << family->Name << " has no row";
        for (const std::string &model : family->Models)
            EXPECT_NE(tolvasim::FindModel(model), nullptr) << model << " has no simulated device";
    }
}

// Test names are the first model without dashes, as in "LSR-73" giving "LSR73", since gtest
// accepts only letters, digits and underscores in parameter names.
INSTANTIATE_TEST_SUITE_P(All, Families, ::testing::ValuesIn(kFamilies), [](const auto &info) {
    std::string name = info.param.models.front();
    std::erase(name, '-');
    return name;
});

} // namespace
