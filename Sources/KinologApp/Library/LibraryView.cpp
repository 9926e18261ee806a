/*
 * Builds the library screen and keeps it in step with the screen model. User input goes one way:
 * the widgets' signals call the model, which holds the folder, query, filters and clips. The way
 * back is the model's `changed` signal, on which `refresh` rewrites the whole screen from the
 * model's present state instead of applying single differences. A list model passes rows from the
 * screen model to the list view on demand, and its row count moves only when `refresh` calls its
 * `show`. Because `refresh` also writes to input widgets, it blocks the signals of those that
 * would report the change back to the model.
 */
#include "KinologApp/Library/LibraryView.h"

#include "KinologApp/AppState.h"
#include "KinologApp/Library/FacetMenuButton.h"
#include "KinologApp/Library/FlowLayout.h"
#include "KinologApp/Library/LibraryActionRow.h"
#include "KinologApp/Library/LibraryActions.h"
#include "KinologApp/Library/LibraryRowDelegate.h"
#include "KinologApp/Library/LibraryRowRules.h"
#include "KinologApp/Library/LibraryThumbnails.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/QuickLookWindow.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QAbstractListModel>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <set>
#include <vector>

namespace kl {

using ViewStyle::qs;
using ViewStyle::TextStyle;

// The rows of the list: every loaded clip, or the hits of the search. Rows are read from the screen
// model as the view asks for them, never copied: with 10,000 clips a copy on every keystroke would
// cost many times the search itself.
class LibraryListModel final : public QAbstractListModel {
public:
    // `screen` must not be null. The list has no rows until the first `show`, which the view's
    // first `refresh` makes.
    LibraryListModel(const LibraryScreenModel& screen, QObject* parent)
        : QAbstractListModel(parent), screen_(&screen) {}

    // The screen model has changed: the view takes the new rows.
    void show() {
        // The count must change between the two reset calls: until the reset ends, the view still
        // works with the old rows, and a count changed outside them would leave it with indexes
        // that no longer fit.
        beginResetModel();
        rows_ = listed();
        endResetModel();
    }

    // A valid parent is itself a row, and rows have no children: the list is flat.
    int rowCount(const QModelIndex& parent) const override {
        if (parent.isValid()) {
            return 0;
        }
        return static_cast<int>(rows_);
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) {
            return {};
        }
        const auto row = static_cast<std::size_t>(index.row());
        // Two bounds are needed, since the screen model may change before `show` gives the view
        // the new count. With `rows_` at 10 and a search that now leaves 3 hits, a request for row
        // 5 gets an empty value instead of an exception from `at`. The second bound also covers a
        // screen model that is gone, because `listed` is then 0.
        if (row >= rows_ || row >= listed()) {
            return {};
        }
        switch (role) {
        case LibraryRowDataRole:
            return QVariant::fromValue(rowData(row));
        case Qt::DisplayRole:
            // The file name, as the queue's rows give it: typing in the list goes to the clip of that name.
            return qs(sidecarAt(row).result().source.filename);
        case Qt::AccessibleTextRole: {
            // The spoken text is composed from the same row data that the delegate's role gives,
            // so it follows the match percentage as well.
            const LibraryRowData data = rowData(row);
            return qs(LibraryRowRules::accessibleText(LibraryRowRules::content(data.sidecar, data.matchPercent)));
        }
        default:
            return {};
        }
    }

    // Without a search the row is a loaded clip and has no percentage; with one it is a hit. This
    // method dereferences `screen_` and leaves the bound to `at`, which throws for a row out of
    // range, so callers pass a row that is listed now.
    LibraryRowData rowData(std::size_t row) const {
        const auto& hits = screen_->currentHits();
        if (!hits) {
            return LibraryRowData{screen_->sidecars().at(row), std::nullopt};
        }
        // The first hit's score is the reference for the percentages of all rows. The test for
        // empty hits keeps `front` from being called on an empty list.
        const double top = hits->empty() ? 0 : hits->front().hit.score;
        const LibraryMatch& match = hits->at(row);
        return LibraryRowData{match.sidecar, LibraryScreenModel::matchPercent(match.hit.score, top)};
    }

private:
    // Chooses between hits and clips as `rowData` does, but yields only a reference, so asking for
    // a name builds no row data. The reference holds only until the screen model replaces its
    // rows.
    const LoadedSidecar& sidecarAt(std::size_t row) const {
        const auto& hits = screen_->currentHits();
        return hits ? hits->at(row).sidecar : screen_->sidecars().at(row);
    }

