/*
 * Replaces or creates a file so that its name never shows half-written content: the bytes go to a
 * hidden temporary file in the same folder, are flushed to disk, and only then take the target's
 * name. writeFileAtomically runs these steps in order and finally syncs the folder. Failures to
 * write or move throw a PlatformError that names the target, not the temporary file. The naming
 * functions work in both directions, so a temporary file can later be recognised and matched to
 * its target.
 */
#include "KLCore/AtomicFile.h"

#include "KLCore/Errors.h"
#include "KLCore/UniqueFd.h"
#include "KLCore/Uuid.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace kl {
namespace {

// Returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view bytes) {
    // write may take fewer bytes than offered: if 60 of 100 are taken, the next round offers the
    // other 40. A call interrupted by a signal before it wrote anything is repeated.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Moves the finished temporary file to a target that must not exist yet; returns 0 or an errno.
// renameat2 with RENAME_NOREPLACE is atomic; a file system without it gets a hard link, and one
// without hard links either (FAT and exFAT cards) a check followed by a rename.
int moveIntoPlaceIfFree(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // Only these errors mean that the flag or call is not supported. Any other, such as EEXIST for
    // a taken name, is the final answer and must not reach the fallbacks.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno;
    }
    // link also refuses a name that exists. For a moment the file has both names, then the
    // temporary one goes.
    if (::link(temporary.c_str(), target.c_str()) == 0) {
        ::unlink(temporary.c_str());
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
    }
    struct stat info {};
    // lstat does not follow links, so even a dangling symbolic link counts as a taken name.
    if (::lstat(target.c_str(), &info) == 0) {
        return EEXIST;
    }
    return ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
}

} // namespace

constexpr std::size_t randomDigits = 8;
constexpr std::string_view temporaryExtension = ".tmp";

// Staying in the target's folder keeps both names on one file system, which rename requires.
// "clip.md" becomes, for example, "./.clip.md.1a2b3c4d.tmp".
std::filesystem::path temporaryPathFor(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // A hidden sibling, its name kept short enough for any file system.
    std::string name = ".";
    name.append(target.filename().string(), 0, temporaryKeptNameBytes);
    name += '.';
    name.append(Uuid::random().string(), 0, randomDigits);
    name += temporaryExtension;
    return folder / name;
}

// Undoes temporaryPathFor's naming. In ".clip.md.1a2b3c4d.tmp", 21 characters with a tail of 13,
// the dot is at 8, the digits start at 9, and the 7 characters from 1 are "clip.md". The result is
// a view into the caller's name and lives no longer than that.
std::optional<std::string_view> targetNameInTemporary(std::string_view name) {
    constexpr std::size_t tail = 1 + randomDigits + temporaryExtension.size(); // ".XXXXXXXX.tmp"
    if (name.size() <= 1 + tail || name.front() != '.' || !name.ends_with(temporaryExtension)) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(name.size() - tail + 1, randomDigits);
    if (name[name.size() - tail] != '.' || !std::all_of(digits.begin(), digits.end(), [](char c) {
            // isxdigit is undefined for negative values, which a plain char can hold for non-ASCII
            // bytes.
            return std::isxdigit(static_cast<unsigned char>(c));
        })) {
        return std::nullopt;
    }
    const std::string_view kept = name.substr(1, name.size() - 1 - tail);
    if (kept.size() > temporaryKeptNameBytes) {
        return std::nullopt;
    }
    return kept;
}

// Compares only the part of the name that a temporary file keeps, so long names in one folder that
// share that beginning all match.
bool isTemporaryPathFor(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    if (temporary.parent_path() != folder) {
        return false;
    }
    const std::string name = temporary.filename().string();
    const std::string targetName = target.filename().string();
    const std::optional<std::string_view> kept = targetNameInTemporary(name);
    return kept && *kept == std::string_view(targetName).substr(0, temporaryKeptNameBytes);
}

void writeTemporaryFile(const std::filesystem::path& temporary, std::string_view bytes, unsigned mode,
                        const std::filesystem::path& target) {
    // O_EXCL makes an existing file an error. Nothing is unlinked in that case, since the file was
    // not made here.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) {
        throw PlatformError::fromErrno(errno, target.string());
    }
    const int failure = [&]() -> int {
        if (const int error = writeAll(fd.get(), bytes); error != 0) {
            return error;
        }
        // The data must reach the disk before the rename, or a crash could leave the target's name
        // on an incomplete file. release gives up ownership first, so the descriptor is not closed
        // a second time.
        if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
            return errno;
        }
        return 0;
    }();
    if (failure != 0) {
        fd.reset();
        ::unlink(temporary.c_str());
        throw PlatformError::fromErrno(failure, target.string());
    }
}

void moveIntoPlace(const std::filesystem::path& temporary, const std::filesystem::path& target,
                   AtomicWriteMode writeMode) {
    const int failure = writeMode == AtomicWriteMode::replace
                            ? (::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno)
                            : moveIntoPlaceIfFree(temporary, target);
    if (failure != 0) {
        throw PlatformError::fromErrno(failure, target.string());
    }
}

// Device and inode number identify the item itself, a symbolic link included. Any lstat failure
// gives nullopt, not just a missing file.
std::optional<ItemIdentity> itemAt(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return ItemIdentity{static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino)};
}

// A rename is an entry in the folder, so the folder needs its own fsync to make it last. This is
// best effort: errors are ignored.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode,
                         AtomicWriteMode writeMode) {
    const std::filesystem::path temporary = temporaryPathFor(target);
    writeTemporaryFile(temporary, bytes, mode, target);
    try {
        moveIntoPlace(temporary, target, writeMode);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Comes after the move, since it is the new name that has to be made lasting.
    syncFolder(temporary.parent_path());
}

} // namespace kl
