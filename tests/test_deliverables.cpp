// The two shared libraries as a host loads them: their export sets, decorated names through
// symbol versions, and their independence when both are loaded into one process.
#include "TolvaBadge.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// Owns one dlopen handle and closes it on destruction. Loading defaults to RTLD_LOCAL, so a
// library's symbols do not resolve later lookups in other libraries.
struct Library {
    void *handle;
    explicit Library(const char *path, int flags = RTLD_NOW | RTLD_LOCAL) : handle(dlopen(path, flags))
    {
        // EXPECT rather than ASSERT because a constructor cannot end the test; each test then
        // asserts on handle itself before any lookup.
        EXPECT_NE(handle, nullptr) << dlerror();
    }
    ~Library()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
    template <class F>
    F Plain(const char *name) const
    {
        // dlsym answers nullptr for a name the library does not export, which the tests compare
        // against.
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    template <class F>
    F Versioned(const char *name, const char *version) const
    {
        // dlvsym matches the name only under the given version string, so one name can resolve
        // under one version and fail under another.
        return reinterpret_cast<F>(dlvsym(handle, name, version));
    }
};

using VoidFn = int32_t(TBAPI *)();
using StopFn = int32_t(TBAPI *)(int32_t);
using TextFn = int32_t(TBAPI *)(char *, int32_t *);

TEST(Deliverables, PlainLibraryAnswersByPlainNamesOnly)
{
    Library lib(TB_PLAIN_LIBRARY);
    ASSERT_NE(lib.handle, nullptr);
    auto version = lib.Plain<VoidFn>("TBGetVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 107);
    EXPECT_NE(lib.Plain<VoidFn>("TBSetCheckCrc"), nullptr);
    // Lookup is case-sensitive: this lower-case spelling is exported by the decorated library but
    // not by this one.
    EXPECT_EQ(lib.Plain<VoidFn>("TBgetWorkingTrack"), nullptr);
    EXPECT_EQ(lib.Plain<VoidFn>("_ZN5tbdll10InitializeEv"), nullptr) << "internals stay hidden";
}

TEST(Deliverables, DecoratedLibraryAnswersByVersionedNames)
{
    Library lib(TB_VC_LIBRARY);
    ASSERT_NE(lib.handle, nullptr);
    auto version = lib.Versioned<VoidFn>("TBGetVersion", "0");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 107);
    EXPECT_NE(lib.Versioned<VoidFn>("TBStart", "28"), nullptr);
    EXPECT_NE(lib.Versioned<VoidFn>("TBgetWorkingTrack", "4"), nullptr);
    // TBStart resolves under "28" but not under "4": the version string has to match the one the
    // name was bound to.
    EXPECT_EQ(lib.Versioned<VoidFn>("TBStart", "4"), nullptr);
    EXPECT_EQ(lib.Plain<VoidFn>("TBSetCheckCrc"), nullptr);
    EXPECT_EQ(lib.Plain<VoidFn>("TBGetWorkingTrack"), nullptr);
}

TEST(Deliverables, BothLibrariesInOneProcessKeepTheirOwnState)
{
    // Both are loaded RTLD_GLOBAL, so their same-named entry points are visible together; the
    // checks below show each call still reaches its own library's state.
    Library plain(TB_PLAIN_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    Library vc(TB_VC_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(plain.handle, nullptr);
    ASSERT_NE(vc.handle, nullptr);
    auto initPlain = plain.Plain<VoidFn>("TBInitialize");
    auto stopPlain = plain.Plain<StopFn>("TBStop");
    auto stopVc = vc.Versioned<StopFn>("TBStop", "4");
    auto initVc = vc.Versioned<VoidFn>("TBInitialize", "0");
    ASSERT_TRUE(initPlain && stopPlain && stopVc && initVc);
    EXPECT_EQ(initPlain(), 0);
    EXPECT_EQ(stopPlain(1), -2);
    EXPECT_EQ(stopVc(1), -5) << "initialising one library must not initialise the other";
    EXPECT_EQ(initVc(), 0);
    EXPECT_EQ(stopVc(1), -2);
    auto setCrc = plain.Plain<StopFn>("TBSetCheckCrc");
    auto getCrc = plain.Plain<VoidFn>("TBGetCheckCrc");
    ASSERT_TRUE(setCrc && getCrc);
    EXPECT_EQ(setCrc(1), 0);
    EXPECT_EQ(getCrc(), -1);
    auto models = vc.Versioned<TextFn>("TBModelsSupported", "12");
    ASSERT_NE(models, nullptr);
    char text[256];
    // size starts as the buffer's capacity, 256 bytes.
    int32_t size = sizeof text;
    EXPECT_EQ(models(text, &size), 0);
    EXPECT_NE(std::string(text).find("LSR-73"), std::string::npos) << text;
    auto uninitPlain = plain.Plain<void(TBAPI *)()>("TBUninitialize");
    auto uninitVc = vc.Versioned<void(TBAPI *)()>("TBUninitialize", "0");
    ASSERT_TRUE(uninitPlain && uninitVc);
    // Both libraries are uninitialised here, before the Library destructors call dlclose.
    uninitPlain();
    uninitVc();
}

} // namespace
