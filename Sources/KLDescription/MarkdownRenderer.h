#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <string>

namespace kl {

// The Markdown sidecar of a description, also shown in the job detail. The layout is fixed; the
// model's texts are inserted as they are. Numbers never depend on the process locale.
class MarkdownRenderer {
public:
    MarkdownRenderer() = delete;

    static std::string render(const DescriptionResult& result);
};

} // namespace kl
