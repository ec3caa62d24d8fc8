// The early end on POSIX: a handler for every signal that would end the
// run, which undoes the hand-off, puts the terminal back (terminal.cc) and
// ends the process as the signal would have; and the holds that keep it
// out of a step it must not split.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform/host.h"
#include "platform/posix/posix.h"

namespace msglift::host {

namespace {

// Read by the signal handler, which may run between any two instructions.
std::atomic<void (*)(bool)> g_undo{nullptr};

static_assert(std::atomic<void (*)()>::is_always_lock_free,
              "a signal handler may read only a lock-free atomic");

int g_holds = 0;              // HoldEarlyEnd nesting
sigset_t g_unheld_mask;       // the signal mask before the outermost hold

// The signals that the program's own fault raises (glibc's program error
// signals, and an abort); another process may send one too, which is
// then taken for a fault all the same.
bool IsFault(int signal_number) {
  return signal_number == SIGSEGV || signal_number == SIGBUS ||
         signal_number == SIGILL || signal_number == SIGFPE ||
         signal_number == SIGABRT || signal_number == SIGTRAP ||
         signal_number == SIGSYS;
}

// Undoes the hand-off, puts the terminal back, then lets the signal do
// what it would have done. All other signals wait meanwhile (sa_mask).
void OnTerminatingSignal(int signal_number) {
  if (void (*undo)(bool) = g_undo.load()) undo(IsFault(signal_number));
  posix::RestoreTerminal();
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);  // not reached
}

// The signals whose default action ends the process, by that action
// (signal(7)): Term ends it, Core ends it and dumps core (SIGQUIT, a fault,
// a limit). SIGINFO (Ctrl+T on macOS and the BSDs) is in neither: its default
// only asks for a status line, so it must never end a copy.
constexpr int kTermSignals[] = {
    SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
    SIGVTALRM, SIGPROF,
#ifdef __linux__
    // Elsewhere SIGIO (SIGPOLL) and SIGPWR, where they exist, are ignored
    // by default.
    SIGPOLL, SIGSTKFLT, SIGPWR,
#endif
};

constexpr int kCoreSignals[] = {
    SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV, SIGQUIT, SIGSYS,
    SIGXCPU, SIGXFSZ,
#ifdef SIGEMT
    SIGEMT,
#endif
};

// Installs the handler for `s` unless the host started the tool with it
// ignored (nohup, a closed pipe ignored on purpose): that choice stands.
// One call a signal, since every run pays for them: the handler goes in,
// and out again where the signal was ignored.
void CatchUnlessIgnored(int s, const struct sigaction& action) {
  struct sigaction previous;
  if (sigaction(s, &action, &previous) != 0) return;
  if (previous.sa_handler != SIG_DFL) sigaction(s, &previous, nullptr);
}

// Every signal that would end the run and can be caught, the real-time
// ones included. All signals wait meanwhile, so none meets a handler it
// was not meant for; one ignored and pending is dropped as its setting
// returns.
void CatchTerminatingSignals() {
  struct sigaction action = {};
  action.sa_handler = OnTerminatingSignal;
  sigfillset(&action.sa_mask);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &action.sa_mask, &before);
  for (int s : kTermSignals) CatchUnlessIgnored(s, action);
  for (int s : kCoreSignals) CatchUnlessIgnored(s, action);
#ifdef SIGRTMIN
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) CatchUnlessIgnored(s, action);
#endif
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

void OnEarlyEnd(void (*undo)(bool fault)) { g_undo.store(undo); }

void BeginWrite() {}

void EndWrite() {}

// The signals caught wait while held: blocked, and delivered on release.
void HoldEarlyEnd() {
  if (g_holds++ > 0) return;
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &g_unheld_mask);
}

void ReleaseEarlyEnd() {
  if (--g_holds > 0) return;
  sigprocmask(SIG_SETMASK, &g_unheld_mask, nullptr);
}

}  // namespace msglift::host

namespace msglift::posix {

// A closed pipe must not end the run, nor a lease broken by another
// process's open, nor a file-size limit: the write fails instead.
void SetUpSignals() {
  for (int s : {SIGPIPE, SIGIO, SIGXFSZ}) signal(s, SIG_IGN);
  host::CatchTerminatingSignals();
}

}  // namespace msglift::posix
