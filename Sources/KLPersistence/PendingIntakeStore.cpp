#include "KLPersistence/PendingIntakeStore.h"

#include "KLCore/FileURL.h"
#include "KLCore/Json.h"
#include "KLPersistence/StoreFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <tuple>

namespace kl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view extension = ".json";

// The id a hand-over's file name gives: "<UUID>.json", the UUID upper case as the store writes it.
std::optional<Uuid> idOfName(const fs::path& file) {
    const std::string name = file.filename().string();
    if (!name.ends_with(extension)) {
        return std::nullopt;
    }
    const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
    const std::optional<Uuid> id = Uuid::parse(stem);
    return id && id->string() == stem ? id : std::nullopt;
}

// Reads the saved form ({"firstJobID": "<UUID>", "paths": ["file:///…", …], "receivedAt": seconds})
// event by event, so that a file cut short still gives every path that came whole before the cut, and
// a large one costs no document tree.
class RecordReader final : public json::Value::json_sax_t {
public:
    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t value) override { return number(static_cast<double>(value)); }
    bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value)); }
    bool number_float(number_float_t value, const string_t&) override { return number(value); }
    bool binary(binary_t&) override { return other(); }
    bool string(string_t& value) override {
        if (inPaths_ && depth_ == 2) {
            if (std::optional<fs::path> path = url::pathFromURLText(value)) {
                paths.push_back(std::move(*path));
            } else {
                ++unreadablePaths;
            }
        } else if (depth_ == 1 && key_ == "firstJobID") {
            firstJobID = Uuid::parse(value);
        }
        return true;
    }
    bool start_object(std::size_t) override {
        other();
        ++depth_;
        return true;
    }
    bool key(string_t& value) override {
        if (depth_ == 1) {
            key_ = value;
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        other();
        ++depth_;
        if (depth_ == 2 && key_ == "paths") {
            inPaths_ = true;
        }
        return true;
    }
    bool end_array() override {
        if (inPaths_ && depth_ == 2) {
            inPaths_ = false;
            pathsEnded = true;
        }
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    std::optional<Uuid> firstJobID;
    std::optional<double> receivedAt;
    std::vector<fs::path> paths;
    std::size_t unreadablePaths = 0;
    bool pathsEnded = false;

private:
    bool number(double value) {
        if (depth_ == 1 && key_ == "receivedAt") {
            receivedAt = value;
        }
        return other();
    }
    // A value in the list that is no text names no file.
    bool other() {
        if (inPaths_ && depth_ == 2) {
            ++unreadablePaths;
        }
        return true;
    }

    int depth_ = 0;
    std::string key_;
    bool inPaths_ = false;
};

Date modificationTimeOf(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return Date{};
    }
    return Date::fromUnixSeconds(static_cast<double>(info.st_mtim.tv_sec) +
                                 static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

} // namespace

fs::path PendingIntakeStore::fileOf(const Uuid& firstJobID) const {
    return directory_ / (firstJobID.string() + std::string(extension));
}

fs::path PendingIntakeStore::add(const Uuid& firstJobID, Date receivedAt, std::span<const fs::path> paths) const {
    std::error_code error;
    fs::create_directories(directory_, error);
    // A failure to make the folder shows as the write's own error.
    const fs::path file = fileOf(firstJobID);
    store::saveRecordText(file, recordText(firstJobID, receivedAt, paths), store::Permissions::ownerOnly);
    return file;
}

std::string PendingIntakeStore::recordText(const Uuid& firstJobID, Date receivedAt, std::span<const fs::path> paths) {
    // Written straight into one text, as the store's JSON writer lays it out: a hand-over of tens of
    // thousands of files is answered only once it is on disk, and a document tree of them would cost
    // that answer several times the write.
    std::size_t size = 128;
    for (const fs::path& path : paths) {
        size += 16 + path.native().size() * 3 / 2;
    }
    std::string text;
    text.reserve(size);
    text += "{\n  \"firstJobID\": ";
    text += store::UuidCoder::encode(firstJobID).dump();
    text += ",\n  \"paths\": [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        text += i == 0 ? "\n    " : ",\n    ";
        // A file URL holds only characters that JSON takes as they are.
        text += '"';
        text += url::fileURLText(paths[i]);
        text += '"';
    }
    text += paths.empty() ? "]" : "\n  ]";
    text += ",\n  \"receivedAt\": ";
    text += json::Value(json::ReferenceSecondsCoder::encode(receivedAt)).dump();
    text += "\n}";
    return text;
}

std::vector<fs::path> PendingIntakeStore::files() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        if (idOfName(it->path())) {
            found.push_back(it->path());
        }
    }
    return found;
}

std::optional<PendingIntakeStore::Entry> PendingIntakeStore::read(const fs::path& file) {
    std::string text;
    try {
        text = store::readWholeFile(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    RecordReader reader;
    const bool parsed = json::Value::sax_parse(text, &reader);
    text = std::string();
    const std::optional<Uuid> named = idOfName(file);
    Entry entry;
    entry.file = file;
    entry.whole = parsed && reader.firstJobID && reader.receivedAt && reader.pathsEnded;
    entry.unreadablePaths = reader.unreadablePaths;
    if (reader.firstJobID) {
        entry.intake.firstJobID = *reader.firstJobID;
    } else if (named) {
        entry.intake.firstJobID = *named;
    } else {
        entry.intake.firstJobID = Uuid::random();
    }
    entry.intake.receivedAt = reader.receivedAt ? Date{*reader.receivedAt} : modificationTimeOf(file);
    entry.intake.paths = std::move(reader.paths);
    return entry;
}

std::vector<PendingIntakeStore::Entry> PendingIntakeStore::load() const {
    std::vector<Entry> entries;
    for (const fs::path& file : files()) {
        if (std::optional<Entry> entry = read(file)) {
            entries.push_back(std::move(*entry));
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.intake.receivedAt.secondsSinceReferenceDate, a.file) <
               std::tie(b.intake.receivedAt.secondsSinceReferenceDate, b.file);
    });
    return entries;
}

bool PendingIntakeStore::remove(const fs::path& file) {
    std::error_code error;
    fs::remove(file, error);
    return !error;
}

} // namespace kl
