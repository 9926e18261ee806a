#include "KinologApp/Library/FacetMenuButton.h"

#include "KinologApp/Library/LibraryActions.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QAbstractListModel>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QActionEvent>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionMenuItem>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QWidgetAction>

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kl {
namespace {

constexpr int spacing = 4;
constexpr int badgePaddingX = 5;
constexpr int badgePaddingY = 1;
constexpr int paddingX = 6;
constexpr int paddingY = 4;

constexpr char handOverName[] = "facetMenuHandOver";

// The parent, once the facet widgets' accessible factory is installed (below).
QWidget* withFacetAccessibility(QWidget* parent);

} // namespace

// A press on a facet menu button while another menu is open (the Export menu, a row's menu) closes
// that menu and opens the facet menu, as a facet menu hands over to the other menu buttons. Some
// platforms pass a press outside a menu on to the widget under it and others do not: the press is
// passed on to none, and the facet menu opens once the other menu has closed, alike on all.
class MenuHandOver final : public QObject {
public:
    explicit MenuHandOver(QObject* parent) : QObject(parent) { setObjectName(QLatin1String(handOverName)); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonPress) {
            return false;
        }
        auto* menu = qobject_cast<QMenu*>(watched);
        if (menu == nullptr || qobject_cast<FacetMenu*>(menu) != nullptr || !menu->isVisible()) {
            return false; // a facet menu hands over by itself
        }
        const auto* press = static_cast<const QMouseEvent*>(event);
        if (press->button() != Qt::LeftButton || menu->rect().contains(press->position().toPoint())) {
            return false;
        }
        auto* button = qobject_cast<FacetMenuButton*>(QApplication::widgetAt(press->globalPosition().toPoint()));
        if (button == nullptr || !button->isEnabled() || button->menu() == nullptr) {
            return false;
        }
        menu->setAttribute(Qt::WA_NoMouseReplay);
        // Once the menu has closed and the loop that ran it has returned.
        QMetaObject::invokeMethod(
            button,
            [button = QPointer<FacetMenuButton>(button), menu = QPointer<QMenu>(menu)] {
                if (menu) {
                    menu->setAttribute(Qt::WA_NoMouseReplay, false);
                }
                if (button && button->isVisible() && button->isEnabled()) {
                    button->openMenu();
                }
            },
            Qt::QueuedConnection);
        return false; // the menu closes, as at any press outside it
    }
};

FacetMenuButton::FacetMenuButton(QWidget* parent) : QToolButton(withFacetAccessibility(parent)) {
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true); // borderless
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Connected after the button's own handling of the press, which runs the menu until it closes.
    connect(this, &QAbstractButton::pressed, this, &FacetMenuButton::openHandedOverMenus);
    QCoreApplication* application = QCoreApplication::instance();
    if (application != nullptr &&
        application->findChild<QObject*>(QLatin1String(handOverName), Qt::FindDirectChildrenOnly) == nullptr) {
        application->installEventFilter(new MenuHandOver(application)); // one for the whole program
    }
}

void FacetMenuButton::openMenu() {
    showMenu(); // runs until the menu closes
    openHandedOverMenus();
}

void FacetMenuButton::openHandedOverMenus() {
    auto* own = qobject_cast<FacetMenu*>(menu());
    QPointer<QToolButton> next = own != nullptr ? own->takeHandOver() : nullptr;
    while (next) {
        const QPointer<QToolButton> button = next;
        button->showMenu(); // runs until that menu closes
        auto* facetMenu = button ? qobject_cast<FacetMenu*>(button->menu()) : nullptr;
        next = facetMenu != nullptr ? facetMenu->takeHandOver() : nullptr;
    }
}

void FacetMenuButton::setTitle(const QString& title) {
    if (title == title_) {
        return;
    }
    title_ = title;
    tellAccessibleName();
    updateGeometry();
    update();
}