    // The rows the screen model lists now; none once it is gone.
    std::size_t listed() const {
        // The screen model and this list model are both children of the view, and the screen
        // model, created first, is deleted first. The `QPointer` is null from then on, and a list
        // that still asks for rows finds none.
        if (!screen_) {
            return 0;
        }
        const auto& hits = screen_->currentHits();
        return hits ? hits->size() : screen_->sidecars().size();
    }

    QPointer<const LibraryScreenModel> screen_;
    // Kept apart from `listed` because a view must see a constant row count between resets.
    std::size_t rows_ = 0; // as the view last took them
};

namespace {

// Plain text keeps a path, file name or message containing markup characters from being read as
// rich text. Only the `WindowText` colour of the label's own palette is replaced.
void setRole(QLabel* label, ColorRole role, TextStyle style) {
    label->setTextFormat(Qt::PlainText);
    label->setFont(ViewStyle::font(style));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ViewStyle::color(role, palette));
    label->setPalette(palette);
}

// The secondary colour at the tertiary level of emphasis.
QColor tertiaryColor(const QPalette& palette) {
    // The alpha is scaled, not set, so a secondary colour that is already translucent grows
    // fainter still: 1.0 becomes 0.6 and 0.5 becomes 0.3.
    QColor tertiary = ViewStyle::color(ColorRole::secondary, palette);
    tertiary.setAlphaF(tertiary.alphaF() * 0.6f);
    return tertiary;
}

} // namespace

// A container that draws decorative symbols in places that its layout keeps for them. The symbols
// are no widgets, so assistive technology never meets them.
class DecoratedPanel final : public QWidget {
public:
    using QWidget::QWidget;

    // Keeps a place of `side` points square for the symbol in `layout`, a layout of this panel.
    void addSymbol(QBoxLayout* layout, std::string_view symbol, const QColor& color, int side) {
        // The layout owns the spacer while `symbols_` keeps a plain pointer to it, so the item
        // must stay in the layout as long as the panel paints. It has to be this panel's layout
        // because the spacer's geometry is used as panel coordinates.
        auto* place = new QSpacerItem(side, side, QSizePolicy::Fixed, QSizePolicy::Fixed);
        layout->addSpacerItem(place);
        symbols_.push_back({place, ViewStyle::symbolIcon(symbol, color), side});
    }

protected:
    // The places are read at each paint, so the symbols follow the layout after a resize without
    // any bookkeeping.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        for (const Symbol& symbol : symbols_) {
            // Centred in its place, which the layout may have made wider or taller than the symbol.
            QRect at(QPoint(0, 0), QSize(symbol.side, symbol.side));
            // For example, a symbol of side 28 in a place at the origin, 300 wide and 28 high, is
            // drawn from x = 136, y = 0.
            at.moveCenter(symbol.place->geometry().center());
            symbol.icon.paint(&painter, at);
        }
    }

private:
    struct Symbol {
        QSpacerItem* place; // owned by the layout
        QIcon icon;
        int side;
    };
    std::vector<Symbol> symbols_;
};

// Each dialog receives its parent when it is called, so one set of actions can serve any window.
// `showInFileManager` is not assigned here because its default in the struct already is the real
// one.
LibraryViewActions LibraryViewActions::real() {
    LibraryViewActions actions;
    actions.chooseFolder = [](QWidget* parent) {
        return chooseFolderInDialog(parent, qs(LibraryText::openFolderAccept));
    };
    actions.saveFile = [](QWidget* parent, const std::string& proposed) {
        return fileDialogs(parent).saveFile(proposed);
    };
    actions.chooseTrimFolder = [](QWidget* parent) { return fileDialogs(parent).chooseTrimFolder(); };
    return actions;
}

