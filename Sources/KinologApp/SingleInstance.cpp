#include "KinologApp/SingleInstance.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/SafeFile.h"
#include "KLPersistence/StoreFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kl {
namespace {

// The byte the first instance answers once it has taken a message and kept its files, and the one it
// answers when it could not keep them.
constexpr char acknowledgement = '\x06';
constexpr char notKept = '\x15';

// How long a launch waits for a program that is ending before it says so.
constexpr std::chrono::milliseconds waitingNotice{500};

// The longest socket path: the toolkit first binds the socket in a folder named after it with six
// characters added ("<path>XXXXXX/s") and then renames it into place.
constexpr std::size_t longestSocketPath = sizeof(sockaddr_un::sun_path) - 1 - 8;

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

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

// A folder only this user can enter: owned by the user, mode 0700.
bool isPrivateFolder(const struct stat& status) {
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 0777) == 0700;
}

// $XDG_RUNTIME_DIR when it is absolute, a private folder and writable; none otherwise.
std::optional<std::filesystem::path> runtimeFolder() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    struct stat status {};
    if (::stat(value, &status) != 0 || !isPrivateFolder(status) || ::access(value, W_OK | X_OK) != 0) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

// Makes the folder of the socket or the lock when it is missing, as a private folder, and makes sure
// that it is one; an empty text when it is, else why not.
QString makePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored); // a failure shows in mkdir's
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return QStringLiteral("Could not make the folder %1: %2")
            .arg(QFile::decodeName(folder.c_str()), errorText(errno));
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        return QStringLiteral("Could not make the folder %1: %2")
            .arg(QFile::decodeName(folder.c_str()), errorText(errno));
    }
    if (S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 0777) != 0700) {
        ::chmod(folder.c_str(), 0700);
        ::lstat(folder.c_str(), &status);
    }
    if (!isPrivateFolder(status)) {
        return QStringLiteral("%1 is not a folder that only this user can enter")
            .arg(QFile::decodeName(folder.c_str()));
    }
    return {};
}

using FileIdentity = std::pair<unsigned long long, unsigned long long>;

std::optional<FileIdentity> identityOf(const char* path) {
    struct stat status {};
    if (::lstat(path, &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity(status.st_dev, status.st_ino);
}

// The longest text the lock file holds: a process id, a word and a socket's path.
constexpr std::int64_t longestLockFile = 512;

// The lock file's text: the holder's process id and whether it is ending on the first line, the path
// of its socket on the second.
std::string holderText(bool ending, const QString& socket) {
    std::string text = std::to_string(::getpid()) + (ending ? " ending\n" : " running\n");
    text += QFile::encodeName(socket).toStdString();
    text += '\n';
    return text;
}

struct Holder {
    std::optional<long long> processId;
    bool ending = false;
    // The socket the lock file names; none when it names none or cannot be read.
    std::optional<QString> socket;
};

// What the lock file says, read as outside input: a regular file of bounded size, each part taken only
// when it is well-formed. A file that cannot be read (missing, only just being written) names nobody.
Holder readHolder(const std::filesystem::path& lockFile) {
    std::string text;
    try {
        text = SafeFile::readBounded(lockFile, longestLockFile);
    } catch (const std::exception&) {
        return {};
    }
    Holder holder;
    const std::size_t lineEnd = text.find('\n');
    if (lineEnd == std::string::npos) {
        return holder;
    }
    const std::string_view first = std::string_view(text).substr(0, lineEnd);
    long long processId = 0;
    const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), processId);
    if (error != std::errc() || processId <= 0) {
        return holder;
    }
    const std::string_view state(end, static_cast<std::size_t>(first.data() + first.size() - end));
    if (state != " running" && state != " ending") {
        return holder;
    }
    holder.processId = processId;
    holder.ending = state == " ending";
    // The socket's path is the rest, less its final line break (a path may hold line breaks itself).
    std::string_view socket = std::string_view(text).substr(lineEnd + 1);
    if (!socket.ends_with('\n')) {
        return holder;
    }
    socket.remove_suffix(1);
    const QByteArray bytes(socket.data(), static_cast<qsizetype>(socket.size()));
    const QString name = QFile::decodeName(bytes);
    if (!bytes.startsWith('/') || bytes.contains('\0') || QFile::encodeName(name) != bytes) {
        return holder;
    }
    holder.socket = name;
    return holder;
}

