// The flow of the filter chips: its two geometry rules, and the layout that wraps widgets with them.
#include "KinologApp/Library/FlowLayout.h"

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kl {
namespace {

using FlowGeometry::Point;
using FlowGeometry::Size;

// One row of the table below. A given width comes back as the measured width even when the lines
// are narrower or a child is wider; without one the width is the sum of each child and its
// spacing, as in 50 + 6 + 30 + 6 + 40 + 6 = 138.
struct FlowCase {
    std::string name;
    std::optional<double> width;
    std::vector<Size> children;
    double spacing;
    Size measured;
    std::vector<Point> placed; // in a rectangle from 0 to the width (unbounded without one)
};

// Three chips of 50 by 20 in 110 show the rule: the second ends at 50 + 6 + 50 = 106 and fits, the
// third would end at 162 and so starts a line at y 20 + 6 = 26, which makes the height 46.
TEST(FlowGeometryTest, MeasuresAndPlacesAsTheTableSays) {
    const std::vector<FlowCase> cases = {
        {"no children", 100, {}, 6, {100, 0}, {}},
        {"no children, no width", std::nullopt, {}, 6, {0, 0}, {}},
        {"one line without a width, with a spacing after the last child",
         std::nullopt,
         {{50, 20}, {30, 10}, {40, 25}},
         6,
         {138, 25},
         {{0, 0}, {56, 0}, {92, 0}}},
        {"three chips in 110", 110, {{50, 20}, {50, 20}, {50, 20}}, 6, {110, 46}, {{0, 0}, {56, 0}, {0, 26}}},
        {"a child ending exactly at the edge stays", 110, {{50, 20}, {54, 20}}, 6, {110, 20}, {{0, 0}, {56, 0}}},
        {"one pixel more wraps", 110, {{50, 20}, {55, 20}}, 6, {110, 46}, {{0, 0}, {0, 26}}},
        {"width 0: a line per child", 0, {{50, 20}, {30, 10}, {40, 25}}, 6, {0, 67}, {{0, 0}, {0, 26}, {0, 42}}},
        {"a child wider than the width stands alone",
         110,
         {{50, 20}, {200, 30}, {40, 10}},
         6,
         {110, 72},
         {{0, 0}, {0, 26}, {0, 62}}},
        {"a line is as tall as its tallest child",
         120,
         {{40, 10}, {40, 30}, {40, 12}, {40, 8}},
         4,
         {120, 46},
         {{0, 0}, {44, 0}, {0, 34}, {44, 34}}},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FlowGeometry::sizeThatFits(c.width, c.children, c.spacing), c.measured);
        // Infinity stands for a missing width: no child can pass the edge, so all stay on one
        // line.
        const double maxX = c.width.value_or(std::numeric_limits<double>::infinity());
        EXPECT_EQ(FlowGeometry::placements(0, 0, maxX, c.children, c.spacing), c.placed);
    }
}

TEST(FlowGeometryTest, PlacesFromTheRectanglesCorner) {
    // The second child starts at 10 + 50 + 6 = 66. A third at 122 would end past 120, so it goes
    // back to x 10, not to 0, at y 5 + 26 = 31.
    EXPECT_THAT(FlowGeometry::placements(10, 5, 120, {{50, 20}, {50, 20}, {50, 20}}, 6),
                testing::ElementsAre(Point{10, 5}, Point{66, 5}, Point{10, 31}));
}

// A widget with a fixed ideal size, as a chip is.
QWidget* chip(QWidget* parent, int width, int height) {
    auto* widget = new QWidget(parent);
    widget->setFixedSize(width, height);
    return widget;
}

TEST(FlowLayoutTest, PlacesItsWidgetsAndAsksForTheHeightOfAWidth) {
    QWidget container;
    auto* flow = new FlowLayout(6, &container);
    flow->setContentsMargins(0, 0, 0, 0);
    std::vector<QWidget*> chips;
    for (int i = 0; i < 3; ++i) {
        chips.push_back(chip(&container, 50, 20));
        flow->addWidget(chips.back());
    }
    EXPECT_TRUE(flow->hasHeightForWidth());
    EXPECT_EQ(flow->heightForWidth(110), 46);
    EXPECT_EQ(flow->heightForWidth(400), 20);
    EXPECT_EQ(flow->heightForWidth(0), 20 * 3 + 2 * 6);
    // 3 * (50 + 6) = 168: the hint keeps the spacing after the last chip, as the geometry does
    // without a width.
    EXPECT_EQ(flow->sizeHint(), QSize(168, 20));

    flow->setGeometry(QRect(0, 0, 110, 46));
    EXPECT_EQ(chips[0]->geometry(), QRect(0, 0, 50, 20));
    EXPECT_EQ(chips[1]->geometry(), QRect(56, 0, 50, 20));
    EXPECT_EQ(chips[2]->geometry(), QRect(0, 26, 50, 20));

    // A hidden widget takes no place; margins move everything.
    chips[1]->hide();
    flow->setContentsMargins(3, 2, 3, 2);
    // 116 less the side margins leaves 110, where the two visible chips need 106: one line of 20,
    // with 2 above and 2 below. The last chip then starts at x 3 + 50 + 6 = 59.
    EXPECT_EQ(flow->heightForWidth(116), 24);
    flow->setGeometry(QRect(0, 0, 116, 24));
    EXPECT_EQ(chips[2]->geometry(), QRect(59, 2, 50, 20));
}

TEST(FlowLayoutTest, ChipsWrapAsTheWindowNarrows) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget(&window);
    auto* flow = new FlowLayout(6, bar);
    flow->setContentsMargins(0, 0, 0, 0);
    std::vector<QWidget*> chips;
    for (int i = 0; i < 3; ++i) {
        chips.push_back(chip(bar, 50, 20));
        flow->addWidget(chips.back());
    }
    auto* below = new QLabel(QStringLiteral("below"), &window);
    column->addWidget(bar);
    column->addWidget(below);
    // Takes the window's spare height, so the bar gets just the height its width asks for and the
    // label's y shows that height.
    column->addStretch();

    window.resize(400, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(20);
    EXPECT_EQ(chips[2]->pos(), QPoint(112, 0));
    EXPECT_EQ(below->y(), 20);

    window.resize(110, 200);
    QTest::qWait(20);
    EXPECT_EQ(chips[1]->pos(), QPoint(56, 0));
    EXPECT_EQ(chips[2]->pos(), QPoint(0, 26));
    EXPECT_EQ(below->y(), 46);

    // 60 holds one chip per line: the third line starts at 2 * 26 = 52 and the bar ends at 72.
    window.resize(60, 200);
    QTest::qWait(20);
    EXPECT_EQ(chips[2]->pos(), QPoint(0, 52));
    EXPECT_EQ(below->y(), 72);
}

} // namespace
} // namespace kl
