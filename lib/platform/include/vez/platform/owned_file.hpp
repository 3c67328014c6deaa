#pragma once
// Reading a file that no one but its user and the system may change (the environment file, which
// chooses the server that the network password is sent to). The check is made on the opened file,
// so the content read is that of the file checked.
//   Linux    owned by `user` or root, and neither its group nor others may write it
//   Windows  owned by `user`, Administrators or SYSTEM, and its access list grants no one else
//            (Everyone, Users, Authenticated Users, another user) the right to write or append to
//            it or to change its access list or owner; a file without an access list is open to
//            everyone and refused
#include <filesystem>
#include <optional>
#include <string>

namespace vez::platform {

// The user in the system's own form: the effective user id on Linux; on Windows the text form of
// a security identifier ("S-1-5-21-...").
#ifdef _WIN32
using FileUser = std::string;
#else
using FileUser = unsigned int;  // uid_t
#endif

// The user this process runs as.
FileUser current_file_user();

struct OwnedFileRead {
  std::optional<std::string> content;  // the whole file, when it is taken
  std::string refusal;                 // why an existing regular file is not taken; else empty
};

// A missing file, a folder or other non-regular file, and one that cannot be opened or read give
// neither content nor refusal. Refusals: "it belongs to another user (uid 4343)" or "(S-1-5-...)",
// "other users can change it (mode 0664)" or "(S-1-1-0 may write it)", "other users can change it
// (it has no access list)".
OwnedFileRead read_owned_file(const std::filesystem::path& path, const FileUser& user);

}  // namespace vez::platform
