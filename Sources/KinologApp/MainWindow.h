#pragma once

#include <QMainWindow>

namespace kl {

class AppState;
class RootView;
class UpdaterViewModel;

// The main window "kinolog" with the program's menus. Closing it only hides it.
class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int leastWidth = 980;
    static constexpr int leastHeight = 600;

    MainWindow(AppState& appState, UpdaterViewModel& updater, QWidget* parent = nullptr);

    RootView& rootView() const { return *rootView_; }

Q_SIGNALS:
    // Each time the window comes on screen.
    void shown();
    void settingsRequested();
    void quitRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void addMenus(UpdaterViewModel& updater);

    AppState& appState_;
    RootView* rootView_;
};

} // namespace kl
