#include "drivers/lsu20/SharedDeviceTable.h"

#include <windows.h>

#include <aclapi.h>
#include <memory>
#include <vector>

namespace {

std::wstring Widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

std::string ErrorText(const std::string &name) { return name + ": system error " + std::to_string(GetLastError()); }

// The security of the table's named objects: the current user owns them and alone has access, as
// the Linux table is its user's with mode 0600. Objects found already made must be the same.
class TUserOnlySecurity {
public:
    TUserOnlySecurity()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return;
        const std::vector<uint8_t> info = TokenInfo(token, TokenUser);
        // The logon session's group: the system's default access list (of a program in this logon
        // that sets none) lets it read, which stays within this user's logon.
        const std::vector<uint8_t> groups = TokenInfo(token, TokenGroups);
        CloseHandle(token);
        if (info.empty())
            return;
        user_ = CopyOf(reinterpret_cast<const TOKEN_USER *>(info.data())->User.Sid);
        if (!groups.empty()) {
            const auto *g = reinterpret_cast<const TOKEN_GROUPS *>(groups.data());
            for (DWORD i = 0; i < g->GroupCount; ++i)
                if ((g->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID)
                    logon_ = CopyOf(g->Groups[i].Sid);
        }
        if (user_.empty())
            return;
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + user_.size());
        auto *acl = reinterpret_cast<ACL *>(acl_.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL, User()) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorOwner(&descriptor_, User(), FALSE) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE))
            return;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        ready_ = true;
    }

    // For the creation of an object; null when the descriptor could not be made.
    SECURITY_ATTRIBUTES *Attributes() { return ready_ ? &attributes_ : nullptr; }

    // Whether object is owned by the current user and its access list lets nobody else in (the
    // system's own account and this logon session aside). A missing access list lets everyone in.
    bool OwnedByUserAlone(HANDLE object)
    {
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ready_ || GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
            return false;
        std::unique_ptr<void, decltype(&LocalFree)> keep(sd, &LocalFree);
        if (owner == nullptr || !EqualSid(owner, User()) || dacl == nullptr)
            return false;
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID system = nullptr;
        if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system))
            return false;
        bool alone = true;
        for (DWORD i = 0; alone && i < dacl->AceCount; ++i) {
            void *ace = nullptr;
            if (!GetAce(dacl, i, &ace)) {
                alone = false;
            } else if (static_cast<ACE_HEADER *>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                const PSID who = &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
                alone = EqualSid(who, User()) || EqualSid(who, system) ||
                        (!logon_.empty() && EqualSid(who, logon_.data()));
            }
        }
        FreeSid(system);
        return alone;
    }

private:
    PSID User() { return user_.data(); }

    static std::vector<uint8_t> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS kind)
    {
        DWORD size = 0;
        GetTokenInformation(token, kind, nullptr, 0, &size);
        std::vector<uint8_t> info(size);
        if (size == 0 || !GetTokenInformation(token, kind, info.data(), size, &size))
            info.clear();
        return info;
    }
    static std::vector<uint8_t> CopyOf(PSID sid)
    {
        std::vector<uint8_t> copy(GetLengthSid(sid));
        if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid))
            copy.clear();
        return copy;
    }

    bool ready_ = false;
    std::vector<uint8_t> user_;  // the user's SID
    std::vector<uint8_t> logon_; // the logon session's SID, when the token has one
    std::vector<uint8_t> acl_;  // one entry: the user, every right
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

TUserOnlySecurity &Security()
{
    static TUserOnlySecurity security;
    return security;
}

// Makes or opens a named object with make; an object that existed already must be the user's
// alone. Null on failure, with why.
template <class Make>
HANDLE MakeUserObject(const std::string &name, Make make, std::string &why)
{
    SECURITY_ATTRIBUTES *sa = Security().Attributes();
    if (sa == nullptr) {
        why = ErrorText(name);
        return nullptr;
    }
    HANDLE h = make(sa, Widen(name).c_str());
    if (h == nullptr) {
        why = ErrorText(name);
        return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS && !Security().OwnedByUserAlone(h)) {
        CloseHandle(h);
        why = name + ": refused, not owned by this user alone";
        return nullptr;
    }
    return h;
}

// A named mapping of 80 bytes, opened or made (zero-filled by the system).
HANDLE MakeMapping(SECURITY_ATTRIBUTES *sa, const wchar_t *name)
{
    return CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, static_cast<DWORD>(TSharedDeviceTable::kSize),
                              name);
}

HANDLE MakeMutex(SECURITY_ATTRIBUTES *sa, const wchar_t *name) { return CreateMutexW(sa, FALSE, name); }

uint8_t *Map(HANDLE mapping)
{
    return static_cast<uint8_t *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, TSharedDeviceTable::kSize));
}

