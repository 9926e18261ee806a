#pragma once

#include "KinologApp/Views/JobStatusPresentation.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

class QFrame;

namespace kl {

// Runs a refresh at most once per interval: at once when the last run ended longer ago than the
// interval, else once when the interval has passed, however often it was asked for meanwhile. A
// refresh that took longer than the interval waits as long as it took, so that a slow refresh (a
// long list) still leaves the event loop at least half of the time instead of running once per
// change. Views use it to follow a stream of job changes at screen speed instead of once per
// change. An interval of 0 runs every request at once.
// One frame of the screen: how often the views follow job changes at most.
inline constexpr int frameIntervalMs = 16;

class RefreshThrottle final : public QObject {
    Q_OBJECT

public:
    RefreshThrottle(int intervalMs, std::function<void()> refresh, QObject* parent = nullptr);

    void request();
    // Runs a pending refresh now.
    void flush();
    bool pending() const { return timer_.isActive(); }

private:
    void run();

    int intervalMs_;
    std::function<void()> refresh_;
    QElapsedTimer sinceLastRun_; // since the end of the last run
    qint64 lastRunMs_ = 0;       // how long the last run took
    QTimer timer_;
};

// A turning arc: a progress of unknown length.
class BusySpinner final : public QWidget {
    Q_OBJECT

public:
    explicit BusySpinner(int diameter, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {diameter_, diameter_}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int diameter_;
    int angle_ = 0;
    QTimer timer_;
};

// A progress of known length, 0 ... 1. A value that is not a number shows as 0.
class FractionBar final : public QProgressBar {
    Q_OBJECT

public:
    explicit FractionBar(int maximumWidth, QWidget* parent = nullptr);
    void setFraction(double fraction);
    double fraction() const;
};

// One line of plain text shortened in the middle when it does not fit; the whole text is its tooltip then.
class ElidedLabel final : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateShown();

    QString fullText_;
};

// A symbol at a fixed size in one colour.
class SymbolView final : public QLabel {
    Q_OBJECT

public:
    SymbolView(int size, QWidget* parent = nullptr);
    void setSymbol(std::string_view symbol, ColorRole color);

private:
    int size_;
};

// A rounded area in the text background colour, for blocks of machine text.
class RoundedPanel final : public QWidget {
    Q_OBJECT

public:
    RoundedPanel(double radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
};

// A row of exclusive buttons, one per choice; the label is its accessible name.
class SegmentedControl final : public QWidget {
    Q_OBJECT

public:
    SegmentedControl(const QString& label, const std::vector<QString>& titles, QWidget* parent = nullptr);

    int currentIndex() const;
    // Changes the choice without sending choiceMade.
    void setCurrentIndex(int index);
    QAbstractButton* button(int index) const;

Q_SIGNALS:
    // The user picked another choice.
    void choiceMade(int index);

private:
    QButtonGroup group_;
};

// A picture scaled up or down to fit, keeping its proportions, centred on black.
class ScaledImageView final : public QWidget {
    Q_OBJECT

public:
    explicit ScaledImageView(QWidget* parent = nullptr);
    void setImage(QImage image);
    const QImage& image() const { return image_; }
    // Where the picture is drawn inside the widget.
    QRect imageRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    QImage shown_; // image_ at the size it was last drawn
};

// A thin horizontal line.
QFrame* makeDivider(QWidget* parent);

// Every picker, slider and spin box in `root` (itself included) takes the mouse wheel only while it has
// keyboard focus, and the wheel does not give it focus: passing over one, the wheel scrolls the form
// around it instead of changing its value. Scroll bars keep the wheel.
void takeWheelOnlyWithFocus(QWidget* root);

// Keeps a purely decorative widget away from assistive technology: it reports itself invisible, as a
// hidden widget does, while it stays on screen. Call it before anything asks for the widget's
// accessible interface.
void hideFromAccessibility(QWidget* widget);

// A path a dialog gave, byte for byte as the file system names it.
std::filesystem::path localPath(const QString& file);

// Qt's own folder dialog, its accept button reading `acceptLabel`; none when cancelled.
std::optional<std::filesystem::path> chooseFolderInDialog(QWidget* parent, const QString& acceptLabel);

} // namespace kl
