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

}  // namespace msglift

#endif  // MSGLIFT_FRONT_COMMAND_TAIL_H_
