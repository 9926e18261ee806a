#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>

namespace kl {

// Runs `call` on the thread of `receiver` once the work there now has returned, and only if the
// receiver still exists then. Callable from any thread while the receiver exists; `guard` is a
// pointer to the receiver made on its own thread.
template <class Receiver>
void postGuarded(Receiver* receiver, const QPointer<Receiver>& guard, std::function<void()> call) {
    QMetaObject::invokeMethod(
        receiver,
        [guard, call = std::move(call)] {
            if (guard) {
                call();
            }
        },
        Qt::QueuedConnection);
}

} // namespace kl
