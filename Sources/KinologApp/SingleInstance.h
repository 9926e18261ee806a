#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QByteArray;
class QThread;

namespace kl {

// One running program per per-user folder. The first launch takes a lock on the per-user folder
// itself and listens on a local socket; a later launch finds the lock taken, hands its files to the
// first over the socket and ends once the first has acknowledged them, which it does only once it has
// kept them. Only the user may connect.
//
// The lock is the kernel's, on the per-user folder: nothing removed or replaced inside that folder
// frees it, and it goes with the process that holds it. A lock file in the private folder "run" inside
// the per-user folder names the holder: its process id, whether it is ending, and where its socket
// is. A later launch reaches the socket named there, whatever its own environment; only when the lock
// file names none (it was removed, or is being written, or names one that is refused) does it look
// where its own environment puts the socket. What the lock file says is believed only of the process that holds the
// lock, as the kernel's list of locks shows it; a socket it names is reached only when it is a socket of this user in
// a folder that only this user can enter, and otherwise counts as none.
//
// The socket lives in $XDG_RUNTIME_DIR when it is usable, else beside the lock file (or, should that
// path be too long for a socket, in a private folder of the temporary folder). Should that be too
// long as well, problem() says so and what makes it shorter.
//
// The running instance serves its socket on a thread of its own, so that a later launch is answered
// whatever this object's thread is doing: it takes the connections, calls the receiver there and
// looks at the socket and the lock file as soon as their folders change, and every few seconds, making
// again whichever was removed. What it reports (filesHandedOver, problemChanged) reaches this object's
// thread as queued calls. The serving thread is joined when the instance stops listening.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    // Where the instance of a per-user folder listens and keeps its lock.
    struct Names {
        std::filesystem::path folder;   // the per-user folder, which the lock is taken on
        QString socket;                 // where this process listens should it be the instance
        std::filesystem::path lockFile; // the lock file's full path, which names the holder
    };

    // The names for the per-user folder. Nothing is made on disk.
    static Names namesFor(const std::filesystem::path& appSupportDirectory);

    explicit SingleInstance(Names names, QObject* parent = nullptr);
    ~SingleInstance() override;

    // How often the running instance looks whether its socket and lock file are still there, besides
    // each change in their folders; zero: never. Set before becomePrimary.
    void setUpkeepInterval(std::chrono::milliseconds interval) { upkeepInterval_ = interval; }

    // How long a launch waits for a running instance that says it is ending before it gives up.
    void setEndWait(std::chrono::milliseconds wait) { endWait_ = wait; }
    std::chrono::milliseconds endWait() const { return endWait_; }

    // Waiting for the lock for as long as its holder runs.
    static constexpr std::chrono::milliseconds noLimit{-1};

