#pragma once

#include "KLCore/AtomicFile.h"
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
    // For a file that replaces an item that is not a regular file (a folder, a pipe, a dangling link):
    // that item, so that a start after a crash can tell whether it is still there.
    std::optional<ItemIdentity> previousItem{};
    // The poster: one that cannot be written is left out, and fails nothing.
    bool poster = false;
};

// The sidecars of one description, chosen and made before the first is written: the files in the
// order they are written (the Markdown, the JSON, then the poster) and, when the JSON could not be
// made (a number JSON cannot express), the error that ends the writing after the Markdown.
struct SidecarPlan {
    std::vector<SidecarFile> files;
    std::exception_ptr failure;
};

// Puts a description on disk as sidecars named after its video ("clip.mov" gives
// "clip.description.md", "clip.description.json" and the poster "clip.description.jpg"), beside the
// video or in the configured sidecar folder, under the configured conflict policy. Under the suffix
// policy the files of one description share one name: the first of "clip.description",
// "clip.description (2)", ... at which every file to write is free, so that the poster is always the
// JSON's name with the extension "jpg". Every file is written atomically: a failed write leaves no
// partial file and whatever was at the target before. The sidecars of one description are first all
// written to their temporary names and flushed, the poster's first, then renamed into place in order,
// the poster's last: whenever the description's bytes are all on disk, its poster's are too.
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
    // replace, writing no sidecar; it throws what write() throws before its first file. The poster's
    // JPEG bytes, unchanged, are planned after the Markdown and the JSON: not for empty bytes, not
    // after a JSON that could not be made, not when skip-existing finds the name taken, and not when
    // no name can be had for them (which fails nothing). write(plan) writes every planned file to its
    // temporary name, the poster's first and then the others in order, then renames them into place
    // in order, each created new unless it replaces an existing one, then throws the plan's failure,
    // and returns the files written. A failed write removes the temporary files that were not
    // renamed; the files renamed before it stay. A poster that cannot be written is left out: its
    // temporary file is removed and the other files are written.
    SidecarPlan plan(const DescriptionResult& result, const std::filesystem::path& sourceURL,
                     const OutputConfig& config, std::span<const std::uint8_t> poster = {}) const;
    std::vector<std::filesystem::path> write(const SidecarPlan& plan) const;
};

} // namespace kl
