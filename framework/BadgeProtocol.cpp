/*
 * Stores new settings, tells SettingsChanged the previous ones, and posts protocol notices to the
 * owner window.
 */
#include "framework/BadgeProtocol.h"
#include "platform/Windows.h"

void TBadgeProtocol::ApplySettings(const TBadgeSettings &value)
{
    const TBadgeSettings before = fSettings;
    fSettings = value;
    SettingsChanged(before);
}

void TBadgeProtocol::Notify(UINT notice)
{
    // Zero means no notice.
    if (notice != 0)
        PostMessageW(Ownerhandle, notice, 0, 0);
}
