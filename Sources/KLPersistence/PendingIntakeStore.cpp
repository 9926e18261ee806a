#include "KLPersistence/PendingIntakeStore.h"

#include "KLCore/Json.h"
#include "KLPersistence/StoreFiles.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <tuple>

namespace kl {
namespace {

// The saved form: paths as file URL texts, which keep every byte of a path.
struct SavedIntake {
    Uuid firstJobID;
    Date receivedAt;
    std::vector<std::filesystem::path> paths;

    static auto jsonFields() {
        return std::make_tuple(json::fieldWith<store::UuidCoder>("firstJobID", &SavedIntake::firstJobID),
                               json::fieldWith<json::ReferenceSecondsCoder>("receivedAt", &SavedIntake::receivedAt),
                               json::field("paths", &SavedIntake::paths));
    }
};

constexpr std::string_view extension = ".json";

} // namespace

std::filesystem::path PendingIntakeStore::add(const PendingIntake& intake) const {
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    // A failure to make the folder shows as the write's own error.
    const std::filesystem::path file = directory_ / (intake.firstJobID.string() + std::string(extension));
    store::saveRecord(file, json::encode(SavedIntake{intake.firstJobID, intake.receivedAt, intake.paths}),
                      store::Permissions::ownerOnly);
    return file;
}

std::vector<PendingIntakeStore::Entry> PendingIntakeStore::load() const {
    std::vector<Entry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(directory_, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::filesystem::path& file = it->path();
        // Temporary files of an interrupted write, or anything else, are not hand-overs.
        if (file.extension() != extension || file.filename().native().starts_with('.')) {
            continue;
        }
        if (auto saved = store::loadRecord<SavedIntake>(file)) {
            entries.push_back(
                Entry{file, PendingIntake{saved->firstJobID, saved->receivedAt, std::move(saved->paths)}});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.intake.receivedAt.secondsSinceReferenceDate, a.file) <
               std::tie(b.intake.receivedAt.secondsSinceReferenceDate, b.file);
    });
    return entries;
}

void PendingIntakeStore::remove(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

} // namespace kl
