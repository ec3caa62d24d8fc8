// Process, console and desktop services on Windows. The console modes and
// the cursor are left as ConsoleSetup set them; nothing is undone at exit.
#include <atomic>
#include <cstring>

#include "platform/console_keys-win32.h"
#include "platform/guard-win32.h"
#include "platform/host.h"
#include "platform/names.h"
#include "platform/windows_api.h"
#include "platform/wine-win32.h"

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

// A bijection that spreads close numbers far apart (SplitMix64's last
// steps): two counter readings never give one number.
uint64_t Mixed(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// FILETIME counts 100 ns steps from 1601.
constexpr uint64_t kUnixEpoch = 116444736000000000u;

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

CommandLine ProcessCommandLine(int, char**) {
  return {GetCommandLineA(), true};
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

// Windows' own verdict (shlwapi, XP SP1 and later), which knows the
// endings that programs installed since have registered as unsafe. The
// ending is read in the code page the ANSI file calls read names in. Not
// under Wine, whose verdict is "safe" for every ending, and which prints a
// "fixme" line of its own on the user's terminal at each call: there the
// shared list alone refuses.
bool DesktopAlsoRuns(std::string_view ending) {
  if (win32::UnderWine()) return false;
  wchar_t wide[MAX_PATH];
  int length = MultiByteToWideChar(CP_ACP, 0, ending.data(),
                                   static_cast<int>(ending.size()), wide,
                                   MAX_PATH - 1);
  if (length == 0) return false;
  wide[length] = L'\0';
  return AssocIsDangerous(wide) != FALSE;
}

size_t DesktopPathLength(const char* path) {
  char full[MAX_PATH];
  SetLastError(0);
  DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
  // A full path beyond MAX_PATH is either refused outright or answered
  // with the size it would need.
  if (length == 0)
    return GetLastError() == ERROR_FILENAME_EXCED_RANGE ? SIZE_MAX
                                                        : std::strlen(path);
  return length >= sizeof full ? length - 1 : length;
}

namespace {

// The ending of the last part of a full path, with its dot; empty when it
// has none.
Text EndingOf(const Text& full) {
  size_t part = full.find_last_of("\\/");
  size_t dot = full.rfind('.');
  if (dot == Text::npos || (part != Text::npos && dot < part)) return Text();
  return full.substr(dot);
}

// Wine's shell first runs the file itself, when it is one Unix may run (on
// a folder whose files all carry the execute bit, a mail that begins with
// "#!" or an ELF header), or a Windows program whatever its name, and only
// then looks for the reader of its ending. Asked for the class of the
// ending, it runs that class's command with the file and nothing else: a
// name without an ending has no reader then.
bool OpenByEnding(const Text& full) {
  Text ending = EndingOf(full);
  if (ending.empty()) return false;
  SHELLEXECUTEINFOA request = {};
  request.cbSize = sizeof request;
  request.fMask = SEE_MASK_CLASSNAME | SEE_MASK_FLAG_NO_UI;
  request.lpVerb = "Open";
  request.lpFile = full.c_str();
  request.lpClass = ending.c_str();
  request.nShow = SW_SHOWNORMAL;
  return ShellExecuteExA(&request) != FALSE;
}

bool OpenAsWindowsOpens(const Text& full) {
  HINSTANCE result = ShellExecuteA(nullptr, "Open", full.c_str(), nullptr,
                                   nullptr, SW_SHOWNORMAL);
  // Values up to 32 are error codes.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

// The verb may be carried out by a shell extension, which needs COM on the
// calling thread. A failed initialisation (COM already set up otherwise on
// this thread) leaves nothing to undo, and the request goes out all the same.
bool RequestHere(const Text& full) {
  HRESULT com = CoInitializeEx(
      nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  bool opened =
      win32::UnderWine() ? OpenByEnding(full) : OpenAsWindowsOpens(full);
  if (SUCCEEDED(com)) CoUninitialize();
  return opened;
}

}  // namespace

// The shell gets the full path: a relative name it would look for in its
// own way, beside the program first, or take for a program or an address.
// Under Wine another run of this program makes the request, one whose
// standard handles are none of this run's (win32::RequestApart); this run
// makes it where that run cannot be started.
bool OpenWithDesktop(const char* path) {
  Text full = FullPath(path);
  if (full.empty()) full = path;
  if (win32::UnderWine()) {
    if (EndingOf(full).empty()) return false;
    switch (win32::RequestApart(full)) {
      case win32::Apart::kOpened:
        return true;
      case win32::Apart::kNotOpened:
        return false;
      case win32::Apart::kNotStarted:
        break;
    }
  }
  return RequestHere(full);
}

void SetDesktopWait(long long milliseconds) { win32::SetApartWait(milliseconds); }

// The path is judged anew: a request on the command line may come from
// anyone, not only from the run that wrote the spool file.
void ServeDesktopRequest(const Text& tail, bool (*may_open)(const Text&)) {
  if (!win32::UnderWine()) return;
  Text full = win32::RequestedApart(tail);
  if (!full.empty()) win32::EndRequestApart(may_open(full) && RequestHere(full));
}

void OnEarlyEnd(void (*undo)(bool fault)) {
  EarlyEndSection();
  g_undo = undo;
  SetConsoleCtrlHandler(OnControlEvent, TRUE);
}

void BeginWrite() { HoldEarlyEnd(); }
void EndWrite() { ReleaseEarlyEnd(); }

long long Milliseconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart / (frequency.QuadPart / 1000);
}

void SleepFor(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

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

void EndProcess(int code) { ExitProcess(static_cast<UINT>(code)); }

// The system time moves in steps of up to 16 ms; the performance counter,
// read by every process of the machine alike, tells apart two runs that
// one process number served within one step.
Stamp UniqueStamp() {
  Stamp stamp;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t since = ((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                    now.dwLowDateTime) - kUnixEpoch;
  stamp.seconds = static_cast<int64_t>(since / 10000000);
  stamp.microseconds = static_cast<int32_t>(since % 10000000 / 10);
  stamp.process = GetCurrentProcessId();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  stamp.tiebreak = Mixed(static_cast<uint64_t>(counter.QuadPart));
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size) != FALSE) stamp.host.assign(name, size);
  return stamp;
}

}  // namespace msglift::host
