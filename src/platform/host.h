// Process, console and desktop services of the host system. Each call is a
// whole task; only OpenWithDesktop tells its caller of a failure, the rest
// do what they can and report nothing.
#ifndef MSGLIFT_PLATFORM_HOST_H_
#define MSGLIFT_PLATFORM_HOST_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"

namespace msglift::host {

// Prepares the console for the run: processed output with wrap at the right
// edge, key-by-key input without echo in which Ctrl+C is an ordinary key,
// and the process's standard handles. On POSIX the terminal is put back on
// every way out, and the ending signals get the early end's handler.
void ConsoleSetup();

// The command line of this process as the system keeps it. Windows keeps
// the whole line, program name first; POSIX keeps only the arguments,
// which joined by single spaces are the command tail itself.
struct CommandLine {
  Text text;
  bool with_program_name = false;
};
// `argc`/`argv` are main()'s; a platform with a real command line string
// ignores them.
CommandLine ProcessCommandLine(int argc, char** argv);

// Writes `bytes` unbuffered to standard output; failures are dropped. A
// POSIX terminal gets them as a Windows console would show them
// (cp850.h).
void WriteOut(std::string_view bytes);

// The system's simple alert sound, never on standard output.
void Beep();

// Returns once a key has been pressed at the console keyboard, or at once
// when there is no console keyboard to read.
void WaitKey();

// Endings beyond those Windows runs that this desktop runs or installs when
// asked to open a file (".sh" on POSIX), lower case with their dot.
bool DesktopAlsoRuns(std::string_view ending);

// Length of the path the desktop is handed for `path`: on Windows its full
// path, which the shell must hold in its buffer, else `path` as given.
size_t DesktopPathLength(const char* path);

// Asks the desktop to open `path` with the application associated with it;
// false when the request failed. The application is never waited for: on
// POSIX the opener has one second to fail (no display, no application for
// the file), and one still running then is showing the file and runs on.
bool OpenWithDesktop(const char* path);

// How long OpenWithDesktop waits under Wine for the run it started apart
// to make the request, before it ends that run: 20 s unless this is called
// before the run. The tool never calls it; the test programs do, so that a
// case of a run apart that hangs need not wait it out. Nothing elsewhere.
void SetDesktopWait(long long milliseconds);

// Called first in every run, with its command tail. A run that
// OpenWithDesktop started to make its request for it (under Wine: its
// whole tail is that request) makes the request where `may_open` allows
// the path, and ends here, with the answer as its exit code; any other run
// returns at once.
void ServeDesktopRequest(const Text& tail, bool (*may_open)(const Text& path));

// From now on an early end of the run (any signal whose default is to end
// the process, on POSIX; Ctrl+C, Ctrl+Break or the console window closing,
// on Windows) first calls `undo`, then puts the terminal back and ends the
// process as the event would have ended it. `undo` is told whether the end
// is a fault of the program's own (a memory fault, an abort: POSIX), after
// which its own state may be wrong.
void OnEarlyEnd(void (*undo)(bool fault));

// Between these an early end waits before it calls its undo; they nest.
void HoldEarlyEnd();
void ReleaseEarlyEnd();

// Held around each write to a file the undo may cut, so that the undo
// never meets a write half-way. On Windows the undo runs on a thread of its
// own beside the program and waits for the hold. On POSIX a signal handler
// takes over the program's own thread: it may run between any two
// instructions, but the program stands still until it is done, and a write
// it interrupted has already returned, whole, short or not begun; so there
// the hold costs nothing.
void BeginWrite();
void EndWrite();
class WriteHold {
 public:
  WriteHold() { BeginWrite(); }
  ~WriteHold() { EndWrite(); }
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
};

// A clock for measuring waits, in milliseconds; it never goes back.
long long Milliseconds();

// Waits `milliseconds`, or a little longer; a signal that does not end the
// run does not cut the wait short.
void SleepFor(int milliseconds);

// Waits a random time of at most `milliseconds`, so that runs that found
// the same file held do not all try again at the same moment (host.cc, for
// every platform).
void PauseAWhile(int milliseconds);

// Ends the process with `code`, after undoing what ConsoleSetup must not
// leave behind.
[[noreturn]] void EndProcess(int code);

// What makes a file name this run's alone among those that every process
// of every host gives: when, which process, a number two processes of one
// host that share the time and the process number still differ by, and
// the host.
struct Stamp {
  int64_t seconds = 0;      // since 1970, UTC
  int32_t microseconds = 0;
  uint64_t process = 0;
  // POSIX: random (getentropy; the clock's nanoseconds where it fails).
  // Windows: the performance counter, mixed so that two readings never
  // give one number.
  uint64_t tiebreak = 0;
  // The host's name as the system gives it; Windows' (a NetBIOS name)
  // never holds a "\", "/" or ":".
  Text host;
};
Stamp UniqueStamp();

}  // namespace msglift::host

#endif  // MSGLIFT_PLATFORM_HOST_H_
