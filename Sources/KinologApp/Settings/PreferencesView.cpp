/*
 * Builds the settings tabs, one page per PrefTab, and keeps the chosen tab in the application's UI
 * state. A selection can start from a click or from setSelection(), and both paths end with the
 * stored name and the visible page in agreement. Ctrl+S is passed to the page on show.
 */
#include "KinologApp/Settings/PreferencesView.h"

#include "KinologApp/AppState.h"
#include "KinologApp/Settings/PreferencesAPI.h"
#include "KinologApp/Settings/PreferencesOutput.h"
#include "KinologApp/Settings/PreferencesSampling.h"
#include "KinologApp/Settings/PreferencesSemantic.h"
#include "KinologApp/Settings/PreferencesTranscription.h"
#include "KinologApp/Settings/PreferencesUpdates.h"
#include "KinologApp/Settings/PreferencesWatch.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QShortcut>

namespace kl {
namespace {

// The parent owns the page returned. Null results only from a value outside the enumerators, and
// the constructor uses the result unchecked, so a new PrefTab needs a case here.
PreferencesTab* makeTab(PrefTab tab, AppState& appState, UpdaterViewModel& updater, const PreferencesActions& actions,
                        QWidget* parent) {
    switch (tab) {
    case PrefTab::api:
        return new APIPrefs(appState, parent);
    case PrefTab::sampling:
        return new SamplingPrefs(appState, parent);
    case PrefTab::transcription:
        return new TranscriptionPrefs(appState, parent);
    case PrefTab::semantic:
        return new SemanticPrefs(appState, parent);
    case PrefTab::watch:
        return new WatchPrefs(appState, actions.chooseFolders, parent);
    case PrefTab::output:
        return new OutputPrefs(appState, parent);
    case PrefTab::updates:
        return new UpdatesPrefs(updater, parent);
    }
    return nullptr;
}

} // namespace

PreferencesActions PreferencesActions::real() {
    PreferencesActions actions;
    // The dialog yields at most one folder, so the list has one entry, or none when no folder was
    // chosen.
    actions.chooseFolders = [](QWidget* parent) {
        std::vector<std::filesystem::path> folders;
        if (auto folder = chooseFolderInDialog(parent, ViewStyle::qs(WatchText::addFolderPrompt))) {
            folders.push_back(std::move(*folder));
        }
        return folders;
    };
    return actions;
}

PreferencesView::PreferencesView(AppState& appState, UpdaterViewModel& updater, PreferencesActions actions,
                                 QWidget* parent)
    : QTabWidget(parent), appState_(appState) {
    setObjectName(QStringLiteral("preferences"));
    setDocumentMode(true);
    const QColor iconColor = ViewStyle::color(ColorRole::primary, palette());
    // Pages are added in allCases order, while tab() and setSelection() use the enum's number as
    // the page index, so the two orders must match.
    for (const PrefTab tab : allCases<PrefTab>()) {
        PreferencesTab* page = makeTab(tab, appState_, updater, actions, this);
        page->setObjectName(ViewStyle::qs(rawValue(tab)));
        addTab(page, ViewStyle::symbolIcon(tabSymbol(tab), iconColor), ViewStyle::qs(rawValue(tab)));
    }
    setCurrentIndex(static_cast<int>(prefTab(appState_.uiState().selectedPrefTab)));
    // Connected only after the pages are added and the stored tab is restored. Adding the first
    // page makes it current, and an earlier connection would store that page over the user's last
    // choice.
    connect(this, &QTabWidget::currentChanged, this, [this](int index) {
        // Qt sends -1 when no page is current.
        if (index >= 0) {
            setSelection(allCases<PrefTab>().at(static_cast<std::size_t>(index)));
        }
    });
    auto* save = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
    // The shortcut works only while the focus is in this widget or one of its children.
    save->setContext(Qt::WidgetWithChildrenShortcut);
    connect(save, &QShortcut::activated, this, &PreferencesView::saveShownTab);
}

PrefTab PreferencesView::selection() const { return prefTab(appState_.uiState().selectedPrefTab); }

void PreferencesView::setSelection(PrefTab tab) {
    // Starts from a copy of the current record so that the other UI state fields are kept.
    UIState state = appState_.uiState();
    state.selectedPrefTab = std::string(rawValue(tab));
    // The application state saves the whole record and ignores a failure.
    appState_.setUIState(std::move(state));
    // Ends the loop between the two paths: setCurrentIndex() sends currentChanged, which calls
    // this method again, and by then the index matches. After a click it already matches on the
    // first call.
    if (currentIndex() != static_cast<int>(tab)) {
        setCurrentIndex(static_cast<int>(tab));
    }
}

PreferencesTab* PreferencesView::tab(PrefTab tab) const {
    // Gives null for an index without a page.
    return qobject_cast<PreferencesTab*>(widget(static_cast<int>(tab)));
}

void PreferencesView::saveShownTab() {
    if (auto* shown = qobject_cast<PreferencesTab*>(currentWidget())) {
        shown->saveShownTab();
    }
}

} // namespace kl
