// The command tail: what follows the program name on the process command
// line, fixed once at start-up.
#ifndef MSGLIFT_FRONT_COMMAND_TAIL_H_
#define MSGLIFT_FRONT_COMMAND_TAIL_H_

#include "base/text.h"

namespace msglift {

// The command tail of a Windows-style process command line: what follows the
// program name and the spaces after it. Never reads past the terminating
// zero byte.
Text CutCommandTail(const char* command_line);

// The tail fixed at start-up; every call returns a new copy.
void FixCommandTail(Text tail);
Text CommandTail();

// The tail as the main flow reads it, for the banner test and the split
// into fields: `tail` up to its first zero byte. No command line carries
// one; a tail fixed with one all the same ends there, as every name that
// reaches a system call ends there, so that no field names one file to
// the checks and another to the system.
Text TailToSplit(const Text& tail);

}  // namespace msglift

#endif  // MSGLIFT_FRONT_COMMAND_TAIL_H_
