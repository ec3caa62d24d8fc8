// How long a path may be, everywhere the tool holds one. Each limit keeps
// a name whole: a path cut short would name another file.
#ifndef MSGLIFT_BASE_PATH_LIMITS_H_
#define MSGLIFT_BASE_PATH_LIMITS_H_

#include <cstddef>

namespace msglift {

// A file channel holds at most 255 bytes of a path.
inline constexpr size_t kMaxChannelPath = 255;
// The spool path buffer holds 254 bytes and its terminating zero.
inline constexpr size_t kMaxSpoolPath = 254;
// The companion name, the mailbox path and ".snm", fits the 254 bytes of
// its buffer; the journal's name is as long, and the lock file's name,
// the mailbox path and ".lock", fits a channel.
inline constexpr size_t kMaxMailboxPath = 250;
inline constexpr size_t kCompanionSuffix = 4;  // ".snm", and the journal's
inline constexpr size_t kLockSuffix = 5;       // ".lock"
// A journal's name in the state folder: "<index>-<old length>-<checksum>.jnl",
// two numbers of up to 20 digits and 8 hexadecimal digits.
inline constexpr size_t kMaxStateJournalName = 20 + 1 + 20 + 1 + 8 + 4;
// A lookup pattern over 256 bytes finds nothing.
inline constexpr size_t kMaxPattern = 256;
// The early end's copy of a path, with its terminating zero: room for the
// names beside the file a mailbox's link leads to as well.
inline constexpr size_t kPlanPathBuffer = 4096;

static_assert(kMaxMailboxPath + kCompanionSuffix <= kMaxSpoolPath);
static_assert(kMaxMailboxPath + kLockSuffix <= kMaxChannelPath);
static_assert(kMaxChannelPath < kPlanPathBuffer);
static_assert(kMaxSpoolPath < kMaxChannelPath);

}  // namespace msglift

#endif  // MSGLIFT_BASE_PATH_LIMITS_H_
