#pragma once

#include "KLCore/Models/Configuration.h"
#include "KLCore/Models/DescriptionResult.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kl {

// One sidecar as it is about to be written: its file and its whole content.
struct SidecarFile {
    std::filesystem::path path;
    std::string bytes;
    bool replacesExisting = false; // the file was there when it was chosen, and the policy overwrites it
    // The hidden file beside `path` that the bytes are written to before they are renamed into place;
    // empty: a new name is taken when the file is written.
    std::filesystem::path temporary{};
    // For a file that replaces another: the SHA-256 and size of what was there when it was chosen;
    // absent when it could not be read as a regular file.
    std::optional<std::string> previousSha256{};
    std::int64_t previousSize = 0;
};

// The sidecars of one description, chosen and made before the first is written: the files in the
// order they are written and, when a later sidecar could not be made (a number JSON cannot express,
// a suffix name that cannot be found), the error that ends the writing after the files before it.
struct SidecarPlan {
    std::vector<SidecarFile> files;
    std::exception_ptr failure;
};

// Puts a description on disk as sidecars named after its video ("clip.mov" gives
// "clip.description.md", "clip.description.json" and the poster "clip.description.jpg"), beside the
// video or in the configured sidecar folder, under the configured conflict policy. Every file is
// written atomically: a failed write leaves no partial file and whatever was at the target before.
// The sidecars of one description are first all written to their temporary names and flushed, then
// renamed into place in order.
class DescriptionWriter {
public:
    DescriptionWriter() = default;

    // Writes the Markdown sidecar, then the JSON sidecar, as the format asks, and returns the files
    // actually written in that order (a file skipped under skip-existing is not listed).
    // Throws KLError::outputWriteFailed for a failed write, the platform's error when the sidecar
    // folder cannot be created and json::EncodeError when the description holds a number that JSON
    // cannot express; files written before the failure stay.
    std::vector<std::filesystem::path> write(const DescriptionResult& result, const std::filesystem::path& sourceURL,
                                             const OutputConfig& config) const;

    // The two halves of write(): plan() creates the sidecar folder, chooses each file under the
    // policy, makes its content, takes its temporary name and reads the digest of a file it is to
    // replace, writing no sidecar; it throws what write() throws before its first file. write(plan)
    // writes every planned file to its temporary name, then renames them into place in order, each
    // created new unless it replaces an existing one, then throws the plan's failure. A failed write
    // removes the temporary files that were not renamed; the files renamed before it stay.
    SidecarPlan plan(const DescriptionResult& result, const std::filesystem::path& sourceURL,
                     const OutputConfig& config) const;
    std::vector<std::filesystem::path> write(const SidecarPlan& plan) const;

    // Writes the poster JPEG bytes unchanged. Returns nothing, and creates nothing, for empty bytes;
    // returns nothing when the file was skipped. Throws like write.
    std::optional<std::filesystem::path> writePoster(std::span<const std::uint8_t> jpegData,
                                                     const std::filesystem::path& sourceURL,
                                                     const OutputConfig& config) const;
};

} // namespace kl
