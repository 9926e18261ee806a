#pragma once

#include <QObject>

class QSocketNotifier;

namespace kl {

// Turns SIGTERM, SIGINT and SIGHUP into a signal on the main thread, so that the session ending or a
// kill from the terminal quits the program cleanly. One object at a time; the previous handlers come
// back when it is destroyed.
class TerminationSignals final : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void terminationRequested();

private:
    int fds_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace kl