void FacetMenuButton::setSelectedCount(std::size_t count) {
    if (count == selectedCount_) {
        return;
    }
    selectedCount_ = count;
    tellAccessibleName();
    updateGeometry();
    update();
}

void FacetMenuButton::tellAccessibleName() {
    // The badge is drawn, not written: its count is told in the name, "Theme, 2 chosen".
    setAccessibleName(selectedCount_ > 0 ? title_ + QStringLiteral(", ") + badgeText() + QStringLiteral(" chosen")
                                         : title_);
}

QString FacetMenuButton::badgeText() const {
    return selectedCount_ > 0 ? QString::number(static_cast<qulonglong>(selectedCount_)) : QString();
}

FacetMenuButton::Geometry FacetMenuButton::geometry() const {
    const QFontMetrics titleMetrics(font());
    const QFont small = ViewStyle::font(ViewStyle::TextStyle::caption2);
    const QFontMetrics smallMetrics(small);

    const QSize titleSize(titleMetrics.horizontalAdvance(title_), titleMetrics.height());
    QSize badgeSize;
    if (selectedCount_ > 0) {
        const int textWidth = smallMetrics.horizontalAdvance(badgeText());
        const int height = smallMetrics.height() + 2 * badgePaddingY;
        // A capsule is never narrower than it is tall.
        badgeSize = QSize(std::max(textWidth + 2 * badgePaddingX, height), height);
    }
    const int chevronSide = std::max(6, smallMetrics.height() * 2 / 3);
    const int contentHeight = std::max({titleSize.height(), badgeSize.height(), chevronSide});
    const int height = contentHeight + 2 * paddingY;

    Geometry g;
    int x = paddingX;
    const auto centred = [&](const QSize& size) {
        const QRect r(x, (height - size.height()) / 2, size.width(), size.height());
        x += size.width() + spacing;
        return r;
    };
    g.title = centred(titleSize);
    if (!badgeSize.isEmpty()) {
        g.badge = centred(badgeSize);
    }
    g.chevron = centred(QSize(chevronSide, chevronSide));
    g.size = QSize(x - spacing + paddingX, height);
    return g;
}

QSize FacetMenuButton::sizeHint() const { return geometry().size; }

void FacetMenuButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateGeometry();
    }
    QToolButton::changeEvent(event);
}

