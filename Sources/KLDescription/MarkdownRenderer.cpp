/*
 * Builds one Markdown text from a description by appending to a single string that the section
 * functions take by reference. The order of the calls in render is therefore the order of the
 * sections: title, notices, summary, source table, engine, global, transcript, shots. Small
 * helpers turn one value or list into a line of text and leave the label and the line break to
 * their callers. Absent optional values mostly drop their whole line, and each section ends with a
 * blank line so that the next heading starts a new block.
 */
#include "KLDescription/MarkdownRenderer.h"

#include "KLCore/Models/Job.h"
#include "KLCore/NumberText.h"
#include "KLDescription/GPSText.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace kl {
namespace {

// Stands in for a value that is missing where the line is written anyway: a shot without a
// timecode, or a setting with nothing to show.
constexpr std::string_view emDash = "\u2014";
constexpr std::string_view spacedEmDash = " \u2014 ";
constexpr std::string_view middleDot = " \u00B7 ";
constexpr std::string_view backquote = "`";

// Works for any list with size() and an index, so it takes both a TextList and a vector built
// here. The separator goes before each part but the first; an empty list gives an empty string.
template <class Parts>
std::string joined(const Parts& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

std::string quotedEach(const TextList& values, std::string_view open, std::string_view close,
                       std::string_view separator) {
    std::vector<std::string> parts;
    parts.reserve(values.size());
    for (const auto& value : values) {
        parts.emplace_back(std::string(open) + value + std::string(close));
    }
    return joined(parts, separator);
}

// A value inside a table row: a "|" would end the cell and a line break the row, so they are
// written as "\|" and "<br>".
std::string tableCell(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '|') {
            out += "\\|";
        } else if (c == '\r' || c == '\n') {
            out += "<br>";
            // A "\r\n" pair is one line break, so its second character is skipped; otherwise
            // "a\r\nb" would show an empty line between a and b.
            if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// The list must be tested for presence before it is opened. An absent list and an empty one count
// the same, so callers need no second test.
template <class OptionalList>
bool hasElements(const OptionalList& list) {
    return list && !list->empty();
}
template <class OptionalText>
bool hasText(const OptionalText& text) {
    return text && !text->empty();
}

// Decimal units, one digit after the point where it tells something: "850 KB", "73.4 MB", "1.2 GB".
std::string fileSizeText(std::int64_t bytes) {
    static constexpr std::string_view units[] = {"KB", "MB", "GB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The limit is 999.95, not 1000, because one digit after the point would round such a value up
    // to 1000.0. So 999,950 bytes give "1 MB" and not "1000 KB". The last unit is never left:
    // 2,500,000,000,000 bytes give "2500 GB". Both signs are tested so that a negative size scales
    // too.
    while (unit + 1 < std::size(units) && (value >= 999.95 || value <= -999.95)) {
        value /= 1000.0;
        ++unit;
    }
    std::string text = number::fixedText(value, 1);
    if (text.ends_with(".0")) {
        text.erase(text.size() - 2);
    }
    // Must come after the ".0" is cut: a tiny negative size that was rounded to "-0.0" has become
    // "-0" only by then.
    if (text == "-0") {
        text = "0";
    }
    return text + " " + std::string(units[unit]);
}

std::string paletteLine(const TextList& colors) { return quotedEach(colors, backquote, backquote, " "); }

std::string hairLine(const PersonHair& hair) {
    std::vector<std::string> parts;
    // The loop runs over pointers to the optionals, so none is copied: *part is the optional and
    // **part its text. The list fixes the order color, length, style.
    for (const auto* part : {&hair.color, &hair.length, &hair.style}) {
        if (*part) {
            parts.emplace_back(**part);
        }
    }
    return joined(parts, ", ");
}

// Accessories are joined with commas inside their own part, while the parts are set apart by dots,
// as in "top: shirt · accessories: hat, ring".
std::string clothingLine(const PersonClothing& clothing) {
    std::vector<std::string> parts;
    if (clothing.top) {
        parts.emplace_back("top: " + *clothing.top);
    }
    if (clothing.bottom) {
        parts.emplace_back("bottom: " + *clothing.bottom);
    }
    if (hasElements(clothing.accessories)) {
        parts.emplace_back("accessories: " + joined(*clothing.accessories, ", "));
    }
    if (clothing.overallStyle) {
        parts.emplace_back("style: " + *clothing.overallStyle);
    }
    return joined(parts, middleDot);
}

// Location type and time of day are tested for presence only, the other texts for being empty as
// well. Without any part the result is a dash, so the caller's label never stands alone.
std::string settingLine(const Setting& setting) {
    std::vector<std::string> parts;
    if (setting.locationType) {
        parts.emplace_back(*setting.locationType);
    }
    if (hasText(setting.environment)) {
        parts.emplace_back(*setting.environment);
    }
    if (setting.timeOfDay) {
        parts.emplace_back(*setting.timeOfDay);
    }
    if (hasText(setting.weather)) {
        parts.emplace_back(*setting.weather);
    }
    if (hasText(setting.lighting)) {
        parts.emplace_back("lighting: " + *setting.lighting);
    }
    return parts.empty() ? std::string(emDash) : joined(parts, middleDot);
}

std::string describedAtText(const Date& date) {
    // Without the catch, one date that has no calendar form would end the whole rendering; with
    // it, only that table cell stays empty. Other exceptions pass through.
    try {
        return date.iso8601();
    } catch (const std::domain_error&) {
        return {}; // a date that is not finite has no calendar form
    }
}

void renderPerson(std::string& out, std::size_t number, const Person& person) {
    out += "**Person " + std::to_string(number) + "**\n\n";
    // The value parameter is generic so that optionals of different types fit. Only presence is
    // tested: a present but empty text still writes its label.
    const auto line = [&out](std::string_view label, const auto& value) {
        if (value) {
            out += std::string(label) + *value + "\n";
        }
    };
    line("- Approximate age: ", person.approximateAgeRange);
    line("- Perceived gender presentation: ", person.perceivedGenderPresentation);
    line("- Skin tone: ", person.skinTone);
    if (person.hair) {
        out += "- Hair: " + hairLine(*person.hair) + "\n";
    }
    line("- Eyes: ", person.eyes);
    line("- Pose: ", person.pose);
    line("- Expression: ", person.expression);
    if (person.perceivedMood) {
        out += "- Perceived mood: " + *person.perceivedMood;
        if (person.moodConfidence) {
            // The confidence is a fraction shown as a whole percentage: 0.5 gives "(confidence
            // 50%)". It is written only together with a mood.
            out += " (confidence " + number::fixedText(*person.moodConfidence * 100.0, 0) + "%)";
        }
        out += "\n";
    }
    if (person.clothing) {
        out += "- Clothing: " + clothingLine(*person.clothing) + "\n";
    }
    // The blank line closes the bullet list; without it Markdown would read the next person's bold
    // line as part of the last bullet.
    out += "\n";
}

void renderShot(std::string& out, std::size_t number, const Shot& shot) {
    // Both branches are made std::string because the two sides of the conditional need a common
    // type.
    out += "### Shot " + std::to_string(number) + std::string(spacedEmDash) +
           (shot.timecode ? std::string(*shot.timecode) : std::string(emDash)) + "\n\n";
    if (shot.shotType) {
        out += "- **Shot type:** " + *shot.shotType + "\n";
    }
    if (shot.cameraMotion) {
        out += "- **Camera motion:** " + *shot.cameraMotion + "\n";
    }
    if (hasText(shot.framingNotes)) {
        out += "- **Framing:** " + *shot.framingNotes + "\n";
    }
    if (hasText(shot.overallMood)) {
        out += "- **Mood:** " + *shot.overallMood + "\n";
    }
    // Presence alone decides here, so a count of 0 is written, while an empty face list below
    // gives no line.
    if (shot.peopleCount) {
        out += "- **People count:** " + std::to_string(*shot.peopleCount) + "\n";
    }
    if (shot.faces && !shot.faces->empty()) {
        out += "- **Faces detected:** " + std::to_string(shot.faces->size()) + "\n";
    }
    if (hasElements(shot.onScreenText)) {
        out += "- **On-screen text:** " + quotedEach(*shot.onScreenText, "\u201C", "\u201D", ", ") + "\n";
    }
    if (hasElements(shot.tags)) {
        out += "- **Tags:** " + quotedEach(*shot.tags, backquote, backquote, " ") + "\n";
    }
    if (shot.setting) {
        out += "- **Setting:** " + settingLine(*shot.setting) + "\n";
    }
    if (shot.colorPalette) {
        out += "- **Palette:** " + paletteLine(shot.colorPalette->dominant);
        if (hasText(shot.colorPalette->description)) {
            out += std::string(spacedEmDash) + *shot.colorPalette->description;
        }
        out += "\n";
    }
    if (shot.people && !shot.people->empty()) {
        // The leading line break ends the bullets above, so that the bold line becomes a paragraph
        // of its own.
        out += "\n**People**\n\n";
        for (std::size_t i = 0; i < shot.people->size(); ++i) {
            renderPerson(out, i + 1, (*shot.people)[i]);
        }
    }
    out += "\n";
}

void renderSource(std::string& out, const SourceMetadata& source) {
    // Each row has to stay on one line with two cells, so free texts go through tableCell; numbers
    // are formatted here and need no escaping. The blank line after the last row ends the table.
    out += "## Source\n\n| Field | Value |\n|---|---|\n";
    out += "| File | `" + tableCell(source.filename) + "` |\n";
    out += "| Duration | " + number::fixedText(source.durationSeconds, 2) + " s |\n";
    out += "| Resolution | " + tableCell(source.resolution) + " |\n";
    out += "| Frame rate | " + number::fixedText(source.frameRate, 3) + " fps |\n";
    out += "| Codec | " + tableCell(source.codec) + " |\n";
    out += "| File size | " + fileSizeText(source.fileSizeBytes) + " |\n";
    if (source.sha256) {
        out += "| SHA-256 | `" + tableCell(*source.sha256) + "` |\n";
    }
    if (source.gps) {
        out += "| GPS | " + tableCell(gpsText(*source.gps)) + " |\n";
    }
    out += "| Described at | " + describedAtText(source.describedAt) + " |\n\n";
}

void renderGlobal(std::string& out, const GlobalSummary& global) {
    out += "## Global\n\n";
    // The separator is a parameter because suggested uses are split by semicolons and the other
    // lists by commas. The palette has its own branch since each color is also quoted.
    const auto line = [&out](std::string_view label, const auto& list, std::string_view separator) {
        if (hasElements(list)) {
            out += std::string(label) + joined(*list, separator) + "\n";
        }
    };
    line("- **Primary subjects:** ", global.primarySubjects, ", ");
    line("- **Themes:** ", global.themes, ", ");
    if (hasElements(global.dominantPalette)) {
        out += "- **Dominant palette:** " + paletteLine(*global.dominantPalette) + "\n";
    }
    line("- **Search keywords:** ", global.searchKeywords, ", ");
    line("- **Suggested uses:** ", global.suggestedUseCases, "; ");
    out += "\n";
}

// Writes its heading unconditionally, so the caller must first check that there is text.
void renderTranscript(std::string& out, const TranscriptInfo& transcript) {
    out += "## Transcript\n\n";
    std::vector<std::string> facts{std::string("`") + transcript.provider + "/" + transcript.model + "`"};
    if (hasText(transcript.language)) {
        facts.emplace_back("language: `" + *transcript.language + "`");
    }
    out += "> " + joined(facts, middleDot) + "\n\n";
    // Speaker turns replace the plain text, so the words are not written twice. Each turn ends
    // with a blank line and is a paragraph of its own.
    if (transcript.speakers && !transcript.speakers->empty()) {
        for (const auto& turn : *transcript.speakers) {
            out += "**Speaker " + std::to_string(turn.speaker) + "** [" + CMTimecode{turn.startSeconds}.formatted() +
                   "\u2013" + CMTimecode{turn.endSeconds}.formatted() + "]: " + turn.text + "\n\n";
        }
    } else {
        out += transcript.text + "\n\n";
    }
}

} // namespace

std::string MarkdownRenderer::render(const DescriptionResult& result) {
    std::string out;
    // Only the last extension goes: "clip.final.mov" gives the title "clip.final".
    out += "# " + std::filesystem::path(result.source.filename).replace_extension().string() + "\n\n";
    // An absent flag counts as false, here and for the review notice. A review reason is shown
    // only when its flag is set.
    if (result.flagged.value_or(false)) {
        out += "> \u26A0\uFE0F This description was **flagged** by the model. Some fields may be redacted.\n\n";
    }
    if (result.reviewFlag.value_or(false)) {
        out += "> \U0001F440 **Needs review**";
        if (result.reviewReason) {
            out += std::string(spacedEmDash) + *result.reviewReason;
        }
        out += "\n\n";
    }
    out += "## Summary\n\n" + result.summary + "\n\n";
    if (hasText(result.global.overallSummaryOneLine)) {
        out += "> _" + *result.global.overallSummaryOneLine + "_\n\n";
    }
    renderSource(out, result.source);

    out += "## Engine\n\n";
    out += "- Provider: **" + result.engine.provider + "**\n";
    out += "- Model: `" + result.engine.model + "`\n";
    out += "- Frames analyzed: " + std::to_string(result.engine.framesAnalyzed) + "\n";
    out += "- Sampling: `" + result.engine.samplingStrategy + "`\n\n";

    renderGlobal(out, result.global);
    // The plain text decides alone: speaker turns with an empty text give no section.
    if (result.transcript && !result.transcript->text.empty()) {
        renderTranscript(out, *result.transcript);
    }
    out += "## Shots\n\n";
    for (std::size_t i = 0; i < result.shots.size(); ++i) {
        // Shots are numbered from 1 in list order, as people are within a shot.
        renderShot(out, i + 1, result.shots[i]);
    }
    return out;
}

} // namespace kl
