#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kl {

enum class AtomicWriteMode {
    replace,   // an existing file at the target is replaced
    createNew, // an existing file at the target is kept and the write fails with EEXIST
};

// Writes `bytes` to `target` so that readers see either the old file or the whole new one, never a
// part: the bytes go to a temporary file in the same folder, created with `mode` (less the umask),
// are flushed to disk, and the temporary file is then renamed (or, for createNew, linked) into
// place. On failure the temporary file is removed, the target is untouched and a PlatformError
// names the target and the system's reason.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644,
                         AtomicWriteMode writeMode = AtomicWriteMode::replace);

// The steps of writeFileAtomically, for a writer that has to say where its bytes are before they
// are there (a note of what it is about to write).

// A new name for the temporary file of a write to `target`: a hidden sibling, "." followed by the
// target's name (its first 200 bytes), a dot, 8 random hexadecimal digits and ".tmp".
std::filesystem::path temporaryPathFor(const std::filesystem::path& target);
// True when `temporary` is a name temporaryPathFor(target) can give.
bool isTemporaryPathFor(const std::filesystem::path& temporary, const std::filesystem::path& target);
// The part of a temporary file's name that temporaryPathFor took from its target's name: the whole
// name, or its first `temporaryKeptNameBytes` bytes for a longer one. Nothing when `name` is not a
// name temporaryPathFor gives.
inline constexpr std::size_t temporaryKeptNameBytes = 200;
std::optional<std::string_view> targetNameInTemporary(std::string_view name);

// Creates `temporary`, which must not exist yet, with `mode` (less the umask), writes `bytes` to it
// and flushes it to disk. On failure the file is removed and a PlatformError names `target` and
// the system's reason.
void writeTemporaryFile(const std::filesystem::path& temporary, std::string_view bytes, unsigned mode,
                        const std::filesystem::path& target);

// Renames the finished temporary file to `target`, replacing what is there or, for createNew, only
// when nothing is. Throws a PlatformError naming the target and the system's reason; the temporary
// file then stays, for the caller to remove.
void moveIntoPlace(const std::filesystem::path& temporary, const std::filesystem::path& target,
                   AtomicWriteMode writeMode);

// An item on disk as its file system tells it apart from every other: its device and inode.
struct ItemIdentity {
    std::int64_t device = 0;
    std::int64_t inode = 0;
    bool operator==(const ItemIdentity&) const = default;
};
// The identity of the item at `path` itself, a symbolic link not followed; nothing when there is none.
std::optional<ItemIdentity> itemAt(const std::filesystem::path& path);

// Flushes the folder's entries to disk, so that a rename in it lasts; failures are ignored.
void syncFolder(const std::filesystem::path& folder);

} // namespace kl
