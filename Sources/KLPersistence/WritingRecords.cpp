#include "KLPersistence/WritingRecords.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Errors.h"
#include "KLCore/FileHash.h"
#include "KLCore/SafeFile.h"
#include "KLPersistence/StoreFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

    static auto jsonFields() {
        return std::make_tuple(json::field("path", &NotedClip::path), json::field("device", &NotedClip::device),
                               json::field("inode", &NotedClip::inode), json::field("size", &NotedClip::size),
                               json::field("modifiedSeconds", &NotedClip::modifiedSeconds),
                               json::field("modifiedNanoseconds", &NotedClip::modifiedNanoseconds));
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

    static auto jsonFields() {
        return std::make_tuple(json::field("path", &NotedFile::path), json::field("temporary", &NotedFile::temporary),
                               json::field("sha256", &NotedFile::sha256), json::field("size", &NotedFile::size),
                               json::field("replacesExisting", &NotedFile::replacesExisting),
                               json::field("previousSha256", &NotedFile::previousSha256),
                               json::field("previousSize", &NotedFile::previousSize));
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
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

bool isSameClip(const NotedClip& noted) {
    try {
        const NotedClip now = identityOf(noted.path);
        return now.device == noted.device && now.inode == noted.inode && now.size == noted.size &&
               now.modifiedSeconds == noted.modifiedSeconds && now.modifiedNanoseconds == noted.modifiedNanoseconds;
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

// The names the sidecar writer gives a clip's sidecars: "<stem>.description.<ext>", or with a suffix
// number "<stem>.description (<n>).<ext>", for the Markdown, JSON and poster extensions.
bool isSidecarNameOf(const fs::path& clip, const std::string& name) {
    const std::string base = clip.stem().string() + ".description";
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

// True when the note names only the job's own sidecars and holds what a note of ours holds.
bool isValid(const Note& note, const std::optional<fs::path>& sidecarFolder) {
    const fs::path clip(note.clip.path);
    if (!isPlainAbsolute(clip)) {
        return false;
    }
    const fs::path clipFolder = folderKey(clip.parent_path());
    const std::optional<fs::path> otherFolder =
        sidecarFolder ? std::optional<fs::path>(folderKey(*sidecarFolder)) : std::nullopt;
    std::set<fs::path> named;
    for (const NotedFile& file : note.files) {
        const fs::path path(file.path);
        const fs::path temporary(file.temporary);
        if (!isPlainAbsolute(path) || !isPlainAbsolute(temporary)) {
            return false;
        }
        const fs::path folder = folderKey(path.parent_path());
        if (folder != clipFolder && folder != otherFolder) {
            return false;
        }
        if (!isSidecarNameOf(clip, path.filename().string()) || !isTemporaryPathFor(temporary, path)) {
            return false;
        }
        if (!isDigest(file.sha256) || file.size < 0 ||
            (file.previousSha256 &&
             (!isDigest(*file.previousSha256) || !file.previousSize || *file.previousSize < 0))) {
            return false;
        }
        if (!named.insert(path.lexically_normal()).second || !named.insert(temporary.lexically_normal()).second) {
            return false;
        }
    }
    return true;
}

// ---- What lies at a name.

// True when the path leads to a regular file of that size and digest; only a regular file is read.
bool holds(const fs::path& path, std::int64_t size, const std::string& sha256) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != size) {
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

// The temporary file itself, not a link someone put at its name, holding the job's content.
bool temporaryHoldsContent(const NotedFile& file) {
    struct stat info {};
    return ::lstat(file.temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           holds(file.temporary, file.size, file.sha256);
}

enum class AtName {
    content,  // the job's content: kept
    writable, // nothing, or what was there before the job: the job's content goes there
    other,    // written by someone since: kept untouched
};

AtName judge(const NotedFile& file) {
    if (holds(file.path, file.size, file.sha256)) {
        return AtName::content;
    }
    if (isMissing(file.path)) {
        return AtName::writable;
    }
    if (file.replacesExisting && file.previousSha256 && holds(file.path, *file.previousSize, *file.previousSha256)) {
        return AtName::writable;
    }
    return AtName::other;
}

// The poster: the one file a description is whole without.
bool isPoster(const NotedFile& file) { return fs::path(file.path).extension() == ".jpg"; }

void removeTemporaries(const Note& note) {
    for (const NotedFile& file : note.files) {
        ::unlink(file.temporary.c_str());
    }
}

std::optional<Note> readNote(const fs::path& file, const std::optional<fs::path>& sidecarFolder) {
    try {
        Note note = json::decodeText<Note>(SafeFile::readBounded(file, largestNote));
        if (isValid(note, sidecarFolder)) {
            return note;
        }
    } catch (const std::exception&) {
        // Unreadable, too large or not a note: refused.
    }
    return std::nullopt;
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
                        std::nullopt};
        if (file.replacesExisting && file.previousSha256) {
            noted.previousSha256 = file.previousSha256;
            noted.previousSize = file.previousSize;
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
        const std::optional<Note> note = readNote(fileOf(job), sidecarFolder_);
        found.push_back(NoteSummary{job, note ? fs::path(note->clip.path) : fs::path()});
    }
    return found;
}

WritingRecords::Recovery WritingRecords::finish(const Uuid& job) const {
    const std::optional<Note> note = readNote(fileOf(job), sidecarFolder_);
    if (!note) {
        return Recovery::runAgain; // nothing it names is touched
    }
    try {
        if (!isSameClip(note->clip)) {
            // Another video under the name, or none: it is described, or fails, as any queued clip.
            removeTemporaries(*note);
            return Recovery::runAgain;
        }
        // Only a name the job's content may go to has its temporary file read. The poster has no say
        // in whether the description reached the disk: it is finished when it can be, and left out
        // when its content is gone.
        std::vector<bool> toRename;
        bool anyContent = false;
        bool anyLost = false;
        for (const NotedFile& file : note->files) {
            const AtName found = judge(file);
            const bool writable = found == AtName::writable;
            toRename.push_back(writable && temporaryHoldsContent(file));
            if (!isPoster(file)) {
                anyContent = anyContent || found == AtName::content;
                anyLost = anyLost || (writable && !toRename.back());
            }
        }
        if (anyLost && !anyContent) {
            // The job's content reached none of its names and cannot reach them all: describing the
            // clip again gives a whole set of sidecars.
            removeTemporaries(*note);
            return Recovery::runAgain;
        }
        std::set<fs::path> touched;
        bool anyFailed = false;
        bool anyRenamed = false;
        const auto renameEach = [&](bool posters) {
            for (std::size_t i = 0; i < note->files.size(); ++i) {
                const NotedFile& file = note->files[i];
                if (!toRename[i] || isPoster(file) != posters) {
                    continue;
                }
                const fs::path path(file.path);
                try {
                    // A name that was free is taken only while it still is.
                    moveIntoPlace(file.temporary, path,
                                  isMissing(path) ? AtomicWriteMode::createNew : AtomicWriteMode::replace);
                    touched.insert(path.parent_path());
                    anyRenamed = anyRenamed || !posters;
                } catch (const std::exception&) {
                    // Taken meanwhile (what is there stays), or a folder that takes no file.
                    anyFailed = anyFailed || (!posters && judge(file) != AtName::other);
                }
            }
        };
        renameEach(false);
        // Nothing of the job reached the disk: it is described again, and its poster is not put in.
        const bool again = anyFailed && !anyContent && !anyRenamed;
        if (!again) {
            renameEach(true);
        }
        for (const fs::path& folder : touched) {
            syncFolder(folder);
        }
        removeTemporaries(*note);
        return again ? Recovery::runAgain : Recovery::finished;
    } catch (const std::exception&) {
        removeTemporaries(*note);
        return Recovery::runAgain;
    }
}

void WritingRecords::remove(const Uuid& job) const {
    if (const std::optional<Note> note = readNote(fileOf(job), sidecarFolder_)) {
        removeTemporaries(*note);
    }
    std::error_code ignored;
    fs::remove(fileOf(job), ignored);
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
