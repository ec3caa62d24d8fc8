// What the two hand-offs tell the user, and the refusals that tell it
// before either file is touched.
#ifndef MSGLIFT_HANDOFF_REFUSALS_H_
#define MSGLIFT_HANDOFF_REFUSALS_H_

#include <cstddef>
#include <initializer_list>

#include "base/text.h"

namespace msglift {

// A line the user must see before the host redraws: the line, a beep, and a
// wait for a key.
void Alert(const Text& line);

Text UnreadableLine(const Text& messageFile);
// The line of a mailbox, or a folder, that was not written.
Text MailboxLine(const Text& spoolFile);

// Refuses a path the hand-off could not hold whole; true when refused.
bool RefuseLongPath(const Text& path, size_t limit);

// Refuses a target that is the message file itself, under whatever name;
// true when refused. Nothing has been touched then.
bool RefuseSameFile(const Text& messageFile, const Text& spoolFile);
// The same for each of `targets` in turn, each shown in the line as its
// `shown` says.
struct ShownTarget {
  const Text& path;
  Text shown;
};
bool RefuseSameFile(const Text& messageFile,
                    std::initializer_list<ShownTarget> targets);

// False when `path` names something other than a regular disk file (a
// device, FIFO, socket or folder), or something that cannot be looked at:
// no hand-off writes or deletes such a thing.
bool IsDiskFileOrMissing(const Text& path);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_REFUSALS_H_
