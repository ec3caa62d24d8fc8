// Console lines, the beep, the key wait and the test whether a file exists.
#ifndef MSGLIFT_CONSOLE_CONSOLE_H_
#define MSGLIFT_CONSOLE_CONSOLE_H_

#include <cstdint>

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

// The bare name of the first directory entry that matches `pattern` and
// passes the attribute filter, or the empty text. With attributes 0 only
// visible plain files pass: folders, hidden and system entries do not.
// An empty pattern reads on in the previous search.
Text FindFile(const Text& pattern, uint32_t attributes);

}  // namespace msglift

#endif  // MSGLIFT_CONSOLE_CONSOLE_H_
