/*
 * Makes a complete vision answer from the request alone, so equal requests give equal text.
 * describe() builds one shot per frame, sets the shots among fixed top-level fields and serialises
 * the whole to JSON text. Nothing here waits, so the stop token is left unnamed and unread.
 */
#include "KLVision/MockProvider.h"

#include "KLCore/Json.h"

namespace kl {

VisionResponse MockProvider::describe(const VisionRequest& request, std::stop_token) const {
    const auto frameCount = static_cast<std::int64_t>(request.frames.size());
    // Starts as an array and not as null, so a request without frames still gives a list under
    // "shots", an empty one.
    json::Value shots = json::Value::array();
    for (std::size_t index = 0; index < request.frames.size(); ++index) {
        // The texts number the frames from 1: index 0 becomes "frame-1".
        const std::string k = std::to_string(index + 1);
        shots.push_back({
            {"timecode", request.frames[index].timecode.formatted()},
            {"shot_type", "medium"},
            {"camera_motion", "static"},
            {"framing_notes", "Mock framing notes for frame " + k},
            {"people", json::Value::array()},
            {"setting",
             {{"location_type", "unclear"},
              {"environment", "Mocked environment"},
              {"time_of_day", "unclear"},
              {"weather", nullptr}}},
            {"color_palette",
             {{"dominant", {"#888888", "#444444", "#222222", "#cccccc", "#666666"}}, {"description", "neutral grays"}}},
            {"overall_mood", "neutral"},
            {"tags", {"mock", "frame-" + k}},
        });
    }
    const json::Value answer = {
        {"schema_version", "1.0"},
        {"summary",
         "Mock description of " + request.sourceContext.filename + " with " + std::to_string(frameCount) + " frames."},
        {"shots", std::move(shots)},
        {"global",
         {{"overall_summary_one_line", "Mock one-line summary."},
          {"primary_subjects", {"mock"}},
          {"themes", {"mock"}},
          {"dominant_palette", {"#888888", "#444444", "#cccccc"}},
          {"search_keywords", {"mock", "test"}}}},
        {"flagged", false},
    };
    // The two numbers are invented token counts: the first grows with the frames, three of them
    // giving 3000, and the second stays at 800.
    return VisionResponse{json::serialize(answer), modelId(), frameCount * 1000, 800};
}

} // namespace kl
