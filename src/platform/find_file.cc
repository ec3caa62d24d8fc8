#include "platform/find_file.h"

#include "base/path_limits.h"
#include "platform/file_system.h"

namespace msglift {

namespace {

constexpr uint32_t kFilterBits =
    kAttrHidden | kAttrSystem | kAttrVolume | kAttrDirectory;
constexpr uint32_t kHiddenKinds = kAttrHidden | kAttrSystem | kAttrDirectory;

// The search left open by the last lookup, so an empty pattern can read on.
struct LookupState {
  bool open = false;
  SearchHandle search = nullptr;
  uint32_t filter = 0;
};

LookupState& Lookup() {
  static LookupState state;
  return state;
}

bool Passes(const DirEntry& entry, uint32_t filter) {
  if (filter == kAttrVolume) return (entry.attributes & kAttrVolume) != 0;
  uint32_t kinds = entry.attributes & kHiddenKinds;
  if ((kinds & filter) != kinds) return false;
  return entry.name != "." && entry.name != "..";
}

// Reads on from `entry` until one passes the stored filter.
Text FirstPassing(LookupState& state, DirEntry& entry) {
  while (!Passes(entry, state.filter)) {
    if (Files().FindNext(state.search, &entry) != 0) return Text();
  }
  return entry.name;
}

void CloseSearch(LookupState& state) {
  if (!state.open) return;
  Files().FindClose(state.search);
  state.open = false;
}

}  // namespace

Text FindFile(const Text& pattern, uint32_t attributes) {
  LookupState& state = Lookup();
  DirEntry entry;
  if (pattern.empty()) {
    if (!state.open || state.filter == kAttrVolume) return Text();
    if (Files().FindNext(state.search, &entry) != 0) return Text();
    return FirstPassing(state, entry);
  }
  CloseSearch(state);
  // Longer patterns find nothing: a shortened one could vouch for another
  // file.
  if (pattern.size() > kMaxPattern) return Text();
  // The system sees the pattern up to its first zero byte.
  if (Files().FindFirst(pattern.c_str(), &state.search, &entry) != 0)
    return Text();
  state.open = true;
  state.filter = attributes & kFilterBits;
  if ((state.filter & kAttrVolume) != 0) state.filter = kAttrVolume;
  return FirstPassing(state, entry);
}

}  // namespace msglift
