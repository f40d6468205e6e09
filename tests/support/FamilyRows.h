// The check that a cross-family table covers every registered family: a family whose protocol no
// row drives is named, so that adding a family without its rows fails instead of passing.
#pragma once
#include "framework/BadgeFamily.h"
#include <algorithm>
#include <string>
#include <vector>

namespace tbtest {

// The names of the registered families that none of models reaches: a model reaches the family
// it is registered for and every family that makes the same protocol (the LSR-71 is an LSR-73
// reading one track).
inline std::vector<std::string> FamiliesWithoutRow(const std::vector<std::string> &models)
{
    std::vector<std::string> missing;
    for (const TBadgeFamily *family : RegisteredFamilies()) {
        const bool covered = std::any_of(models.begin(), models.end(), [&](const std::string &model) {
            const TBadgeFamily *row = FindBadgeReaderClass(model);
            return row == family || (row != nullptr && row->MakeProtocol == family->MakeProtocol);
        });
        if (!covered)
            missing.emplace_back(family->Name);
    }
    return missing;
}

} // namespace tbtest
