#pragma once

#include "KLCore/Json.h"
#include "KLPersistence/AppSupportPaths.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kl {

// What the windows remember between runs. Any text is stored and returned as saved.
struct UIState {
    std::optional<std::string> selectedPrefTab;       // the title of the selected settings tab
    std::optional<std::string> contentMode;           // "Queue" or "Library"
    std::optional<std::string> lastLibraryFolderPath; // the library folder opened last

    friend bool operator==(const UIState&, const UIState&) = default;
    static auto jsonFields() {
        return std::make_tuple(json::field("selectedPrefTab", &UIState::selectedPrefTab),
                               json::field("contentMode", &UIState::contentMode),
                               json::field("lastLibraryFolderPath", &UIState::lastLibraryFolderPath));
    }
};

// Reads and writes the UI state as "ui-state.json" in the per-user folder under `baseDirectory`.
class UIStateStore {
public:
    explicit UIStateStore(std::filesystem::path baseDirectory = AppSupportPaths::userBaseDirectory())
        : baseDirectory_(std::move(baseDirectory)) {}

    // The saved state; all fields absent when the file is missing, unreadable or malformed.
    UIState load() const;

    // Replaces the file atomically; throws the encoding or writing error.
    void save(const UIState& state) const;

private:
    std::filesystem::path baseDirectory_;
};

} // namespace kl