void FacetMenuButton::paintEvent(QPaintEvent*) {
    // The style draws the panel (raised while hovered or pressed); the label is ours.
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.text.clear();
    option.icon = QIcon();
    option.features &= ~(QStyleOptionToolButton::HasMenu | QStyleOptionToolButton::MenuButtonPopup);
    painter.drawComplexControl(QStyle::CC_ToolButton, option);

    const Geometry g = geometry();
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    const QColor text = palette().color(group, QPalette::ButtonText);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(text);
    painter.setFont(font());
    painter.drawText(g.title, Qt::AlignCenter | Qt::TextSingleLine, title_);

    if (!g.badge.isEmpty()) {
        QColor fill = ViewStyle::color(ColorRole::accent, palette());
        if (!isEnabled()) {
            fill.setAlphaF(0.4f);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        const qreal radius = g.badge.height() / 2.0;
        painter.drawRoundedRect(QRectF(g.badge), radius, radius);
        painter.setPen(Qt::white);
        painter.setFont(ViewStyle::font(ViewStyle::TextStyle::caption2));
        painter.drawText(g.badge, Qt::AlignCenter | Qt::TextSingleLine, badgeText());
    }

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(text, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QRectF c = QRectF(g.chevron).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal top = c.top() + c.height() * 0.3;
    const qreal bottom = c.top() + c.height() * 0.7;
    painter.drawPolyline(QPolygonF({QPointF(c.left(), top), QPointF(c.center().x(), bottom), QPointF(c.right(), top)}));
}

// ---- The menu's values ----

// The values of one field, read from the screen model as the list asks for them, never copied. The
// row count is the one taken at the last reset, so that rows past a shorter list are never read.
class FacetValueModel final : public QAbstractListModel {
public:
    FacetValueModel(const LibraryScreenModel& screen, FacetField field, QObject* parent)
        : QAbstractListModel(parent), screen_(&screen), field_(field) {}

    void takeValues() {
        beginResetModel();
        rows_ = values().size();
        endResetModel();
    }

    void takeSelection() {
        if (rows_ > 0) {
            Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_) - 1), {Qt::CheckStateRole});
        }
    }

    const FacetValue* valueAt(int row) const {
        const std::vector<FacetValue>& all = values();
        const auto at = static_cast<std::size_t>(row);
        return row < 0 || at >= rows_ || at >= all.size() ? nullptr : &all[at];
    }

    bool isChosen(const FacetValue& value) const {
        const FacetSelection& selected = screen_->selectedFacets();
        const auto it = selected.find(field_);
        return it != selected.end() && it->second.contains(value.value);
    }

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(std::min<std::size_t>(rows_, INT_MAX));
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // Checkable, so that assistive technology tells the chosen values; the list's own delegate
        // never toggles a check mark.
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::NoItemFlags;
    }

    QVariant data(const QModelIndex& index, int role) const override {
        const FacetValue* value = index.isValid() ? valueAt(index.row()) : nullptr;
        if (value == nullptr) {
            return {};
        }
        switch (role) {
        case Qt::DisplayRole:
            return ViewStyle::qs(LibraryScreenModel::menuItemText(*value));
        case Qt::AccessibleTextRole:
            // Spoken, a middle dot says nothing: the count is told in words, "dunes, 1 clip".
            return ViewStyle::qs(value->value + ", " +
                                 LibraryActionText::counted(static_cast<std::size_t>(value->count), "clip"));
        case Qt::CheckStateRole:
            return isChosen(*value) ? Qt::Checked : Qt::Unchecked;
        default:
            return {};
        }
    }

private:
    const std::vector<FacetValue>& values() const {
        static const std::vector<FacetValue> none;
        if (!screen_) {
            return none;
        }
        const auto it = screen_->facetOptions().find(field_);
        return it == screen_->facetOptions().end() ? none : it->second;
    }

    QPointer<const LibraryScreenModel> screen_;
    FacetField field_;
    std::size_t rows_ = 0;
};

namespace {

// A menu item's option, as a menu fills it in for a checkable item of `text`.
QStyleOptionMenuItem menuItemOption(const QWidget& menu, const QString& text, bool checked) {
    QStyleOptionMenuItem option;
    option.initFrom(&menu);
    option.palette = menu.palette();
    option.state = QStyle::State_None;
    if (menu.window()->isActiveWindow()) {
        option.state |= QStyle::State_Active;
    }
    if (menu.isEnabled()) {
        option.state |= QStyle::State_Enabled;
    } else {
        option.palette.setCurrentColorGroup(QPalette::Disabled);
    }
    option.font = menu.font();
    option.fontMetrics = QFontMetrics(option.font);
    option.menuHasCheckableItems = true;
    option.checkType = QStyleOptionMenuItem::NonExclusive;
    option.checked = checked;
    option.menuItemType = QStyleOptionMenuItem::Normal;
    // Menus read "&" as a shortcut mark; facet values show it as itself.
    option.text = QString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
    option.reservedShortcutWidth = 0;
    option.maxIconWidth = 0;
    option.menuRect = menu.rect();
    return option;
}

// The size of a menu item whose text is `textWidth` wide.
QSize menuItemSize(const QWidget& menu, int textWidth) {
    const QStyleOptionMenuItem option = menuItemOption(menu, QString(), true);
    return menu.style()->sizeFromContents(QStyle::CT_MenuItem, &option, QSize(textWidth, option.fontMetrics.height()),
                                          &menu);
}

// Draws each row as the style draws a menu item, the current row highlighted as a menu highlights
// the item under the pointer or the keyboard.
class MenuItemDelegate final : public QStyledItemDelegate {
public:
    MenuItemDelegate(QListView& list, QObject* parent) : QStyledItemDelegate(parent), list_(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& view, const QModelIndex& index) const override {
        const QWidget& menu = *list_.parentWidget();
        // The list is as wide as its widest row; a value wider than the screen is cut off at the
        // menu's edge, as in any menu.
        const QString text = index.data(Qt::DisplayRole).toString();
        QStyleOptionMenuItem option = menuItemOption(menu, text, index.data(Qt::CheckStateRole) == Qt::Checked);
        option.rect = view.rect;
        option.menuRect = list_.viewport()->rect();
        if (index == list_.currentIndex()) {
            option.state |= QStyle::State_Selected;
        }
        menu.style()->drawControl(QStyle::CE_MenuItem, &option, painter, &menu);
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        // Every row is as tall as one menu item; the list widens its rows to its own width.
        return QSize(1, menuItemSize(*list_.parentWidget(), 0).height());
    }

