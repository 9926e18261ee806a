#pragma once

#include "KLCore/Models/Configuration.h"
#include "KLCore/Models/DescriptionResult.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kl {

// Puts a description on disk as sidecars named after its video ("clip.mov" gives
// "clip.description.md", "clip.description.json" and the poster "clip.description.jpg"), beside the
// video or in the configured sidecar folder, under the configured conflict policy. Every file is
// written atomically: a failed write leaves no partial file and whatever was at the target before.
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

    // Writes the poster JPEG bytes unchanged. Returns nothing, and creates nothing, for empty bytes;
    // returns nothing when the file was skipped. Throws like write.
    std::optional<std::filesystem::path> writePoster(std::span<const std::uint8_t> jpegData,
                                                     const std::filesystem::path& sourceURL,
                                                     const OutputConfig& config) const;
};

} // namespace kl
