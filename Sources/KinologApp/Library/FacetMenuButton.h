#pragma once

#include "KinologApp/Library/LibraryScreenModel.h"

#include <QListView>
#include <QMenu>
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

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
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
// model as they are drawn, and drawn by the style as menu items.
class FacetValueList final : public QListView {
    Q_OBJECT

public:
    FacetValueList(const LibraryScreenModel& screen, FacetField field, QWidget* parent = nullptr);

    // The field's values were replaced (a load ended): the rows are taken again, and measured again
    // at the next opening.
    void takeValues();
    // The field's selection changed: the check marks are drawn again.
    void takeSelection();
    // The value of a row, or none past the rows.
    std::optional<std::string> valueAt(int row) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    // A row was clicked, or Return, Enter or Space pressed on the current row.
    void chosen(const std::string& value);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void choose(const QModelIndex& index);

    FacetValueModel* model_;
    bool pressed_ = false;              // the left button went down on the list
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

Q_SIGNALS:
    void chosen(kl::FacetField field, const std::string& value);

private:
    FacetField field_;
    FacetValueList* list_;
    QWidgetAction* item_;
};

} // namespace kl
