#pragma once

#include "KinologApp/Library/LibraryScreenModel.h"

#include <QElapsedTimer>
#include <QListView>
#include <QMenu>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QToolButton>

#include <cstddef>
#include <optional>
#include <string>

class QWidgetAction;

namespace kl {

class FacetValueModel;

// A facet's menu button: the field's label, while values of the field are selected a count on a filled
// capsule in the accent colour, and a downward chevron. Borderless, at its own size; pressing it opens
// its menu.
class FacetMenuButton final : public QToolButton {
    Q_OBJECT

public:
    explicit FacetMenuButton(QWidget* parent = nullptr);

    QString title() const { return title_; }
    void setTitle(const QString& title);
    // The number of selected values; none shows no badge.
    std::size_t selectedCount() const { return selectedCount_; }
    void setSelectedCount(std::size_t count);
    // "2", or empty for none.
    QString badgeText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Opens the menu as a press on the button does, and the menus handed over to from it, each
    // running until it closes.
    void openMenu();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Once the button's menu has closed: opens the menu of the button that was pressed to close it.
    void openHandedOverMenus();
    // The name assistive technology reads: the title, and while values are chosen their count.
    void tellAccessibleName();

    struct Geometry {
        QRect title;
        QRect badge; // empty without a badge
        QRect chevron;
        QSize size;
    };
    // Where each part goes, left to right from the button's padding.
    Geometry geometry() const;

    QString title_;
    std::size_t selectedCount_ = 0;
};

// The rows of a facet menu: one per value of the field, "<value>  ·  <count>", a check mark on the
// chosen ones. A list in the menu, not one action per value: a menu's actions are kept in a plain
// list that is searched at every addition, so a field of 40,000 values (a large library has about
// one keyword per clip) would cost that squared at every change. The rows are read from the screen
// model as they are drawn, and drawn by the style as menu items. As in a menu, the pointer highlights
// the row it moves onto, the keys move from no row to the first or the last, and assistive
// technology meets every value as a menu item.
class FacetValueList final : public QListView {
    Q_OBJECT

public:
    FacetValueList(const LibraryScreenModel& screen, FacetField field, QWidget* parent = nullptr);

    // The field's values were replaced (a load ended): the rows are taken again, and measured again
    // at the next opening.
    void takeValues();
    // The field's selection changed: the check marks are drawn again, and assistive technology is
    // told which of the values it has met were chosen or given up.
    void takeSelection();
    // The value of a row, or none past the rows.
    std::optional<std::string> valueAt(int row) const;
    // Whether the row's value is one of the field's selected values.
    bool isChosen(int row) const;
    // Chooses the row's value, as a click on it does; nothing past the rows.
    void chooseRow(int row);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    void keyboardSearch(const QString& search) override;

Q_SIGNALS:
    // A row was clicked or dragged onto and released, or Return, Enter or Space (outside a search)
    // pressed on the current row.
    void chosen(const std::string& value);

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void choose(const QModelIndex& index);
    // Whether a key typed now continues the search by typing.
    bool searching() const;

    FacetValueModel* model_;
    bool pressed_ = false; // the left button went down on the list
    bool moved_ = false;   // the pointer left the place where the menu opened
    QPoint openedAt_;      // where the pointer was as the menu opened
    QPoint pointer_;       // where the pointer was last seen; rows that scroll under it are no move
    QElapsedTimer typed_;  // since the last key of a search by typing
    QString search_;       // what that search has typed
    mutable std::optional<int> widest_; // the widest row's width; measured once per set of values
};

// The menu of a facet menu button: its value list, which closes the menu when a value is chosen.
class FacetMenu final : public QMenu {
    Q_OBJECT

public:
    FacetMenu(const LibraryScreenModel& screen, FacetField field, QWidget* parent = nullptr);

    FacetField field() const { return field_; }
    FacetValueList* valueList() const { return list_; }
    // See FacetValueList; the menu measures its list again at the next opening.
    void takeValues();
    void takeSelection() { list_->takeSelection(); }

    // The menu button pressed to close this menu, taken once: its menu opens next.
    QToolButton* takeHandOver();

Q_SIGNALS:
    void chosen(kl::FacetField field, const std::string& value);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    FacetField field_;
    FacetValueList* list_;
    QWidgetAction* item_;
    QPointer<QToolButton> handOver_;
};

} // namespace kl
