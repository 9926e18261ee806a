#pragma once

#include "KLCore/Json.h"
#include "KLCore/Uuid.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Reading and writing the JSON files of the per-user folder.
namespace kl::store {

// The whole content of a regular file, with no size limit; throws the system's error.
std::string readWholeFile(const std::filesystem::path& file);

// The record in the file, or absent when the file cannot be read or decoded.
template <class T>
std::optional<T> loadRecord(const std::filesystem::path& file) {
    try {
        return json::decodeText<T>(readWholeFile(file));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// UUIDs as upper-case texts; a text that is no UUID fails with its place in the file.
struct UuidCoder {
    static json::Value encode(const Uuid& v) { return v.string(); }
    static Uuid decode(const json::Value& v, std::string_view path) {
        const std::string text = json::Coder<std::string>::decode(v, path);
        if (auto id = Uuid::parse(text)) {
            return *id;
        }
        throw json::DecodeError("expected a UUID " + json::describeLocation(path) + ", found \"" + text + "\"");
    }
};

enum class Permissions {
    standard,  // created with 0644 less the umask
    ownerOnly, // created 0600 and set to 0600 after the write; a failure to set them is ignored
};

// Replaces the file atomically with the pretty-printed value; throws the encoding or writing error,
// leaving the previous file as it was.
void saveRecord(const std::filesystem::path& file, const json::Value& value, Permissions permissions);
// The same for a record already encoded.
void saveRecordText(const std::filesystem::path& file, std::string_view text, Permissions permissions);

// Removes from the folder what interrupted atomic writes left of the files it names: the hidden
// temporary ".<name>.XXXXXXXX.tmp" of a name for which `ownName` is true. Every other entry is left
// alone, and a failure to list or remove is ignored. The cost follows the number of entries.
void removeLeftoverTemporaries(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& ownName);

} // namespace kl::store
