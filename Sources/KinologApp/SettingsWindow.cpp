#include "KinologApp/SettingsWindow.h"

namespace kl {

SettingsWindow::SettingsWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(QStringLiteral("Settings"));
    setMinimumSize(leastWidth, leastHeight);
    resize(idealWidth, idealHeight);
}

} // namespace kl