// True when the path is a socket of this user in a folder that only this user can enter: nobody else
// can have put it there, or can swap it before the connection is made.
bool isOwnSocket(const QString& socket) {
    const QByteArray path = QFile::encodeName(socket);
    struct stat status {};
    if (!path.startsWith('/') || static_cast<std::size_t>(path.size()) > longestSocketPath ||
        ::lstat(path.constData(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) {
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(path.constData()).parent_path();
    return ::stat(folder.c_str(), &status) == 0 && isPrivateFolder(status);
}

// Why no socket can be made at the path: it is too long for one; an empty text when it is not.
QString socketPathProblem(const QString& socket) {
    const qsizetype length = QFile::encodeName(socket).size();
    if (static_cast<std::size_t>(length) <= longestSocketPath) {
        return {};
    }
    return QStringLiteral("the path of its socket, %1, is %2 bytes long, and a socket's path can have at most %3; a "
                          "shorter XDG_RUNTIME_DIR (a folder only you can enter), XDG_DATA_HOME or TMPDIR makes it "
                          "short enough")
        .arg(socket)
        .arg(length)
        .arg(longestSocketPath);
}

// Whether the process holds a lock taken with flock on the file with this inode, as the kernel's list
// of locks says; none when that list cannot be read. The device is not compared: the list shows the
// file system's, which is not always the one stat reports (subvolumes, overlays).
std::optional<bool> holdsLock(long long processId, ino_t inode) {
    std::ifstream locks("/proc/locks");
    if (!locks) {
        return std::nullopt;
    }
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5317723 0 EOF"; a waiter has "->" before its kind.
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, device;
        long long holder = 0;
        if (!(fields >> number >> kind >> advisory >> mode >> holder >> device) || kind != "FLOCK" ||
            holder != processId) {
            continue;
        }
        const std::size_t colon = device.rfind(':');
        unsigned long long lockedInode = 0;
        if (colon == std::string::npos ||
            std::from_chars(device.data() + colon + 1, device.data() + device.size(), lockedInode).ec != std::errc()) {
            continue;
        }
        if (lockedInode == inode) {
            return true;
        }
    }
    return false;
}

// Whether the process the lock file names holds the lock on the folder; none when that cannot be told.
std::optional<bool> namesTheHolder(const Holder& holder, const std::filesystem::path& folder) {
    if (!holder.processId) {
        return false;
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return holdsLock(*holder.processId, status.st_ino);
}

// Whether the launch at the other end has closed the connection: it stopped waiting for the answer,
// said that its files were not handed over, and may give them again.
bool launchHasLeft(const QLocalSocket& socket) {
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0) {
        return true;
    }
    char next = 0;
    const ssize_t peeked = ::recv(static_cast<int>(descriptor), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

} // namespace

// The serving thread's side of the running instance: the socket, its connections and the upkeep.
// Made on the serving thread and used there only, but for its deletion once that thread has ended.
class SingleInstance::Serving final : public QObject {
public:
    Serving(SingleInstance& owner, QString socketName, const std::filesystem::path& lockFile,
            std::chrono::milliseconds upkeepInterval)
        : owner_(owner), socketName_(std::move(socketName)), lockFolder_(lockFile.parent_path()),
          lockFile_(QFile::decodeName(lockFile.c_str())), upkeepInterval_(upkeepInterval) {}

    // Listens and starts the upkeep; what keeps later launches from reaching this instance, else an
    // empty text.
    QString start() {
        server_ = new QLocalServer(this);
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server_, &QLocalServer::newConnection, this, &Serving::acceptConnections);
        listen();
        if (upkeepInterval_ > std::chrono::milliseconds(0)) {
            // A removal is seen at once, so that a launch right after it finds both made again; the
            // timer makes the folders again should they go as a whole, and sees what the watch missed.
            folderWatch_ = new QFileSystemWatcher(this);
            connect(folderWatch_, &QFileSystemWatcher::directoryChanged, this, &Serving::keepUp);
            connect(folderWatch_, &QFileSystemWatcher::fileChanged, this, &Serving::keepUp); // written over
            upkeep_ = new QTimer(this);
            connect(upkeep_, &QTimer::timeout, this, &Serving::keepUp);
            upkeep_->start(upkeepInterval_);
            keepUp();
        }
        startedUp_ = true;
        return reported_;
    }

    // Takes hand-overs from now on, those already waiting first.
    void takeHandOvers(Receiver receiver) {
        receiver_ = std::move(receiver);
        taking_ = true;
        acceptConnections();
    }
    void setReceiver(Receiver receiver) { receiver_ = std::move(receiver); }

    // Closes the socket and every connection: nothing is taken from then on.
    void stop() {
        taking_ = false;
        delete upkeep_;
        upkeep_ = nullptr;
        delete folderWatch_;
        folderWatch_ = nullptr;
        delete server_; // with its connections
        server_ = nullptr;
    }

private:
    void listen() {
        // Connections already taken go on; only new ones wait for the socket made again.
        server_->close();
        socketFile_.reset();
        const QByteArray socketPath = QFile::encodeName(socketName_);
        QString error = socketPathProblem(socketName_);
        if (error.isEmpty()) {
            error = makePrivateFolder(std::filesystem::path(socketPath.constData()).parent_path());
        }
        if (error.isEmpty()) {
            QLocalServer::removeServer(socketName_); // one left behind by a process that is gone, or by this one
            const auto folderInTheWay = [&socketPath] {
                struct stat status {};
                return ::lstat(socketPath.constData(), &status) == 0 && S_ISDIR(status.st_mode);
            };
            // Looked at before and after the attempt: the toolkit has no words of its own for a folder
            // at the name, and one being removed meanwhile is gone by the second look.
            if (folderInTheWay()) {
                error = QStringLiteral("a folder is in the way at %1, where its socket goes").arg(socketName_);
            } else if (server_->listen(socketName_)) {
                socketFile_ = identityOf(socketPath.constData());
            } else if (folderInTheWay()) {
                error = QStringLiteral("a folder is in the way at %1, where its socket goes").arg(socketName_);
            } else {
                error = server_->errorString();
            }
        }
        listenError_ = error.isEmpty()
                           ? QString()
                           : QStringLiteral("Later launches cannot hand their files to this kinolog: ") + error;
        report(lockProblem_.isEmpty() ? listenError_ : lockProblem_);
    }

    // Makes the socket and the lock file again when they were removed.
    void keepUp() {
        if (server_ == nullptr) {
            return;
        }
        lockProblem_ = owner_.keepLock();
        const QString socketFolder = QFileInfo(socketName_).absolutePath();
        for (const QString& folder : {socketFolder, QFile::decodeName(lockFolder_.c_str())}) {
            if (folderWatch_ != nullptr && !folderWatch_->directories().contains(folder) && QFileInfo(folder).isDir()) {
                folderWatch_->addPath(folder);
            }
        }
        // The lock file itself, which may be written over in place without its folder changing; the
        // watch goes with the file it was on when that is replaced, and is put on the new one here.
        if (folderWatch_ != nullptr && !folderWatch_->files().contains(lockFile_) && QFileInfo(lockFile_).isFile()) {
            folderWatch_->addPath(lockFile_);
        }
        if (!owner_.ending() &&
            (!socketFile_ || identityOf(QFile::encodeName(socketName_).constData()) != socketFile_)) {
            listen();
        }
        report(lockProblem_.isEmpty() ? listenError_ : lockProblem_);
    }

    // Tells the owner what keeps later launches from reaching this instance, when that has changed:
    // queued, but at the start, whose problem start() returns.
    void report(const QString& problem) {
        if (problem == reported_) {
            return;
        }
        reported_ = problem;
        if (startedUp_) {
            QMetaObject::invokeMethod(
                &owner_, [owner = &owner_, problem] { owner->setProblem(problem); }, Qt::QueuedConnection);
        }
    }

    void acceptConnections() {
        if (!taking_) {
            return; // the connections wait until hand-overs are taken
        }
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] { take(*socket, *buffer); });
            if (socket->bytesAvailable() > 0) {
                take(*socket, *buffer); // what arrived before the connection was taken
            }
        }
    }

    void take(QLocalSocket& socket, QByteArray& buffer) {
        // The message ends with an empty entry: a zero byte first, or two in a row, which no path
        // holds. Only what arrived now is searched for it, so that a long message that comes in many
        // pieces is decoded once.
        const qsizetype searchFrom = std::max<qsizetype>(0, buffer.size() - 1);
        buffer.append(socket.readAll());
        static const QByteArray endOfMessage("\0\0", 2);
        if (buffer.isEmpty() || (buffer.front() != '\0' && buffer.indexOf(endOfMessage, searchFrom) < 0)) {
            return;
        }
        std::optional<std::vector<std::filesystem::path>> files = decodePaths(buffer);
        if (!files) {
            return;
        }
        disconnect(&socket, &QLocalSocket::readyRead, this, nullptr);
        buffer.clear();
        {
            // A program that has said that it ends takes nothing more: the connection closes unanswered,
            // and the later launch waits for the end and queues its files itself. One being kept when
            // the end begins is confirmed before the lock file says so.
            const std::lock_guard handingOver(owner_.handOverMutex_);
            // Nor does it take what a launch left behind when it stopped waiting (this program was
            // stopped, or held up): that launch has said that its files were not handed over.
            if (owner_.ending() || launchHasLeft(socket)) {
                socket.abort();
                return;
            }
            // Confirmed only once kept: the later launch may end then.
            const bool kept = !receiver_ || receiver_(std::move(*files));
            socket.write(kept ? &acknowledgement : &notKept, 1);
            socket.flush();
        }
        // What the receiver left, moved, not copied.
        QMetaObject::invokeMethod(
            &owner_,
            [owner = &owner_, left = std::make_shared<std::vector<std::filesystem::path>>(std::move(*files))] {
                Q_EMIT owner->filesHandedOver(*left);
            },
            Qt::QueuedConnection);
    }

    SingleInstance& owner_;
    const QString socketName_;
    const std::filesystem::path lockFolder_;
    const QString lockFile_;
    const std::chrono::milliseconds upkeepInterval_;
    Receiver receiver_;
    bool taking_ = false;
    bool startedUp_ = false;
    QLocalServer* server_ = nullptr;
    QTimer* upkeep_ = nullptr;
    QFileSystemWatcher* folderWatch_ = nullptr;
    // The socket file this instance made, to notice when it is removed or replaced.
    std::optional<FileIdentity> socketFile_;
    QString listenError_;
    QString lockProblem_;
    QString reported_;
};

