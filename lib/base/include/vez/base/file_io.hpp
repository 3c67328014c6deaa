#pragma once
// Whole-file reads and writes straight on the system's descriptors. Every descriptor is opened
// close-on-exec, so no program started meanwhile inherits it; errors are the system's
// (std::system_category), their texts the system's own.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vez {

// The whole content of the regular file at `path`. A folder gives EISDIR and any other kind of
// file (a FIFO, a device, a socket) EINVAL, without waiting on it. Buffers are wiped before they
// are given back, so the content may be a secret: the caller then wipes the returned text.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);
std::error_code write_all(int fd, std::string_view bytes);

// Appends `bytes` to the file at `path`, made with `mode` (less the umask) when it is missing. The
// bytes go in one write where the system takes them whole, so that the lines of two appenders
// never interleave.
std::error_code append_to_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Puts the new content into the open temporary file; returns the system error, or none when it
// is all written.
using FileFiller = std::function<std::error_code(int fd)>;

// Whether a replacement must survive a crash of the machine (flushed to disk) or only be whole for
// every reader (a log file's trim: flushing it every hundred lines would cost more than it saves).
enum class Durability { FlushedToDisk, WholeForReaders };

// When the temporary file of a replacement gets its name: once it is complete, where the file
// system allows a file to be made without a name (O_TMPFILE), else from the start; or from the
// start always (the way of file systems without O_TMPFILE, for tests of what it leaves behind).
enum class TemporaryName { OnceCompleteWherePossible, FromTheStart };

// Replaces the file at `path` in one step: a temporary file in the same folder gets `mode`, is
// filled, (flushed to disk,) and renamed over `path`, and the folder is flushed so that the rename
// lasts too. Where the file system allows it, the temporary file has no name while it is filled: a
// writer killed meanwhile leaves nothing behind. Complete, it is linked under a unique temporary
// name (".<name>.tmp-XXXXXX"; a link cannot take the place of an existing name) that is renamed
// over `path` at once. Elsewhere it bears that name from the start. Either way the writer holds an
// exclusive lock (flock) on it until the rename, which tells `remove_stale_replacements` that it
// is in use. On failure the temporary file is removed and `path` is as it was. `fill` may be
// called a second time, on a new file, when the system refuses to give a nameless file a name.
std::error_code replace_file(const std::filesystem::path& path, mode_t mode, const FileFiller& fill,
                             Durability durability = Durability::FlushedToDisk,
                             TemporaryName naming = TemporaryName::OnceCompleteWherePossible);
std::error_code replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode,
                             Durability durability = Durability::FlushedToDisk);

// Removes what replacements of `path` left behind when their process was killed before the rename:
// the regular files ".<name>.tmp-XXXXXX" beside `path` that belong to this user and that no
// writer holds locked (a replacement that runs in another process keeps its file). Returns how
// many were removed; every failure is silent.
std::size_t remove_stale_replacements(const std::filesystem::path& path);

}  // namespace vez
