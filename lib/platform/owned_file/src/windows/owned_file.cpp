/*
 * Reads a whole file, but only if its owner and access list keep other accounts from changing it.
 * The file is opened once, and its type, its security descriptor and its content are all taken
 * through that handle, so they belong to the same file. The descriptor is judged by
 * owned_file_refusal, which works without a file. Users are passed around as SID text and turned
 * into binary SIDs for comparing.
 */
#include "vez/platform/owned_file.hpp"
#include "vez/platform/owned_file_windows.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <vector>

#include "vez/platform/win32.hpp"

namespace vez::platform {
namespace {

// The rights with which someone could choose what the file says: its content, or its access list
// and owner (and with them its content).
constexpr ACCESS_MASK kChangingRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Closes the handle on leaving the scope. Both null and INVALID_HANDLE_VALUE count as none, since
// Windows calls differ in which they return. It cannot be copied, as two owners would close the
// same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

 private:
  HANDLE handle_;
};

// Memory that a Windows call handed over to be freed with LocalFree.
template <typename T>
class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() {
    if (pointer_ != nullptr) ::LocalFree(pointer_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  T* get() const { return pointer_; }
  // For a call's output parameter. Use it once, while the pointer is still null: a second result
  // would overwrite the first, which would then not be freed.
  T** out() { return &pointer_; }

 private:
  T* pointer_ = nullptr;
};

std::string sid_text(PSID sid) {
  LocalMemory<wchar_t> text;
  if (!::ConvertSidToStringSidW(sid, text.out())) return "an unreadable identifier";
  return win32::utf8_from_wide(text.get());
}

// The user, Administrators and SYSTEM.
bool is_trusted(PSID sid, PSID user) {
  // EqualSid needs two valid SIDs, so a missing user is left out before it is called.
  return (user != nullptr && ::EqualSid(sid, user)) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         ::IsWellKnownSid(sid, WinLocalSystemSid);
}

// Gives the first reason found, owner before access list. The owner matters even without an entry
// in the list, because owners can normally rewrite it.
std::string refusal_of(PSID owner, const ACL* dacl, PSID user) {
  if (owner == nullptr || !is_trusted(owner, user)) {
    return fmt::format("it belongs to another user ({})", owner == nullptr ? "no owner" : sid_text(owner));
  }
  // A null list grants everyone full access, whereas a list with no entries grants nobody any and
  // passes the loop below.
  if (dacl == nullptr) return "other users can change it (it has no access list)";
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), index, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for what is made inside, not this file
    // The callback form has the same layout up to the identifier; denials only take rights away.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // The SID is stored inside the entry itself, starting at this field, so it is valid only as
    // long as the list.
    const PSID grantee = &allowed->SidStart;
    // An entry that lets Everyone read passes; the same entry with FILE_WRITE_DATA added is
    // refused.
    if ((allowed->Mask & kChangingRights) != 0 && !is_trusted(grantee, user)) {
      return fmt::format("other users can change it ({} may write it)", sid_text(grantee));
    }
  }
  return {};
}

// The user's SID, or none when the text is none (then only Administrators and SYSTEM count).
class UserSid {
 public:
  explicit UserSid(const std::string& user) {
    // Text that cannot be converted leaves the SID null, the same as no user.
    if (!user.empty()) ::ConvertStringSidToSidW(win32::wide_from_utf8(user).c_str(), sid_.out());
  }
  PSID get() const { return sid_.get(); }

 private:
  LocalMemory<void> sid_;
};

}  // namespace

std::string owned_file_refusal(const void* security_descriptor, const std::string& user) {
  auto* descriptor = const_cast<void*>(security_descriptor);
  // Owner and list are set to point into the descriptor, so they are not freed here and must not
  // be used after it is gone.
  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  BOOL has_dacl = FALSE;
  PACL dacl = nullptr;
  BOOL dacl_defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) ||
      !::GetSecurityDescriptorDacl(descriptor, &has_dacl, &dacl, &dacl_defaulted)) {
    return fmt::format("its owner and access list cannot be read ({})", win32::error_text(::GetLastError()));
  }
  const UserSid user_sid(user);
  // Without a list in the descriptor, `dacl` is not to be relied on; null makes refusal_of refuse.
  return refusal_of(owner, has_dacl ? dacl : nullptr, user_sid.get());
}

FileUser current_file_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const Handle owned_token(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The call above has no buffer and only tells the size needed; the second fills the buffer. The
  // SID points into that buffer, so it is turned into text before the buffer goes.
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return sid_text(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

OwnedFileRead read_owned_file(const std::filesystem::path& path, const FileUser& user) {
  // Others may read it meanwhile, nobody may change it (a folder cannot be opened this way).
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  // The opening also fails while someone else holds the file open for writing, since writing is
  // not shared. Such a file gives neither content nor refusal.
  if (!file.valid()) return {};
  BY_HANDLE_FILE_INFORMATION information{};
  // Pipes and devices can be opened by path too; only files on disk go on.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {};
  }

  LocalMemory<void> descriptor;
  // Only the owner and the list are asked for. The separate output pointers stay null because
  // owned_file_refusal takes both out of the descriptor.
  const DWORD result = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, descriptor.out());
  std::string refusal = result == ERROR_SUCCESS
                            ? owned_file_refusal(descriptor.get(), user)
                            : fmt::format("its owner and access list cannot be read ({})", win32::error_text(result));
  if (!refusal.empty()) return {.content = std::nullopt, .refusal = std::move(refusal)};

  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    // An error midway drops what was read so far, so a cut-off text is not handed out as the
    // whole.
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return {};
    // A successful read of no bytes marks the end of the file.
    if (got == 0) break;
    content.append(buffer, got);
  }
  return {.content = std::move(content), .refusal = {}};
}

}  // namespace vez::platform