SingleInstance::Names SingleInstance::namesFor(const std::filesystem::path& appSupportDirectory) {
    const std::filesystem::path run = appSupportDirectory / "run";
    Names names;
    names.folder = appSupportDirectory;
    names.lockFile = run / "kinolog.lock";
    const std::string& folder = appSupportDirectory.native();
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(folder.data(), static_cast<qsizetype>(folder.size())), QCryptographicHash::Sha256);
    const std::string name = "kinolog-" + digest.toHex().left(32).toStdString();
    // The socket goes where nothing removes old files while the program runs: the runtime folder,
    // else beside the lock. A per-user folder whose path is too long to hold a socket leaves only the
    // temporary folder, where the running instance makes its socket again should a cleaner remove it.
    std::vector<std::filesystem::path> places;
    if (std::optional<std::filesystem::path> runtime = runtimeFolder()) {
        places.push_back(*runtime / name);
    }
    places.push_back(run / "kinolog"); // the folder tells it from others
    for (const std::filesystem::path& place : places) {
        const QString text = QFile::decodeName(place.c_str());
        if (place.is_absolute() && place.native().size() <= longestSocketPath &&
            QFile::encodeName(text) == place.c_str()) {
            names.socket = text;
            return names;
        }
    }
    names.socket = QDir::tempPath() + QStringLiteral("/kinolog-%1/").arg(::geteuid()) + QString::fromStdString(name);
    return names;
}

