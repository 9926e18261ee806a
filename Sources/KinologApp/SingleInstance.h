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
// ends. Both names derive from the per-user folder, and only the user may connect.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    // The socket name for the per-user folder (the lock file takes the same name).
    static QString nameFor(const std::filesystem::path& appSupportDirectory);

    explicit SingleInstance(QString name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the one instance: it holds the lock and now listens for later
    // launches. False when another process holds the lock.
    bool becomePrimary();

    // Hands the files to the running instance, retrying while it is still starting up, for up to
    // `timeout`. True when they were delivered. An empty list still asks it to show its window.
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
