#pragma once

#include <QWidget>

namespace kl {

// The settings window, opened from the menu; it hides when closed.
class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int leastWidth = 560;
    static constexpr int leastHeight = 500;
    static constexpr int idealWidth = 640;
    static constexpr int idealHeight = 680;

    explicit SettingsWindow(QWidget* parent = nullptr);
};

} // namespace kl
