/*
 * Holds the records that one clip's description is made of. A Shot reaches its people, setting,
 * palette and faces through nested records, while GlobalSummary stands beside it for the clip as a
 * whole. Each record names its members in three places: the declarations, fields(), which ties
 * references to them, and jsonFields(), which pairs each with its JSON key. A new member has to be
 * entered in all three, as only the defaulted comparison picks it up by itself. The conversion
 * functions at the top copy characters between Text, whose memory comes from the thread's current
 * record resource, and std::string.
 */
#pragma once

#include "KLCore/Boxed.h"
#include "KLCore/Hashing.h"
#include "KLCore/Json.h"
#include "KLCore/RecordMemory.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The body of a description: what each sampled frame shows and a summary of the whole clip. Every
// field is optional except ColorPalette::dominant and the five numbers of FaceBox. Texts are kept
// exactly as the model wrote them; nothing is checked against a vocabulary or a range.
// The optional fields of a shot and of what it holds are Boxed, so that a record the file says
// little of costs in memory about what it takes in the file: a pointer for each absent field.
namespace kl {

using TextList = RecordList<Text>;

// Texts and lists of records as the program's other strings take them, and back.
inline std::optional<std::string> plainText(const std::optional<Text>& text) {
    // Text and std::string differ in their allocator, so neither turns into the other implicitly
    // and the characters are copied. Absent stays absent, and a text that is present but empty
    // stays present, so callers can still tell the two apart.
    return text ? std::optional<std::string>(std::in_place, *text) : std::nullopt;
}
// The same rule for the boxed fields that shots and people use; the overload above serves the
// std::optional fields of GlobalSummary.
inline std::optional<std::string> plainText(const Boxed<Text>& text) {
    return text ? std::optional<std::string>(std::in_place, *text) : std::nullopt;
}
// Works for a list whose elements convert to std::string_view. Order and duplicates are kept, and
// an empty list gives an empty vector. An absent list has to be handled by the caller, since the
// parameter is the list itself.
template <class List>
std::vector<std::string> plainTexts(const List& texts) {
    std::vector<std::string> plain;
    plain.reserve(texts.size());
    for (const auto& text : texts) {
        // emplace_back builds the string in place through std::string's explicit constructor;
        // push_back would need an implicit conversion, which Text does not have.
        plain.emplace_back(text);
    }
    return plain;
}
// The new Text takes the resource current on the calling thread. Called inside a RecordScope, the
// result points into that scope's resource and must not outlive it; called outside one, it lives
// on the heap.
inline std::optional<Text> recordText(const std::optional<std::string>& text) {
    return text ? std::optional<Text>(std::in_place, *text) : std::nullopt;
}
// The list and each Text in it pick up the thread's current resource separately, at the moment
// each is made. The whole call therefore runs under one scope, and the result is bound to that
// scope's resource in all its parts.
template <class List>
TextList toTextList(const List& texts) {
    TextList list;
    // Reserving matters more here than on the heap: a RecordArena does not reuse blocks given back
    // to it, so every outgrown buffer of a list that grew step by step would stay behind as waste
    // until the arena is rewound or destroyed.
    list.reserve(texts.size());
    for (const auto& text : texts) {
        list.emplace_back(text);
    }
    return list;
}

struct PersonHair {
    Boxed<Text> color;
    Boxed<Text> length;
    Boxed<Text> style;

    friend bool operator==(const PersonHair&, const PersonHair&) = default;
    // The tuple holds references to the members, not copies, so it must not be kept longer than
    // the record it came from.
    auto fields() const { return std::tie(color, length, style); }
    // The quoted keys are the names used in the JSON and the member pointers say where each value
    // lives. A member can be renamed without touching the data, but a changed key no longer
    // matches JSON written with the old one.
    static auto jsonFields() {
        return std::make_tuple(json::field("color", &PersonHair::color), json::field("length", &PersonHair::length),
                               json::field("style", &PersonHair::style));
    }
};

struct PersonClothing {
    Boxed<Text> top;
    Boxed<Text> bottom;
    Boxed<TextList> accessories;
    Boxed<Text> overallStyle;

