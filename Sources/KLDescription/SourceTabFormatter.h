#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kl {

// The label and value rows of the job detail's Source panel.
class SourceTabFormatter {
public:
    SourceTabFormatter() = delete;

    struct Row {
        std::string label;
        std::string value;

        friend bool operator==(const Row&, const Row&) = default;
    };

    // Eight fixed rows (file, engine, duration, resolution, codec), then GPS, transcript, status and
    // detected faces when the description has them.
    static std::vector<Row> rows(const DescriptionResult& result, const std::filesystem::path& sourceURL);
};

} // namespace kl
