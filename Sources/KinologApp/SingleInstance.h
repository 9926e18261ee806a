#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QByteArray;
class QLocalServer;
class QLockFile;

namespace kl {

// One running program per per-user folder. The first launch takes a lock and listens on a local
// socket; a later launch finds the lock taken, hands its files to the first over the socket and
// ends once the first has acknowledged them, which it does only once it has kept them. Both names
// derive from the per-user folder, and only the user may connect.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    // The socket name for the per-user folder (the lock file takes the same name).
    static QString nameFor(const std::filesystem::path& appSupportDirectory);

    explicit SingleInstance(QString name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Waiting for the lock for as long as its holder runs.
    static constexpr std::chrono::milliseconds noLimit{-1};

    // True when this process is the one instance: it holds the lock and now listens for later
    // launches. False when another process still holds the lock after `wait` (noLimit: until the
    // process holding it has ended or is gone).
    bool becomePrimary(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Takes no more files: a program that is ending closes its socket first, so that a later launch
    // never hands its files to a program that will not queue them.
    void stopListening();

    // Takes the files of a later launch before they are confirmed to it: true once they are kept
    // (on disk), false when they could not be, and the launch is then told that they were not
    // confirmed. Without a receiver every hand-over is confirmed as it arrives. The receiver may take
    // the files over (move them): filesHandedOver() then carries what it left.
    using Receiver = std::function<bool(std::vector<std::filesystem::path>&& files)>;
    void setReceiver(Receiver receiver) { receiver_ = std::move(receiver); }

    enum class HandOver {
        taken,      // the running instance acknowledged the files
        refused,    // none listens, or it closed the connection without taking them: it is ending
        unanswered, // it read them and did not confirm them (no answer in time, or they could not be
                    // kept): whether it queues them is not known
    };

    // Hands the files to the running instance, retrying while it is still starting up, for up to
    // `timeout`. An empty list still asks it to show its window.
    HandOver handOver(const std::vector<std::filesystem::path>& files, std::chrono::milliseconds timeout) const;

    enum class Launch { handedOver, primary, unconfirmed };

    // What a launch does when another instance may run: becomes the instance if none does; else
    // hands the files over, waiting up to `handOverTimeout` for the answer. While nothing listens
    // (the running instance is ending, or only starting) it tries the lock as well at each pass and
    // becomes the instance as soon as the lock is free, so that the files are queued here; it calls
    // `waiting` once when that takes more than half a second. Should another launch become the
    // instance meanwhile, the files go to that one. Files are never dropped: `unconfirmed` means
    // they reached the running instance, which did not confirm them.
    Launch launch(const std::vector<std::filesystem::path>& files, std::chrono::milliseconds handOverTimeout,
                  const std::function<void()>& waiting);

Q_SIGNALS:
    // A later launch handed these files over (possibly none).
    void filesHandedOver(const std::vector<std::filesystem::path>& files);

private:
    void acceptConnections();
    // One attempt at handing the message over; none when nothing listens.
    std::optional<HandOver> tryHandOver(const QByteArray& message, std::chrono::milliseconds answerWait) const;

    QString name_;
    Receiver receiver_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

} // namespace kl
