/*
 * Builds the Watch tab's widgets and keeps them in step with its model. Input goes one way: a
 * click or keystroke calls the model, and the handlers leave the widgets alone. refresh() is the
 * way back, copying the model's state into the widgets. The form is built once, in the
 * constructor; only the folder and pattern rows are remade later, when their list differs from the
 * copy last shown.
 */
#include "KinologApp/Settings/PreferencesWatch.h"

#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace kl {
namespace {

using ViewStyle::qs;
using ViewStyle::utf8;

// Starts with no rows: showFolders() and showPatterns() add them later through the list's own
// layout.
QWidget* makeList(QWidget* parent) {
    auto* list = new QWidget(parent);
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    return list;
}

// Takes the rows of a list away. They go later, since the click that led here may come from one of
// their buttons.
void clearList(QWidget* list) {
    QLayout* layout = list->layout();
    // takeAt hands over the item and moves the rest up, so index 0 is the next row until null
    // marks the empty layout.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            // Hidden at once, because the row remains a child of the list until the event loop
            // deletes it and could show among the new rows meanwhile.
            row->hide();
            row->deleteLater();
        }
        // The layout item is owned here after takeAt, and deleting it does not delete its widget.
        delete item;
    }
}

} // namespace

// The cast relies on tabModel() returning the very WatchPrefsModel created for the base here; a
// change to one must keep the other in step.
WatchPrefs::WatchPrefs(AppState& appState, ChooseFolders chooseFolders, QWidget* parent)
    : EditingPreferencesTab(new WatchPrefsModel(appState), parent), model_(static_cast<WatchPrefsModel&>(tabModel())),
      chooseFolders_(std::move(chooseFolders)), toggle_(new QCheckBox(qs(WatchText::toggle), this)),
      patternField_(new QLineEdit(this)), addPattern_(new QPushButton(qs(WatchText::addPattern), this)) {
    PreferencesForm* f = form();
    f->addSection();

    toggle_->setObjectName(QStringLiteral("watchToggle"));
    f->addRow(toggle_);
    connect(toggle_, &QCheckBox::toggled, this, [this](bool on) { model_.setEnabled(on); });
    offCaption_ = f->addCaption(WatchText::offCaption);
    onCaption_ = f->addCaption(WatchText::onCaption);

    statusRow_ = new QWidget(this);
    auto* statusLayout = new QHBoxLayout(statusRow_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(6);
    // The symbol is as high as a line of caption text, so that it matches the status text beside
    // it.
    const int side = QFontMetrics(ViewStyle::font(ViewStyle::TextStyle::caption)).height();
    statusSymbol_ = new SymbolView(side, statusRow_);
    // The text next to the symbol already tells the state, so assistive tools are spared the
    // picture.
    hideFromAccessibility(statusSymbol_);
    statusLayout->addWidget(statusSymbol_);
    statusText_ = makeCaption({}, statusRow_);
    statusText_->setWordWrap(false);
    statusLayout->addWidget(statusText_, 1);
    f->addRow(statusRow_);

    foldersSection_ = f->addSection(WatchText::foldersSection);
    noFolders_ = f->addCaption(WatchText::noFolders);
    folderList_ = f->addRow(makeList(this));
    addFolder_ = new QPushButton(ViewStyle::symbolIcon("plus", ViewStyle::color(ColorRole::primary, palette())),
                                 qs(WatchText::addFolder), this);
    addFolder_->setObjectName(QStringLiteral("addFolder"));
    auto* addFolderRow = new QWidget(this);
    auto* addFolderLayout = new QHBoxLayout(addFolderRow);
    addFolderLayout->setContentsMargins(0, 0, 0, 0);
    addFolder_->setParent(addFolderRow);
    addFolderLayout->addWidget(addFolder_);
    // The stretch takes the spare width, which leaves the button at its natural size at the start
    // of the row.
    addFolderLayout->addStretch(1);
    f->addRow(addFolderRow);
    connect(addFolder_, &QPushButton::clicked, this, &WatchPrefs::chooseFolders);

    patternsSection_ = f->addSection(WatchText::patternsSection);
    f->addCaption(WatchText::patternsCaption);
    patternList_ = f->addRow(makeList(this));
    auto* addRow = new QWidget(this);
    auto* addLayout = new QHBoxLayout(addRow);
    addLayout->setContentsMargins(0, 0, 0, 0);
    patternField_->setObjectName(QStringLiteral("newPattern"));
    patternField_->setParent(addRow);
    patternField_->setPlaceholderText(qs(WatchText::patternPlaceholder));
    patternField_->setAccessibleName(qs(WatchText::patternPlaceholder));
    patternField_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    addLayout->addWidget(patternField_, 1);
    addPattern_->setObjectName(QStringLiteral("addPattern"));
    addPattern_->setParent(addRow);
    addLayout->addWidget(addPattern_);
    f->addRow(addRow);
    // textEdited reports only the user's typing, not setText(), so the text refresh() puts in the
    // field does not come back to the model as an edit.
    connect(patternField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setNewPattern(utf8(text)); });
    // Return works even while the button is disabled; addPattern() itself turns a blank text away.
    connect(patternField_, &QLineEdit::returnPressed, this, [this] { model_.addPattern(); });
    connect(addPattern_, &QPushButton::clicked, this, [this] { model_.addPattern(); });

    // Has to come last: refresh() uses the captions, sections and lists, whose pointers are set
    // only in the lines above.
    refresh();
}