SingleInstance::SingleInstance(Names names, QObject* parent) : QObject(parent), names_(std::move(names)) {}

SingleInstance::~SingleInstance() {
    stopListening();
    if (lockedFolder_ >= 0) {
        // The lock goes first: a launch that finds it still held finds the lock file saying that this
        // instance is ending, never a lock held by nobody it can name (which it would give up on). The
        // file goes unless a later holder has written its own meanwhile.
        ::close(lockedFolder_);
        if (lockFileWritten_ && identityOf(names_.lockFile.c_str()) == lockFileWritten_) {
            ::unlink(names_.lockFile.c_str());
        }
    }
}

void SingleInstance::stopListening() {
    {
        const std::lock_guard handingOver(handOverMutex_);
        const std::lock_guard lock(lockMutex_);
        if (!ending_ && lockedFolder_ >= 0) {
            ending_ = true;
            writeLockFile(); // should it fail, a later launch that cannot reach this one says so
        }
        ending_ = true;
    }
    if (servingThread_ != nullptr) {
        QMetaObject::invokeMethod(
            serving_, [serving = serving_] { serving->stop(); }, Qt::BlockingQueuedConnection);
        servingThread_->quit();
        servingThread_->wait();
        delete serving_;
        serving_ = nullptr;
        servingThread_.reset();
    }
}

