/*
 * Turns an optional count into one broadcast D-Bus signal over the connection taken at
 * construction, waiting for no reply.
 */
#include "KinologApp/LauncherBadge.h"

#include <QDBusMessage>
#include <QVariantMap>

namespace kl {

LauncherBadge::LauncherBadge(QDBusConnection connection, QString appURI)
    : connection_(std::move(connection)), appURI_(std::move(appURI)) {}

void LauncherBadge::show(std::optional<std::int64_t> count) {
    if (!connection_.isConnected()) {
        return;
    }
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(objectPath),
                                                     QString::fromLatin1(interfaceName), QStringLiteral("Update"));
    // Visibility follows whether a count was given, not its value: none sends 0 with count-visible
    // false, while a count of 0 is sent as visible.
    const QVariantMap properties{
        {QStringLiteral("count"), QVariant::fromValue(static_cast<qint64>(count.value_or(0)))},
        {QStringLiteral("count-visible"), count.has_value()},
    };
    signal << appURI_ << properties;
    connection_.send(signal);
}

} // namespace kl
