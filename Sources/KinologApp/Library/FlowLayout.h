#pragma once

#include <QLayout>
#include <QList>

#include <optional>
#include <vector>

namespace kl {

// The geometry of a flow of children that wrap like words: left to right, a new line when the next
// child does not fit, lines aligned left and children aligned at the top of their line. Plain
// arithmetic on the children's ideal sizes, in the order given.
namespace FlowGeometry {

struct Size {
    double width = 0;
    double height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
    double x = 0;
    double y = 0;

    friend bool operator==(const Point&, const Point&) = default;
};

// The size the flow needs in `proposedWidth`. Without a width every child stays on one line and the
// width is the sum of the children's widths plus one spacing after each, the last one included.
Size sizeThatFits(std::optional<double> proposedWidth, const std::vector<Size>& children, double spacing);

// The top-left corner of each child in a rectangle from `minX` to `maxX` whose top is `minY`. A
// child wider than the rectangle takes a line of its own and sticks out on the right.
std::vector<Point> placements(double minX, double minY, double maxX, const std::vector<Size>& children, double spacing);

} // namespace FlowGeometry

// A layout that wraps its items onto new lines as the width shrinks, each at its size hint; the
// height follows the width, so a window that narrows grows the flow downwards.
class FlowLayout final : public QLayout {
    Q_OBJECT

public:
    explicit FlowLayout(int spacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int gap() const;
    // The shown items and their ideal sizes, in order.
    std::vector<FlowGeometry::Size> itemSizes(std::vector<QLayoutItem*>* shown = nullptr) const;

    QList<QLayoutItem*> items_;
};

} // namespace kl
