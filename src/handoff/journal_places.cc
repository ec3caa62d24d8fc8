#include "handoff/journal_places.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/path_limits.h"
#include "platform/names.h"

namespace msglift {

namespace {

// How many bytes before an append its journal's name vouches for.
constexpr uint64_t kBeforeBytes = 512;

constexpr std::string_view kEnding = ".jnl";

// A decimal number up to the next `end` byte; false for anything else, a
// leading zero (but for 0 itself) or a number past 64 bits.
bool TakeNumber(std::string_view& rest, char end, uint64_t* number) {
  size_t digits = rest.find(end);
  if (digits == 0 || digits == std::string_view::npos || digits > 20 ||
      (rest[0] == '0' && digits > 1))
    return false;
  uint64_t value = 0;
  for (char c : rest.substr(0, digits)) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *number = value;
  rest.remove_prefix(digits + 1);
  return true;
}

bool TakeHex(std::string_view& rest, uint32_t* number) {
  if (rest.size() < 8) return false;
  uint32_t value = 0;
  for (char c : rest.substr(0, 8)) {
    uint32_t digit = c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
                     : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                                            : 16;
    if (digit == 16) return false;
    value = value << 4 | digit;
  }
  *number = value;
  rest.remove_prefix(8);
  return true;
}

// Whether the file whose bytes are `mailbox`, `length` long, proves to be
// the mailbox of the journal named `name`.
Expected<bool> Proves(const StateName& name, uint64_t length,
                      const ByteSource& mailbox) {
  if (length < name.old) return false;
  uint32_t sum = 0;
  // What cannot be read now proves nothing either way: the journal is one
  // that cannot be settled yet.
  if (!ChecksumBefore(mailbox, name.old, &sum))
    return Expected<bool>(Error(kRepairUnsettled));
  return sum == name.before;
}

// The journals of `found` (each with its old length), the latest append
// first.
std::vector<Text> LatestFirst(std::vector<std::pair<uint64_t, Text>>& found) {
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Text> journals;
  journals.reserve(found.size());
  for (auto& [old, journal] : found) journals.push_back(std::move(journal));
  return journals;
}

}  // namespace

Text StateJournalName(const StateName& name) {
  static const char kHex[] = "0123456789abcdef";
  Text before(8, '0');
  for (int i = 0; i < 8; ++i) before[7 - i] = kHex[(name.before >> (4 * i)) & 0xf];
  return std::to_string(name.index) + "-" + std::to_string(name.old) + "-" +
         before + Text(kEnding);
}

bool ReadStateJournalName(std::string_view entry, StateName* name) {
  std::string_view rest = entry;
  StateName read;
  return TakeNumber(rest, '-', &read.index) && TakeNumber(rest, '-', &read.old) &&
         TakeHex(rest, &read.before) && rest == kEnding && (*name = read, true);
}

bool ChecksumBefore(const ByteSource& mailbox, uint64_t old, uint32_t* sum) {
  uint64_t count = std::min(old, kBeforeBytes);
  return ChecksumOf(mailbox, old - count, count, sum) == 0;
}

Expected<std::vector<Text>> ProvenStateJournals(const Text& folder,
                                                uint64_t index, uint64_t length,
                                                const ByteSource& mailbox,
                                                std::vector<Text>* unproven) {
  std::vector<std::pair<uint64_t, Text>> proven, others;
  SearchHandle search = nullptr;
  DirEntry entry;
  const Text pattern = host::InFolder(folder, std::to_string(index) + "-*.jnl");
  if (folder.empty()) return std::vector<Text>();
  if (int found = Files().FindFirst(pattern.c_str(), &search, &entry); found != 0) {
    // Nothing there, or no folder this user reaches (a state folder
    // inside another's home), where no run of this user's left one.
    FileFacts facts;
    if (found == kNoFile || Files().Inspect(folder.c_str(), &facts) != 0 ||
        !facts.exists || !facts.folder)
      return std::vector<Text>();
    // A search of the folder that fails tells nothing of the journals in
    // it: held, as a journal that cannot be settled yet.
    return Expected<std::vector<Text>>(Error(kRepairUnsettled));
  }
  Error failed;
  int next = 0;
  do {
    StateName name;
    if (!ReadStateJournalName(entry.name, &name) || name.index != index) continue;
    Expected<bool> proves = Proves(name, length, mailbox);
    if (proves.failed()) {
      failed = Error(proves.error());
      break;
    }
    (*proves ? proven : others).emplace_back(name.old, host::InFolder(folder, entry.name));
  } while ((next = Files().FindNext(search, &entry)) == 0);
  Files().FindClose(search);
  if (failed.failed()) return Expected<std::vector<Text>>(std::move(failed));
  if (next != kNoFile) return Expected<std::vector<Text>>(Error(kRepairUnsettled));
  if (unproven != nullptr) *unproven = LatestFirst(others);
  return LatestFirst(proven);
}

Text StateJournalOf(const Text& folder, uint64_t index, uint64_t old,
                    const ByteSource& mailbox) {
  StateName name{index, old, 0};
  if (folder.empty() || !ChecksumBefore(mailbox, old, &name.before) ||
      Files().MakeFolders(folder.c_str()) != 0)
    return Text();
  Text journal = host::InFolder(folder, StateJournalName(name));
  // The early end must be able to name it.
  return journal.size() < kPlanPathBuffer ? journal : Text();
}

int OpenJournal(const Text& journal, FileHandle mailbox, OpenedFile* file) {
  int error = Files().Open(journal.c_str(), Opening::kPlainFileOnly, file);
  if (error != 0) return error;
  int trusted = Files().OwnerMayWrite(journal.c_str(), file->handle, mailbox);
  if (trusted == 0) return 0;
  (void)Files().Close(file->handle);  // only read, and not acted on
  *file = OpenedFile();
  return trusted;
}

std::vector<Text> NamesInFolder(const Text& path, const FileId& id,
                                size_t most) {
  std::vector<Text> names;
  const Text folder = host::FolderOf(path);
  const Text pattern = folder + "*";
  SearchHandle search = nullptr;
  DirEntry entry;
  if (Files().FindFirst(pattern.c_str(), &search, &entry) == 0) {
    do {
      if ((entry.attributes & (kAttrDirectory | kAttrSystem)) != 0) continue;
      Text name = folder + entry.name;
      FileFacts facts;
      // A symbolic link to the file is not one of its names: its lock
      // and journal are the file's own.
      if (name != path && Files().Inspect(name.c_str(), &facts) == 0 &&
          facts.exists && facts.disk && facts.id == id &&
          host::FileBehind(name) == name)
        names.push_back(std::move(name));
    } while (Files().FindNext(search, &entry) == 0);
    Files().FindClose(search);
  }
  std::sort(names.begin(), names.end());
  if (names.size() + 1 > most) names.resize(most - 1);
  names.push_back(path);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace msglift
