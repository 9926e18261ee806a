#pragma once

#include "KinologApp/SerialWorker.h"

#include <QLabel>
#include <QStackedWidget>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace kl {

class ScaledImageView;

// The queue's preview of a video: a picture from its middle, its file name, its duration and its
// size, in a small window beside the main window. The picture and the facts are read on a worker
// thread that the window owns; the window shows them when they arrive.
class QuickLookWindow final : public QWidget {
    Q_OBJECT

public:
    explicit QuickLookWindow(QWidget* parent = nullptr);
    ~QuickLookWindow() override;

    // Shows the window for the file and starts reading it; a file shown before is dropped.
    void showFile(const std::filesystem::path& file);
    // Hides the window without a closedByUser report.
    void dismiss();
    const std::optional<std::filesystem::path>& file() const { return file_; }

    QString nameText() const;
    QString factsText() const;
    // True once the file's picture has been read and is shown.
    bool showsPicture() const;

Q_SIGNALS:
    // The user closed the window.
    void closedByUser();
    // What was read of the shown file is on screen.
    void loaded();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Facts;
    void apply(std::uint64_t generation, const Facts& facts);

    std::optional<std::filesystem::path> file_;
    std::uint64_t generation_ = 0;
    QStackedWidget* pictureArea_;
    ScaledImageView* picture_;
    QLabel* placeholder_;
    QLabel* name_;
    QLabel* facts_;
    std::unique_ptr<SerialWorker> reader_; // last: stopped and joined first
};

} // namespace kl
