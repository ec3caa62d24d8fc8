// Process, console and desktop services of the host system. Each call is a
// whole task; none reports an error to its caller.
#ifndef MSGLIFT_PLATFORM_HOST_H_
#define MSGLIFT_PLATFORM_HOST_H_

#include <string_view>

#include "front/text.h"

namespace msglift::host {

// Prepares the console for the run: processed output with wrap at the right
// edge, key-by-key input without echo in which Ctrl+C is an ordinary key,
// and the process's standard handles.
void SetupConsole();

// The command tail of this process. `argc`/`argv` are main()'s; a platform
// with a real command line string ignores them.
Text ProcessCommandTail(int argc, char** argv);

// One unbuffered write of `bytes` to standard output; failures are dropped.
void WriteOut(std::string_view bytes);

// The system's simple alert sound, never on standard output.
void Beep();

// Returns once a key has been pressed at the console keyboard, or at once
// when there is no console keyboard to read.
void WaitKey();

// Asks the desktop to open `path` with the application associated with it.
// Does not wait for the outcome and ignores its failure.
void OpenWithDesktop(const char* path);

// Ends the process with `code`, after undoing what SetupConsole must not
// leave behind.
[[noreturn]] void EndProcess(int code);

}  // namespace msglift::host

#endif  // MSGLIFT_PLATFORM_HOST_H_
