#include "AppTestSupport.h"

#include "KinologApp/LauncherBadge.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace kl::testing {
namespace {

// Records every launcher-entry signal seen on a bus.
class LauncherEntryListener final : public QObject {
    Q_OBJECT

public:
    struct Update {
        QString appURI;
        QVariantMap properties;
    };
    std::vector<Update> updates;

public Q_SLOTS:
    void update(const QString& appURI, const QVariantMap& properties) { updates.push_back({appURI, properties}); }
};

// A session bus of the test's own, ended with the test.
class PrivateBus {
public:
    PrivateBus() {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (daemon_.waitForStarted(5000) && daemon_.waitForReadyRead(5000)) {
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        }
    }
    ~PrivateBus() {
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

TEST(LauncherBadge, SendsTheCountAndHidesItForNone) {
    const PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    QDBusConnection listening = QDBusConnection::connectToBus(bus.address(), QStringLiteral("badge-listener"));
    QDBusConnection sending = QDBusConnection::connectToBus(bus.address(), QStringLiteral("badge-sender"));
    ASSERT_TRUE(listening.isConnected());
    LauncherEntryListener listener;
    ASSERT_TRUE(listening.connect(QString(), QString(), QString::fromLatin1(LauncherBadge::interfaceName),
                                  QStringLiteral("Update"), &listener, SLOT(update(QString, QVariantMap))));
    // The match rule goes to the bus without waiting for an answer; a call on the same connection
    // returns only after the bus has taken it, so no signal below can pass unseen on a busy machine.
    const QDBusMessage reply = listening.call(
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();

    LauncherBadge badge(sending);
    badge.show(3);
    badge.show(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return listener.updates.size() == 2; }));
    EXPECT_EQ(listener.updates[0].appURI, QStringLiteral("application://kinolog.desktop"));
    EXPECT_EQ(listener.updates[0].properties.value(QStringLiteral("count")).toLongLong(), 3);
    EXPECT_EQ(listener.updates[0].properties.value(QStringLiteral("count-visible")).toBool(), true);
    EXPECT_EQ(listener.updates[1].properties.value(QStringLiteral("count-visible")).toBool(), false);

    QDBusConnection::disconnectFromBus(QStringLiteral("badge-listener"));
    QDBusConnection::disconnectFromBus(QStringLiteral("badge-sender"));
}

} // namespace
} // namespace kl::testing

#include "LauncherBadgeTests.moc"