    bool editorEvent(QEvent*, QAbstractItemModel*, const QStyleOptionViewItem&, const QModelIndex&) override {
        return false; // a choice goes through the list's own handling, never through a check box
    }

private:
    QListView& list_;
};

// A value of a facet menu, to assistive technology: a checkable menu item named by its row's text,
// checked and selected while the value is selected, focused while it is the current row; its press
// action chooses it.
class FacetRowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    FacetRowAccessible(FacetValueList* list, int row) : list_(list), row_(row) {}

    const FacetValueList* list() const { return list_.data(); }
    int row() const { return row_; }

    bool isValid() const override { return list_ != nullptr && row_ < list_->model()->rowCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return list_ != nullptr ? list_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(list_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::MenuItem; }

    QString text(QAccessible::Text kind) const override {
        if (!isValid() || kind != QAccessible::Name) {
            return {};
        }
        return list_->model()->index(row_, 0).data(Qt::AccessibleTextRole).toString();
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid()) {
            return {};
        }
        const QRect shown = list_->visualRect(list_->model()->index(row_, 0)).intersected(list_->viewport()->rect());
        return shown.isEmpty() ? QRect() : QRect(list_->viewport()->mapToGlobal(shown.topLeft()), shown.size());
    }

    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        const bool chosen = list_->isChosen(row_);
        state.checkable = true;
        state.checked = chosen;
        state.selectable = true;
        state.selected = chosen;
        state.focusable = true;
        state.focused = list_->hasFocus() && list_->currentIndex().isValid() && list_->currentIndex().row() == row_;
        state.invisible = !list_->isVisible();
        state.offscreen = rect().isEmpty();
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() && isValid()) {
            list_->chooseRow(row_);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<FacetValueList> list_;
    int row_;
};

// A facet menu's list, to assistive technology: a list of one menu item per value, each made when it
// is first asked for and kept until the values are taken again. An item stands for the value of its
// row: when the values are taken again, each item made is told gone and deleted, so that one held
// never names or chooses the value that took its row. Assistive technology keeps the states it has
// read of an item until it is told they changed: a value chosen or given up is told on each item
// made, whether or not its menu is open.
class FacetListAccessible final : public QAccessibleWidget {
public:
    explicit FacetListAccessible(FacetValueList* list) : QAccessibleWidget(list, QAccessible::List) {}
    ~FacetListAccessible() override { deleteRows(); }
    FacetListAccessible(const FacetListAccessible&) = delete;
    FacetListAccessible& operator=(const FacetListAccessible&) = delete;

    QString text(QAccessible::Text kind) const override {
        QString text = QAccessibleWidget::text(kind);
        if (text.isEmpty() && kind == QAccessible::Name) {
            if (const QAccessibleInterface* menu = parent()) {
                text = menu->text(kind); // the menu's name: the field's
            }
        }
        return text;
    }

