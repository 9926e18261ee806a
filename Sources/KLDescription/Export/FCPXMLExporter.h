#pragma once

#include "KLDescription/Export/ExportItem.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kl::FCPXMLExporter {

// One FCPXML 1.10 document: a format per distinct frame duration, an asset per item, and a project
// whose spine lays every range end to end. Well-formed XML for any name: the five entities are
// escaped, and characters XML cannot hold are replaced.
std::string exportItems(const std::vector<ExportItem>& items, std::string_view projectName);

// "<frames x numerator>/<denominator>s" of `seconds` at `frameRate`, unreduced ("250/25s").
std::string rationalTime(double seconds, double frameRate);

// The numerator and denominator of the rate's frame duration; 1 and 25 when it does not read.
std::pair<std::int64_t, std::int64_t> frameDurationRational(double frameRate);

// The text as an attribute value: "&", "<", ">", the double quote and "'" as entities; tabs and line
// breaks as character references; other control characters and broken UTF-8 as U+FFFD.
std::string escaped(std::string_view text);

} // namespace kl::FCPXMLExporter
