#pragma once

#include "KLDescription/Export/ExportItem.h"

#include <string>
#include <string_view>
#include <vector>

namespace kl::EDLExporter {

// A non-drop-frame edit decision list: one cut event per range of every item, the record timeline laid
// end to end from 00:00:00:00 at the first item's rate. No line breaks inside a title, clip name or
// comment: line feeds and carriage returns there become spaces.
std::string exportItems(const std::vector<ExportItem>& items, std::string_view title);

} // namespace kl::EDLExporter
