/*
 * Works out where the program keeps its data and returns the paths of the files and folders in it.
 * The base comes from the environment or, failing that, the user's home directory. Each path
 * function goes through appSupportDirectory, which makes the folder if needed and then moves in
 * what a folder under the legacy name still holds, so asking for a path can change the disk.
 * File-system errors along the way are swallowed: a path comes back even when its folder could not
 * be made.
 */
#include "KLPersistence/AppSupportPaths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <vector>

namespace kl::AppSupportPaths {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view folderName = "kinolog";
constexpr std::string_view legacyFolderName = "Kinolog";

// An unset, an empty and a relative value all count as absent, so the result never depends on the
// current directory.
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    fs::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

fs::path homeDirectory() {
    if (auto home = absoluteFromEnvironment("HOME")) {
        return *home;
    }
    std::vector<char> buffer(16 * 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // The call also returns 0 when the user has no record, leaving `found` null. `pw_dir` points
    // into `buffer`, so it is copied into a path before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return fs::path(found->pw_dir);
    }
    return fs::path("/");
}

// Looks at the item itself without following links, so a dangling link counts as present and its
// name as taken.
bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

struct FileIdentity {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Follows links, unlike existsAt, so a link and the folder it leads to have the same identity.
std::optional<FileIdentity> identityOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

// A listing that fails counts as no entries.
std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    return entries;
}

// Moves without ever replacing what is at the target.
void moveUnlessTaken(const fs::path& from, const fs::path& to) {
    // EINVAL is the answer of a file system without RENAME_NOREPLACE and leads to the fallback
    // below. After any other failure, such as a target that has just appeared, the entry stays
    // where it was.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 || errno != EINVAL) {
        return;
    }
    // The file system cannot refuse to replace in one step.
    if (!existsAt(to)) {
        std::error_code ignored;
        fs::rename(from, to, ignored);
    }
}

void migrateLegacyDirectory(const fs::path& legacy, const fs::path& into) {
    if (!existsAt(legacy)) {
        return;
    }
    const auto legacyIdentity = identityOf(legacy);
    // Two names can mean one folder through a link or where case is ignored. Without this return,
    // an empty folder of that kind would be removed below under its legacy name. The first test
    // matters because two absent identities would compare equal.
    if (legacyIdentity && legacyIdentity == identityOf(into)) {
        return; // one folder under two names
    }
    // The entries are listed in full before the first move, since a directory iterator need not
    // cope with a folder that changes under it.
    for (const fs::path& entry : entriesOf(legacy)) {
        const fs::path target = into / entry.filename();
        if (!existsAt(target)) {
            moveUnlessTaken(entry, target);
        }
    }
    // Entries whose name was taken are still in the legacy folder, so it is listed again and
    // removed only when empty; otherwise it stays and the next call tries again.
    std::error_code error;
    fs::directory_iterator remaining(legacy, error);
    if (!error && remaining == fs::directory_iterator()) {
        fs::remove(legacy, error);
    }
}

} // namespace

fs::path userBaseDirectory() {
    if (auto dataHome = absoluteFromEnvironment("XDG_DATA_HOME")) {
        return *dataHome;
    }
    return homeDirectory() / ".local" / "share";
}

fs::path appSupportDirectory(const fs::path& base) {
    const fs::path folder = base / folderName;
    // The folder has to exist before the migration, which renames entries into it.
    if (!existsAt(folder)) {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
    }
    migrateLegacyDirectory(base / legacyFolderName, folder);
    return folder;
}

// These functions only name the item inside the folder; they do not create it or check that it
// exists.
fs::path settingsURL(const fs::path& base) { return appSupportDirectory(base) / "settings.json"; }
fs::path queueURL(const fs::path& base) { return appSupportDirectory(base) / "queue.json"; }
fs::path uiStateURL(const fs::path& base) { return appSupportDirectory(base) / "ui-state.json"; }
fs::path secretsURL(const fs::path& base) { return appSupportDirectory(base) / "secrets.json"; }
fs::path semanticIndexDirectory(const fs::path& base) { return appSupportDirectory(base) / "semantic-index"; }
fs::path pendingIntakeDirectory(const fs::path& base) { return appSupportDirectory(base) / "pending-intake"; }

fs::path writingRecordsDirectory(const fs::path& base) { return appSupportDirectory(base) / "writing"; }

} // namespace kl::AppSupportPaths
