#include "KinologApp/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

namespace kl {
namespace {

// Each path, as its bytes, followed by a NUL byte; a NUL cannot occur inside a path.
QByteArray encodePaths(const std::vector<std::filesystem::path>& files) {
    QByteArray message;
    for (const auto& file : files) {
        message.append(file.native().data(), static_cast<qsizetype>(file.native().size()));
        message.append('\0');
    }
    return message;
}

std::vector<std::filesystem::path> decodePaths(const QByteArray& message) {
    std::vector<std::filesystem::path> files;
    qsizetype start = 0;
    while (start < message.size()) {
        const qsizetype end = message.indexOf('\0', start);
        if (end < 0) {
            break; // an unterminated tail was cut short
        }
        if (end > start) {
            files.emplace_back(std::string(message.constData() + start, static_cast<std::size_t>(end - start)));
        }
        start = end + 1;
    }
    return files;
}

} // namespace

QString SingleInstance::nameFor(const std::filesystem::path& appSupportDirectory) {
    const std::string& folder = appSupportDirectory.native();
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(folder.data(), static_cast<qsizetype>(folder.size())), QCryptographicHash::Sha256);
    return QStringLiteral("kinolog-") + QString::fromLatin1(digest.toHex().left(32));
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    if (server_ != nullptr) {
        server_->close();
    }
}

bool SingleInstance::becomePrimary() {
    lock_ = std::make_unique<QLockFile>(QDir::temp().filePath(name_ + QStringLiteral(".lock")));
    lock_->setStaleLockTime(0); // only a lock whose process is gone is stale
    if (!lock_->tryLock(0)) {
        lock_.reset();
        return false;
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(name_); // a socket left behind by a process that is gone
    if (server_->listen(name_)) {
        connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    }
    return true;
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] { buffer->append(socket->readAll()); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            socket->deleteLater();
            Q_EMIT filesHandedOver(decodePaths(*buffer));
        });
    }
}

bool SingleInstance::handOver(const std::vector<std::filesystem::path>& files,
                              std::chrono::milliseconds timeout) const {
    const QByteArray message = encodePaths(files);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(name_);
        if (socket.waitForConnected(500)) {
            socket.write(message);
            bool delivered = true;
            while (delivered && socket.bytesToWrite() > 0) {
                delivered = socket.waitForBytesWritten(5000);
            }
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState) {
                socket.waitForDisconnected(5000);
            }
            return delivered;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QThread::msleep(100);
    }
}

} // namespace kl
