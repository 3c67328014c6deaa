// Whole-file reads, appends and one-step replacements with Windows' own file calls. Paths are wide
// (the path's native form), every handle is made without inheritable security attributes, so no
// program started meanwhile gets it, and where the interface hands out a descriptor it is the C
// runtime's over the handle (_open_osfhandle), which then owns and closes it.
//
// A replacement's temporary file is open from its creation to its rename with a share mode that
// admits nothing but a rename or removal by this process: that open handle is what tells
// `remove_stale_replacements` that the file is in use, and it ends with the writer, however the
// writer ends.
#include "vez/base/file_io.hpp"

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "../replacement_names.hpp"
#include "win32_handle.hpp"

namespace vez {
namespace {

constexpr std::size_t kFirstReadSize = 4096;
// The most bytes asked of one ReadFile or WriteFile (they count in 32 bits).
constexpr std::size_t kLargestCall = std::size_t{1} << 30;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void wipe(std::string& bytes) { SecureZeroMemory(bytes.data(), bytes.size()); }

// Twice the room, the old buffer wiped: the content never lies in freed memory.
void grow(std::string& buffer) {
  std::string bigger(buffer.size() * 2, '\0');
  std::memcpy(bigger.data(), buffer.data(), buffer.size());
  wipe(buffer);
  buffer.swap(bigger);
}

// The handle as a C runtime descriptor, which owns the handle from then on.
std::expected<FileDescriptor, std::error_code> as_descriptor(Handle handle, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY);
  if (fd < 0) return std::unexpected(windows_error(ERROR_TOO_MANY_OPEN_FILES));
  (void)handle.release();
  return FileDescriptor(fd);
}

// The handle behind a descriptor; none for a descriptor that is not open (the C runtime also
// answers -2 for a standard stream of a program without a console).
HANDLE handle_of(int fd) {
  if (fd < 0) return nullptr;
  const intptr_t handle = _get_osfhandle(fd);
  return handle == -1 || handle == -2 ? nullptr : reinterpret_cast<HANDLE>(handle);
}

// Six bytes for a temporary name: the system's random numbers, else the clock and the process (a
// taken name is tried again).
std::array<unsigned char, replacement_names::kSuffixLength> random_suffix() {
  std::array<unsigned char, replacement_names::kSuffixLength> random{};
  if (BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0) {
    return random;
  }
  const auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40);
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(seed >> (8 * i));
  return random;
}

// Removes the file open at `handle` (opened with DELETE access) once the handle is closed.
bool remove_when_closed(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Whether the SID is this process's user, or the owner its files get (an elevated process's files
// belong to the Administrators group).
bool is_own_sid(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const Handle owned_token(token);
  alignas(std::max_align_t) std::array<unsigned char, 512> buffer{};  // a TOKEN_USER or TOKEN_OWNER
  DWORD length = 0;
  if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &length) &&
      EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid)) {
    return true;
  }
  return GetTokenInformation(token, TokenOwner, buffer.data(), static_cast<DWORD>(buffer.size()), &length) &&
         EqualSid(sid, reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner);
}

// Whether the file open at `handle` (with READ_CONTROL) belongs to this user.
bool is_own_file(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool own = owner != nullptr && is_own_sid(owner);
  LocalFree(descriptor);
  return own;
}