    int childCount() const override { return list().model()->rowCount(); }

    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) {
            return nullptr;
        }
        if (const auto it = rows_.find(index); it != rows_.end()) {
            return QAccessible::accessibleInterface(it->second.id);
        }
        auto* row = new FacetRowAccessible(const_cast<FacetValueList*>(&list()), index);
        rows_.emplace(index, Made{QAccessible::registerAccessibleInterface(row), list().isChosen(index)});
        return row;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* row = dynamic_cast<const FacetRowAccessible*>(child);
        return row != nullptr && row->list() == &list() && row->isValid() ? row->row() : -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override {
        const QModelIndex index = list().indexAt(list().viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? child(index.row()) : nullptr;
    }

    // The items made so far are gone: assistive technology that holds one is told so, and the item
    // is deleted, so that its id finds nothing any more. Called before the values are taken again.
    void dropRows() {
        for (const auto& [row, made] : rows_) {
            if (QAccessibleInterface* item = QAccessible::accessibleInterface(made.id);
                item != nullptr && item->isValid()) {
                QAccessibleEvent gone(item, QAccessible::ObjectDestroyed);
                QAccessible::updateAccessibility(&gone);
            }
        }
        deleteRows();
    }

    // The field's selection changed: each item made whose value was chosen or given up since it was
    // made or last told is told its checked and selected states changed, as an item view tells a
    // change of its selection.
    void tellChosen() {
        std::vector<std::pair<int, bool>> changed;
        for (auto& [row, made] : rows_) {
            if (const bool chosen = list().isChosen(row); chosen != made.chosen) {
                made.chosen = chosen;
                changed.emplace_back(row, chosen);
            }
        }
        // Told once the items are up to date: whoever is told may ask for more of them.
        for (const auto& [row, chosen] : changed) {
            QAccessible::State states;
            states.checked = true;
            states.selected = true;
            QAccessibleStateChangeEvent stateChange(object(), states);
            stateChange.setChild(row);
            QAccessible::updateAccessibility(&stateChange);
            QAccessibleEvent selection(object(), chosen ? QAccessible::SelectionAdd : QAccessible::SelectionRemove);
            selection.setChild(row);
            QAccessible::updateAccessibility(&selection);
        }
    }

private:
    const FacetValueList& list() const { return *static_cast<const FacetValueList*>(object()); }

    void deleteRows() const {
        for (const auto& [row, made] : rows_) {
            QAccessible::deleteAccessibleInterface(made.id);
        }
        rows_.clear();
    }

    struct Made {
        QAccessible::Id id;
        bool chosen; // the value's state as the item was made or last told
    };
    mutable std::unordered_map<int, Made> rows_;
};

// A facet menu, to assistive technology: a menu named by its field, holding the list of its values.
class FacetMenuAccessible final : public QAccessibleWidget {
public:
    explicit FacetMenuAccessible(FacetMenu* menu) : QAccessibleWidget(menu, QAccessible::PopupMenu) {}

    QString text(QAccessible::Text kind) const override {
        QString text = QAccessibleWidget::text(kind);
        if (text.isEmpty() && kind == QAccessible::Name) {
            if (const auto* button = qobject_cast<const FacetMenuButton*>(widget()->parentWidget())) {
                text = button->title(); // the field's label, without the button's count
            } else if (widget()->parentWidget() != nullptr) {
                text = widget()->parentWidget()->accessibleName();
            }
        }
        return text;
    }
};

