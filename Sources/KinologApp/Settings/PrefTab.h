#pragma once

#include "KLCore/RawEnum.h"

#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The tabs of the settings window, in order. The raw value is the tab's title, which is also what the
// window state remembers of the tab shown last.
enum class PrefTab { api, sampling, transcription, semantic, watch, output, updates };

template <>
struct RawEnumTraits<PrefTab> {
    static constexpr std::array cases = {
        std::pair{PrefTab::api, std::string_view("API")},
        std::pair{PrefTab::sampling, std::string_view("Frames")},
        std::pair{PrefTab::transcription, std::string_view("Transcript")},
        std::pair{PrefTab::semantic, std::string_view("Search")},
        std::pair{PrefTab::watch, std::string_view("Watch")},
        std::pair{PrefTab::output, std::string_view("Output")},
        std::pair{PrefTab::updates, std::string_view("Updates")},
    };
};

// The symbol of the tab's label.
constexpr std::string_view tabSymbol(PrefTab tab) {
    switch (tab) {
    case PrefTab::api:
        return "key";
    case PrefTab::sampling:
        return "film";
    case PrefTab::transcription:
        return "waveform";
    case PrefTab::semantic:
        return "sparkle.magnifyingglass";
    case PrefTab::watch:
        return "eye";
    case PrefTab::output:
        return "doc.text";
    case PrefTab::updates:
        return "arrow.down.circle";
    }
    return {};
}

// The tab a stored title names, matched exactly; the API tab for an absent or any other title.
inline PrefTab prefTab(const std::optional<std::string>& selectedPrefTab) {
    return fromRawValue<PrefTab>(selectedPrefTab.value_or(std::string())).value_or(PrefTab::api);
}

} // namespace kl