    friend bool operator==(const PersonClothing&, const PersonClothing&) = default;
    auto fields() const { return std::tie(top, bottom, accessories, overallStyle); }
    static auto jsonFields() {
        // Keys of several words are written in snake case while the members use camel case, so a
        // key cannot be derived by copying the member's name: overallStyle goes with
        // "overall_style".
        return std::make_tuple(json::field("top", &PersonClothing::top),
                               json::field("bottom", &PersonClothing::bottom),
                               json::field("accessories", &PersonClothing::accessories),
                               json::field("overall_style", &PersonClothing::overallStyle));
    }
};

struct Person {
    Boxed<Text> approximateAgeRange;
    Boxed<Text> perceivedGenderPresentation;
    Boxed<Text> skinTone;
    Boxed<PersonHair> hair;
    Boxed<Text> eyes;
    Boxed<Text> pose;
    Boxed<Text> expression;
    Boxed<Text> perceivedMood;
    // A number among texts: it is boxed as well, so a confidence that was not given stays distinct
    // from one given as 0.
    Boxed<double> moodConfidence;
    Boxed<PersonClothing> clothing;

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
    Boxed<Text> locationType;
    Boxed<Text> environment;
    Boxed<Text> timeOfDay;
    Boxed<Text> weather;
    Boxed<Text> lighting;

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
    // Not optional, so an empty list is the one way to hold no colours. Shot::tags, by contrast,
    // can be absent or present and empty, and the two are different values there.
    TextList dominant;
    Boxed<Text> description;

    // The colours are compared in order: "red", "blue" is not equal to "blue", "red".
    friend bool operator==(const ColorPalette&, const ColorPalette&) = default;
    auto fields() const { return std::tie(dominant, description); }
    static auto jsonFields() {
        return std::make_tuple(json::field("dominant", &ColorPalette::dominant),
                               json::field("description", &ColorPalette::description));
    }
};

// One detected face, as fractions of the frame's size with the origin at the top-left corner.
struct FaceBox {
    // Pixels come from multiplying by the frame's size: in a frame 1920 wide and 1080 high, an x
    // of 0.25 lies 480 pixels from the left edge, a y of 0.5 lies 540 pixels below the top, and a
    // width of 0.5 covers 960 pixels.
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double confidence = 0;

    // Compares the doubles exactly, with no tolerance, so boxes that differ by a rounding error
    // are unequal, and a box holding a NaN is not even equal to itself.
    friend bool operator==(const FaceBox&, const FaceBox&) = default;
    auto fields() const { return std::tie(x, y, width, height, confidence); }
    static auto jsonFields() {
        return std::make_tuple(json::field("x", &FaceBox::x), json::field("y", &FaceBox::y),
                               json::field("width", &FaceBox::width), json::field("height", &FaceBox::height),
                               json::field("confidence", &FaceBox::confidence));
    }
};

struct Shot {
    // A text and not a CMTimecode, so it has to be parsed before it can be used as a time in
    // seconds.
    Boxed<Text> timecode;
    Boxed<Text> shotType;
    Boxed<Text> cameraMotion;
    Boxed<Text> framingNotes;
    Boxed<RecordList<Person>> people;
    // Stored apart from the people list, and nothing here ties the two together: a count of 12 may
    // stand beside a list of three people, or beside no list. Code that changes one has to decide
    // about the other.
    Boxed<std::int64_t> peopleCount;
    Boxed<Setting> setting;
    Boxed<ColorPalette> colorPalette;
    Boxed<Text> overallMood;
    Boxed<TextList> tags;
    Boxed<RecordList<FaceBox>> faces;
    Boxed<TextList> onScreenText;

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

// Uses std::optional where the shot records use Boxed, so each member lies inside the record and
// takes its full size even when absent. That cost arises once for a clip's summary, not once for
// every shot or person.
struct GlobalSummary {
    std::optional<Text> overallSummaryOneLine;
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
