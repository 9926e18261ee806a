#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kl {

// One described clip of a library folder: the JSON sidecar it was read from and its description.
// Inside the library engine a clip is known by its sidecar path: two clips of a recursive library
// may share a source file name (cameras repeat names such as C0001.MP4).
struct LoadedSidecar {
    std::filesystem::path sidecarURL;
    DescriptionResult result;

    // The poster beside the sidecar: its last extension replaced by "jpg". Not looked up on disk.
    std::filesystem::path posterURL() const;
    // The source video in the sidecar's folder, when the recorded name resolves there. Not looked up.
    std::optional<std::filesystem::path> sourceVideoURL() const;

    friend bool operator==(const LoadedSidecar&, const LoadedSidecar&) = default;
};

} // namespace kl
