/*
 * Holds the options for sampling frames and for writing output as plain value records, with the
 * enums they choose from. Each enum has a table pairing its enumerators with fixed texts. A record
 * lists its members twice: fields() ties them for code working on a live object, while
 * jsonFields() pairs keys with member pointers and needs no object, which is how ShapeOf learns
 * what to keep of a document. A new member has to be added to both lists, because only the
 * defaulted equality picks it up by itself.
 */
#pragma once

#include "KLCore/Hashing.h"
#include "KLCore/Json.h"
#include "KLCore/RawEnum.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kl {

enum class SamplingStrategy { fixedInterval, evenDistribution, adaptive };
enum class OutputFormat { markdown, json, both };
enum class ConflictPolicy { skipExisting, overwrite, suffix };
enum class PromptProfile { standard, unrestricted };

// The texts are independent of the enumerator names, so renaming fixedInterval leaves
// "fixed-interval" as it is. The array's length is deduced from the pairs, so an enumerator added
// without a pair still compiles here.
template <>
struct RawEnumTraits<SamplingStrategy> {
    static constexpr std::array cases = {
        std::pair{SamplingStrategy::fixedInterval, std::string_view("fixed-interval")},
        std::pair{SamplingStrategy::evenDistribution, std::string_view("even-distribution")},
        std::pair{SamplingStrategy::adaptive, std::string_view("adaptive")},
    };
};

template <>
struct RawEnumTraits<OutputFormat> {
    static constexpr std::array cases = {
        std::pair{OutputFormat::markdown, std::string_view("markdown")},
        std::pair{OutputFormat::json, std::string_view("json")},
        std::pair{OutputFormat::both, std::string_view("both")},
    };
};

template <>
struct RawEnumTraits<ConflictPolicy> {
    static constexpr std::array cases = {
        std::pair{ConflictPolicy::skipExisting, std::string_view("skip-existing")},
        std::pair{ConflictPolicy::overwrite, std::string_view("overwrite")},
        std::pair{ConflictPolicy::suffix, std::string_view("suffix")},
    };
};

template <>
struct RawEnumTraits<PromptProfile> {
    static constexpr std::array cases = {
        std::pair{PromptProfile::standard, std::string_view("standard")},
        std::pair{PromptProfile::unrestricted, std::string_view("unrestricted")},
    };
};

// The label a window shows for a prompt profile.
constexpr std::string_view displayName(PromptProfile profile) {
    // Whatever is not standard takes the second label, so a further enumerator would need its own
    // branch here. The label is not the text in the table above, which is "unrestricted".
    return profile == PromptProfile::standard ? "Standard" : "Unrestricted (cataloging)";
}

// How frames are sampled from a video. Holds what it is given; the frame extractor applies bounds.
struct SamplingConfig {
    SamplingStrategy strategy = SamplingStrategy::adaptive;
    double intervalSeconds = 5.0;
    // Kept, compared and listed for JSON whatever the strategy is, like the other members.
    std::int64_t evenFrameCount = 8;
    std::int64_t maxFrames = 12;
    std::int64_t maxEdgePixels = 1568;
    double jpegQuality = 0.85;

    // Only declared here, because the class is still incomplete inside its own body and cannot yet
    // be constructed.
    static const SamplingConfig defaultConfig;

    friend bool operator==(const SamplingConfig&, const SamplingConfig&) = default;
    auto fields() const {
        return std::tie(strategy, intervalSeconds, evenFrameCount, maxFrames, maxEdgePixels, jpegQuality);
    }
    // None of these members is optional, so ShapeOf marks all six keys as required; the
    // initializers above serve objects built in code.
    static auto jsonFields() {
        return std::make_tuple(json::field("strategy", &SamplingConfig::strategy),
                               json::field("intervalSeconds", &SamplingConfig::intervalSeconds),
                               json::field("evenFrameCount", &SamplingConfig::evenFrameCount),
                               json::field("maxFrames", &SamplingConfig::maxFrames),
                               json::field("maxEdgePixels", &SamplingConfig::maxEdgePixels),
                               json::field("jpegQuality", &SamplingConfig::jpegQuality));
    }
};

// The empty braces take the member initializers, giving adaptive sampling, 5 seconds and at most
// 12 frames. Being inline lets several source files include the definition and share one object.
inline const SamplingConfig SamplingConfig::defaultConfig{};

// Which sidecars are written, what happens to existing ones, and where they go (beside the video
// when no folder is set).
struct OutputConfig {
    OutputFormat format = OutputFormat::both;
    ConflictPolicy conflictPolicy = ConflictPolicy::skipExisting;
    // The one member here whose key ShapeOf does not mark as required.
    std::optional<std::filesystem::path> sidecarDirectory;

    friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
    auto fields() const { return std::tie(format, conflictPolicy, sidecarDirectory); }
    static auto jsonFields() {
        return std::make_tuple(json::field("format", &OutputConfig::format),
                               json::field("conflictPolicy", &OutputConfig::conflictPolicy),
                               json::field("sidecarDirectory", &OutputConfig::sidecarDirectory));
    }
};

} // namespace kl
