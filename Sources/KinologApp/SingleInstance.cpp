#include "KinologApp/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace kl {
namespace {

// The byte the first instance answers once it has taken a message and kept its files, and the one it
// answers when it could not keep them.
constexpr char acknowledgement = '\x06';
constexpr char notKept = '\x15';

// How long a launch waits for a program that is ending before it says so.
constexpr std::chrono::milliseconds waitingNotice{500};

// Each path, as its bytes, followed by a NUL byte (a NUL cannot occur inside a path); an empty entry
// ends the message.
QByteArray encodePaths(const std::vector<std::filesystem::path>& files) {
    QByteArray message;
    for (const auto& file : files) {
        if (file.empty()) {
            continue;
        }
        message.append(file.native().data(), static_cast<qsizetype>(file.native().size()));
        message.append('\0');
    }
    message.append('\0');
    return message;
}

// The paths of a whole message; none while its end has not arrived.
std::optional<std::vector<std::filesystem::path>> decodePaths(const QByteArray& message) {
    std::vector<std::filesystem::path> files;
    qsizetype start = 0;
    while (start < message.size()) {
        const qsizetype end = message.indexOf('\0', start);
        if (end < 0) {
            return std::nullopt; // the rest is still on its way
        }
        if (end == start) {
            return files;
        }
        files.emplace_back(std::string(message.constData() + start, static_cast<std::size_t>(end - start)));
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

QString SingleInstance::nameFor(const std::filesystem::path& appSupportDirectory) {
    const std::string& folder = appSupportDirectory.native();
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(folder.data(), static_cast<qsizetype>(folder.size())), QCryptographicHash::Sha256);
    return QStringLiteral("kinolog-") + QString::fromLatin1(digest.toHex().left(32));
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() { stopListening(); }

void SingleInstance::stopListening() {
    if (server_ != nullptr) {
        server_->close();
        delete server_;
        server_ = nullptr;
    }
}

bool SingleInstance::becomePrimary(std::chrono::milliseconds wait) {
    lock_ = std::make_unique<QLockFile>(QDir::temp().filePath(name_ + QStringLiteral(".lock")));
    lock_->setStaleLockTime(0); // only a lock whose process is gone is stale
    const int waitMs = wait < std::chrono::milliseconds(0)
                           ? -1
                           : static_cast<int>(std::min<std::int64_t>(wait.count(), std::numeric_limits<int>::max()));
    if (!lock_->tryLock(waitMs)) {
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
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const auto take = [this, socket, buffer] {
            buffer->append(socket->readAll());
            std::optional<std::vector<std::filesystem::path>> files = decodePaths(*buffer);
            if (!files) {
                return;
            }
            disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
            // Confirmed only once kept: the later launch may end then.
            const bool kept = !receiver_ || receiver_(std::move(*files));
            socket->write(kept ? &acknowledgement : &notKept, 1);
            socket->flush();
            Q_EMIT filesHandedOver(*files);
        };
        connect(socket, &QLocalSocket::readyRead, this, take);
        if (socket->bytesAvailable() > 0) {
            take(); // what arrived before the connection was taken
        }
    }
}

std::optional<SingleInstance::HandOver> SingleInstance::tryHandOver(const QByteArray& message,
                                                                    std::chrono::milliseconds answerWait) const {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(500)) {
        return std::nullopt;
    }
    socket.write(message);
    bool sent = true;
    while (sent && socket.bytesToWrite() > 0) {
        sent = socket.waitForBytesWritten(5000);
    }
    // Delivered only once the first instance says so: one that is ending takes nothing.
    const int answerWaitMs =
        static_cast<int>(std::clamp<std::int64_t>(answerWait.count(), 1000, std::numeric_limits<int>::max()));
    std::optional<char> answer;
    while (sent && !answer && socket.waitForReadyRead(answerWaitMs)) {
        const QByteArray read = socket.readAll();
        if (!read.isEmpty()) {
            answer = read.front();
        }
    }
    // Closed by the other side without an answer: it is ending and took nothing.
    const bool closed = !answer && socket.state() == QLocalSocket::UnconnectedState;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(1000);
    }
    if (answer == acknowledgement) {
        return HandOver::taken;
    }
    return closed ? HandOver::refused : HandOver::unanswered;
}

SingleInstance::HandOver SingleInstance::handOver(const std::vector<std::filesystem::path>& files,
                                                  std::chrono::milliseconds timeout) const {
    const QByteArray message = encodePaths(files);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (const std::optional<HandOver> attempt = tryHandOver(message, left)) {
            return *attempt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return HandOver::refused;
        }
        QThread::msleep(100);
    }
}

SingleInstance::Launch SingleInstance::launch(const std::vector<std::filesystem::path>& files,
                                              std::chrono::milliseconds handOverTimeout,
                                              const std::function<void()>& waiting) {
    if (becomePrimary()) {
        return Launch::primary;
    }
    const QByteArray message = encodePaths(files);
    const auto started = std::chrono::steady_clock::now();
    bool told = false;
    while (true) {
        switch (tryHandOver(message, handOverTimeout).value_or(HandOver::refused)) {
        case HandOver::taken:
            return Launch::handedOver;
        case HandOver::unanswered:
            return Launch::unconfirmed;
        case HandOver::refused:
            break;
        }
        // Nothing takes the files: the running instance is ending (or has only just taken the lock).
        // Once its lock is free this one is the instance and queues them, however long that end took.
        if (becomePrimary()) {
            return Launch::primary;
        }
        if (!told && std::chrono::steady_clock::now() - started >= waitingNotice) {
            told = true;
            if (waiting) {
                waiting();
            }
        }
        QThread::msleep(100);
    }
}

} // namespace kl