    // True when this process is the one instance: it holds the lock and listens for later launches
    // (should it not manage to listen, it is the instance all the same and problem() says why). False
    // when another process still holds the lock after `wait` (noLimit: until the process holding it
    // has ended or is gone), or when the per-user folder cannot be locked or the lock file cannot be
    // made (lockError() says why).
    //
    // Later launches may connect from then on; their files are taken from the first pass of the event
    // loop of this object's thread on, so that a receiver set before then keeps every one of them.
    bool becomePrimary(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Takes no more files: a program that is ending closes its socket first, so that a later launch
    // never hands its files to a program that will not queue them. Its lock says that it is ending,
    // so that a later launch waits for its end (up to endWait()); from then on nothing is confirmed,
    // and a hand-over being kept is confirmed before. Returns once the serving thread has ended: no
    // call of the receiver runs then, and none comes.
    void stopListening();

    // Takes the files of a later launch before they are confirmed to it: true once they are kept
    // (on disk), false when they could not be, and the launch is then told that they were not
    // confirmed. Without a receiver every hand-over is confirmed as it arrives. The receiver may take
    // the files over (move them): filesHandedOver() then carries what it left. It is called on the
    // serving thread, one hand-over at a time in the order they arrive, until stopListening().
    using Receiver = std::function<bool(std::vector<std::filesystem::path>&& files)>;
    void setReceiver(Receiver receiver);

    enum class HandOver {
        taken,      // the running instance acknowledged the files
        refused,    // none listens, or it closed the connection without taking them: it is ending
        unanswered, // the files were sent whole and it did not answer in time (stopped, or held up): not
                    // taken, as it takes nothing from a launch that has stopped waiting for its answer
        notKept,    // it took the files and answered that it could not keep them on disk: it queues them,
                    // and its window says why
        notSent,    // it took the connection and not the whole message in time: nothing is taken
    };

    // Hands the files to the running instance, retrying while it is still starting up, for up to
    // `timeout`. An empty list still asks it to show its window.
    HandOver handOver(const std::vector<std::filesystem::path>& files, std::chrono::milliseconds timeout) const;

    enum class Launch {
        handedOver,
        primary,
        unanswered,  // HandOver::unanswered from an instance that is not ending: the files were not
                     // handed over
        notKept,     // HandOver::notKept: queued by the running instance, not kept on disk
        unreachable, // an instance runs, is not ending, and took no connection (or not the whole
                     // message) for `handOverTimeout`: the files were not handed over
        stillEnding, // the instance said that it is ending and still held the lock after endWait(): the
                     // files were not handed over
        noLock,      // the per-user folder could not be locked or the lock file not made: lockError()
                     // says why
    };

    // What a launch does when another instance may run: becomes the instance if none does; else
    // hands the files over, waiting up to `handOverTimeout` for the answer. While nothing listens it
    // tries the lock as well at each pass and becomes the instance as soon as the lock is free, so
    // that the files are queued here. While the running instance is ending it waits for it up to
    // endWait() (`stillEnding` after that), and calls `waiting` once when that takes more than half a
    // second; an ending instance that took the files and did not answer is not sent them again. An
    // instance that is not ending and takes no connection for `handOverTimeout` (its socket gone, or
    // never made) is `unreachable`. Should another launch become the instance meanwhile, the files go
    // to that one.
    Launch launch(const std::vector<std::filesystem::path>& files, std::chrono::milliseconds handOverTimeout,
                  const std::function<void()>& waiting);

    // The process id written in the lock file when a launch last found the lock taken, when that
    // process holds the lock; none otherwise, or when that cannot be told.
    std::optional<long long> holderProcessId() const { return holderProcessId_; }

    // Why a launch that ended `unreachable` could not have reached the instance (the path of the socket
    // is too long for one); empty when nothing it can tell.
    const QString& unreachableReason() const { return unreachableReason_; }

    // Why the per-user folder could not be locked or the lock file not made, when that failed.
    const QString& lockError() const { return lockError_; }

    // What keeps later launches from reaching the running instance now (its socket could not be made,
    // or its lock file, which names the socket, was removed and could not be made again); empty when
    // nothing does.
    const QString& problem() const { return problem_; }

Q_SIGNALS:
    // A later launch handed files over (possibly none): these, less what the receiver took over.
    void filesHandedOver(const std::vector<std::filesystem::path>& files);
    // problem() has changed.
    void problemChanged();

private:
    class Serving;
    enum class Lock { taken, held, failed };

    Lock tryLock();
    // Starts the serving thread and waits until it has listened once.
    void startServing();
    // From the first pass of this object's event loop: the serving thread takes hand-overs.
    void takeHandOvers();
    // Writes the lock file: this process, whether it is ending, and its socket. Called with lockMutex_
    // held; what keeps it from being written, else an empty text.
    QString writeLockFile();
    // On the serving thread: makes the lock file again when it was removed, replaced or written over;
    // what keeps it from being made, else an empty text.
    QString keepLock();
    // Whether the lock file is still the one this process wrote last, with the same text. Called with
    // lockMutex_ held.
    bool lockFileIsAsWritten() const;
    bool ending() const;
    void setProblem(QString problem);
    // One attempt at handing the message over; none when nothing listens.
    std::optional<HandOver> tryHandOver(const QByteArray& message, std::chrono::milliseconds answerWait) const;

    Names names_;
    Receiver receiver_;
    std::chrono::milliseconds upkeepInterval_{2000};
    std::chrono::milliseconds endWait_{20000};
    // Held while a hand-over is kept and confirmed, and while the instance starts to end: nothing is
    // confirmed once it says that it ends. Taken before lockMutex_.
    std::mutex handOverMutex_;
    // The per-user folder this process holds the lock on, the lock file it wrote last and whether it is
    // ending: written by this object's thread and, when the lock file is made again, by the serving
    // thread.
    mutable std::mutex lockMutex_;
    int lockedFolder_ = -1;
    std::optional<std::pair<unsigned long long, unsigned long long>> lockFileWritten_; // device, inode
    std::string lockFileText_;
    bool ending_ = false;
    std::unique_ptr<QThread> servingThread_;
    Serving* serving_ = nullptr; // lives on servingThread_ while it runs
    bool takingHandOvers_ = false;
    std::optional<long long> holderProcessId_;
    bool holderEnding_ = false;
    QString unreachableReason_;
    QString lockError_;
    QString problem_;
};

} // namespace kl
