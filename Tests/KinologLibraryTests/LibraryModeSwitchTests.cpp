/*
 * Shows a ContentView, switches it from queue to library and back, and compares the window
 * rectangles of the two picker buttons after each switch, so that a shift or a resize by one pixel
 * fails the test.
 */
#include "LibraryTestSupport.h"

#include "KinologApp/Library/LibraryView.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ContentView.h"

#include <QAbstractButton>
#include <QTest>

#include <gmock/gmock.h>

namespace kl::test {
namespace {

// The mode picker stays in place while the window switches between the queue and the library.
TEST(LibraryModeSwitch, TheModePickerStaysInPlace) {
    ViewHarness harness;
    ContentActions actions;
    actions.refreshIntervalMs = 0;
    actions.makeLibrary = [&](QWidget* page) {
        return new LibraryView(harness.appState(), LibraryViewActions::real(), {}, page);
    };
    ContentView view(harness.appState(), actions);
    view.resize(1100, 700);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const auto pickerPlace = [&](AppMode mode) {
        view.setMode(mode);
        // Layout requests are posted events, so a few rounds let the new page settle before the
        // buttons are measured.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
        std::vector<QRect> buttons;
        for (int i = 0; i < 2; ++i) {
            // Mapping to the window rather than to the picker itself also catches a picker that
            // moves as a whole.
            const QAbstractButton* button = view.modePicker()->button(i);
            buttons.emplace_back(button->mapTo(&view, QPoint(0, 0)), button->size());
        }
        return buttons;
    };
    const std::vector<QRect> inQueue = pickerPlace(AppMode::queue);
    EXPECT_EQ(pickerPlace(AppMode::library), inQueue);
    EXPECT_EQ(pickerPlace(AppMode::queue), inQueue);
}

} // namespace
} // namespace kl::test