// Members are initialised in the order of their declaration in the class, not of this list. A
// container such as `searchRow_`, `results_` or `loadingRow_` must therefore be declared before
// the widgets that take it as parent, and `model_` before `listModel_`. `appState` is kept by
// reference and must outlive the view.
LibraryView::LibraryView(AppState& appState, LibraryViewActions actions, LibraryScreenModel::MakeEmbedder makeEmbedder,
                         QWidget* parent)
    : QWidget(parent), appState_(appState), viewActions_(std::move(actions)),
      model_(new LibraryScreenModel(appState, std::move(makeEmbedder), this)), thumbnails_(new LibraryThumbnails(this)),
      listModel_(new LibraryListModel(*model_, this)), openFolder_(new QPushButton(qs(LibraryText::openFolder), this)),
      recursive_(new QCheckBox(qs(LibraryText::recursive), this)), folderPath_(new ElidedLabel(this)),
      searchRow_(new DecoratedPanel(this)), search_(new QLineEdit(searchRow_)),
      clearSearch_(new QToolButton(searchRow_)), facetBar_(new QWidget(this)), menus_(new QWidget(facetBar_)),
      clearFilters_(new QPushButton(qs(LibraryText::clearFilters), facetBar_)), chips_(new QWidget(facetBar_)),
      counts_(new QLabel(this)), matchDot_(new QLabel(QStringLiteral("·"), this)), match_(new QLabel(this)),
      results_(new QStackedWidget(this)), list_(new QListView(results_)), emptyState_(new DecoratedPanel(results_)),
      loadingRow_(new QWidget(results_)), loadingBar_(new QProgressBar(loadingRow_)), loading_(new QLabel(loadingRow_)),
      cancelLoading_(new QPushButton(QStringLiteral("Cancel"), loadingRow_)), indexingRow_(new QWidget(this)),
      indexingBar_(new QProgressBar(indexingRow_)), indexing_(new QLabel(indexingRow_)),
      cancelIndexing_(new QPushButton(QStringLiteral("Cancel"), indexingRow_)), status_(new QLabel(this)),
      error_(new QLabel(this)), skip_(new QLabel(this)) {
    setObjectName(QStringLiteral("library"));
    LibraryActions::Dialogs dialogs;
    // `window()` is evaluated when a dialog opens, not here, since the view may be placed in its
    // window only after construction.
    dialogs.saveFile = [this](const std::string& proposed) { return viewActions_.saveFile(window(), proposed); };
    dialogs.chooseTrimFolder = [this] { return viewActions_.chooseTrimFolder(window()); };
    actions_ = new LibraryActions(*model_, std::move(dialogs), &LibraryActions::searchedBridge, this);
    // Must follow the creation of `actions_`, which it dereferences; both are made in the body
    // because the dialogs have to be assembled first.
    actionRow_ = new LibraryActionRow(*actions_, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    // Folder row.
    auto* folderRow = new QHBoxLayout();
    folderRow->setSpacing(12);
    openFolder_->setObjectName(QStringLiteral("openFolder"));
    openFolder_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    folderRow->addWidget(openFolder_);
    recursive_->setObjectName(QStringLiteral("recursive"));
    folderRow->addWidget(recursive_);
    folderPath_->setObjectName(QStringLiteral("folderPath"));
    setRole(folderPath_, ColorRole::secondary, TextStyle::caption);
    folderRow->addWidget(folderPath_, 1);
    folderRow->addStretch(0); // takes the room while no folder path is shown
    layout->addLayout(folderRow);
    connect(openFolder_, &QPushButton::clicked, this, [this] {
        // A cancelled dialog returns nothing, and the current folder stays as it is.
        if (const auto folder = viewActions_.chooseFolder(window())) {
            model_->chooseFolder(*folder);
        }
    });
    // `toggled` is also emitted when code changes the box, which is why `refresh` blocks the
    // signal while it sets the state.
    connect(recursive_, &QCheckBox::toggled, this, [this](bool on) { model_->setRecursive(on); });

    // Search row: the magnifying glass (drawn, not a widget), the field and its clear button.
    searchRow_->setObjectName(QStringLiteral("searchRow"));
    auto* searchRow = new QHBoxLayout(searchRow_);
    searchRow->setContentsMargins(0, 0, 0, 0);
    searchRow->setSpacing(8);
    // Added before the field, so the symbol stands at its left; its side is the height of the
    // field's font, so it matches the text.
    searchRow_->addSymbol(searchRow, "magnifyingglass", ViewStyle::color(ColorRole::secondary, palette()),
                          QFontMetrics(search_->font()).height());
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(qs(LibraryText::searchPlaceholder));
    searchRow->addWidget(search_, 1);
    clearSearch_->setObjectName(QStringLiteral("clearSearch"));
    clearSearch_->setIcon(style()->standardIcon(QStyle::SP_LineEditClearButton));
    clearSearch_->setAutoRaise(true);
    clearSearch_->setToolTip(qs(LibraryText::clearSearch));
    clearSearch_->setAccessibleName(qs(LibraryText::clearSearch));
    searchRow->addWidget(clearSearch_);
    layout->addWidget(searchRow_);
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { model_->setQuery(ViewStyle::utf8(text)); });
    // Clearing the field is enough: it emits `textChanged`, and the connection above hands the
    // empty query to the model.
    connect(clearSearch_, &QToolButton::clicked, this, [this] { search_->clear(); });

    // Facet bar: the menus and "Clear Filters" on one line, the chips below.
    facetBar_->setObjectName(QStringLiteral("facetBar"));
    auto* facetLayout = new QVBoxLayout(facetBar_);
    facetLayout->setContentsMargins(0, 0, 0, 0);
    facetLayout->setSpacing(6);
    auto* menuRow = new QHBoxLayout();
    menuRow->setSpacing(8);
    auto* menusLayout = new QHBoxLayout(menus_);
    menusLayout->setContentsMargins(0, 0, 0, 0);
    menusLayout->setSpacing(8);
    menuRow->addWidget(menus_);
    // One menu per field, made once; a field without values hides its menu.
    for (const FacetField field : LibraryScreenModel::facetBarFields) {
        auto* button = new FacetMenuButton(menus_);
        // The raw value is the key by which `facetMenuButton` finds the button again.
        button->setObjectName(qs(rawValue(field)));
        button->setTitle(qs(label(field)));
        auto* menu = new FacetMenu(*model_, field, button);
        connect(menu, &FacetMenu::chosen, this,
                [this](FacetField chosenField, const std::string& value) { model_->toggleFacet(chosenField, value); });
        // `updateFacetBar` casts the button's menu back to `FacetMenu` without a check, so no
        // other kind of menu may be set here.
        button->setMenu(menu);
        // Hidden until `updateFacetBar` finds values for the field.
        button->hide();
        menusLayout->addWidget(button);
    }
    clearFilters_->setObjectName(QStringLiteral("clearFilters"));
    clearFilters_->setFlat(true);
    clearFilters_->setFont(ViewStyle::font(TextStyle::caption));
    {
        QPalette blue = clearFilters_->palette();
        blue.setColor(QPalette::ButtonText, ViewStyle::color(ColorRole::blue, blue));
        clearFilters_->setPalette(blue);
    }
    menuRow->addWidget(clearFilters_);
    menuRow->addStretch(1);
    facetLayout->addLayout(menuRow);
    chipsLayout_ = new FlowLayout(6, chips_);
    chipsLayout_->setContentsMargins(0, 0, 0, 0); // the chips line up with the menus above them
    facetLayout->addWidget(chips_);
    layout->addWidget(facetBar_);
    connect(clearFilters_, &QPushButton::clicked, this, [this] { model_->clearFilters(); });

    // Counts line.
    auto* countsRow = new QHBoxLayout();
    setRole(counts_, ColorRole::secondary, TextStyle::subheadline);
    setRole(matchDot_, ColorRole::secondary, TextStyle::subheadline);
    setRole(match_, ColorRole::secondary, TextStyle::subheadline);
    counts_->setObjectName(QStringLiteral("counts"));
    match_->setObjectName(QStringLiteral("match"));
    countsRow->addWidget(counts_);
    countsRow->addWidget(matchDot_);
    countsRow->addWidget(match_);
    countsRow->addStretch(1);
    layout->addLayout(countsRow);
    layout->addWidget(makeDivider(this));

    // Results: the list, or the empty state while a search finds nothing.
    list_->setObjectName(QStringLiteral("clips"));
    list_->setModel(listModel_);
    // The view does not take ownership of a delegate, so the list is made its parent.
    list_->setItemDelegate(new LibraryRowDelegate(thumbnails_, list_));
    // Lets the view measure one row for all of them, which matters with thousands of clips. It
    // holds only while the delegate gives each row the same size.
    list_->setUniformItemSizes(true);
    list_->setAlternatingRowColors(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Makes the list emit the request as a signal, with the position in the coordinates of its
    // viewport.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QListView::customContextMenuRequested, this, &LibraryView::showContextMenu);
    // `refresh` picks a page by its widget, so each page it may choose has to be added to the
    // stack here.
    results_->addWidget(list_);
    auto* emptyLayout = new QVBoxLayout(emptyState_);
    emptyLayout->setSpacing(6);
    emptyLayout->addStretch(1);
    emptyState_->addSymbol(emptyLayout, "magnifyingglass", tertiaryColor(palette()), 28);
    auto* emptyText = new QLabel(qs(LibraryText::noClipsMatch), emptyState_);
    setRole(emptyText, ColorRole::secondary, TextStyle::body);
    emptyLayout->addWidget(emptyText, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    emptyState_->setObjectName(QStringLiteral("emptyState"));
    results_->addWidget(emptyState_);
    // While a folder loads its place shows the progress, with a Cancel button.
    loadingRow_->setObjectName(QStringLiteral("loading"));
    auto* loadingLayout = new QVBoxLayout(loadingRow_);
    loadingLayout->setSpacing(8);
    loadingLayout->addStretch(1);
    loadingBar_->setTextVisible(false);
    loadingBar_->setFixedWidth(240);
    loadingLayout->addWidget(loadingBar_, 0, Qt::AlignHCenter);
    setRole(loading_, ColorRole::secondary, TextStyle::callout);
    loading_->setObjectName(QStringLiteral("loadingText"));
    loadingLayout->addWidget(loading_, 0, Qt::AlignHCenter);
    cancelLoading_->setObjectName(QStringLiteral("cancelLoading"));
    loadingLayout->addWidget(cancelLoading_, 0, Qt::AlignHCenter);
    loadingLayout->addStretch(1);
    results_->addWidget(loadingRow_);
    connect(cancelLoading_, &QPushButton::clicked, model_, &LibraryScreenModel::cancelLoading);
    layout->addWidget(results_, 1);

    // Footer.
    auto* footer = new QVBoxLayout();
    footer->setSpacing(4);
    footer->addWidget(actionRow_);
    // The semantic index's first build: its progress, its text and a Cancel button on one line.
    indexingRow_->setObjectName(QStringLiteral("indexingRow"));
    auto* indexingLayout = new QHBoxLayout(indexingRow_);
    indexingLayout->setContentsMargins(0, 0, 0, 0);
    indexingLayout->setSpacing(8);
    indexingBar_->setTextVisible(false);
    indexingBar_->setMaximumWidth(160);
    indexingLayout->addWidget(indexingBar_);
    indexingLayout->addWidget(indexing_);
    cancelIndexing_->setObjectName(QStringLiteral("cancelIndexing"));
    indexingLayout->addWidget(cancelIndexing_);
    indexingLayout->addStretch(1);
    footer->addWidget(indexingRow_);
    connect(cancelIndexing_, &QPushButton::clicked, model_, &LibraryScreenModel::cancelIndexing);
    for (auto [label, role, name] :
         {std::tuple(indexing_, ColorRole::secondary, "indexing"), std::tuple(status_, ColorRole::green, "status"),
          std::tuple(error_, ColorRole::red, "error"), std::tuple(skip_, ColorRole::orange, "skipped")}) {
        setRole(label, role, TextStyle::caption);
        label->setObjectName(QString::fromLatin1(name));
        // The indexing label already sits in its own row beside the bar and the button; adding it
        // to the footer would take it out of there.
        if (label != indexing_) {
            label->setWordWrap(true);
            footer->addWidget(label);
        }
    }
    layout->addLayout(footer);

    connect(model_, &LibraryScreenModel::changed, this, &LibraryView::refresh);
    // Only a change to true matters. `takePendingSearchFocus` sets the flag back to false, and
    // that change needs no answer.
    connect(&appState_, &AppState::pendingSearchFocusChanged, this, [this](bool value) {
        if (value) {
            takePendingSearchFocus();
        }
    });
    // Comes last because it touches the widgets and layouts made above, and it gives the list its
    // first rows.
    refresh();
}

LibraryView::~LibraryView() = default;

void LibraryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, as when a minimised window is restored.
    // Only shows made by the application restore the folder and take the focus request.
    if (!event->spontaneous()) {
        model_->restorePersistedFolder();
        takePendingSearchFocus();
    }
}

void LibraryView::takePendingSearchFocus() {
    // Reached from both `showEvent` and the change signal, so a request is met whether it was made
    // before the view appeared or while it is open. The flag is cleared before the focus moves, so
    // one request is served once.
    if (appState_.pendingSearchFocus()) {
        appState_.setPendingSearchFocus(false);
        search_->setFocus(Qt::ShortcutFocusReason);
    }
}

// Defined here rather than in the header because the conversion to `QWidget*` needs the complete
// `DecoratedPanel`, which the header only declares. The same holds for the next three accessors
// and their types.
QWidget* LibraryView::searchRow() const { return searchRow_; }

QLabel* LibraryView::folderPathLabel() const { return folderPath_; }

QWidget* LibraryView::emptyState() const { return emptyState_; }

FacetMenuButton* LibraryView::facetMenuButton(FacetField field) const {
    auto* button = menus_->findChild<FacetMenuButton*>(qs(rawValue(field)), Qt::FindDirectChildrenOnly);
    // `isHidden` asks whether the button itself was hidden, not whether it is on screen, so the
    // result is right even before the window is shown.
    return button != nullptr && !button->isHidden() ? button : nullptr;
}

void LibraryView::updateFacetBar() {
    const FacetOptions& options = model_->facetOptions();
    const FacetSelection& selection = model_->selectedFacets();
    facetBar_->setVisible(!model_->facetBarFieldsWithOptions().empty());
    clearFilters_->setVisible(model_->hasActiveFacets());
    chips_->setVisible(model_->hasActiveFacets());

    // A toggle or "Clear Filters" changes badges and check marks only; the values change with a load.
    const bool newValues = facetOptionsShown_ != model_->facetOptionsVersion();
    // Stored only after the comparison above. On the first call nothing is stored yet, which
    // differs from every version, so all menus take their values.
    facetOptionsShown_ = model_->facetOptionsVersion();
    // A field without a selection has no entry in the map. The static empty set gives the lambda
    // something lasting to return by reference.
    static const std::set<std::string> none;
    const auto chosenIn = [](const FacetSelection& in, FacetField field) -> const std::set<std::string>& {
        const auto it = in.find(field);
        return it == in.end() ? none : it->second;
    };
    for (FacetMenuButton* button : menus_->findChildren<FacetMenuButton*>(Qt::FindDirectChildrenOnly)) {
        auto* menu = static_cast<FacetMenu*>(button->menu());
        const FacetField field = menu->field();
        const auto values = options.find(field);
        button->setVisible(values != options.end() && !values->second.empty());
        const std::set<std::string>& chosen = chosenIn(selection, field);
        button->setSelectedCount(chosen.size());
        // New values make a menu take everything again. Otherwise only a menu whose own selection
        // differs from the one last shown is updated: toggling one value of one field touches one
        // menu.
        if (newValues) {
            menu->takeValues();
        } else if (chosen != chosenIn(selectionShown_, field)) {
            menu->takeSelection();
        }
    }
    // Must wait until the loop is done, because the loop compares against the previous selection.
    selectionShown_ = selection;

    std::vector<std::pair<FacetField, std::string>> chips = model_->chips();
    // Unchanged chips are left alone rather than rebuilt on each `changed`. The early return means
    // that work unrelated to chips belongs above this point.
    if (chips == chipsShown_) {
        return;
    }
    chipsShown_ = std::move(chips);
    // A chip may be the one whose click changed the selection: it goes once its click has ended.
    while (QLayoutItem* item = chipsLayout_->takeAt(0)) {
        if (QWidget* chip = item->widget()) {
            // Taken out of the layout, the chip is still a child of `chips_` and would stay
            // visible until its deferred deletion, so it is hidden at once.
            chip->hide();
            chip->deleteLater();
        }
        // `takeAt` passes the layout item to the caller. Deleting the item does not delete its
        // widget.
        delete item;
    }
    for (const auto& [field, value] : chipsShown_) {
        auto* chip = new QToolButton(chips_);
        const QString text = qs(LibraryScreenModel::chipText(field, value));
        // A button reads `&` as the mark of a shortcut key, so it is doubled: "A & B" is set as "A
        // && B" and shown as "A & B". The copy leaves `text` unchanged for the accessible name and
        // the tooltip.
        chip->setText(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")) + QStringLiteral("  ✕"));
        chip->setAccessibleName(QStringLiteral("Remove filter ") + text);
        chip->setToolTip(ViewStyle::plainToolTip(QStringLiteral("Remove filter ") + text));
        chip->setFont(ViewStyle::font(TextStyle::caption));
        chip->setAutoRaise(true);
        chip->setStyleSheet(QStringLiteral("QToolButton { background: rgba(10, 132, 255, 38); border-radius: 9px; "
                                           "padding: 3px 8px; }"));
        // `field` and `value` are captured by copy, because the click leads to a rebuild that
        // replaces `chipsShown_`, the source of both.
        connect(chip, &QToolButton::clicked, this, [this, field, value] { model_->toggleFacet(field, value); });
        chipsLayout_->addWidget(chip);
    }
}

// Runs on each `changed` and may be repeated at will, since it derives everything from the model
// and keeps no partial state of its own beyond what the facet bar remembers.
void LibraryView::refresh() {
    const LibraryScreenModel& m = *model_;
    {
        // Without the blocker, `setChecked` would emit `toggled` and call `setRecursive` on the
        // model from within its own notification.
        const QSignalBlocker blocker(recursive_);
        recursive_->setChecked(m.recursive());
    }
    folderPath_->setVisible(m.folderURL().has_value());
    folderPath_->setFullText(m.folderURL() ? qs(m.folderURL()->string()) : QString());
    // While the user types, the field already equals the query and is not touched; `setText` would
    // move the cursor to the end. It is set only when the model's query came from elsewhere, and
    // then silently, so that it is not sent back.
    if (ViewStyle::utf8(search_->text()) != m.query()) {
        const QSignalBlocker blocker(search_);
        search_->setText(qs(m.query()));
    }
    clearSearch_->setVisible(!m.query().empty());

    updateFacetBar();

    counts_->setText(qs(m.countsText()));
    const std::optional<std::string> match = m.matchText();
    matchDot_->setVisible(match.has_value());
    match_->setVisible(match.has_value());
    match_->setText(match ? qs(*match) : QString());

    // Called on each change, even when the number of rows stays the same, because the clips behind
    // the rows may differ.
    listModel_->show();
    // No hits at all means that no search is active, which is different from a search with zero
    // hits. Without a search the list page is shown, even when it has no clips.
    const bool nothingFound = m.currentHits() && m.currentHits()->empty();
    // Loading comes first, so a search without hits does not cover the progress of a folder being
    // loaded.
    results_->setCurrentWidget(m.isLoading()  ? loadingRow_
                               : nothingFound ? static_cast<QWidget*>(emptyState_)
                                              : static_cast<QWidget*>(list_));
    actionRow_->setLoading(m.isLoading());

    const auto showProgress = [](QProgressBar* bar, const std::optional<std::pair<std::size_t, std::size_t>>& steps) {
        // The pair is steps done and steps in total: (3, 12) gives the range 0 to 12 with value 3.
        // A missing pair or a total of 0 gives the range 0 to 0, which Qt draws as a busy bar.
        // Both numbers are capped at `INT_MAX` because the bar counts in `int`.
        if (steps && steps->second > 0) {
            bar->setRange(0, static_cast<int>(std::min<std::size_t>(steps->second, INT_MAX)));
            bar->setValue(static_cast<int>(std::min<std::size_t>(steps->first, INT_MAX)));
        } else {
            bar->setRange(0, 0); // busy until the steps are counted
        }
    };
    loading_->setText(qs(m.loadingText()));
    showProgress(loadingBar_, m.loadingProgress());
    indexingRow_->setVisible(m.indexingText().has_value());
    indexing_->setText(m.indexingText() ? qs(*m.indexingText()) : QString());
    showProgress(indexingBar_, m.indexingProgress());
    status_->setVisible(m.statusMessage().has_value());
    status_->setText(m.statusMessage() ? qs(*m.statusMessage()) : QString());
    error_->setVisible(m.errorMessage().has_value());
    error_->setText(m.errorMessage() ? qs(*m.errorMessage()) : QString());
    const std::optional<std::string> skipped = m.skipLine();
    skip_->setVisible(skipped.has_value());
    skip_->setText(skipped ? qs(*skipped) : QString());
    // The label holds the single skip line; the tooltip lists the messages one to a line, with a
    // break only between them.
    std::string all;
    for (const std::string& line : m.skipMessages()) {
        all += (all.empty() ? "" : "\n") + line;
    }
    skip_->setToolTip(ViewStyle::plainToolTip(qs(all)));
}

void LibraryView::showContextMenu(const QPoint& position) {
    const QModelIndex index = list_->indexAt(position);
    // A click below the last row hits no item, and no menu opens.
    if (!index.isValid()) {
        return;
    }
    // Read before the menu opens: `exec` runs an event loop of its own, in which a load or search
    // may change the list, so that the row number would name another clip afterwards.
    const LibraryRowData row = listModel_->rowData(static_cast<std::size_t>(index.row()));
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("rowMenu"));
    // Pairs each menu item with its action, so the choice is recognised by pointer and not by its
    // title.
    std::vector<std::pair<QAction*, LibraryRowRules::Action>> items;
    for (const LibraryRowRules::Action action : LibraryRowRules::contextMenuActions(row.sidecar)) {
        items.emplace_back(menu.addAction(qs(LibraryRowRules::actionTitle(action))), action);
    }
    // Returns null when the menu is dismissed; no item equals that, so the loop below does
    // nothing.
    QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(position));
    for (const auto& [item, action] : items) {
        if (item != chosen) {
            continue;
        }
        const std::optional<std::filesystem::path> target = LibraryRowRules::actionTarget(action, row.sidecar);
        // The action has no file to work on for this clip.
        if (!target) {
            return;
        }
        if (action == LibraryRowRules::Action::quickLook) {
            // Created on first use and then reused for later clips. As a child of the view it is
            // deleted with it.
            if (quickLook_ == nullptr) {
                quickLook_ = new QuickLookWindow(this);
            }
            quickLook_->showFile(*target);
        } else {
            // Every action other than the quick look shows its target in the file manager, so a
            // new kind of action needs its own branch before this one.
            viewActions_.showInFileManager(*target);
        }
    }
}

} // namespace kl