// A facet menu button, to assistive technology: a button with a menu, named as the button tells
// (the field's label and the count of chosen values), whose one action opens the menu as a press on
// the button does. Qt's own tool button opens nothing by that action for a button whose menu opens at
// a press. The menu opens once the action has returned: it runs until it closes, and whoever asked
// waits for the action's answer.
class FacetButtonAccessible final : public QAccessibleWidget {
public:
    explicit FacetButtonAccessible(FacetMenuButton* button) : QAccessibleWidget(button, QAccessible::ButtonMenu) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.hasPopup = button().menu() != nullptr;
        state.pressed = button().isDown();
        return state;
    }

    QStringList actionNames() const override {
        return button().isEnabled() && button().menu() != nullptr ? QStringList{showMenuAction()} : QStringList{};
    }

    void doAction(const QString& name) override {
        if (name != showMenuAction() || !button().isEnabled() || button().menu() == nullptr) {
            return;
        }
        auto* target = static_cast<FacetMenuButton*>(widget());
        QMetaObject::invokeMethod(
            target,
            [target] {
                const QMenu* menu = target->menu();
                if (target->isVisible() && target->isEnabled() && menu != nullptr && !menu->isVisible()) {
                    target->openMenu();
                }
            },
            Qt::QueuedConnection);
    }

    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    const FacetMenuButton& button() const { return *static_cast<const FacetMenuButton*>(widget()); }
};

QAccessibleInterface* facetAccessibleFactory(const QString&, QObject* object) {
    if (auto* button = qobject_cast<FacetMenuButton*>(object)) {
        return new FacetButtonAccessible(button);
    }
    if (auto* list = qobject_cast<FacetValueList*>(object)) {
        return new FacetListAccessible(list);
    }
    if (auto* menu = qobject_cast<FacetMenu*>(object)) {
        return new FacetMenuAccessible(menu);
    }
    return nullptr;
}

// Qt keeps the interface it first makes for an object, and with assistive technology on it makes the
// list's as the list takes its model: the factory is in place before any facet button, list or menu
// is built.
QWidget* withFacetAccessibility(QWidget* parent) {
    static const bool installed = [] {
        QAccessible::installFactory(facetAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    return parent;
}

} // namespace

FacetValueList::FacetValueList(const LibraryScreenModel& screen, FacetField field, QWidget* parent)
    : QListView(withFacetAccessibility(parent)), model_(new FacetValueModel(screen, field, this)) {
    setObjectName(QStringLiteral("facetValues"));
    setModel(model_);
    setItemDelegate(new MenuItemDelegate(*this, this));
    setUniformItemSizes(true); // the rows are laid out without asking each one its size
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setMouseTracking(true);
    // The menu's panel shows through, as behind its own items.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
}

void FacetValueList::takeValues() {
    // The items that assistive technology holds stand for the old values.
    if (auto* accessible = dynamic_cast<FacetListAccessible*>(QAccessible::queryAccessibleInterface(this))) {
        accessible->dropRows();
    }
    model_->takeValues();
    typed_.invalidate();
    widest_.reset();
    updateGeometry();
}

void FacetValueList::takeSelection() {
    model_->takeSelection();
    // With no assistive technology about, no item was made that could be told.
    if (!QAccessible::isActive()) {
        return;
    }
    if (auto* accessible = dynamic_cast<FacetListAccessible*>(QAccessible::queryAccessibleInterface(this))) {
        accessible->tellChosen();
    }
}

std::optional<std::string> FacetValueList::valueAt(int row) const {
    const FacetValue* value = model_->valueAt(row);
    return value != nullptr ? std::optional(value->value) : std::nullopt;
}

bool FacetValueList::isChosen(int row) const {
    const FacetValue* value = model_->valueAt(row);
    return value != nullptr && model_->isChosen(*value);
}

void FacetValueList::chooseRow(int row) { choose(model_->index(row)); }

QSize FacetValueList::sizeHint() const {
    const QWidget& menu = *parentWidget();
    const int rows = model_->rowCount(QModelIndex());
    if (!widest_) {
        // Once per set of values, when the menu first opens: one measure per value.
        const QFontMetrics metrics(menu.font());
        int text = 0;
        for (int row = 0; row < rows; ++row) {
            text =
                std::max(text, metrics.horizontalAdvance(model_->data(model_->index(row), Qt::DisplayRole).toString()));
        }
        widest_ = menuItemSize(menu, text).width();
    }
    const QSize item = menuItemSize(menu, 0);
    // At most as tall as the screen leaves room for, with the menu's own margins; the rest scrolls.
    const QScreen* where = menu.screen();
    const QRect available = where != nullptr ? where->availableGeometry() : QRect(0, 0, 1024, 768);
    const int margins = 2 * (style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, &menu) +
                             style()->pixelMetric(QStyle::PM_MenuVMargin, nullptr, &menu));
    const int fitting = std::max(1, (available.height() - margins - 2 * item.height()) / std::max(item.height(), 1));
    const int shown = std::min(rows, fitting);
    int width = *widest_;
    if (rows > shown) {
        width += style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    }
    width = std::min(width, available.width() - 2 * margins);
    return QSize(width, std::max(shown, 1) * item.height());
}

