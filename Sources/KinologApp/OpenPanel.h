#pragma once

#include <QFileDialog>

#include <filesystem>
#include <vector>

namespace kl {

class AppState;

// The panel of "Open Video…": several files and folders may be chosen at once; files are offered
// when their extension is a video's.
class OpenPanel final : public QFileDialog {
    Q_OBJECT

public:
    explicit OpenPanel(QWidget* parent = nullptr);

    // What was chosen, in the panel's order, after the panel was accepted.
    const std::vector<std::filesystem::path>& chosenURLs() const { return chosen_; }

    void accept() override;

private:
    std::vector<std::filesystem::path> chosen_;
};

// Runs the panel modally and queues what was chosen; a cancelled panel does nothing.
void presentOpenPanel(AppState& appState, QWidget* parent);

} // namespace kl
