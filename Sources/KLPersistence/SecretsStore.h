#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The account names under which the program keeps its API keys.
namespace SecretAccounts {
inline constexpr std::string_view anthropicAPIKey = "anthropic.api_key";
inline constexpr std::string_view openaiAPIKey = "openai.api_key";
inline constexpr std::string_view transcriptionAPIKey = "transcription.api_key";
inline constexpr std::string_view embeddingAPIKey = "embedding.api_key";
} // namespace SecretAccounts

// The API keys, as one map from account name to value in a JSON file that only its owner may read
// (0600) inside a folder that only its owner may open (0700). The store keeps no copy: every call
// reads the file anew and every change replaces it whole. Changes from any number of stores on one
// file are serialised by the file's lock; reads take no lock and see the old or the new file whole.
// No value ever appears in an error text.
class SecretsStore {
public:
    explicit SecretsStore(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // The stored value; absent when the file, the account or a non-empty value is missing. Throws
    // the read error of an unreadable file and a json::DecodeError for a malformed one.
    std::optional<std::string> get(std::string_view account) const;

    // Stores a non-empty value under the account, or removes the account for an empty value; every
    // other account and the file's version stay as they were. Throws every error (reading,
    // decoding, creating the folder, encoding, writing, setting the permissions); a file that
    // cannot be decoded is never overwritten.
    void set(std::string_view value, std::string_view account) const;

    // Removes the account and rewrites the file (creating it when missing); true when a value was
    // removed. Any failure gives false and leaves the file as it was.
    bool remove(std::string_view account) const noexcept;

private:
    struct Envelope {
        std::int64_t version = 1;
        std::map<std::string, std::string, std::less<>> secrets;
    };

    Envelope read() const;
    void save(const Envelope& envelope) const;

    std::filesystem::path fileURL_;
};

} // namespace kl
