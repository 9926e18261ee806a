#pragma once

#include "KLDescription/Export/ExportItem.h"

#include <string>
#include <vector>

namespace kl::CSVMarkersExporter {

// "file,tc_in,tc_out,name", then one row per range of every item, each line ended by "\n"; fields
// holding a comma, a double quote or a line break are quoted, double quotes doubled.
std::string exportItems(const std::vector<ExportItem>& items);

} // namespace kl::CSVMarkersExporter
