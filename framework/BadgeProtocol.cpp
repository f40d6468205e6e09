#include "framework/BadgeProtocol.h"
#include "platform/Windows.h"

void TBadgeProtocol::ApplySettings(const TBadgeSettings &value)
{
    const TBadgeSettings before = fSettings;
    fSettings = value;
    SettingsChanged(before);
}

void TBadgeProtocol::SetTrack(int32_t value)
{
    TBadgeSettings s = fSettings;
    s.Track = value;
    ApplySettings(s);
}

void TBadgeProtocol::SetCoercitivity(TCoercitivity value)
{
    TBadgeSettings s = fSettings;
    s.Coercitivity = value;
    ApplySettings(s);
}

void TBadgeProtocol::SetTimeoutWrite(int32_t value)
{
    TBadgeSettings s = fSettings;
    s.TimeoutWrite = value;
    ApplySettings(s);
}

void TBadgeProtocol::SetBpi(int32_t value)
{
    TBadgeSettings s = fSettings;
    s.Bpi = value;
    ApplySettings(s);
}

void TBadgeProtocol::SetStartmm(double value)
{
    TBadgeSettings s = fSettings;
    s.Startmm = value;
    ApplySettings(s);
}

void TBadgeProtocol::Notify(UINT notice)
{
    if (notice != 0)
        PostMessageW(Ownerhandle, notice, 0, 0);
}
