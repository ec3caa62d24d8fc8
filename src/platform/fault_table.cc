#include "platform/fault_table.h"

#include <cstring>
#include <iterator>

#include "platform/file_system.h"

namespace msglift {

namespace fault {

namespace {

// FailSystemCall's names, in the order of Call.
constexpr const char* kNames[] = {
    "open",     "identify", "look",  "kind",   "read",   "write",
    "seek",     "size",     "truncate", "flush", "close", "delete",
    "search",   "lock",     "lockfile", "proc",  "wine",  "move",
    "spawn",    "mkdir"};
static_assert(std::size(kNames) == kCalls, "a name for every call");

struct Count {
  int fail_at = 0;  // 0: never
  int made = 0;
};

Count g_counts[kCalls];

}  // namespace

bool Failing(Call call) {
  Count& count = g_counts[call];
  if (count.fail_at == 0 || ++count.made != count.fail_at) return false;
  LeaveRefusal();
  return true;
}

}  // namespace fault

bool FailSystemCall(const char* name, int nth) {
  for (int call = 0; call < fault::kCalls; ++call) {
    if (std::strcmp(fault::kNames[call], name) != 0 ||
        !fault::Makes(static_cast<fault::Call>(call)))
      continue;
    fault::g_counts[call] = {nth, 0};
    return true;
  }
  return false;
}

}  // namespace msglift
