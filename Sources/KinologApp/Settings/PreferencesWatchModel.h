#pragma once

#include "KinologApp/Settings/PreferencesTabModel.h"

#ifndef Q_MOC_RUN
#include "KinologApp/Views/JobStatusPresentation.h"
#endif

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// Texts of the Watch tab.
namespace WatchText {
inline constexpr std::string_view toggle = "Watch folders and auto-analyze new files";
inline constexpr std::string_view offCaption =
    "Watch folders is off. No directories are observed and nothing is analyzed automatically.";
inline constexpr std::string_view onCaption =
    "Videos dropped into a watched folder are analyzed automatically. Files that already have an up-to-date "
    "description sidecar are skipped, and files matching an exclusion pattern are ignored. Local only — the "
    "watcher never touches the network.";
inline constexpr std::string_view foldersSection = "Watched folders";
inline constexpr std::string_view noFolders = "No folders added.";
inline constexpr std::string_view addFolder = "Add Folder…";
// The accept button of the folder dialog.
inline constexpr std::string_view addFolderPrompt = "Add";
inline constexpr std::string_view removeFolder = "Remove folder";
inline constexpr std::string_view patternsSection = "Exclusion patterns";
inline constexpr std::string_view patternsCaption =
    "Filenames matching any pattern are skipped. Supports * and ? wildcards — e.g. *.tmp, proxy_*";
inline constexpr std::string_view patternPlaceholder = "Add pattern (e.g. *.tmp)";
inline constexpr std::string_view addPattern = "Add";
inline constexpr std::string_view removePattern = "Remove pattern";
inline constexpr std::string_view watcherStopped = "Watcher stopped (add at least one folder)";
} // namespace WatchText

// The Watch tab: the watch switch, the watched folders and the exclusion patterns, each edited in the
// live settings at once. The tab never drives the watcher itself: Save hands the settings to the
// application state, which starts or stops it, and the status line follows the state's flag.
class WatchPrefsModel final : public PreferencesTabModel {
    Q_OBJECT

public:
    explicit WatchPrefsModel(AppState& appState, QObject* parent = nullptr);

    bool enabled() const { return settings().watchFoldersEnabled; }
    void setEnabled(bool enabled);

    const std::vector<std::string>& folders() const { return settings().watchedFolderPaths; }
    // The folders chosen in one use of the folder dialog, in its order; none means it was cancelled,
    // which changes nothing. A path already listed with exactly the same text is skipped; `saved` is
    // cleared even when every one was.
    void addFolders(const std::vector<std::string>& paths);
    void removeFolder(std::size_t index);

    const std::vector<std::string>& patterns() const { return settings().watchExclusionGlobs; }
    // The text typed in the pattern field; typing leaves `saved` alone.
    const std::string& newPattern() const { return newPattern_; }
    void setNewPattern(std::string text);
    // False while the typed text is blank once trimmed of spaces and tabs.
    bool canAddPattern() const;
    // Appends the typed text, trimmed of spaces and tabs, unless it is listed already; either way the
    // field empties and `saved` clears. A blank text changes nothing.
    void addPattern();
    void removePattern(std::size_t index);

    bool watcherActive() const;
    // "Watcher running — N folder(s)", counting the live folder list, or "Watcher stopped (…)".
    std::string statusText() const;
    std::string_view statusSymbol() const;
    ColorRole statusColor() const;

private:
    std::string newPattern_;
};

} // namespace kl