void SingleInstance::setReceiver(Receiver receiver) {
    receiver_ = std::move(receiver);
    if (takingHandOvers_ && serving_ != nullptr) {
        // In effect for the next hand-over the serving thread reads.
        QMetaObject::invokeMethod(
            serving_, [serving = serving_, receiver = receiver_] { serving->setReceiver(receiver); },
            Qt::BlockingQueuedConnection);
    }
}

bool SingleInstance::ending() const {
    const std::lock_guard lock(lockMutex_);
    return ending_;
}

SingleInstance::Lock SingleInstance::tryLock() {
    lockError_.clear();
    const std::lock_guard lock(lockMutex_);
    if (lockedFolder_ >= 0) {
        return Lock::taken;
    }
    const QString shownFolder = QFile::decodeName(names_.folder.c_str());
    std::error_code ignored;
    std::filesystem::create_directories(names_.folder, ignored); // a failure shows in open's
    const int folder = ::open(names_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        lockError_ = QStringLiteral("Could not open the folder %1: %2").arg(shownFolder, errorText(errno));
        return Lock::failed;
    }
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(folder);
        if (error == EWOULDBLOCK || error == EINTR) {
            // What the lock file says is believed only of the process that holds the lock: one left
            // by a program that is gone, or written by anyone else, names nobody.
            const Holder holder = readHolder(names_.lockFile);
            const std::optional<bool> holds = namesTheHolder(holder, names_.folder);
            holderProcessId_ = holds.value_or(false) ? holder.processId : std::nullopt;
            holderEnding_ = holder.ending && holds.value_or(true);
            return Lock::held;
        }
        lockError_ = QStringLiteral("Could not lock the folder %1: %2").arg(shownFolder, errorText(error));
        return Lock::failed;
    }
    lockedFolder_ = folder;
    // Only a holder writes in "run": what a holder that ended unexpectedly left half-written goes.
    const std::string lockName = names_.lockFile.filename().native();
    store::removeLeftoverTemporaries(names_.lockFile.parent_path(),
                                     [&lockName](std::string_view name) { return name == lockName; });
    if (QString error = writeLockFile(); !error.isEmpty()) {
        // Without it a later launch in another environment could not find this one.
        lockError_ = std::move(error);
        ::close(lockedFolder_);
        lockedFolder_ = -1;
        return Lock::failed;
    }
    return Lock::taken;
}

