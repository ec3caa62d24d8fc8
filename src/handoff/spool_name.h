// Which spool names the OE hand-off must not write: those the desktop
// would run as a program when asked to open them.
#ifndef MSGLIFT_HANDOFF_SPOOL_NAME_H_
#define MSGLIFT_HANDOFF_SPOOL_NAME_H_

#include "base/text.h"

namespace msglift {

// True when opening the file that `spoolFile` names would run it, by its
// ending as given or as the system resolves the name, or when its last
// part is "." or "..", which name the folder above rather than a file.
bool RunsWhenOpened(const Text& spoolFile);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_SPOOL_NAME_H_
