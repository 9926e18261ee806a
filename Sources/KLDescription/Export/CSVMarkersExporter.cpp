/*
 * Renders the ranges of export items as CSV text, one row for each range, with both ends turned
 * into timecodes at the item's own frame rate. Each value passes through the quoting helper before
 * it is appended, so the bare commas and newlines in the result are only separators and row ends.
 */
#include "KLDescription/Export/CSVMarkersExporter.h"

#include "KLDescription/Export/Timecode.h"

namespace kl::CSVMarkersExporter {
namespace {

std::string field(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    // A quote inside the text is written twice, so a"b becomes "a""b".
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    quoted += '"';
    return quoted;
}

} // namespace

std::string exportItems(const std::vector<ExportItem>& items) {
    std::string text = "file,tc_in,tc_out,name\n";
    for (const ExportItem& item : items) {
        const double rate = item.frameRate();
        for (const ExportRange& range : item.ranges) {
            text += field(std::string(item.result().source.filename));
            text += ',';
            text += field(Timecode::smpte(range.startSeconds, rate).formatted());
            text += ',';
            text += field(Timecode::smpte(range.endSeconds, rate).formatted());
            text += ',';
            text += field(range.name.value_or(std::string()));
            text += '\n';
        }
    }
    return text;
}

} // namespace kl::CSVMarkersExporter