QString SingleInstance::writeLockFile() {
    const QString shown = QFile::decodeName(names_.lockFile.c_str());
    if (QString error = makePrivateFolder(names_.lockFile.parent_path()); !error.isEmpty()) {
        return QStringLiteral("Could not make the lock file %1: %2").arg(shown, error);
    }
    std::string text = holderText(ending_, names_.socket);
    try {
        writeFileAtomically(names_.lockFile, text, 0600);
    } catch (const std::exception& error) {
        return QStringLiteral("Could not make the lock file %1: %2").arg(shown, QString::fromStdString(error.what()));
    }
    lockFileWritten_ = identityOf(names_.lockFile.c_str());
    lockFileText_ = std::move(text);
    return {};
}

bool SingleInstance::lockFileIsAsWritten() const {
    if (!lockFileWritten_ || identityOf(names_.lockFile.c_str()) != lockFileWritten_) {
        return false;
    }
    // The same file may have been written over in place.
    try {
        return SafeFile::readBounded(names_.lockFile, longestLockFile) == lockFileText_;
    } catch (const std::exception&) {
        return false; // grown past any text of ours, or gone meanwhile
    }
}

bool SingleInstance::becomePrimary(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        switch (tryLock()) {
        case Lock::failed:
            return false;
        case Lock::held:
            if (wait >= std::chrono::milliseconds(0) && std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            QThread::msleep(50);
            continue;
        case Lock::taken:
            break;
        }
        break;
    }
    if (servingThread_ == nullptr && !ending()) {
        startServing();
    }
    return true;
}

void SingleInstance::startServing() {
    servingThread_ = std::make_unique<QThread>();
    servingThread_->setObjectName(QStringLiteral("kinolog-instance"));
    serving_ = new Serving(*this, names_.socket, names_.lockFile, upkeepInterval_);
    serving_->moveToThread(servingThread_.get());
    servingThread_->start();
    QString problem;
    QMetaObject::invokeMethod(
        serving_, [serving = serving_] { return serving->start(); }, Qt::BlockingQueuedConnection, &problem);
    setProblem(std::move(problem));
    QMetaObject::invokeMethod(
        this, [this] { takeHandOvers(); }, Qt::QueuedConnection);
}

void SingleInstance::takeHandOvers() {
    if (takingHandOvers_ || serving_ == nullptr) {
        return;
    }
    takingHandOvers_ = true;
    QMetaObject::invokeMethod(
        serving_, [serving = serving_, receiver = receiver_] { serving->takeHandOvers(receiver); },
        Qt::QueuedConnection);
}

QString SingleInstance::keepLock() {
    const std::lock_guard lock(lockMutex_);
    if (lockedFolder_ < 0 || lockFileIsAsWritten()) {
        return {};
    }
    // Removed, replaced or written over: the lock still holds, but a later launch in another
    // environment no longer learns where this instance listens. Written again at once.
    if (QString error = writeLockFile(); !error.isEmpty()) {
        return QStringLiteral("The lock file %1 was removed or changed and could not be made again: %2")
            .arg(QFile::decodeName(names_.lockFile.c_str()), error);
    }
    return {};
}

void SingleInstance::setProblem(QString problem) {
    if (problem == problem_) {
        return;
    }
    problem_ = std::move(problem);
    Q_EMIT problemChanged();
}

