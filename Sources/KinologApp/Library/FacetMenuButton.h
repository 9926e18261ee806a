#pragma once

#include <QString>
#include <QToolButton>

#include <cstddef>

namespace kl {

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

} // namespace kl
