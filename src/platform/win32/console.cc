// The console on Windows: its modes and cursor set at the start and left
// so (nothing is undone at exit), the start-up handles, console lines as
// bytes, the beep, and the key wait on the console's own input.
#include "platform/host.h"
#include "platform/win32/console_keys.h"
#include "platform/win32/guard.h"
#include "platform/win32/windows_api.h"

namespace msglift::win32 {

namespace {

// Shift, Ctrl, Alt, Caps Lock, Num Lock, Scroll Lock.
bool IsLoneModifier(BYTE scan_code) {
  for (BYTE modifier : {0x1D, 0x2A, 0x36, 0x38, 0x3A, 0x45, 0x46})
    if (scan_code == modifier) return true;
  return false;
}

}  // namespace

bool KeyEndsWait(const INPUT_RECORD& event) {
  if (event.EventType != KEY_EVENT) return false;
  const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
  if (key.bKeyDown == FALSE) return false;
  if (key.uChar.AsciiChar != 0) return true;
  return !IsLoneModifier(static_cast<BYTE>(key.wVirtualScanCode & 0xFF));
}

}  // namespace msglift::win32

namespace msglift::host {

namespace {

// Filled once by ConsoleSetup, read-only afterwards.
struct ConsoleState {
  HANDLE error = INVALID_HANDLE_VALUE;
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  HANDLE console_output = INVALID_HANDLE_VALUE;  // output, or else error
  HANDLE keyboard = INVALID_HANDLE_VALUE;        // "CONIN$", never stdin
};

ConsoleState g_console;

// Processed output (BEL, BS, TAB, CR, LF acted on) with wrap at the edge.
constexpr DWORD kOutputMode =
    ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;

// Every key press queued as an event: no echo, no line editing, Ctrl+C a
// key like any other, no mouse or window events.
constexpr DWORD kInputMode = 0;

bool HasCursor(HANDLE handle) {
  CONSOLE_CURSOR_INFO info;
  return GetConsoleCursorInfo(handle, &info) != FALSE && info.dwSize != 0;
}

// A console left with no usable cursor gets the smallest visible one.
void RepairCursor() {
  if (HasCursor(g_console.console_output) || HasCursor(g_console.output))
    return;
  CONSOLE_CURSOR_INFO smallest = {1, TRUE};
  SetConsoleCursorInfo(g_console.console_output, &smallest);
}

void SetModes() {
  DWORD mode = 0;
  bool output_is_console = GetConsoleMode(g_console.output, &mode) != FALSE;
  g_console.console_output =
      output_is_console ? g_console.output : g_console.error;
  SetConsoleMode(g_console.console_output, kOutputMode);
  SetConsoleMode(g_console.input, kInputMode);
}

// The parent's own standard handles, when the start-up information carries
// them, replace those taken first; the console output chosen stays.
void TakeStartupHandles() {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);
  if ((startup.dwFlags & STARTF_USESTDHANDLES) == 0) return;
  g_console.input = startup.hStdInput;
  g_console.output = startup.hStdOutput;
  g_console.error = startup.hStdError;
}

enum class Queue { kEmpty, kKeyTaken, kUnreadable };

// Removes queued events up to the first key that ends the wait.
Queue DrainUpToKey(HANDLE keyboard) {
  for (;;) {
    INPUT_RECORD event;
    DWORD count = 0;
    if (PeekConsoleInputA(keyboard, &event, 1, &count) == FALSE)
      return Queue::kUnreadable;
    if (count == 0) return Queue::kEmpty;
    bool ends = win32::KeyEndsWait(event);
    // An event that cannot be taken off the queue would be looked at
    // forever.
    if (ReadConsoleInputA(keyboard, &event, 1, &count) == FALSE)
      return Queue::kUnreadable;
    if (ends) return Queue::kKeyTaken;
  }
}

}  // namespace

void ConsoleSetup() {
  g_console.error = GetStdHandle(STD_ERROR_HANDLE);
  g_console.input = GetStdHandle(STD_INPUT_HANDLE);
  g_console.output = GetStdHandle(STD_OUTPUT_HANDLE);
  g_console.keyboard = CreateFileA("CONIN$", GENERIC_READ, FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  SetModes();
  RepairCursor();
  TakeStartupHandles();
}

void WriteOut(std::string_view bytes) {
  DWORD written = 0;
  // Texts are shorter than 2^31 bytes, so one WriteFile takes them whole.
  win32::Guarded([&] {
    WriteFile(g_console.output, bytes.data(), static_cast<DWORD>(bytes.size()),
              &written, nullptr);
  });
}

void Beep() { MessageBeep(0xFFFFFFFF); }

// No key could ever come without a console keyboard ("CONIN$" did not
// open, so the first look at the queue fails), nor from a console without
// a window (a host started the run with CREATE_NO_WINDOW): no one sees the
// line or can press a key there. The wait ends at once then.
void WaitKey() {
  Sleep(1);
  if (GetConsoleWindow() == nullptr) return;
  while (DrainUpToKey(g_console.keyboard) == Queue::kEmpty) Sleep(1);
}

}  // namespace msglift::host
