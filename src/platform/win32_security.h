// Shared by the *_win32.cpp files only: security descriptors that let the
// current user alone in, and the check that an existing file or folder is
// such a one.
#pragma once
#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>

#include "platform/win32_text.h"

namespace tovik::platform::win32 {

// The current user's SID as text ("S-1-5-21-...").
inline std::optional<std::wstring> current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::nullopt;
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::nullopt;
    std::wstring out(text);
    ::LocalFree(text);
    return out;
}

// A protected DACL (nothing inherited from the folder above): full access
// for the current user and for the system itself (which may open anything
// anyway), and for a folder the same for what is made inside it.
class OwnerOnly {
public:
    explicit OwnerOnly(bool folder) {
        auto sid = current_user_sid();
        if (!sid) return;
        const std::wstring flags = folder ? L"OICI" : L"";
        const std::wstring sddl =
            L"O:" + *sid + L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;" + *sid + L")";
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr))
            attrs_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
    }
    ~OwnerOnly() {
        if (sd_ != nullptr) ::LocalFree(sd_);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // Null when the descriptor could not be made.
    SECURITY_ATTRIBUTES* attributes() { return sd_ != nullptr ? &attrs_ : nullptr; }
    PSECURITY_DESCRIPTOR descriptor() const { return sd_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES attrs_{};
};

// True when the object behind `h` belongs to the current user and its DACL
// allows no other account anything (the system and the administrators
// aside).
inline bool only_owner_may_enter(HANDLE h) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool ok = false;
    auto sid_text = current_user_sid();
    PSID me = nullptr;
    if (sid_text && ::ConvertStringSidToSidW(sid_text->c_str(), &me)) {
        // A missing DACL would let everyone in.
        ok = owner != nullptr && ::EqualSid(owner, me) && dacl != nullptr;
        for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) {
                ok = false;
                break;
            }
            auto* header = static_cast<ACE_HEADER*>(ace);
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
                auto* who = reinterpret_cast<PSID>(&allowed->SidStart);
                // The system and the machine's administrators may enter
                // any user's files anyway; no other account may.
                if (!::EqualSid(who, me) && !::IsWellKnownSid(who, WinLocalSystemSid) &&
                    !::IsWellKnownSid(who, WinBuiltinAdministratorsSid))
                    ok = false;
            } else if (header->AceType != ACCESS_DENIED_ACE_TYPE) {
                ok = false;  // callback and object entries: not ours
            }
        }
        ::LocalFree(me);
    }
    ::LocalFree(sd);
    return ok;
}

}  // namespace tovik::platform::win32
