#include "KLPersistence/WritingRecords.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Errors.h"
#include "KLCore/FileHash.h"
#include "KLCore/SafeFile.h"
#include "KLCore/UniqueFd.h"
#include "KLPersistence/StoreFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <system_error>

namespace kl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view noteExtension = ".json";
constexpr std::size_t hashChunk = 1024 * 1024;
// A note holds names and hashes only; anything larger is not one of ours.
constexpr std::int64_t largestNote = 64 * 1024;
// The suffix numbers the sidecar writer gives: " (2)" to " (9999)".
constexpr int firstSuffixNumber = 2;
constexpr int lastSuffixNumber = 9999;

struct NotedClip {
    std::string path; // the file-system path's bytes
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    // The time of the last change to the file or its attributes, which no one can set back: a video
    // rewritten in place with its size and time of modification kept differs here. Absent in the
    // notes of earlier versions, which are judged without it.
    std::optional<std::int64_t> changedSeconds;
    std::optional<std::int64_t> changedNanoseconds;

    static auto jsonFields() {
        return std::make_tuple(json::field("path", &NotedClip::path), json::field("device", &NotedClip::device),
                               json::field("inode", &NotedClip::inode), json::field("size", &NotedClip::size),
                               json::field("modifiedSeconds", &NotedClip::modifiedSeconds),
                               json::field("modifiedNanoseconds", &NotedClip::modifiedNanoseconds),
                               json::field("changedSeconds", &NotedClip::changedSeconds),
                               json::field("changedNanoseconds", &NotedClip::changedNanoseconds));
    }
};

struct NotedItem {
    std::int64_t device = 0;
    std::int64_t inode = 0;

    static auto jsonFields() {
        return std::make_tuple(json::field("device", &NotedItem::device), json::field("inode", &NotedItem::inode));
    }
};

struct NotedFile {
    std::string path;
    std::string temporary;
    std::string sha256;
    std::int64_t size = 0;
    bool replacesExisting = false;
    std::optional<std::string> previousSha256;
    std::optional<std::int64_t> previousSize;
    std::optional<NotedItem> previousItem; // what was there, when it was not a regular file

    static auto jsonFields() {
        return std::make_tuple(json::field("path", &NotedFile::path), json::field("temporary", &NotedFile::temporary),
                               json::field("sha256", &NotedFile::sha256), json::field("size", &NotedFile::size),
                               json::field("replacesExisting", &NotedFile::replacesExisting),
                               json::field("previousSha256", &NotedFile::previousSha256),
                               json::field("previousSize", &NotedFile::previousSize),
                               json::field("previousItem", &NotedFile::previousItem));
    }
};

struct Note {
    NotedClip clip;
    std::vector<NotedFile> files;

    static auto jsonFields() {
        return std::make_tuple(json::field("clip", &Note::clip), json::field("files", &Note::files));
    }
};

std::string sha256Of(std::string_view bytes) {
    std::size_t offset = 0;
    return FileHash::sha256HexOfStream(
        [&](unsigned char* buffer, std::size_t size) {
            const std::size_t count = std::min(size, bytes.size() - offset);
            std::memcpy(buffer, bytes.data() + offset, count);
            offset += count;
            return count;
        },
        hashChunk);
}

