/*
 * Keeps a map of account names to secret values in a JSON file by reading it whole, changing the
 * map in memory and writing it whole again. Both changing methods do this inside the lock on the
 * file, while get only reads. The reader checks the shape step by step and raises its own errors,
 * which stops a change before save is reached, so a malformed file is not replaced by an empty
 * one. Saving first prepares the folder and then writes the file with owner-only rights.
 */
#include "KLPersistence/SecretsStore.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLPersistence/FileLock.h"
#include "KLPersistence/StoreFiles.h"

#include <cerrno>
#include <sys/stat.h>

#include <system_error>

namespace kl {
namespace fs = std::filesystem;
namespace {

// The parser's own messages quote the text around the fault, which here would be an API key, so
// every message of this reader is its own and names keys and types only.
[[noreturn]] void throwMalformed(const fs::path& file, std::string_view reason) {
    throw json::DecodeError(file.string() + ": " + std::string(reason));
}

// A null value counts as a missing key. The reference returned points into `document`, which must
// outlive it.
const json::Value& requiredMember(const json::Value& document, std::string_view key, const fs::path& file) {
    const auto it = document.find(key);
    if (it == document.end() || it->is_null()) {
        throwMalformed(file, "missing required key \"" + std::string(key) + "\" at the top level");
    }
    return *it;
}

// Creates the folder for owner access only, or narrows an existing one to that.
void prepareFolder(const fs::path& folder) {
    std::error_code error;
    if (fs::exists(folder, error)) {
        ::chmod(folder.c_str(), 0700);
        return;
    }
    if (folder.has_parent_path()) {
        // Parent folders get the default rights; only the last folder is narrowed to 0700.
        fs::create_directories(folder.parent_path(), error);
        if (error) {
            throw PlatformError(folder.parent_path().string() + ": " + error.message());
        }
    }
    // EEXIST is no error, because another process may have made the folder since the check above.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw PlatformError::fromErrno(errno, folder.string());
    }
    // The process umask can take bits away from the mode given to mkdir; chmod sets exactly 0700.
    if (::chmod(folder.c_str(), 0700) != 0) {
        throw PlatformError::fromErrno(errno, folder.string());
    }
}

} // namespace

SecretsStore::Envelope SecretsStore::read() const {
    std::error_code error;
    if (!fs::exists(fileURL_, error)) {
        return {};
    }
    const std::string bytes = store::readWholeFile(fileURL_);
    // An empty file reads like a missing one: version 1 and no accounts, not malformed JSON.
    if (bytes.empty()) {
        return {};
    }
    json::Value document;
    try {
        document = json::parse(bytes);
    } catch (const json::DecodeError&) {
        // The caught error is replaced, not passed on, because its text could quote part of a key.
        throwMalformed(fileURL_, "not valid JSON");
    }
    if (!document.is_object()) {
        throwMalformed(fileURL_, "expected an object at the top level");
    }
    Envelope envelope;
    const json::Value& version = requiredMember(document, "version", fileURL_);
    try {
        envelope.version = json::Coder<std::int64_t>::decode(version, "version");
    } catch (const json::DecodeError&) {
        throwMalformed(fileURL_, "expected a whole number at version");
    }
    const json::Value& secrets = requiredMember(document, "secrets", fileURL_);
    if (!secrets.is_object()) {
        throwMalformed(fileURL_, "expected an object at secrets");
    }
    for (const auto& [account, value] : secrets.items()) {
        if (!value.is_string()) {
            throwMalformed(fileURL_, "expected a string at secrets." + account);
        }
        envelope.secrets.emplace(account, value.get<std::string>());
    }
    return envelope;
}

void SecretsStore::save(const Envelope& envelope) const {
    // A bare file name has no parent path, so the current folder stands in for it.
    prepareFolder(fileURL_.has_parent_path() ? fileURL_.parent_path() : fs::path("."));
    json::Value secrets = json::Value::object();
    for (const auto& [account, value] : envelope.secrets) {
        secrets[account] = value;
    }
    const json::Value document = {{"secrets", std::move(secrets)}, {"version", envelope.version}};
    writeFileAtomically(fileURL_, json::serialize(document), 0600);
    if (::chmod(fileURL_.c_str(), 0600) != 0) {
        throw PlatformError::fromErrno(errno, fileURL_.string());
    }
}

std::optional<std::string> SecretsStore::get(std::string_view account) const {
    const Envelope envelope = read();
    const auto it = envelope.secrets.find(account);
    // An empty string in the file counts as no value, matching set, which never stores one.
    if (it == envelope.secrets.end() || it->second.empty()) {
        return std::nullopt;
    }
    return it->second;
}

void SecretsStore::set(std::string_view value, std::string_view account) const {
    // The read must be inside the lock along with the save. If two stores each read an empty map
    // and then each saved one account, the second save would lose the first one's account.
    FileLock::sync(fileURL_, [&] {
        Envelope envelope = read();
        if (value.empty()) {
            if (const auto it = envelope.secrets.find(account); it != envelope.secrets.end()) {
                envelope.secrets.erase(it);
            }
        } else {
            envelope.secrets.insert_or_assign(std::string(account), std::string(value));
        }
        save(envelope);
    });
}

bool SecretsStore::remove(std::string_view account) const noexcept {
    try {
        return FileLock::sync(fileURL_, [&] {
            Envelope envelope = read();
            const auto it = envelope.secrets.find(account);
            const bool removed = it != envelope.secrets.end();
            if (removed) {
                envelope.secrets.erase(it);
            }
            // The file is written even when the account was not there, which is what creates a
            // missing file.
            save(envelope);
            return removed;
        });
    } catch (...) {
        // False therefore means either that no such account was stored or that some step failed;
        // noexcept requires that nothing escapes.
        return false;
    }
}

} // namespace kl