void FacetValueList::showEvent(QShowEvent* event) {
    QListView::showEvent(event);
    // Arrows, Page Up and Down, Home and End, and typing the start of a value move through the rows.
    // As a menu opens, at its top, no row is highlighted until the pointer moves onto one or a key
    // goes to one.
    pressed_ = false;
    moved_ = false;
    openedAt_ = pointer_ = QCursor::pos();
    typed_.invalidate();
    // No row is current before the list takes the focus: a list that takes it with none set makes its
    // first row current, and tells assistive technology that row has the focus.
    setCurrentIndex(QModelIndex());
    scrollToTop();
    setFocus(Qt::PopupFocusReason);
}

QModelIndex FacetValueList::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    const int rows = model_->rowCount(QModelIndex());
    if (rows == 0) {
        return {};
    }
    const QModelIndex current = currentIndex();
    const QModelIndex first = model_->index(0);
    const QModelIndex last = model_->index(rows - 1);
    // As in a menu: from no row, the keys that go down go to the first row and those that go up to
    // the last; the arrows go round from one end to the other.
    switch (action) {
    case MoveHome:
        return first;
    case MoveEnd:
        return last;
    case MoveUp:
    case MovePrevious:
        return !current.isValid() || current.row() == 0 ? last : model_->index(current.row() - 1);
    case MoveDown:
    case MoveNext:
        return !current.isValid() || current.row() == rows - 1 ? first : model_->index(current.row() + 1);
    case MovePageUp:
        return current.isValid() ? QListView::moveCursor(action, modifiers) : last;
    case MovePageDown:
        return current.isValid() ? QListView::moveCursor(action, modifiers) : first;
    case MoveLeft:
    case MoveRight:
        return current;
    }
    return current;
}

void FacetValueList::keyboardSearch(const QString& search) {
    // Typing the start of a value goes to it. Keys typed within the interval make one search; a new
    // search starts after the current row, a longer one at it, and one key typed again and again steps
    // through the values that start with it.
    if (search.isEmpty()) {
        return;
    }
    const bool continuing = searching();
    typed_.start();
    search_ = continuing ? search_ + search : search;
    const int rows = model_->rowCount(QModelIndex());
    if (rows == 0) {
        return;
    }
    const bool sameKey = search_.size() > 1 && search_.count(search_.front()) == search_.size();
    const QString wanted = sameKey ? search_.left(1) : search_;
    const QModelIndex current = currentIndex();
    const int start = !current.isValid() ? 0 : current.row() + (continuing && !sameKey ? 0 : 1);
    for (int i = 0; i < rows; ++i) {
        const int row = (start + i) % rows;
        const FacetValue* value = model_->valueAt(row);
        if (value != nullptr && ViewStyle::qs(value->value).startsWith(wanted, Qt::CaseInsensitive)) {
            setCurrentIndex(model_->index(row));
            return;
        }
    }
}

bool FacetValueList::focusNextPrevChild(bool next) {
    // As in a menu, Tab goes down and Shift+Tab up, and the keys stay in the list: were the focus
    // passed on to the menu, the menu would take the next arrow key to give it back.
    if (const QModelIndex to = moveCursor(next ? MoveNext : MovePrevious, Qt::NoModifier); to.isValid()) {
        setCurrentIndex(to);
    }
    return true;
}

