/*
 * Models a video's description as a tree of value records with DescriptionResult at the root,
 * holding where the video came from, which engine described it, the shots and an optional
 * transcript. Each record's jsonFields() ties a snake_case key to a member pointer, so a member
 * can be renamed in C++ without changing the document. ShapeOf follows the same lists downwards to
 * decide what a parse keeps, and treats a key as required unless its member is a std::optional.
 */
#pragma once

#include "KLCore/Date.h"
#include "KLCore/Hashing.h"
#include "KLCore/Json.h"
#include "KLCore/Models/Shot.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The description of one video: the root of its JSON sidecar.
namespace kl {

namespace SchemaVersion {
// DescriptionResult does not take this by default; code that builds a result has to set
// schemaVersion itself.
inline constexpr std::string_view current = "1.0";
}

// A position whose zero defaults are themselves valid coordinates, so an unknown location is
// expressed by leaving SourceMetadata::gps empty, not by a GPS left at 0, 0.
struct GPS {
    double latitude = 0;
    double longitude = 0;
    std::optional<double> altitudeMeters;
    std::optional<Text> placeName;

    friend bool operator==(const GPS&, const GPS&) = default;
    auto fields() const { return std::tie(latitude, longitude, altitudeMeters, placeName); }
    static auto jsonFields() {
        return std::make_tuple(json::field("latitude", &GPS::latitude), json::field("longitude", &GPS::longitude),
                               json::field("altitude_meters", &GPS::altitudeMeters),
                               json::field("place_name", &GPS::placeName));
    }
};

// Facts about the video file, together with the moment it was described. Since describedAt takes
// part in equality, two descriptions of an unchanged file made at different times compare unequal.
struct SourceMetadata {
    Text filename;
    double durationSeconds = 0;
    Text resolution;
    double frameRate = 0;
    Text codec;
    std::int64_t fileSizeBytes = 0;
    std::optional<Text> sha256;
    // Its shape is a quoted text: a value the decoder refuses is named in full in the error
    // message, so the parse must keep more than its kind.
    Date describedAt;
    std::optional<GPS> gps;

    friend bool operator==(const SourceMetadata&, const SourceMetadata&) = default;
    // The tuple holds references into this object and must not outlive it.
    auto fields() const {
        return std::tie(filename, durationSeconds, resolution, frameRate, codec, fileSizeBytes, sha256, describedAt,
                        gps);
    }
    static auto jsonFields() {
        return std::make_tuple(json::field("filename", &SourceMetadata::filename),
                               json::field("duration_seconds", &SourceMetadata::durationSeconds),
                               json::field("resolution", &SourceMetadata::resolution),
                               json::field("frame_rate", &SourceMetadata::frameRate),
                               json::field("codec", &SourceMetadata::codec),
                               json::field("file_size_bytes", &SourceMetadata::fileSizeBytes),
                               json::field("sha256", &SourceMetadata::sha256),
                               json::field("described_at", &SourceMetadata::describedAt),
                               json::field("gps", &SourceMetadata::gps));
    }
};

// Records what produced the description.
struct EngineMetadata {
    Text provider;
    Text model;
    std::int64_t framesAnalyzed = 0;
    // Text and not the SamplingStrategy enum, so the type does not restrict it to the names in
    // that enum's table.
    Text samplingStrategy;

    friend bool operator==(const EngineMetadata&, const EngineMetadata&) = default;
    auto fields() const { return std::tie(provider, model, framesAnalyzed, samplingStrategy); }
    static auto jsonFields() {
        return std::make_tuple(json::field("provider", &EngineMetadata::provider),
                               json::field("model", &EngineMetadata::model),
                               json::field("frames_analyzed", &EngineMetadata::framesAnalyzed),
                               json::field("sampling_strategy", &EngineMetadata::samplingStrategy));
    }
};

// One stretch of speech, with its times in seconds and the speaker given as a number and not a
// name.
struct TranscriptSpeakerTurn {
    std::int64_t speaker = 0;
    double startSeconds = 0;
    double endSeconds = 0;
    Text text;

    friend bool operator==(const TranscriptSpeakerTurn&, const TranscriptSpeakerTurn&) = default;
    auto fields() const { return std::tie(speaker, startSeconds, endSeconds, text); }
    static auto jsonFields() {
        return std::make_tuple(json::field("speaker", &TranscriptSpeakerTurn::speaker),
                               json::field("start_seconds", &TranscriptSpeakerTurn::startSeconds),
                               json::field("end_seconds", &TranscriptSpeakerTurn::endSeconds),
                               json::field("text", &TranscriptSpeakerTurn::text));
    }
};

struct TranscriptInfo {
    Text text;
    Text provider;
    Text model;
    std::optional<Text> language;
    // An absent list and an empty one are different values: they compare unequal, although neither
    // holds a turn.
    std::optional<RecordList<TranscriptSpeakerTurn>> speakers;

    friend bool operator==(const TranscriptInfo&, const TranscriptInfo&) = default;
    auto fields() const { return std::tie(text, provider, model, language, speakers); }
    static auto jsonFields() {
        return std::make_tuple(json::field("text", &TranscriptInfo::text),
                               json::field("provider", &TranscriptInfo::provider),
                               json::field("model", &TranscriptInfo::model),
                               json::field("language", &TranscriptInfo::language),
                               json::field("speakers", &TranscriptInfo::speakers));
    }
};

// The root record. A parse passes over keys it does not name, so extra keys in a file do not reach
// the decoder.
struct DescriptionResult {
    Text schemaVersion;
    SourceMetadata source;
    EngineMetadata engine;
    Text summary;
    // An empty shot takes a pointer.
    BoxedList<Shot> shots;
    GlobalSummary global;
    // Has three states: absent, false and true. Job::badge() reads absent as false, but equality
    // still tells the two apart.
    std::optional<bool> flagged;
    std::optional<bool> reviewFlag;
    // Job::badge() uses this only when reviewFlag is true and flagged is not.
    std::optional<Text> reviewReason;
    std::optional<TranscriptInfo> transcript;

    friend bool operator==(const DescriptionResult&, const DescriptionResult&) = default;
    auto fields() const {
        return std::tie(schemaVersion, source, engine, summary, shots, global, flagged, reviewFlag, reviewReason,
                        transcript);
    }
    // The boxed shots affect the size counted for a parse: each element costs one pointer, and a
    // shot with a member present adds sizeof(Shot) + 16. With 8-byte pointers, 1000 empty shots
    // count as 8000 bytes of slots.
    static auto jsonFields() {
        return std::make_tuple(json::field("schema_version", &DescriptionResult::schemaVersion),
                               json::field("source", &DescriptionResult::source),
                               json::field("engine", &DescriptionResult::engine),
                               json::field("summary", &DescriptionResult::summary),
                               json::field("shots", &DescriptionResult::shots),
                               json::field("global", &DescriptionResult::global),
                               json::field("flagged", &DescriptionResult::flagged),
                               json::field("review_flag", &DescriptionResult::reviewFlag),
                               json::field("review_reason", &DescriptionResult::reviewReason),
                               json::field("transcript", &DescriptionResult::transcript));
    }
};

} // namespace kl
