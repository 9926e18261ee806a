#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

class QLocalServer;
class QLockFile;

namespace kl {

// One running program per per-user folder. The first launch takes a lock and listens on a local
// socket; a later launch finds the lock taken, hands its files to the first over the socket and
// ends once the first has acknowledged them. Both names derive from the per-user folder, and only the
// user may connect.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    // The socket name for the per-user folder (the lock file takes the same name).
    static QString nameFor(const std::filesystem::path& appSupportDirectory);

    explicit SingleInstance(QString name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the one instance: it holds the lock and now listens for later
    // launches. False when another process still holds the lock after `wait`.
    bool becomePrimary(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Takes no more files: a program that is ending closes its socket first, so that a later launch
    // never hands its files to a program that will not queue them.
    void stopListening();

    // Hands the files to the running instance, retrying while it is still starting up, for up to
    // `timeout`. True when it acknowledged them. An empty list still asks it to show its window.
    bool handOver(const std::vector<std::filesystem::path>& files, std::chrono::milliseconds timeout) const;

Q_SIGNALS:
    // A later launch handed these files over (possibly none).
    void filesHandedOver(const std::vector<std::filesystem::path>& files);

private:
    void acceptConnections();

    QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

} // namespace kl