// Passes the chosen folders to the model in the dialog's order. Without a dialog function the
// button does nothing, and a cancelled dialog gives an empty list, which addFolders() ignores.
void WatchPrefs::chooseFolders() {
    if (!chooseFolders_) {
        return;
    }
    std::vector<std::string> paths;
    for (const std::filesystem::path& folder : chooseFolders_(this)) {
        paths.push_back(folder.string());
    }
    model_.addFolders(paths);
}

QToolButton* WatchPrefs::makeRemoveButton(std::string_view name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(ViewStyle::symbolIcon("minus.circle", ViewStyle::color(ColorRole::red, palette())));
    // The button shows only an icon, so its name has to reach screen readers and the tooltip
    // separately.
    button->setAccessibleName(qs(name));
    button->setToolTip(qs(name));
    return button;
}

void WatchPrefs::showFolders() {
    // refresh() also runs for changes that leave the folders alone. Keeping the rows then
    // preserves their focus and any selected text.
    if (model_.folders() == shownFolders_) {
        return;
    }
    shownFolders_ = model_.folders();
    clearList(folderList_);
    // These entries point at widgets that are about to be deleted, so they go together with the
    // rows.
    folderRows_.clear();
    for (std::size_t i = 0; i < shownFolders_.size(); ++i) {
        auto* row = new QWidget(folderList_);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* path = new ElidedLabel(row);
        // Keeps a path that contains something like "<b>" from being read as markup.
        path->setTextFormat(Qt::PlainText);
        path->setFont(ViewStyle::font(ViewStyle::TextStyle::body, true));
        path->setTextInteractionFlags(Qt::TextSelectableByMouse);
        path->setFullText(qs(shownFolders_[i]));
        layout->addWidget(path, 1);
        QToolButton* remove = makeRemoveButton(WatchText::removeFolder, row);
        layout->addWidget(remove);
        // The index is fixed when the row is made, which holds because a changed list remakes
        // every row. With A, B, C, removing row 1 leaves A, C, and C gets a new button with index
        // 1; its old index 2 would be out of range and do nothing.
        connect(remove, &QToolButton::clicked, this, [this, i] { model_.removeFolder(i); });
        folderList_->layout()->addWidget(row);
        folderRows_.push_back({path, remove});
    }
}

// Works like showFolders(), with its own copy of the list: the rows are remade only on a
// difference, so each button's index matches its pattern's place.
void WatchPrefs::showPatterns() {
    if (model_.patterns() == shownPatterns_) {
        return;
    }
    shownPatterns_ = model_.patterns();
    clearList(patternList_);
    patternRows_.clear();
    for (std::size_t i = 0; i < shownPatterns_.size(); ++i) {
        auto* row = new QWidget(patternList_);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        QLabel* pattern = makePlainLabel(shownPatterns_[i], row);
        pattern->setFont(ViewStyle::font(ViewStyle::TextStyle::body, true));
        layout->addWidget(pattern, 1);
        QToolButton* remove = makeRemoveButton(WatchText::removePattern, row);
        layout->addWidget(remove);
        connect(remove, &QToolButton::clicked, this, [this, i] { model_.removePattern(i); });
        patternList_->layout()->addWidget(row);
        patternRows_.push_back({pattern, remove});
    }
}

void WatchPrefs::refresh() {
    EditingPreferencesTab::refresh();
    const bool on = model_.enabled();
    {
        // setChecked() emits toggled when the state changes, and that would send the value just
        // read from the model back to it as an edit.
        const QSignalBlocker blocker(toggle_);
        toggle_->setChecked(on);
    }
    offCaption_->setVisible(!on);
    onCaption_->setVisible(on);
    statusRow_->setVisible(on);
    // Switching off only hides the sections. Their rows are still brought up to date below, so
    // they are right when shown again.
    foldersSection_->setVisible(on);
    patternsSection_->setVisible(on);

    // The switch shows the edited setting, while the status tells whether the watcher is really
    // running, so the switch can be on beside a stopped watcher.
    statusSymbol_->setSymbol(model_.statusSymbol(), model_.statusColor());
    statusText_->setText(qs(model_.statusText()));

    noFolders_->setVisible(model_.folders().empty());
    // An empty list takes no room in its section.
    folderList_->setVisible(!model_.folders().empty());
    patternList_->setVisible(!model_.patterns().empty());
    showFolders();
    showPatterns();

    const QString typed = qs(model_.newPattern());
    // setText() moves the cursor to the end and drops the undo history, so it is called only when
    // the texts differ, as after addPattern() has emptied the model's text. While the user types,
    // they are equal.
    if (patternField_->text() != typed) {
        patternField_->setText(typed);
    }
    addPattern_->setEnabled(model_.canAddPattern());
}

} // namespace kl
