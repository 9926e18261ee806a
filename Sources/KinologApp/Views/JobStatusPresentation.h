#pragma once

#include "KLCore/Models/Job.h"

#include <string_view>

namespace kl {

// The colours the windows name. How each looks is decided where it is drawn (ViewStyle).
enum class ColorRole { primary, secondary, blue, green, red, orange, accent };

// The symbol and label that the queue row and the job detail show for a status.
struct StatusPresentation {
    std::string_view symbol;
    std::string_view label;

    friend bool operator==(const StatusPresentation&, const StatusPresentation&) = default;
};

StatusPresentation statusPresentation(JobStatus status);

// Extracting, calling and writing.
constexpr bool isRunning(JobStatus status) {
    return status == JobStatus::extracting || status == JobStatus::calling || status == JobStatus::writing;
}

} // namespace kl
