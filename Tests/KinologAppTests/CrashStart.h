#pragma once

namespace kl::testing {

// The test executable started as "--crash-start <per-user base folder> [--crash <clip> [how]] [--hold]":
// one start of the program's state on that folder, with the program's fault handlers, the real job
// pipeline and the mock provider, run until every job has finished. The frame extraction of `clip`
// crashes the program (`how`: raise, the default, raises SIGSEGV; read reads an unreadable page;
// overflow uses up the worker thread's stack; abort calls abort()) once another job runs beside it,
// or after a moment alone; with --hold every other extraction waits until the program ends. Each
// extraction prints "started <name> beside <jobs running beside it>", and when it holds, a moment
// later "holding <name> beside <jobs running beside it>". Returns the exit status.
int runCrashStart(int argc, char** argv);

} // namespace kl::testing
