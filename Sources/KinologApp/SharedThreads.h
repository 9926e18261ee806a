#pragma once

class QThreadPool;

namespace kl {

// Qt hands parts of its own work on the window's thread to a shared pool of threads and waits for
// them: smooth scaling of a large picture, and the painter's fills and blends over large areas (a
// scroll bar's groove, a translucent fill). When the pool cannot start a thread for such a part, Qt
// drops the part and the window waits for it for ever. Started once at launch, while threads can
// still be had, and kept for the program's life, the pool never needs to start another.
//
// Limits `pool` to `threads` threads, starts them all and keeps them, idle, until the pool goes.
// Returns at once: nothing here waits for a thread to start. Each thread kept holds its stack and,
// once it has allocated, a heap of its own in the address space, so the count is kept small: the
// parts Qt hands over queue for the threads there are.
void startSharedThreadsAhead(QThreadPool& pool, int threads);

} // namespace kl