NotedClip identityOf(const fs::path& clip) {
    struct stat info {};
    if (::stat(clip.c_str(), &info) != 0) {
        throw PlatformError::fromErrno(errno, clip.string());
    }
    return NotedClip{clip.string(),
                     static_cast<std::int64_t>(info.st_dev),
                     static_cast<std::int64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec),
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(info.st_ctim.tv_sec),
                     static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

bool isSameClip(const NotedClip& noted) {
    try {
        const NotedClip now = identityOf(noted.path);
        const bool changed = noted.changedSeconds && (now.changedSeconds != noted.changedSeconds ||
                                                      now.changedNanoseconds != noted.changedNanoseconds.value_or(0));
        return now.device == noted.device && now.inode == noted.inode && now.size == noted.size &&
               now.modifiedSeconds == noted.modifiedSeconds && now.modifiedNanoseconds == noted.modifiedNanoseconds &&
               !changed;
    } catch (const std::exception&) {
        return false; // gone, or out of reach
    }
}

// ---- What a note may name.

bool isDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An absolute path without "..", so that its lexical folder is the folder it lies in.
bool isPlainAbsolute(const fs::path& path) {
    if (!path.is_absolute() || !path.has_filename()) {
        return false;
    }
    return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// The folder, spelled as lexical comparison needs it: no "." parts, doubled or trailing separators.
fs::path folderKey(const fs::path& folder) { return (folder.lexically_normal() / "x").parent_path(); }

// What every name of a clip's sidecars begins with: "<stem>.description".
constexpr std::string_view descriptionPart = ".description";
std::string sidecarBaseOf(const fs::path& clip) { return clip.stem().string() + std::string(descriptionPart); }

// The names the sidecar writer gives a clip's sidecars: "<stem>.description.<ext>", or with a suffix
// number "<stem>.description (<n>).<ext>", for the Markdown, JSON and poster extensions.
bool isSidecarNameOf(const fs::path& clip, const std::string& name) {
    const std::string base = sidecarBaseOf(clip);
    if (!name.starts_with(base)) {
        return false;
    }
    std::string_view rest = std::string_view(name).substr(base.size());
    if (rest.starts_with(" (")) {
        const std::size_t close = rest.find(')');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view digits = rest.substr(2, close - 2);
        if (digits.empty() || digits.size() > 4 || digits.front() == '0' ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        const int number = std::stoi(std::string(digits));
        if (number < firstSuffixNumber || number > lastSuffixNumber) {
            return false;
        }
        rest.remove_prefix(close + 1);
    }
    return rest == ".md" || rest == ".json" || rest == ".jpg";
}

// True when `temporary` carries a name the program gives the temporary file of one of the clip's
// sidecars: "." and the sidecar's name (its first bytes only, for a long one), a dot, eight hex digits
// and ".tmp", in a plainly spelled folder.
bool isOwnTemporaryOf(const fs::path& clip, const fs::path& temporary) {
    if (!isPlainAbsolute(clip) || !isPlainAbsolute(temporary)) {
        return false;
    }
    const std::string name = temporary.filename().string();
    const std::optional<std::string_view> kept = targetNameInTemporary(name);
    if (!kept) {
        return false;
    }
    if (kept->size() < temporaryKeptNameBytes) {
        return isSidecarNameOf(clip, std::string(*kept));
    }
    // The name of a long sidecar is cut: what is kept begins as the clip's sidecar names do.
    const std::string base = sidecarBaseOf(clip);
    return base.size() >= kept->size() ? std::string_view(base).starts_with(*kept) : kept->starts_with(base);
}

// True when the note names only the job's own sidecars and holds what a note of ours holds. The
// sidecars of one job lie in one folder: the clip's, or the sidecar folder the settings named when
// the job wrote, which may have changed since; wherever that is, the note is judged there.
bool isValid(const Note& note) {
    const fs::path clip(note.clip.path);
    if (!isPlainAbsolute(clip)) {
        return false;
    }
    std::optional<fs::path> place; // the one folder of the sidecars
    std::set<fs::path> named;
    for (const NotedFile& file : note.files) {
        const fs::path path(file.path);
        const fs::path temporary(file.temporary);
        if (!isPlainAbsolute(path) || !isPlainAbsolute(temporary)) {
            return false;
        }
        const fs::path folder = folderKey(path.parent_path());
        if (place.value_or(folder) != folder) {
            return false;
        }
        place = folder;
        if (!isSidecarNameOf(clip, path.filename().string()) || !isTemporaryPathFor(temporary, path)) {
            return false;
        }
        if (!isDigest(file.sha256) || file.size < 0 ||
            (file.previousSha256 &&
             (!isDigest(*file.previousSha256) || !file.previousSize || *file.previousSize < 0)) ||
            ((file.previousSha256 || file.previousItem) && !file.replacesExisting)) {
            return false;
        }
        if (!named.insert(path.lexically_normal()).second || !named.insert(temporary.lexically_normal()).second) {
            return false;
        }
    }
    return true;
}

// ---- What lies at a name.

enum class Links { followed, notFollowed };

// True when the path leads to a regular file of that size and digest; only a regular file is read.
// With links not followed, the name must hold the file itself.
bool holds(const fs::path& path, std::int64_t size, const std::string& sha256, Links links = Links::followed) {
    struct stat info {};
    const int found = links == Links::followed ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (found != 0 || !S_ISREG(info.st_mode) || info.st_size != size) {
        return false;
    }
    try {
        return FileHash::sha256Hex(path, hashChunk) == sha256;
    } catch (const std::exception&) {
        return false;
    }
}

bool isMissing(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// True when the item that was at the name as the job planned, not a regular file, is still there.
bool holdsPreviousItem(const fs::path& path, const NotedItem& item) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
           static_cast<std::int64_t>(info.st_dev) == item.device &&
           static_cast<std::int64_t>(info.st_ino) == item.inode;
}

// The temporary file itself, not a link someone put at its name, holding the job's content.
bool temporaryHoldsContent(const NotedFile& file) {
    struct stat info {};
    return ::lstat(file.temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           holds(file.temporary, file.size, file.sha256);
}

enum class AtName {
    content,  // the job's content: kept
    free,     // nothing: the job's content goes there
    previous, // what was there as the job planned, unchanged: the job's content replaces it
    other,    // written by someone since: kept untouched
};

AtName judge(const NotedFile& file) {
    // The job writes files, never links: a link is someone's, wherever it leads. What the job planned
    // to replace was read through a link at the name, as the plan reads it.
    if (holds(file.path, file.size, file.sha256, Links::notFollowed)) {
        return AtName::content;
    }
    if (isMissing(file.path)) {
        return AtName::free;
    }
    if (file.replacesExisting && ((file.previousSha256 && holds(file.path, *file.previousSize, *file.previousSha256)) ||
                                  (file.previousItem && holdsPreviousItem(file.path, *file.previousItem)))) {
        return AtName::previous;
    }
    return AtName::other;
}

// True when the name holds a regular file itself. One that someone wrote there since is theirs, and a
// reader finds a file under the name; anything else (a folder, a pipe, a link, wherever it leads)
// leaves the name without the sidecar.
bool holdsRegularFile(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The poster: the one file a description is whole without.
bool isPoster(const NotedFile& file) { return fs::path(file.path).extension() == ".jpg"; }

// Removes the temporary file where it lies, only when it carries the program's own temporary name
// for one of the clip's sidecars and is a regular file (a link at its name is neither followed nor
// removed). The folder of a refused note is not reached through a link either; that of an accepted
// one is reached as the job reached it.
void removeOwnTemporary(const fs::path& clip, const fs::path& temporary, bool accepted) {
    if (!isOwnTemporaryOf(clip, temporary)) {
        return;
    }
    const UniqueFd folder(
        ::open(temporary.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (accepted ? 0 : O_NOFOLLOW)));
    if (!folder) {
        return;
    }
    const std::string name = temporary.filename().string();
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
}

void removeTemporaries(const Note& note, bool accepted) {
    const fs::path clip(note.clip.path);
    for (const NotedFile& file : note.files) {
        removeOwnTemporary(clip, file.temporary, accepted);
    }
}

// Clips keyed by the base of their sidecars' names.
using ClipsByBase = std::map<std::string, fs::path, std::less<>>;

// True when `name`, an entry of `folder`, carries the program's own temporary name for a sidecar of
// one of the clips. Only the bases the name can begin with are looked up, so the cost does not grow
// with the number of clips.
bool isOwnTemporaryOfAny(const ClipsByBase& clips, const fs::path& folder, const std::string& name) {
    const std::optional<std::string_view> kept = targetNameInTemporary(name);
    if (!kept) {
        return false;
    }
    const fs::path temporary = folder / name;
    const auto ours = [&](ClipsByBase::const_iterator found) {
        return found != clips.end() && isOwnTemporaryOf(found->second, temporary);
    };
    // A sidecar's name begins with its clip's base, which ends at one of the name's ".description".
    for (std::size_t at = kept->find(descriptionPart); at != std::string_view::npos;
         at = kept->find(descriptionPart, at + 1)) {
        if (ours(clips.find(kept->substr(0, at + descriptionPart.size())))) {
            return true;
        }
    }
    // A long name is cut and may end inside the base: the first base from it on begins with it if
    // any base does.
    return kept->size() >= temporaryKeptNameBytes && ours(clips.lower_bound(*kept));
}

// The regular files of the folder that carry the program's own temporary names for the clips'
// sidecars are removed; a link at such a name is neither followed nor removed.
void removeOwnTemporariesIn(const fs::path& folder, const ClipsByBase& clips) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return;
    }
    UniqueFd listed(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
    if (listing == nullptr) {
        return;
    }
    listed.release(); // the listing owns it now
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::string name = entry->d_name; isOwnTemporaryOfAny(clips, folder, name)) {
            found.push_back(std::move(name));
        }
    }
    ::closedir(listing);
    for (const std::string& name : found) {
        struct stat info {};
        if (::fstatat(fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            ::unlinkat(fd.get(), name.c_str(), 0);
        }
    }
}

// The note as it was written, valid or not; nothing for a file that is not a note.
std::optional<Note> readNote(const fs::path& file) {
    try {
        return json::decodeText<Note>(SafeFile::readBounded(file, largestNote));
    } catch (const std::exception&) {
        return std::nullopt; // unreadable, too large or not a note: refused
    }
}

// True when the job replaced a file whose bytes were its own content already: that file was there
// before the job, and holding that content says nothing of what the job wrote.
bool replacedItsOwnContent(const NotedFile& file) {
    return file.replacesExisting && file.previousSha256 == file.sha256 && file.previousSize == file.size;
}

// The clip is another or gone, or its job runs again: the names the job had given its content hold
// part of a set that will not be whole, beside a video that is not there or beside the next run's
// set. Unless the job's set is whole (as that of any finished job), they are emptied, as far as they
// hold a regular file byte-equal to the job's content that is not a copy of what the job found
// there; a link, or a file someone changed, stays.
void removeOwnContent(const Note& note, const std::vector<AtName>& found) {
    if (std::all_of(found.begin(), found.end(), [](AtName at) { return at == AtName::content; })) {
        return;
    }
    std::set<fs::path> touched;
    for (std::size_t i = 0; i < note.files.size(); ++i) {
        const NotedFile& file = note.files[i];
        if (found[i] != AtName::content || replacedItsOwnContent(file)) {
            continue;
        }
        const fs::path path(file.path);
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::unlink(path.c_str()) == 0) {
            touched.insert(path.parent_path());
        }
    }
    for (const fs::path& folder : touched) {
        syncFolder(folder);
    }
}

// Finishes what a valid note describes, as far as the disk is as the job left it; touches no
// temporary file but those it renames.
WritingRecords::Finished finishFrom(const Note& note, const WritingRecords::BeforeRename& beforeRename) {
    using Recovery = WritingRecords::Recovery;
    std::vector<AtName> found;
    WritingRecords::Finished outcome;
    for (const NotedFile& file : note.files) {
        found.push_back(judge(file));
        outcome.temporariesMissing =
            outcome.temporariesMissing || (found.back() != AtName::content && isMissing(file.temporary));
    }
    if (!isSameClip(note.clip)) {
        // Another video under the name, or none: it is described, or fails, as any queued clip, and
        // what the job wrote of the old one's description goes.
        removeOwnContent(note, found);
        return outcome;
    }
    // The set cannot be whole: the job runs again and writes a whole set of its own (under the next
    // free names, for a suffix), so what it wrote of this one goes, as for a changed clip.
    const auto runAgain = [&](const std::vector<AtName>& at) {
        removeOwnContent(note, at);
        return outcome;
    };
    // Only a name the job's content may go to has its temporary file read. The poster's content has
    // no say in whether the description reached the disk: it is finished when it can be, and left
    // out when its content is gone, as a run leaves out a poster it could not write.
    std::vector<bool> toRename;
    bool anyContent = false;
    bool anyGoneFromFreeName = false;
    for (std::size_t i = 0; i < note.files.size(); ++i) {
        const NotedFile& file = note.files[i];
        toRename.push_back((found[i] == AtName::free || found[i] == AtName::previous) && temporaryHoldsContent(file));
        if (toRename.back()) {
            continue;
        }
        if (found[i] == AtName::other && !holdsRegularFile(file.path)) {
            // Not what the job found there, and not a file: a folder, a pipe or a link made at the
            // name since leaves the set without this sidecar, the poster as much as the others. It
            // is not whole.
            return runAgain(found);
        }
        if (isPoster(file)) {
            continue;
        }
        anyContent = anyContent || found[i] == AtName::content;
        if (found[i] == AtName::previous) {
            // What the job replaces is there and its content is gone: the job's write failed there
            // (a folder at the name), or the content was lost. It is not whole.
            return runAgain(found);
        }
        anyGoneFromFreeName = anyGoneFromFreeName || found[i] == AtName::free;
    }
    if (anyGoneFromFreeName && !anyContent) {
        // The job's content reached none of its names and cannot reach them all: describing the
        // clip again gives a whole set of sidecars. Once one name holds it, a free name whose
        // content is gone had it and was emptied since: it stays so.
        return runAgain(found);
    }
    std::set<fs::path> touched;
    bool anyFailed = false;
    const auto renameEach = [&](bool posters) {
        for (std::size_t i = 0; i < note.files.size(); ++i) {
            const NotedFile& file = note.files[i];
            if (!toRename[i] || isPoster(file) != posters) {
                continue;
            }
            const fs::path path(file.path);
            if (beforeRename) {
                beforeRename(path);
            }
            try {
                // As judged: a name found free is taken only while it still is, and whatever was
                // made there since stays; only what the job planned to replace is replaced.
                moveIntoPlace(file.temporary, path,
                              found[i] == AtName::free ? AtomicWriteMode::createNew : AtomicWriteMode::replace);
                touched.insert(path.parent_path());
            } catch (const std::exception&) {
                // Taken meanwhile by someone's file, which stays; anything else there leaves the set
                // without this sidecar. A poster the planned item refuses is left out, as a run
                // leaves it out.
                const AtName now = judge(file);
                const bool someonesFile = now == AtName::other && holdsRegularFile(path);
                anyFailed = anyFailed || (posters ? now == AtName::other && !someonesFile : !someonesFile);
            }
        }
    };
    renameEach(false);
    if (!anyFailed) {
        renameEach(true);
    }
    for (const fs::path& folder : touched) {
        syncFolder(folder);
    }
    if (anyFailed) {
        std::vector<AtName> now;
        for (const NotedFile& file : note.files) {
            now.push_back(judge(file));
        }
        return runAgain(now);
    }
    outcome.recovery = Recovery::finished;
    return outcome;
}

} // namespace

fs::path WritingRecords::fileOf(const Uuid& job) const { return folder_ / (job.string() + std::string(noteExtension)); }

void WritingRecords::record(const Uuid& job, const fs::path& clip, std::span<const File> files) const {
    Note note;
    note.clip = identityOf(clip);
    for (const File& file : files) {
        NotedFile noted{file.path.string(),    file.temporary.string(),
                        sha256Of(file.bytes),  static_cast<std::int64_t>(file.bytes.size()),
                        file.replacesExisting, std::nullopt,
                        std::nullopt,          std::nullopt};
        if (file.replacesExisting && file.previousSha256) {
            noted.previousSha256 = file.previousSha256;
            noted.previousSize = file.previousSize;
        } else if (file.replacesExisting && file.previousItem) {
            noted.previousItem = NotedItem{file.previousItem->device, file.previousItem->inode};
        }
        note.files.push_back(std::move(noted));
    }
    std::error_code error;
    fs::create_directories(folder_, error);
    // An error here shows in the write below.
    store::saveRecord(fileOf(job), json::encode(note), store::Permissions::ownerOnly);
}

std::vector<WritingRecords::NoteSummary> WritingRecords::notes() const {
    std::vector<NoteSummary> found;
    for (const Uuid& job : jobs()) {
        const std::optional<Note> note = readNote(fileOf(job));
        found.push_back(NoteSummary{job, note && isValid(*note) ? fs::path(note->clip.path) : fs::path()});
    }
    return found;
}

WritingRecords::Finished WritingRecords::finishWriting(const Uuid& job) const {
    const std::optional<Note> note = readNote(fileOf(job));
    if (!note) {
        return Finished{};
    }
    const bool valid = isValid(*note);
    Finished outcome;
    if (valid) {
        try {
            outcome = finishFrom(*note, beforeRename_);
        } catch (const std::exception&) {
            outcome = Finished{Recovery::runAgain, true};
        }
    }
    removeTemporaries(*note, valid);
    return outcome;
}

void WritingRecords::remove(const Uuid& job) const {
    if (const std::optional<Note> note = readNote(fileOf(job))) {
        removeTemporaries(*note, isValid(*note));
    }
    std::error_code ignored;
    fs::remove(fileOf(job), ignored);
}

void WritingRecords::removeOwnTemporaries(std::span<const ClipFolders> clips) {
    std::map<fs::path, ClipsByBase> byFolder;
    for (const ClipFolders& clip : clips) {
        if (!isPlainAbsolute(clip.clip)) {
            continue; // no temporary name is its
        }
        for (const fs::path& folder : clip.folders) {
            byFolder[folderKey(folder)].emplace(sidecarBaseOf(clip.clip), clip.clip);
        }
    }
    for (const auto& [folder, bases] : byFolder) {
        removeOwnTemporariesIn(folder, bases);
    }
}

std::vector<Uuid> WritingRecords::jobs() const {
    std::vector<Uuid> found;
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const fs::path name = it->path().filename();
        if (name.extension() != noteExtension) {
            continue;
        }
        if (const auto id = Uuid::parse(name.stem().string()); id && id->string() == name.stem().string()) {
            found.push_back(*id);
        }
    }
    return found;
}

} // namespace kl
