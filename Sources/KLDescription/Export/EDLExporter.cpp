/*
 * Builds the text of an edit decision list by walking the items and their ranges once. Source
 * timecodes use each item's own frame rate, while record timecodes share the first item's rate,
 * because all events lie on one timeline. The event number and the record position run on across
 * items.
 */
#include "KLDescription/Export/EDLExporter.h"

#include "KLDescription/Export/Timecode.h"

#include <cstdio>

namespace kl::EDLExporter {
namespace {

// A line break inside a field would start a line of its own in the list.
std::string oneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}

// Pads to at least three digits: 7 gives 007, and 1000 stays 1000.
std::string eventNumber(std::int64_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "%03lld", static_cast<long long>(number));
    return text;
}

} // namespace

std::string exportItems(const std::vector<ExportItem>& items, std::string_view title) {
    std::string text = "TITLE: " + oneLine(title) + "\nFCM: NON-DROP FRAME\n";
    const double recordRate = items.empty() ? 25.0 : items.front().frameRate();
    double recordPosition = 0;
    std::int64_t event = 1;
    for (const ExportItem& item : items) {
        const double sourceRate = item.frameRate();
        for (const ExportRange& range : item.ranges) {
            const std::string sourceIn = Timecode::smpte(range.startSeconds, sourceRate).formatted();
            const std::string sourceOut = Timecode::smpte(range.endSeconds, sourceRate).formatted();
            const std::string recordIn = Timecode::smpte(recordPosition, recordRate).formatted();
            // The position is kept in seconds and converted anew each time, so the rounding of one
            // timecode does not add up over the list. Ranges of 1.5 and 2 seconds run from 0 to
            // 1.5 and from 1.5 to 3.5.
            recordPosition += range.durationSeconds();
            const std::string recordOut = Timecode::smpte(recordPosition, recordRate).formatted();
            text += eventNumber(event) + "  AX       V     C        " + sourceIn + ' ' + sourceOut + ' ' + recordIn +
                    ' ' + recordOut + '\n';
            text += "* FROM CLIP NAME: " + oneLine(item.result().source.filename) + '\n';
            if (range.name && !range.name->empty()) {
                text += "* COMMENT: " + oneLine(*range.name) + '\n';
            }
            ++event;
        }
    }
    return text;
}

} // namespace kl::EDLExporter
