/*
 * Sends the file's URL to the file manager over D-Bus without waiting for the answer, and falls
 * back to openFolderOf when there is no bus connection or the reply is an error.
 */
#include "KinologApp/Views/FileManagerReveal.h"

#include "KLCore/FileURL.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFile>
#include <QUrl>

namespace kl {
namespace {

void openFolderOf(const std::filesystem::path& file) {
    const std::string folder = file.parent_path().native();
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(folder))));
}

} // namespace

void showInFileManager(const std::filesystem::path& file) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolderOf(file);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, so the single file is wrapped in a list.
    call << QStringList{QString::fromStdString(url::fileURLText(file))} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    // The lambda keeps its own copy of the path, because the reply comes after this function has
    // returned.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [file](QDBusPendingCallWatcher* done) {
        if (done->isError()) {
            openFolderOf(file);
        }
        done->deleteLater();
    });
}

} // namespace kl
