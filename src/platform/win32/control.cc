// The early end on Windows: the console's control handler (Ctrl+C,
// Ctrl+Break, the console closing), which runs on a thread of its own,
// waits until the program is through with the step it is in, undoes the
// hand-off and ends the process; and the holds that keep it out.
#include <atomic>

#include "platform/host.h"
#include "platform/win32/windows_api.h"

namespace msglift::host {

namespace {

// Held by the program while it changes a file that an early end must not
// cut half-way; the control handler takes it and never gives it back.
CRITICAL_SECTION& EarlyEndSection() {
  static struct Section {
    Section() { InitializeCriticalSection(&section); }
    CRITICAL_SECTION section;
  } lock;
  return lock.section;
}

void (*g_undo)(bool) = nullptr;

// Set by the control handler before it waits: a critical section is not
// fair, and a program that takes it for every write would otherwise keep
// it from the handler until the copy is through.
std::atomic<bool> g_ending{false};

int g_holds = 0;  // the program's nesting of HoldEarlyEnd

// Runs on a thread of its own. It waits until the program is through with
// the step it is in, undoes the hand-off and ends the process with the
// code Windows gives a run ended this way; the program never gets the
// file back.
BOOL WINAPI OnControlEvent(DWORD) {
  g_ending.store(true);
  EnterCriticalSection(&EarlyEndSection());
  if (g_undo) g_undo(false);  // a console event: never a fault
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace

void OnEarlyEnd(void (*undo)(bool fault)) {
  EarlyEndSection();
  g_undo = undo;
  SetConsoleCtrlHandler(OnControlEvent, TRUE);
}

void BeginWrite() { HoldEarlyEnd(); }

void EndWrite() { ReleaseEarlyEnd(); }

// Once the handler waits, the program takes no new hold: it stops between
// two steps and leaves the rest to the handler. A nested hold goes on, as
// the outer one already keeps the handler out.
void HoldEarlyEnd() {
  if (g_holds == 0 && g_ending.load()) Sleep(INFINITE);
  EnterCriticalSection(&EarlyEndSection());
  ++g_holds;
}

void ReleaseEarlyEnd() {
  --g_holds;
  LeaveCriticalSection(&EarlyEndSection());
}

}  // namespace msglift::host