std::optional<SingleInstance::HandOver> SingleInstance::tryHandOver(const QByteArray& message,
                                                                    std::chrono::milliseconds answerWait) const {
    // Where the lock file says the running instance listens; where this launch's own environment puts
    // the socket when the lock file names none, or one that is not the user's own, or was not written
    // by the process that holds the lock.
    const Holder holder = readHolder(names_.lockFile);
    const QString name =
        holder.socket && isOwnSocket(*holder.socket) && namesTheHolder(holder, names_.folder).value_or(true)
            ? *holder.socket
            : names_.socket;
    if (!isOwnSocket(name)) {
        return std::nullopt;
    }
    QLocalSocket socket;
    socket.connectToServer(name);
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
    if (answer) {
        return *answer == acknowledgement ? HandOver::taken : HandOver::notKept;
    }
    if (closed) {
        return HandOver::refused;
    }
    // Not taken: the instance reads what waits in the connection only while this launch still waits
    // for the answer, and a part of a message is dropped as incomplete.
    return sent ? HandOver::unanswered : HandOver::notSent;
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
    if (!lockError_.isEmpty()) {
        return Launch::noLock;
    }
    const QByteArray message = encodePaths(files);
    const auto started = std::chrono::steady_clock::now();
    bool told = false;
    // Since when the holder of the lock, not ending, has taken no connection (while `counting`).
    bool counting = !holderEnding_;
    std::chrono::steady_clock::time_point unansweredSince = started;
    std::optional<long long> unansweredHolder = holderProcessId_;
    // Since when the holder has said that it is ending, and whether the files were sent to it and not
    // answered: it takes nothing while it ends, so they are not sent to it again.
    bool endingSeen = holderEnding_;
    std::chrono::steady_clock::time_point endingSince = started;
    bool sentUnanswered = false;
    while (true) {
        auto answerWait = handOverTimeout;
        if (endingSeen) {
            answerWait = std::min(answerWait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  endingSince + endWait_ - std::chrono::steady_clock::now()));
        }
        switch (sentUnanswered ? HandOver::refused : tryHandOver(message, answerWait).value_or(HandOver::refused)) {
        case HandOver::taken:
            return Launch::handedOver;
        case HandOver::unanswered:
            if (!holderEnding_) {
                return Launch::unanswered;
            }
            // An ending program takes nothing: the launch waits for its end and queues the files itself.
            sentUnanswered = true;
            break;
        case HandOver::notKept:
            return Launch::notKept;
        case HandOver::notSent:
            return Launch::unreachable;
        case HandOver::refused:
            break;
        }
        // Nothing takes the files. Once the lock is free this one is the instance and queues them.
        if (becomePrimary()) {
            return Launch::primary;
        }
        if (!lockError_.isEmpty()) {
            return Launch::noLock;
        }
        const auto now = std::chrono::steady_clock::now();
        if (holderEnding_) {
            // The running instance is ending: waited for up to endWait_, as a program stuck in its end
            // (a stalled disk, or stopped) may never let go.
            counting = false;
            if (!endingSeen) {
                endingSeen = true;
                endingSince = now;
            }
            if (!told && now - started >= waitingNotice) {
                told = true;
                if (waiting) {
                    waiting();
                }
            }
            if (now - endingSince >= endWait_) {
                return Launch::stillEnding;
            }
        } else if (!counting || unansweredHolder != holderProcessId_) {
            // Only starting, or another launch has just become the instance: it listens in a moment.
            // What was sent to one that has ended since is sent to this one.
            counting = true;
            endingSeen = false;
            sentUnanswered = false;
            unansweredSince = now;
            unansweredHolder = holderProcessId_;
        } else if (now - unansweredSince >= handOverTimeout) {
            // Running, not ending, and deaf: its socket is gone and was not made again.
            const Holder holder = readHolder(names_.lockFile);
            unreachableReason_ = socketPathProblem(
                holder.socket && namesTheHolder(holder, names_.folder).value_or(true) ? *holder.socket : names_.socket);
            return Launch::unreachable;
        }
        QThread::msleep(100);
    }
}

} // namespace kl
