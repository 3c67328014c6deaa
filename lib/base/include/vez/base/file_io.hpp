#pragma once
// Whole-file reads and writes straight on the system's files. Every file is opened so that no
// program started meanwhile inherits it (close-on-exec; on Windows a handle that is not
// inheritable); errors are the system's (std::system_category: errno values on Linux, Windows
// error codes on Windows), their texts the system's own. A descriptor is the C runtime's, which on
// Windows stands for a file handle. A `mode` is the file's permission bits; Windows has none, and
// a file there takes the permissions its folder hands down.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "vez/base/file_descriptor.hpp"

namespace vez {

// The whole content of the regular file at `path`. A folder gives EISDIR
// (std::errc::is_a_directory) and any other kind of file (a FIFO, a device, a socket, a pipe)
// EINVAL (std::errc::invalid_argument), without waiting on it. Buffers are wiped before they are
// given back, so the content may be a secret: the caller then wipes the returned text.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);
std::error_code write_all(int fd, std::string_view bytes);

// The file at `path` opened for appending (every write goes to its end, whoever else writes it),
// made with `mode` (less the umask) when it is missing. Others may read, write, rename and remove
// it while it is open.
std::expected<FileDescriptor, std::error_code> open_for_appending(const std::filesystem::path& path, mode_t mode);

// Appends `bytes` to the file at `path`, opened as above. The bytes go in one write where the
// system takes them whole, so that the lines of two appenders never interleave.
std::error_code append_to_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Puts the new content into the open temporary file; returns the system error, or none when it
// is all written.
using FileFiller = std::function<std::error_code(int fd)>;

// Whether a replacement must survive a crash of the machine (flushed to disk) or only be whole for
// every reader (a log file's trim: flushing it every hundred lines would cost more than it saves).
enum class Durability { FlushedToDisk, WholeForReaders };

// When the temporary file of a replacement gets its name: once it is complete, where the file
// system allows a file to be made without a name (Linux's O_TMPFILE), else from the start; or from
// the start always (the way of file systems without O_TMPFILE, for tests of what it leaves
// behind). Windows makes no file without a name: there it is named from the start either way.
enum class TemporaryName { OnceCompleteWherePossible, FromTheStart };

// Replaces the file at `path` in one step: a temporary file in the same folder gets `mode`, is
// filled, (flushed to disk,) and renamed over `path`, and the rename is made to last too (Linux:
// the folder is flushed; Windows: the move is written through). Where the file system allows it,
// the temporary file has no name while it is filled: a writer killed meanwhile leaves nothing
// behind. Complete, it is linked under a unique temporary name (".<name>.tmp-XXXXXX"; a link
// cannot take the place of an existing name) that is renamed over `path` at once. Elsewhere it
// bears that name from the start. Either way the writer marks it as in use until the rename
// (Linux: an exclusive flock; Windows: its handle, which lets no other open it but to rename it),
// which tells `remove_stale_replacements` to leave it. On failure the temporary file is removed
// and `path` is as it was. `fill` may be called a second time, on a new file, when the system
// refuses to give a nameless file a name.
std::error_code replace_file(const std::filesystem::path& path, mode_t mode, const FileFiller& fill,
                             Durability durability = Durability::FlushedToDisk,
                             TemporaryName naming = TemporaryName::OnceCompleteWherePossible);
std::error_code replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode,
                             Durability durability = Durability::FlushedToDisk);

// Removes what replacements of `path` left behind when their process was killed before the rename:
// the regular files ".<name>.tmp-XXXXXX" beside `path` that belong to this user and that no
// writer holds in use (a replacement that runs in another process keeps its file); never a
// symbolic link (or, on Windows, another reparse point) or what it points to. Returns how
// many were removed; every failure is silent.
std::size_t remove_stale_replacements(const std::filesystem::path& path);
// The same for the replacements of every file in `folder`: every ".<name>.tmp-XXXXXX" there, by the
// one rule by which replace_file names its temporary files.
std::size_t remove_stale_replacements_in(const std::filesystem::path& folder);

}  // namespace vez
