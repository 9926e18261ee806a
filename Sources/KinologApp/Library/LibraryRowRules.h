#pragma once

#include "KLCore/Models/DescriptionResult.h"
#include "KLDescription/LibraryModel.h"
#include "KinologApp/Views/JobStatusPresentation.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a row of the library list shows of one clip, apart from how it is drawn.
namespace kl::LibraryRowRules {

// The duration badge's text: seconds rounded half away from zero, "m:ss" below an hour (minutes not
// padded) and "h:mm:ss" from an hour on (hours neither padded nor wrapped). `unknownDuration` for a
// value that is not a finite number or does not fit a 64-bit integer once rounded.
std::string formatDuration(double seconds);
inline constexpr std::string_view unknownDuration = "--:--";

// At most three tags: the first shot's type, time of day and place (its environment when the setting
// has one, even an empty one, else its location type); failing all of them, the first theme. Empty
// texts are passed over and repeats differing only in case are dropped, the first kept as written.
std::vector<std::string> chips(const DescriptionResult& result);

// At most five colour codes as the model wrote them: the clip's dominant palette, or the first
// shot's when that is absent or empty. Not checked here; a code that does not parse draws nothing.
std::vector<std::string> palette(const DescriptionResult& result);

// An sRGB colour; opacity 0 ... 1.
struct SwatchColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    double opacity = 1;

    friend bool operator==(const SwatchColor&, const SwatchColor&) = default;
};

// "RRGGBB" or "RRGGBBAA" in base 16, after white space at both ends and one leading "#" are
// removed. Like the standard unsigned parser, one leading "+" is accepted (and counted among the
// digits), and a leading "-" only before a zero value. Anything else gives no colour.
std::optional<SwatchColor> colorFromHex(std::string_view hexString);

// The refused and needs-review markers beside the file name.
struct Marker {
    std::string_view symbol;
    ColorRole color;
    std::string_view help; // the tooltip, also the accessible label

    friend bool operator==(const Marker&, const Marker&) = default;
};
inline constexpr Marker refusedMarker{"xmark.octagon.fill", ColorRole::red, "Refused"};
inline constexpr Marker reviewMarker{"eye.fill", ColorRole::orange, "Needs review"};

// "87% match".
std::string matchText(int percent);

// "Thumbnail, duration " and the duration text.
std::string thumbnailLabel(std::string_view durationText);

// Everything a row shows of one clip.
struct RowContent {
    std::string fileName;
    std::string durationText;
    std::optional<std::string> matchText;
    std::vector<Marker> markers;        // refused first
    std::optional<std::string> summary; // absent when the one-line summary is missing or empty
    std::vector<std::string> chips;
    std::vector<SwatchColor> swatches; // the palette's codes that parse, in order
    std::filesystem::path posterURL;
    std::optional<std::filesystem::path> sourceVideoURL;

    friend bool operator==(const RowContent&, const RowContent&) = default;
};

RowContent content(const LoadedSidecar& sidecar, std::optional<int> matchPercent);

// The row read as one element: the thumbnail's label, the file name, the match text, the markers'
// labels, the summary and the tags, joined by ", ". The swatches say nothing.
std::string accessibleText(const RowContent& row);

// The row's context menu.
enum class Action { quickLook, showInFileManager };
inline constexpr std::string_view quickLookTitle = "Quick Look";
inline constexpr std::string_view showInFileManagerTitle = "Show in File Manager";

std::string_view actionTitle(Action action);

// "Quick Look" (of the source video) only when the sidecar's source name resolves; "Show in File
// Manager" (of the sidecar file itself) always.
std::vector<Action> contextMenuActions(const LoadedSidecar& sidecar);

// The file an action opens: the source video for Quick Look, the sidecar for the file manager.
std::optional<std::filesystem::path> actionTarget(Action action, const LoadedSidecar& sidecar);

} // namespace kl::LibraryRowRules
