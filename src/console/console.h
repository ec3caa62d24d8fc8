// Console lines, the beep and the key wait: the console as the main flow
// and the hand-offs speak to the user, over the host's console services.
#ifndef MSGLIFT_CONSOLE_CONSOLE_H_
#define MSGLIFT_CONSOLE_CONSOLE_H_

#include "base/text.h"

namespace msglift {

// Runs once, before anything is printed.
void ConsoleSetup();

// The text's bytes, unchanged, then CR LF, to standard output: two writes,
// or one for the empty text. A POSIX terminal is shown them as the Windows
// console would show them (host::WriteOut).
void PrintLine(const Text& text);

void Beep();

// Waits for one key press at the console; the key is discarded.
void WaitKey();

}  // namespace msglift

#endif  // MSGLIFT_CONSOLE_CONSOLE_H_
