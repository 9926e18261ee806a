#pragma once

#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <optional>

namespace kl {

// The count on the program's launcher icon, as the desktop's launcher-entry D-Bus signal. Without
// a connected bus nothing is sent.
class LauncherBadge {
public:
    static constexpr const char* interfaceName = "com.canonical.Unity.LauncherEntry";
    static constexpr const char* objectPath = "/com/kinolog/app";

    explicit LauncherBadge(QDBusConnection connection = QDBusConnection::sessionBus(),
                           QString appURI = QStringLiteral("application://kinolog.desktop"));

    // Shows the count, or hides the badge for none.
    void show(std::optional<std::int64_t> count);

private:
    QDBusConnection connection_;
    QString appURI_;
};

} // namespace kl
