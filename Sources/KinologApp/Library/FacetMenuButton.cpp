#include "KinologApp/Library/FacetMenuButton.h"

#include "KinologApp/Views/ViewStyle.h"

#include <QAbstractListModel>
#include <QActionEvent>
#include <QCoreApplication>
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
#include <utility>

namespace kl {
namespace {

constexpr int spacing = 4;
constexpr int badgePaddingX = 5;
constexpr int badgePaddingY = 1;
constexpr int paddingX = 6;
constexpr int paddingY = 4;

} // namespace

FacetMenuButton::FacetMenuButton(QWidget* parent) : QToolButton(parent) {
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true); // borderless
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FacetMenuButton::setTitle(const QString& title) {
    if (title == title_) {
        return;
    }
    title_ = title;
    setAccessibleName(title);
    updateGeometry();
    update();
}

void FacetMenuButton::setSelectedCount(std::size_t count) {
    if (count == selectedCount_) {
        return;
    }
    selectedCount_ = count;
    setAccessibleDescription(count > 0 ? QStringLiteral("%1 selected").arg(count) : QString());
    updateGeometry();
    update();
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
        case Qt::AccessibleTextRole:
            return ViewStyle::qs(LibraryScreenModel::menuItemText(*value));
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

} // namespace

FacetValueList::FacetValueList(const LibraryScreenModel& screen, FacetField field, QWidget* parent)
    : QListView(parent), model_(new FacetValueModel(screen, field, this)) {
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
    connect(this, &QAbstractItemView::entered, this, [this](const QModelIndex& index) { setCurrentIndex(index); });
}

void FacetValueList::takeValues() {
    model_->takeValues();
    widest_.reset();
    updateGeometry();
}

void FacetValueList::takeSelection() { model_->takeSelection(); }

std::optional<std::string> FacetValueList::valueAt(int row) const {
    const FacetValue* value = model_->valueAt(row);
    return value != nullptr ? std::optional(value->value) : std::nullopt;
}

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
    // As a menu opens, no row is highlighted until the pointer or a key comes to one.
    pressed_ = false;
    setFocus(Qt::PopupFocusReason);
    setCurrentIndex(QModelIndex());
}

void FacetValueList::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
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
    QListView::mousePressEvent(event);
}

void FacetValueList::mouseReleaseEvent(QMouseEvent* event) {
    QListView::mouseReleaseEvent(event);
    // As in a menu, a click on a row chooses it: the release of the press that opened the menu,
    // which may land on a row of a tall menu, chooses nothing.
    if (event->button() == Qt::LeftButton && std::exchange(pressed_, false)) {
        choose(indexAt(event->position().toPoint()));
    }
}

void FacetValueList::choose(const QModelIndex& index) {
    if (const std::optional<std::string> value = index.isValid() ? valueAt(index.row()) : std::nullopt) {
        Q_EMIT chosen(*value);
    }
}

FacetMenu::FacetMenu(const LibraryScreenModel& screen, FacetField field, QWidget* parent)
    : QMenu(parent), field_(field), list_(new FacetValueList(screen, field, this)), item_(new QWidgetAction(this)) {
    setObjectName(QStringLiteral("facetMenu"));
    item_->setDefaultWidget(list_);
    addAction(item_);
    connect(list_, &FacetValueList::chosen, this, [this](const std::string& value) {
        // The menu closes first, as for a chosen item; it stays, and is shown again at the next press.
        close();
        Q_EMIT chosen(field_, value);
    });
}

void FacetMenu::takeValues() {
    list_->takeValues();
    // The menu keeps its items' sizes until one of them changes: the list's size has.
    QActionEvent changed(QEvent::ActionChanged, item_);
    QCoreApplication::sendEvent(this, &changed);
}

} // namespace kl