// The rename by handle with flags (FILE_RENAME_INFO with its Flags member, class FileRenameInfoEx,
// 22). mingw-w64's headers name them only for a _WIN32_WINNT value that is never set.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root;
  DWORD length;  // of the name, in bytes
  WCHAR name[1];
};
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// Moves the temporary file open at `handle` over `path`. By the handle with POSIX semantics
// first: the name is replaced even while another process has the old file open with delete
// sharing (a reader of ours, a virus scanner, the indexer), which a plain replacement on NTFS
// refuses (Windows 10 1607 and later; FAT, some shares and older systems refuse the form). Then by
// name, tried again a few times over a short while when the old file is held for a moment.
std::error_code move_into_place(HANDLE handle, const std::filesystem::path& temporary,
                                const std::filesystem::path& path, bool flush) {
  std::error_code absolute_error;
  const std::wstring target = std::filesystem::absolute(path, absolute_error).wstring();
  if (!absolute_error) {
    std::vector<std::byte> buffer(offsetof(RenameInfoEx, name) + (target.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
    info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    info->root = nullptr;
    info->length = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(info->name, target.data(), info->length);
    if (SetFileInformationByHandle(handle, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) return {};
  }
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
  DWORD error = ERROR_SUCCESS;
  for (DWORD pause_ms = 10; pause_ms <= 80; pause_ms *= 2) {  // 150 ms at most in all
    if (MoveFileExW(temporary.c_str(), path.c_str(), flags)) return {};
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) break;
    // A folder of that name is no file held for a moment.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) break;
    Sleep(pause_ms);
  }
  return windows_error(error);
}

// Fills a new temporary file beside `path`, flushes it when asked, and moves it over `path`.
std::error_code replace_through_named_file(const std::filesystem::path& path, const FileFiller& fill, bool flush) {
  std::filesystem::path temporary;
  Handle handle;
  for (int attempt = 0; attempt < 100 && !handle.is_open(); ++attempt) {
    temporary = replacement_names::temporary_path(path, random_suffix());
    // Shared for removal only, so that the move below can take it and no sweep can open it.
    handle = Handle(CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.is_open() && GetLastError() != ERROR_FILE_EXISTS) return last_error();
  }
  if (!handle.is_open()) return windows_error(ERROR_FILE_EXISTS);
  const HANDLE raw = handle.get();
  auto fd = as_descriptor(std::move(handle), _O_WRONLY);
  if (!fd) {
    DeleteFileW(temporary.c_str());
    return fd.error();
  }

  std::error_code error = fill(fd->get());
  if (!error && flush && !FlushFileBuffers(raw)) error = last_error();
  if (!error) error = move_into_place(raw, temporary, path, flush);
  // Still open under its temporary name when anything failed: gone when it closes.
  if (error && !remove_when_closed(raw)) {
    fd->reset();
    DeleteFileW(temporary.c_str());
  }
  return error;
}

}  // namespace

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!file.is_open()) {
    const DWORD error = GetLastError();
    // A folder is not opened as a file at all.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    return std::unexpected(windows_error(error));
  }
  // A pipe, the console or a device: refused, never read (a pipe's read would wait for a writer).
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error());

  // Room for the whole file and the read that finds its end; a file that grows meanwhile grows it.
  const auto told = static_cast<std::size_t>(size.QuadPart > 0 ? size.QuadPart : 0);
  std::string content(told > 0 ? told + 1 : kFirstReadSize, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) grow(content);
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min(content.size() - used, kLargestCall));
    if (!ReadFile(file.get(), content.data() + used, wanted, &got, nullptr)) {
      const std::error_code error = last_error();
      wipe(content);
      return std::unexpected(error);
    }
    if (got == 0) break;
    used += got;
  }
  content.resize(used);  // the bytes past `used` were never written
  return content;
}

std::error_code write_all(int fd, std::string_view bytes) {
  const HANDLE handle = handle_of(fd);
  if (handle == nullptr) return windows_error(ERROR_INVALID_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kLargestCall)), &written,
                   nullptr)) {
      return last_error();
    }
    bytes.remove_prefix(written);
  }
  return {};
}

// Append access alone: Windows puts every write at the end of the file as one step.
std::expected<FileDescriptor, std::error_code> open_for_appending(const std::filesystem::path& path, mode_t) {
  Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open()) return std::unexpected(last_error());
  return as_descriptor(std::move(file), _O_WRONLY | _O_APPEND);
}

std::error_code append_to_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto fd = open_for_appending(path, mode);
  if (!fd) return fd.error();
  return write_all(fd->get(), bytes);
}

// Windows makes no file without a name, and has no permission bits to give it.
std::error_code replace_file(const std::filesystem::path& path, mode_t, const FileFiller& fill, Durability durability,
                             TemporaryName) {
  return replace_through_named_file(path, fill, durability == Durability::FlushedToDisk);
}

std::size_t replacement_names::remove_stale_in(const std::filesystem::path& folder, const NameTest& matches) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    if (!matches(entry.path().filename().native())) continue;
    // Shared with nobody: a writer's own handle, open until its rename, keeps this open from
    // succeeding. A reparse point (a symbolic link, a junction) is opened itself, not followed; a
    // folder does not open as a file.
    Handle file(CreateFileW(entry.path().c_str(), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.is_open()) continue;
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) continue;
    if ((basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !is_own_file(file.get())) continue;
    if (remove_when_closed(file.get())) ++removed;
  }
  return removed;
}

}  // namespace vez
