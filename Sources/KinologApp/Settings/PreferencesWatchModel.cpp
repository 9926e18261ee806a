/*
 * Edits the watch settings in the application state and derives the status line from the watcher's
 * flag. Changes to the two lists go through editSettings() and then clear the saved mark. Only the
 * pattern being typed is held here, outside the settings, until addPattern() moves it there.
 */
#include "KinologApp/Settings/PreferencesWatchModel.h"

#include "KLCore/TextUtilities.h"
#include "KinologApp/AppState.h"

#include <algorithm>

namespace kl {
namespace {

// A folder is kept as the folder's path without a trailing slash (the root stays "/").
std::string folderText(std::string path) {
    // "/videos//" becomes "/videos" and "//" becomes "/"; the size check also lets an empty text
    // through unchanged.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

} // namespace

WatchPrefsModel::WatchPrefsModel(AppState& appState, QObject* parent) : PreferencesTabModel(appState, parent) {
    // make_tuple copies both lists, so a result kept for comparison does not change along with the
    // settings.
    trackValues([this] { return std::make_tuple(enabled(), folders(), patterns()); });
    // The watcher's flag is not among the values tracked above, yet the status line depends on it,
    // so its signal is passed on separately.
    connect(&appState, &AppState::watcherActiveChanged, this, [this] { Q_EMIT changed(); });
}

void WatchPrefsModel::setEnabled(bool enabled) {
    editSettings([&](AppSettings& s) { s.watchFoldersEnabled = enabled; });
}

void WatchPrefsModel::addFolders(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return;
    }
    editSettings([&](AppSettings& s) {
        for (const std::string& path : paths) {
            std::string text = folderText(path);
            // Looks in the list as it grows, so repeats within one choice are caught too: "/a/"
            // and "/a" add a single "/a".
            if (!contains(s.watchedFolderPaths, text)) {
                s.watchedFolderPaths.push_back(std::move(text));
            }
        }
    });
    setSaved(false);
}

void WatchPrefsModel::removeFolder(std::size_t index) {
    // Erasing at or past the end would be undefined behaviour, so an index that no longer fits the
    // list is ignored.
    if (index >= folders().size()) {
        return;
    }
    editSettings([&](AppSettings& s) {
        s.watchedFolderPaths.erase(s.watchedFolderPaths.begin() + static_cast<std::ptrdiff_t>(index));
    });
    setSaved(false);
}

void WatchPrefsModel::setNewPattern(std::string text) {
    newPattern_ = std::move(text);
    // The typed text is not part of the settings, so its change has to be announced by hand.
    noteLocalChange();
}

bool WatchPrefsModel::canAddPattern() const { return !text::trimmedSpacesAndTabs(newPattern_).empty(); }

void WatchPrefsModel::addPattern() {
    std::string pattern = text::trimmedSpacesAndTabs(newPattern_);
    if (pattern.empty()) {
        return;
    }
    // Emptied before the edit, so whoever reacts to the edit already finds the field's text blank;
    // the trimmed copy lives on in `pattern`.
    newPattern_.clear();
    editSettings([&](AppSettings& s) {
        if (!contains(s.watchExclusionGlobs, pattern)) {
            s.watchExclusionGlobs.push_back(std::move(pattern));
        }
    });
    setSaved(false);
}

void WatchPrefsModel::removePattern(std::size_t index) {
    if (index >= patterns().size()) {
        return;
    }
    editSettings([&](AppSettings& s) {
        s.watchExclusionGlobs.erase(s.watchExclusionGlobs.begin() + static_cast<std::ptrdiff_t>(index));
    });
    setSaved(false);
}

bool WatchPrefsModel::watcherActive() const { return appState().watcherActive(); }

std::string WatchPrefsModel::statusText() const {
    if (!watcherActive()) {
        return std::string(WatchText::watcherStopped);
    }
    return "Watcher running — " + std::to_string(folders().size()) + " folder(s)";
}

std::string_view WatchPrefsModel::statusSymbol() const { return watcherActive() ? "eye.fill" : "eye.slash"; }

ColorRole WatchPrefsModel::statusColor() const { return watcherActive() ? ColorRole::green : ColorRole::secondary; }

} // namespace kl
