/*
 * Implements the device-independent parts of every channel: error reports reach WinHost through
 * PostStdMessage with the device name in front, SetEnabled and Connect hand over to the derived
 * Open and Close, and the config, ConnectTo and timer hooks are do-nothing defaults that a
 * concrete channel overrides.
 */
#include "transport/Channel.h"
#include "platform/Application.h"
#include "platform/BadgeDefs.h"
#include "platform/ClassName.h"
#include "platform/System.h"

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Days from 30 December 1899 to 1 January 1970.
constexpr double kUnixEpochDays = 25569.0;

std::string ChangeFileExt(const std::string &path, const std::string &ext)
{
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    // The dot counts only when it comes after the last '/', so "dir.d/prog" becomes
    // "dir.d/prog.ini" rather than "dir.ini".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return path.substr(0, dot) + ext;
    return path + ext;
}

} // namespace

double DateTimeNow()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    // Whole seconds are split off so the local offset can be looked up for that second; the
    // microsecond remainder is then added back as a fraction of a second.
    const double localSeconds = static_cast<double>(secs + tb::LocalUtcOffset(secs)) + (micros % 1000000) / 1e6;
    return kUnixEpochDays + localSeconds / 86400.0;
}

bool PostStdMessage(TFisicVector *sender, HWND wnd, int32_t tipo, double orario, int32_t dataInt,
                    const std::string &dataStr)
{
    auto msg = std::make_unique<TStdMessage>();
    msg->Mittente = sender;
    msg->ID = sender != nullptr ? sender->ID() : 0;
    msg->tipo = tipo;
    msg->orario = orario;
    msg->dataInt = dataInt;
    msg->dataStr = dataStr;
    // Without a window there is no owner: a null window would post a thread message that no
    // window handler frees.
    if (wnd == nullptr || !PostMessageW(wnd, WMP_PROTERROR, 1, reinterpret_cast<LPARAM>(msg.get())))
        return false; // the object is freed here
    msg.release();    // now owned by the receiving window
    return true;
}

TFisicVector::TFisicVector(HWND aWindow) : WinHost(aWindow), fCfgFile(ChangeFileExt(tb::ProgramPath(), ".ini")) {}

TFisicVector::~TFisicVector() = default;

void TFisicVector::SetID(int32_t Value) { fID = Value; }

void TFisicVector::SetEnabled(bool Value)
{
    // This method never changes FEnabled itself, so it depends on the derived Open and Close to
    // update it; an equal value does nothing.
    if (Value == FEnabled)
        return;
    if (Value)
        Open();
    else
        Close();
}

std::string TFisicVector::DeviceName() const { return FDeviceName; }

void TFisicVector::SetDeviceName(const std::string &Value) { FDeviceName = Value; }

std::string TFisicVector::ConfigSection() const
{
    // typeid(*this) names the dynamic, derived class, so an unset section takes the concrete
    // channel's name.
    return fCfgSection.empty() ? tb::ClassName(typeid(*this)) : fCfgSection;
}

void TFisicVector::ReportError(double aTime, const std::string &Msg, int32_t Kind)
{
    PostStdMessage(this, WinHost, 0, aTime, Kind, DeviceName() + ": " + Msg);
}

void TFisicVector::DoError(TFisicVector *Sender, int32_t Errors, const std::string &ErrMsg)
{
    // FError is stored before the handlers run, so a handler that reads LastError sees the new
    // bits.
    FError = Errors;
    if (OnError)
        OnError(Sender, Errors);
    if (OnError2)
        OnError2(Sender, Errors, ErrMsg);
}

void TFisicVector::TimerProc() {}

std::string TFisicVector::GetClassDescription() const { return "Invalid"; }

bool TFisicVector::GetDevConfig(char16_t *, int32_t &bufsize)
{
    bufsize = 0;
    return true;
}

bool TFisicVector::SetDevConfig(const char16_t *, int32_t) { return true; }

bool TFisicVector::Connect()
{
    // Any state other than vsIdle counts as connected, so Open is not called again.
    if (FStato != vsIdle)
        return true;
    return Open();
}

bool TFisicVector::ConnectTo(const std::string &) { return false; }

bool TFisicVector::Reopen()
{
    // Without a device name nothing is tried, and the current Enabled state is returned.
    if (!DeviceName().empty())
        SetEnabled(true);
    return Enabled();
}
