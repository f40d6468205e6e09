// The model registry: one list per library, filled by the drivers' static registration objects
// while the library loads and emptied by them while it unloads.
#include "framework/BadgeFamily.h"
#include "framework/CustomBadgeReader.h"
#include <algorithm>
#include <mutex>

namespace {

// Case-insensitive order of model names (ASCII letters fold; model names are plain ASCII).
int CompareNames(const std::string &a, const std::string &b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

struct Registry {
    // Registration happens at load and unload only, but lookups may come from any thread of the
    // host, so the list is guarded anyway.
    std::mutex mutex;
    std::vector<TBadgeReaderModel> models; // sorted by CompareNames, no duplicates

    std::vector<TBadgeReaderModel>::iterator Find(const std::string &name)
    {
        auto it =
            std::lower_bound(models.begin(), models.end(), name, [](const TBadgeReaderModel &m, const std::string &n) {
                return CompareNames(m.Name, n) < 0;
            });
        return it != models.end() && CompareNames(it->Name, name) == 0 ? it : models.end();
    }
};

// Constructed on first use, which is the first driver registration at the latest, so it is
// destroyed only after every driver's registration object has gone.
Registry &TheRegistry()
{
    static Registry registry;
    return registry;
}

} // namespace

void RegisterBadgeReader(const std::string &name, const TBadgeFamily *family)
{
    Registry &r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto pos =
        std::lower_bound(r.models.begin(), r.models.end(), name,
                         [](const TBadgeReaderModel &m, const std::string &n) { return CompareNames(m.Name, n) < 0; });
    if (pos != r.models.end() && CompareNames(pos->Name, name) == 0)
        return; // the first registration of a name wins
    r.models.insert(pos, TBadgeReaderModel{name, family});
}

void UnregisterBadgeReader(const std::string &name)
{
    Registry &r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.Find(name);
    if (it != r.models.end())
        r.models.erase(it);
}

const TBadgeFamily *FindBadgeReaderClass(const std::string &name)
{
    Registry &r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.Find(name);
    return it != r.models.end() ? it->Family : nullptr;
}

void GetBadgeReaderModels(std::vector<TBadgeReaderModel> &list)
{
    Registry &r = TheRegistry();
    std::lock_guard lock(r.mutex);
    list = r.models;
}

std::vector<const TBadgeFamily *> RegisteredFamilies()
{
    Registry &r = TheRegistry();
    std::lock_guard lock(r.mutex);
    std::vector<const TBadgeFamily *> families;
    for (const auto &m : r.models)
        if (std::find(families.begin(), families.end(), m.Family) == families.end())
            families.push_back(m.Family);
    return families;
}

TBadgeFamilyRegistration::TBadgeFamilyRegistration(const TBadgeFamily &family) : family_(family)
{
    for (const auto &name : family.Models)
        RegisterBadgeReader(name, &family);
}

TBadgeFamilyRegistration::~TBadgeFamilyRegistration()
{
    for (const auto &name : family_.Models) {
        if (FindBadgeReaderClass(name) == &family_)
            UnregisterBadgeReader(name);
    }
}

TCustomBadgeReader *TBadgeFamily::NewReader(tb::TComponent *owner) const
{
    return Create != nullptr ? Create(owner, *this) : new TCustomBadgeReader(owner, *this);
}
