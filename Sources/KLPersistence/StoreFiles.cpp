/*
 * Holds the file steps the stores share: reading a file whole, replacing one atomically, and
 * clearing temporaries that an interrupted write left in a folder. saveRecord only serializes and
 * hands the text to saveRecordText, so the rights are decided in one place. The clean-up depends
 * on the naming used by the atomic writer and must change along with it.
 */
#include "KLPersistence/StoreFiles.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/SafeFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace kl::store {

std::string readWholeFile(const std::filesystem::path& file) {
    return SafeFile::readBounded(file, std::numeric_limits<std::int64_t>::max());
}

void saveRecord(const std::filesystem::path& file, const json::Value& value, Permissions permissions) {
    saveRecordText(file, json::serialize(value), permissions);
}

void saveRecordText(const std::filesystem::path& file, std::string_view text, Permissions permissions) {
    if (permissions == Permissions::ownerOnly) {
        writeFileAtomically(file, text, 0600);
        ::chmod(file.c_str(), 0600);
    } else {
        writeFileAtomically(file, text);
    }
}

namespace {

// The name whose temporary `entry` is, as the atomic writer names it: a dot, the name, a dot, eight
// upper-case hexadecimal digits, ".tmp". None for any other entry.
std::optional<std::string_view> temporaryOf(std::string_view entry) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t digits = 8;
    // The shortest match has 15 characters: a dot, one for the name, a dot, eight digits and
    // ".tmp".
    if (!entry.starts_with('.') || !entry.ends_with(suffix) || entry.size() < 2 + 1 + digits + suffix.size()) {
        return std::nullopt;
    }
    entry.remove_prefix(1);
    entry.remove_suffix(suffix.size());
    // For ".queue.json.0123ABCD.tmp" the entry is now "queue.json.0123ABCD", the marker is
    // "0123ABCD", and "queue.json" is what remains at the end.
    const std::string_view marker = entry.substr(entry.size() - digits);
    const bool hex = std::all_of(marker.begin(), marker.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
    entry.remove_suffix(digits);
    if (!hex || !entry.ends_with('.')) {
        return std::nullopt;
    }
    entry.remove_suffix(1);
    return entry.empty() ? std::nullopt : std::optional(entry);
}

} // namespace

void removeLeftoverTemporaries(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& ownName) {
    std::error_code error;
    std::vector<std::filesystem::path> leftovers;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().native();
        std::error_code statusError;
        // The status is that of the entry itself, not of a link's target, so symbolic links and
        // folders are left alone whatever their names.
        const bool regular = it->symlink_status(statusError).type() == std::filesystem::file_type::regular;
        if (const auto name = temporaryOf(entry); regular && name && ownName(*name)) {
            leftovers.push_back(it->path());
        }
    }
    // Removal waits until the listing has ended, so the folder does not change under the iterator.
    // A file that cannot be removed is skipped.
    for (const std::filesystem::path& leftover : leftovers) {
        std::error_code ignored;
        std::filesystem::remove(leftover, ignored);
    }
}

} // namespace kl::store
