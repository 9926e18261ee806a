/*
 * Arranges child items in lines that break when the width runs out. Two plain functions do the
 * arithmetic; the layout class gives them the size hints of its shown items and the room left
 * inside the margins, then turns the results into whole pixels. Height queries use one function
 * and the actual placing uses the other, so a change to the line-breaking rule has to go into
 * both, or the last line ends up outside the height asked for.
 */
#include "KinologApp/Library/FlowLayout.h"

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kl {

namespace FlowGeometry {

// One pass, with `x` as the next free place and `line` as the tallest child so far. Take width
// 100, spacing 10 and children 40, 50 and 30 wide, each 20 high: the second ends at exactly 100
// and stays, the third would end at 140 and wraps, so the height is 20 + 10 + 20 = 50.
Size sizeThatFits(std::optional<double> proposedWidth, const std::vector<Size>& children, double spacing) {
    const double limit = proposedWidth.value_or(std::numeric_limits<double>::infinity());
    double x = 0;
    double finished = 0; // the finished lines with their gaps
    double line = 0;
    bool lineHasChild = false;
    for (const Size& child : children) {
        // The first child stays on the first line however wide it is; wrapping it would count a
        // gap above it.
        if (x + child.width > limit && lineHasChild) {
            finished += line + spacing;
            x = 0;
            line = 0;
        }
        x += child.width + spacing;
        line = std::max(line, child.height);
        lineHasChild = true;
    }
    return proposedWidth ? Size{*proposedWidth, finished + line} : Size{x, finished + line};
}

std::vector<Point> placements(double minX, double minY, double maxX, const std::vector<Size>& children,
                              double spacing) {
    std::vector<Point> points;
    points.reserve(children.size());
    double x = minX;
    double y = minY;
    double line = 0;
    for (const Size& child : children) {
        // A child already at the left edge is not moved down, since no later line offers it more
        // room.
        if (x + child.width > maxX && x > minX) {
            x = minX;
            y += line + spacing;
            line = 0;
        }
        points.push_back(Point{x, y});
        x += child.width + spacing;
        line = std::max(line, child.height);
    }
    return points;
}

} // namespace FlowGeometry

FlowLayout::FlowLayout(int spacing, QWidget* parent) : QLayout(parent) { setSpacing(spacing); }

// The items belong to this layout. Each takeAt shortens the list and answers null once it is
// empty, which ends the loop.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

// A negative spacing would draw the children over each other, so it counts as 0.
int FlowLayout::gap() const { return std::max(0, spacing()); }

std::vector<FlowGeometry::Size> FlowLayout::itemSizes(std::vector<QLayoutItem*>* shown) const {
    std::vector<FlowGeometry::Size> sizes;
    sizes.reserve(static_cast<std::size_t>(items_.size()));
    for (QLayoutItem* item : items_) {
        // A hidden widget takes no place, as in Qt's own layouts.
        if (item->isEmpty()) {
            continue;
        }
        const QSize ideal = item->sizeHint();
        sizes.push_back({static_cast<double>(ideal.width()), static_cast<double>(ideal.height())});
        // Filled in step with `sizes`: setGeometry relies on entry i of both being the same item.
        if (shown != nullptr) {
            shown->push_back(item);
        }
    }
    return sizes;
}

int FlowLayout::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    // Margins larger than the width leave 0 rather than a negative width.
    const double inner = std::max(0, width - margins.left() - margins.right());
    const FlowGeometry::Size size = FlowGeometry::sizeThatFits(inner, itemSizes(), gap());
    return static_cast<int>(std::ceil(size.height)) + margins.top() + margins.bottom();
}

QSize FlowLayout::sizeHint() const {
    // The ideal size: everything on one line.
    const FlowGeometry::Size line = FlowGeometry::sizeThatFits(std::nullopt, itemSizes(), gap());
    const QMargins margins = contentsMargins();
    return {static_cast<int>(std::ceil(line.width)) + margins.left() + margins.right(),
            static_cast<int>(std::ceil(line.height)) + margins.top() + margins.bottom()};
}

QSize FlowLayout::minimumSize() const {
    // As narrow as the widest item: everything else wraps.
    QSize widest;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) {
            widest = widest.expandedTo(item->minimumSize());
        }
    }
    const QMargins margins = contentsMargins();
    return widest + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    std::vector<QLayoutItem*> shown;
    const std::vector<FlowGeometry::Size> sizes = itemSizes(&shown);
    // The right edge is x + width because QRect::right() is one less, and a child that fits
    // exactly would wrap.
    const std::vector<FlowGeometry::Point> points =
        FlowGeometry::placements(inner.x(), inner.y(), inner.x() + inner.width(), sizes, gap());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        shown[i]->setGeometry(QRect(QPoint(static_cast<int>(points[i].x), static_cast<int>(points[i].y)),
                                    QSize(static_cast<int>(sizes[i].width), static_cast<int>(sizes[i].height))));
    }
}

} // namespace kl
