/*
 * Decides which files of a folder scan to report, and whether a video still needs describing. A
 * scan passes through filters in reduce (video extension, exclusion patterns, age, comparison with
 * the snapshot); what gets through is reported and recorded in the returned snapshot, which serves
 * as `previous` for the next scan. Names and patterns are compared as lists of folded characters,
 * so one "?" covers a whole character however many bytes it takes. shouldEnqueue works apart from
 * this and sees the disk through a FileSystemAccessor alone. The only state that changes between
 * calls is a count of folded texts.
 */
#include "KLFrames/WatchFolderLogic.h"

#include "KLCore/TextUtilities.h"
#include "KLCore/VideoExtensions.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace kl::WatchFolderLogic {
namespace {

// Relaxed order is enough for this counter: the additions are atomic, and no other data is
// published through it.
std::atomic<std::uint64_t> foldedTexts{0};

// The text as user-perceived characters, lower case and in NFC, so that canonically equivalent
// characters come out as the same bytes.
std::vector<std::string> foldedCharacters(std::string_view text) {
    foldedTexts.fetch_add(1, std::memory_order_relaxed);
    return text::graphemes(text::nfc(text::lowercased(text)));
}

// The match of `matchesGlob` on folded texts.
bool matchesFolded(const std::vector<std::string>& s, const std::vector<std::string>& p) {
    // Greedy match that remembers only the latest "*": `star` is its place in the pattern and
    // `mark` the place in the name where its run currently ends. Earlier stars need no second try,
    // since the latest one can take up any further characters.
    std::size_t si = 0;
    std::size_t pi = 0;
    std::optional<std::size_t> star;
    std::size_t mark = 0;
    while (si < s.size()) {
        // Equality comes before "*", so a "*" in the name is consumed by a "*" in the pattern.
        if (pi < p.size() && (p[pi] == "?" || p[pi] == s[si])) {
            ++si;
            ++pi;
        } else if (pi < p.size() && p[pi] == "*") {
            star = pi;
            mark = si;
            ++pi;
        } else if (!star) {
            return false;
        } else {
            // Lets the "*" take one more character and tries the rest of the pattern again. With
            // "abab" and "*ab", the first "ab" uses up the pattern too early; `mark` goes to 1,
            // where "b" fails, then to 2, where the last "ab" matches.
            pi = *star + 1;
            ++mark;
            si = mark;
        }
    }
    // Stars left over at the end of the name stand for empty runs, so "a*" matches "a".
    while (pi < p.size() && p[pi] == "*") {
        ++pi;
    }
    return pi == p.size();
}

// On the real file system the first question follows links and the second does not, so a link
// whose target is gone is still dated, by the link itself.
std::optional<Date> modificationDate(const std::filesystem::path& url, const FileSystemAccessor& fileManager) {
    if (auto date = fileManager.contentModificationDate(url)) {
        return date;
    }
    return fileManager.attributesModificationDate(url);
}

class RealFileSystem final : public FileSystemAccessor {
public:
    bool fileExists(const std::filesystem::path& path) const override {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0;
    }
    std::optional<Date> contentModificationDate(const std::filesystem::path& url) const override {
        struct stat status {};
        if (::stat(url.c_str(), &status) != 0) {
            return std::nullopt;
        }
        return dateOf(status);
    }
    std::optional<Date> attributesModificationDate(const std::filesystem::path& path) const override {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            return std::nullopt;
        }
        return dateOf(status);
    }
};

} // namespace

// The sum is a double, which near present-day times has steps of about a quarter of a microsecond;
// times closer together than that can come out equal.
Date dateOf(const struct ::stat& status) {
    return Date::fromUnixSeconds(static_cast<double>(status.st_mtim.tv_sec) +
                                 static_cast<double>(status.st_mtim.tv_nsec) * 1e-9);
}

ReduceResult reduce(const Snapshot& previous, const std::vector<FileEvent>& current, Date now, double debounce,
                    const std::vector<std::string>& exclusionGlobs) {
    // With `now` at 100 and a debounce of 5 the cutoff is 95: a file dated 95 passes, one dated 96
    // waits. A waiting file is not recorded, so a later scan considers it afresh.
    const Date cutoff{now.secondsSinceReferenceDate - debounce};
    const ExclusionGlobs exclusions(exclusionGlobs);
    ReduceResult result{{}, previous};
    for (const FileEvent& event : current) {
        if (!VideoExtensions::isVideo(event.url)) {
            continue;
        }
        if (exclusions.excludes(event.url.filename().string())) {
            continue;
        }
        if (cutoff < event.modified) {
            continue; // still being written
        }
        // Looks in `next`, not in `previous`, so a file listed twice in one scan with the same
        // date and size is reported once.
        const auto known = result.next.find(event.url);
        if (known != result.next.end() && known->second.modified == event.modified &&
            known->second.size == event.size) {
            continue;
        }
        result.emit.push_back(event.url);
        // Must replace the old entry: a plain insert would keep the earlier date and size, and a
        // changed file would be reported again on every scan.
        result.next.insert_or_assign(event.url, event);
    }
    return result;
}

bool matchesGlob(std::string_view name, std::string_view pattern) {
    return matchesFolded(foldedCharacters(name), foldedCharacters(pattern));
}

ExclusionGlobs::ExclusionGlobs(const std::vector<std::string>& globs) {
    for (const std::string& glob : globs) {
        const std::string pattern = text::trimmedSpacesAndTabs(glob);
        if (!pattern.empty()) {
            patterns_.push_back(foldedCharacters(pattern));
        }
    }
}

// Without patterns the name is not folded at all.
bool ExclusionGlobs::excludes(std::string_view name) const {
    if (patterns_.empty()) {
        return false;
    }
    const std::vector<std::string> folded = foldedCharacters(name);
    for (const auto& pattern : patterns_) {
        if (matchesFolded(folded, pattern)) {
            return true;
        }
    }
    return false;
}

std::uint64_t foldedTextCount() { return foldedTexts.load(std::memory_order_relaxed); }

// Folds all the patterns again on each call; to test many names, build one ExclusionGlobs and keep
// it, as reduce does.
bool isExcluded(std::string_view name, const std::vector<std::string>& globs) {
    return ExclusionGlobs(globs).excludes(name);
}

// Made on the first call, which the language keeps to one thread, and alive until the program
// ends, so the reference may be kept.
const FileSystemAccessor& defaultFileManager() {
    static const RealFileSystem fileSystem;
    return fileSystem;
}

bool shouldEnqueue(const std::filesystem::path& sourceURL, const std::optional<std::filesystem::path>& sidecarDirectory,
                   const FileSystemAccessor& fileManager) {
    const std::filesystem::path folder = sidecarDirectory ? *sidecarDirectory : sourceURL.parent_path();
    // Only the last extension is dropped: "clip.part1.mp4" looks for
    // "clip.part1.description.json".
    const std::filesystem::path sidecar = folder / (sourceURL.stem().string() + ".description.json");
    if (!fileManager.fileExists(sidecar)) {
        return true;
    }
    const std::optional<Date> sidecarDate = modificationDate(sidecar, fileManager);
    if (!sidecarDate) {
        return false;
    }
    const std::optional<Date> videoDate = modificationDate(sourceURL, fileManager);
    if (!videoDate) {
        return false;
    }
    return *videoDate > *sidecarDate;
}

} // namespace kl::WatchFolderLogic