bool FacetValueList::searching() const {
    return typed_.isValid() && !typed_.hasExpired(QApplication::keyboardInputInterval());
}

void FacetValueList::keyPressEvent(QKeyEvent* event) {
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Space:
        if (searching()) {
            break; // a space typed within a search is part of the value searched for
        }
        [[fallthrough]];
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (plain) {
            choose(currentIndex());
            return;
        }
        break;
    case Qt::Key_Escape:
        event->ignore(); // the menu closes
        return;
    default:
        break;
    }
    QListView::keyPressEvent(event);
}

void FacetValueList::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    pointer_ = event->globalPosition().toPoint();
    if (const QModelIndex index = indexAt(event->position().toPoint()); index.isValid()) {
        setCurrentIndex(index);
    }
    event->accept();
}

void FacetValueList::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void FacetValueList::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    // Only a move of the pointer highlights the row under it: a row that the keys scroll under a still
    // pointer stays as it is.
    const QPoint at = event->globalPosition().toPoint();
    if (at == pointer_) {
        return;
    }
    pointer_ = at;
    if ((at - openedAt_).manhattanLength() >= QApplication::startDragDistance()) {
        moved_ = true;
    }
    if (const QModelIndex index = indexAt(event->position().toPoint()); index.isValid()) {
        setCurrentIndex(index);
    }
}

void FacetValueList::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // As in a menu, a click on a row chooses it, and so does the press that opened the menu when it is
    // dragged onto a row and released there. Released where the menu opened (a tall menu may open
    // under the pointer), it chooses nothing.
    if (event->button() == Qt::LeftButton && (std::exchange(pressed_, false) || moved_)) {
        choose(indexAt(event->position().toPoint()));
    }
}

void FacetValueList::choose(const QModelIndex& index) {
    if (const std::optional<std::string> value = index.isValid() ? valueAt(index.row()) : std::nullopt) {
        Q_EMIT chosen(*value);
    }
}

FacetMenu::FacetMenu(const LibraryScreenModel& screen, FacetField field, QWidget* parent)
    : QMenu(withFacetAccessibility(parent)), field_(field), list_(new FacetValueList(screen, field, this)),
      item_(new QWidgetAction(this)) {
    setObjectName(QStringLiteral("facetMenu"));
    item_->setDefaultWidget(list_);
    addAction(item_);
    connect(list_, &FacetValueList::chosen, this, [this](const std::string& value) {
        // The menu closes first, as for a chosen item; it stays, and is shown again at the next press.
        close();
        Q_EMIT chosen(field_, value);
    });
}

QToolButton* FacetMenu::takeHandOver() { return std::exchange(handOver_, nullptr); }

void FacetMenu::showEvent(QShowEvent* event) {
    QMenu::showEvent(event);
    handOver_ = nullptr;
    setAttribute(Qt::WA_NoMouseReplay, false);
}

void FacetMenu::mousePressEvent(QMouseEvent* event) {
    // A press on another menu's button closes this menu and opens that one, as between the menus of
    // a menu bar. Some platforms pass a press outside a menu on to the widget under it and others do
    // not: that button's own menu opens once this one's has closed, alike on all.
    if (event->button() == Qt::LeftButton && !rect().contains(event->position().toPoint())) {
        auto* other = qobject_cast<QToolButton*>(QApplication::widgetAt(event->globalPosition().toPoint()));
        if (other != nullptr && other != parentWidget() && other->isEnabled() && other->menu() != nullptr &&
            other->popupMode() == QToolButton::InstantPopup) {
            handOver_ = other;
            setAttribute(Qt::WA_NoMouseReplay);
        }
    }
    QMenu::mousePressEvent(event);
}

void FacetMenu::takeValues() {
    list_->takeValues();
    // The menu keeps its items' sizes until one of them changes: the list's size has.
    QActionEvent changed(QEvent::ActionChanged, item_);
    QCoreApplication::sendEvent(this, &changed);
}

} // namespace kl