// The holder process id of a slot in the holders mapping, mapped for one access.
bool SetHolder(HANDLE holders, int slot, uint32_t pid)
{
    uint8_t *bytes = Map(holders);
    if (bytes == nullptr)
        return false;
    for (int i = 0; i < 4; ++i)
        bytes[4 * slot + i] = static_cast<uint8_t>(pid >> (8 * i));
    UnmapViewOfFile(bytes);
    return true;
}

bool HolderRecorded(HANDLE holders, int slot)
{
    const uint8_t *bytes = Map(holders);
    if (bytes == nullptr)
        return true; // cannot tell: taken for recorded, the marker decides
    const bool recorded = (bytes[4 * slot] | bytes[4 * slot + 1] | bytes[4 * slot + 2] | bytes[4 * slot + 3]) != 0;
    UnmapViewOfFile(const_cast<uint8_t *>(bytes));
    return recorded;
}

} // namespace

std::string TSharedDeviceTable::DefaultName() { return "TolvaUSBBadgeReader"; }

TSharedDeviceTable::TSharedDeviceTable(std::string name) : name_(std::move(name)) {}

bool TSharedDeviceTable::IsOpen() const { return mapping_ != nullptr; }

TSharedDeviceTable::~TSharedDeviceTable()
{
    if (mapping_ == nullptr)
        return;
    ReleaseHeld();
    for (auto &[slot, marker] : markers_)
        CloseHandle(marker);
    CloseHandle(mutex_);
    CloseHandle(holders_);
    CloseHandle(mapping_);
}

bool TSharedDeviceTable::Open()
{
    if (mapping_ != nullptr)
        return true;
    std::string why;
    HANDLE mutex = MakeUserObject(name_ + ".lock", MakeMutex, why);
    HANDLE mapping = mutex != nullptr ? MakeUserObject(name_, MakeMapping, why) : nullptr;
    HANDLE holders = mapping != nullptr ? MakeUserObject(name_ + ".holders", MakeMapping, why) : nullptr;
    if (holders == nullptr) {
        error_ = why;
        for (HANDLE h : {mutex, mapping})
            if (h != nullptr)
                CloseHandle(h);
        return false;
    }
    mutex_ = mutex;
    mapping_ = mapping;
    holders_ = holders;
    error_.clear();
    return true;
}

bool TSharedDeviceTable::LockTable(bool lock)
{
    if (!lock)
        return ReleaseMutex(mutex_) != 0;
    // An abandoned lock (its holder died inside a reservation) is taken over; a holder that keeps
    // it (stopped in a debugger) is waited for kLockWaitMs at most.
    const DWORD r = WaitForSingleObject(mutex_, kLockWaitMs);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED)
        return true;
    error_ = r == WAIT_TIMEOUT ? name_ + ": locked by another process for more than " + std::to_string(kLockWaitMs) + " ms"
                               : ErrorText(name_);
    return false;
}

uint8_t *TSharedDeviceTable::MapSlots() { return Map(mapping_); }

void TSharedDeviceTable::UnmapSlots(uint8_t *bytes) { UnmapViewOfFile(bytes); }

std::string TSharedDeviceTable::SystemError() const { return ErrorText(name_); }

bool TSharedDeviceTable::LockSlot(int slot, bool lock)
{
    auto it = markers_.find(slot);
    if (!lock) {
        if (it != markers_.end()) {
            CloseHandle(it->second);
            markers_.erase(it);
        }
        return true;
    }
    if (it != markers_.end())
        return true;
    HANDLE marker = CreateEventW(Security().Attributes(), TRUE, FALSE,
                                 Widen(name_ + ".slot" + std::to_string(slot)).c_str());
    if (marker == nullptr)
        return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(marker); // a living holder has it
        return false;
    }
    markers_[slot] = marker;
    return true;
}

bool TSharedDeviceTable::HoldSlot(int slot)
{
    if (!LockSlot(slot, true))
        return false;
    if (SetHolder(holders_, slot, GetCurrentProcessId()))
        return true;
    LockSlot(slot, false);
    return false;
}

void TSharedDeviceTable::DropSlot(int slot, bool mine)
{
    SetHolder(holders_, slot, 0);
    if (mine)
        LockSlot(slot, false);
}

bool TSharedDeviceTable::SlotHeldElsewhere(int slot)
{
    // A slot filled by a program that records no holder is taken for a living holder's.
    if (!HolderRecorded(holders_, slot))
        return true;
    HANDLE marker = OpenEventW(SYNCHRONIZE, FALSE, Widen(name_ + ".slot" + std::to_string(slot)).c_str());
    if (marker == nullptr)
        return GetLastError() != ERROR_FILE_NOT_FOUND; // cannot tell: leave the slot alone
    CloseHandle(marker);
    return true;
}

// Named objects of the system go with their last handle: nothing to remove.
bool TSharedDeviceTable::Unlink(const std::string &) { return true; }
