#pragma once

#include "KLCore/Hashing.h"
#include "KLCore/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The body of a description: what each sampled frame shows and a summary of the whole clip. Every
// field is optional except ColorPalette::dominant and the five numbers of FaceBox. Texts are kept
// exactly as the model wrote them; nothing is checked against a vocabulary or a range.
namespace kl {

using TextList = std::vector<std::string>;

struct PersonHair {
    std::optional<std::string> color;
    std::optional<std::string> length;
    std::optional<std::string> style;

    friend bool operator==(const PersonHair&, const PersonHair&) = default;
    auto fields() const { return std::tie(color, length, style); }
    static auto jsonFields() {
        return std::make_tuple(json::field("color", &PersonHair::color), json::field("length", &PersonHair::length),
                               json::field("style", &PersonHair::style));
    }
};

struct PersonClothing {
    std::optional<std::string> top;
    std::optional<std::string> bottom;
    std::optional<TextList> accessories;
    std::optional<std::string> overallStyle;

    friend bool operator==(const PersonClothing&, const PersonClothing&) = default;
    auto fields() const { return std::tie(top, bottom, accessories, overallStyle); }
    static auto jsonFields() {
        return std::make_tuple(json::field("top", &PersonClothing::top),
                               json::field("bottom", &PersonClothing::bottom),
                               json::field("accessories", &PersonClothing::accessories),
                               json::field("overall_style", &PersonClothing::overallStyle));
    }
};

struct Person {
    std::optional<std::string> approximateAgeRange;
    std::optional<std::string> perceivedGenderPresentation;
    std::optional<std::string> skinTone;
    std::optional<PersonHair> hair;
    std::optional<std::string> eyes;
    std::optional<std::string> pose;
    std::optional<std::string> expression;
    std::optional<std::string> perceivedMood;
    std::optional<double> moodConfidence;
    std::optional<PersonClothing> clothing;

    friend bool operator==(const Person&, const Person&) = default;
    auto fields() const {
        return std::tie(approximateAgeRange, perceivedGenderPresentation, skinTone, hair, eyes, pose, expression,
                        perceivedMood, moodConfidence, clothing);
    }
    static auto jsonFields() {
        return std::make_tuple(json::field("approximate_age_range", &Person::approximateAgeRange),
                               json::field("perceived_gender_presentation", &Person::perceivedGenderPresentation),
                               json::field("skin_tone", &Person::skinTone), json::field("hair", &Person::hair),
                               json::field("eyes", &Person::eyes), json::field("pose", &Person::pose),
                               json::field("expression", &Person::expression),
                               json::field("perceived_mood", &Person::perceivedMood),
                               json::field("mood_confidence", &Person::moodConfidence),
                               json::field("clothing", &Person::clothing));
    }
};

struct Setting {
    std::optional<std::string> locationType;
    std::optional<std::string> environment;
    std::optional<std::string> timeOfDay;
    std::optional<std::string> weather;
    std::optional<std::string> lighting;

    friend bool operator==(const Setting&, const Setting&) = default;
    auto fields() const { return std::tie(locationType, environment, timeOfDay, weather, lighting); }
    static auto jsonFields() {
        return std::make_tuple(json::field("location_type", &Setting::locationType),
                               json::field("environment", &Setting::environment),
                               json::field("time_of_day", &Setting::timeOfDay),
                               json::field("weather", &Setting::weather),
                               json::field("lighting", &Setting::lighting));
    }
};

struct ColorPalette {
    TextList dominant;
    std::optional<std::string> description;

    friend bool operator==(const ColorPalette&, const ColorPalette&) = default;
    auto fields() const { return std::tie(dominant, description); }
    static auto jsonFields() {
        return std::make_tuple(json::field("dominant", &ColorPalette::dominant),
                               json::field("description", &ColorPalette::description));
    }
};

// One detected face, as fractions of the frame's size with the origin at the top-left corner.
struct FaceBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double confidence = 0;

    friend bool operator==(const FaceBox&, const FaceBox&) = default;
    auto fields() const { return std::tie(x, y, width, height, confidence); }
    static auto jsonFields() {
        return std::make_tuple(json::field("x", &FaceBox::x), json::field("y", &FaceBox::y),
                               json::field("width", &FaceBox::width), json::field("height", &FaceBox::height),
                               json::field("confidence", &FaceBox::confidence));
    }
};

struct Shot {
    std::optional<std::string> timecode;
    std::optional<std::string> shotType;
    std::optional<std::string> cameraMotion;
    std::optional<std::string> framingNotes;
    std::optional<std::vector<Person>> people;
    std::optional<std::int64_t> peopleCount;
    std::optional<Setting> setting;
    std::optional<ColorPalette> colorPalette;
    std::optional<std::string> overallMood;
    std::optional<TextList> tags;
    std::optional<std::vector<FaceBox>> faces;
    std::optional<TextList> onScreenText;

    friend bool operator==(const Shot&, const Shot&) = default;
    auto fields() const {
        return std::tie(timecode, shotType, cameraMotion, framingNotes, people, peopleCount, setting, colorPalette,
                        overallMood, tags, faces, onScreenText);
    }
    static auto jsonFields() {
        return std::make_tuple(json::field("timecode", &Shot::timecode), json::field("shot_type", &Shot::shotType),
                               json::field("camera_motion", &Shot::cameraMotion),
                               json::field("framing_notes", &Shot::framingNotes),
                               json::field("people", &Shot::people), json::field("people_count", &Shot::peopleCount),
                               json::field("setting", &Shot::setting),
                               json::field("color_palette", &Shot::colorPalette),
                               json::field("overall_mood", &Shot::overallMood), json::field("tags", &Shot::tags),
                               json::field("faces", &Shot::faces),
                               json::field("on_screen_text", &Shot::onScreenText));
    }
};

struct GlobalSummary {
    std::optional<std::string> overallSummaryOneLine;
    std::optional<TextList> primarySubjects;
    std::optional<TextList> themes;
    std::optional<TextList> dominantPalette;
    std::optional<TextList> searchKeywords;
    std::optional<TextList> suggestedUseCases;

    friend bool operator==(const GlobalSummary&, const GlobalSummary&) = default;
    auto fields() const {
        return std::tie(overallSummaryOneLine, primarySubjects, themes, dominantPalette, searchKeywords,
                        suggestedUseCases);
    }
    static auto jsonFields() {
        return std::make_tuple(json::field("overall_summary_one_line", &GlobalSummary::overallSummaryOneLine),
                               json::field("primary_subjects", &GlobalSummary::primarySubjects),
                               json::field("themes", &GlobalSummary::themes),
                               json::field("dominant_palette", &GlobalSummary::dominantPalette),
                               json::field("search_keywords", &GlobalSummary::searchKeywords),
                               json::field("suggested_use_cases", &GlobalSummary::suggestedUseCases));
    }
};

} // namespace kl
