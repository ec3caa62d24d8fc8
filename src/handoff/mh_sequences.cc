#include "handoff/mh_sequences.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "handoff/channels.h"
#include "handoff/folder_format.h"
#include "handoff/held_wait.h"
#include "handoff/journal.h"
#include "platform/host.h"
#include "platform/names.h"

namespace msglift {

namespace {

constexpr char kMagic[] = "msglift mh seqs\n";
constexpr size_t kMagicSize = sizeof kMagic - 1;
constexpr size_t kHeader = 40;
// Sequences of a folder nmh can hold are far smaller: a larger file is
// left alone rather than read whole.
constexpr uint64_t kLargestSequences = uint64_t{1} << 22;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the sequence `name` lies: from the first byte of its numbers to the
// end of its last line (its LF, or the end of the file).
struct Field {
  size_t values = 0;
  size_t end = 0;
};

size_t LineEnd(std::string_view text, size_t at) {
  size_t end = text.find('\n', at);
  return end == std::string_view::npos ? text.size() : end;
}

bool FindField(std::string_view text, std::string_view name, Field* field) {
  for (size_t at = 0; at < text.size(); at = LineEnd(text, at) + 1) {
    std::string_view line = text.substr(at, LineEnd(text, at) - at);
    if (!line.starts_with(name) || line.size() <= name.size() ||
        line[name.size()] != ':')
      continue;
    size_t end = LineEnd(text, at);
    while (end + 1 < text.size() && (text[end + 1] == ' ' || text[end + 1] == '\t'))
      end = LineEnd(text, end + 1);
    *field = {at + name.size() + 1, end};
    return true;
  }
  return false;
}

// A number or a range "low-high"; false for anything else.
bool ParseItem(std::string_view item, uint64_t* low, uint64_t* high) {
  size_t dash = item.find('-');
  auto number = [](std::string_view digits, uint64_t* value) {
    if (digits.empty() || digits.size() > 18) return false;
    *value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      *value = *value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  if (dash == std::string_view::npos) return number(item, low) && number(item, high);
  return number(item.substr(0, dash), low) && number(item.substr(dash + 1), high);
}

void StoreLittle(char* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

uint64_t LoadLittle(const char* at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i)
    value |= static_cast<uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return value;
}

}  // namespace

Text WithNumberAdded(std::string_view sequences, std::string_view name,
                     uint64_t number) {
  const std::string digits = std::to_string(number);
  Field field;
  if (!FindField(sequences, name, &field)) {
    Text added(sequences);
    if (!added.empty() && added.back() != '\n') added += '\n';
    return added + Text(name) + ": " + digits + "\n";
  }
  // The last item, and whether any item holds the number already.
  size_t last = field.values, last_end = field.values;
  for (size_t at = field.values; at < field.end;) {
    while (at < field.end && IsBlank(sequences[at])) ++at;
    size_t end = at;
    while (end < field.end && !IsBlank(sequences[end])) ++end;
    if (end == at) break;
    uint64_t low = 0, high = 0;
    if (ParseItem(sequences.substr(at, end - at), &low, &high) && low <= number &&
        number <= high)
      return Text(sequences);
    last = at;
    last_end = end;
    at = end;
  }
  uint64_t low = 0, high = 0;
  const bool reaches = last_end > last &&
                       ParseItem(sequences.substr(last, last_end - last), &low, &high) &&
                       high + 1 == number;
  Text changed(sequences.substr(0, reaches ? last : last_end));
  changed += reaches ? std::to_string(low) + "-" + digits : " " + digits;
  changed += sequences.substr(last_end);
  return changed;
}

Text EncodeChange(std::string_view before, std::string_view after) {
  Text journal(kHeader, '\0');
  std::memcpy(journal.data(), kMagic, kMagicSize);
  StoreLittle(journal.data() + 16, before.size(), 8);
  StoreLittle(journal.data() + 24, after.size(), 8);
  Text both = Text(before) + Text(after);
  StoreLittle(journal.data() + 32, Checksum(both), 4);
  StoreLittle(journal.data() + 36, Checksum(std::string_view(journal).substr(0, 36)), 4);
  return journal + both;
}

ChangeKind DecodeChange(std::string_view journal, Text* before, Text* after) {
  const std::string_view magic(kMagic, kMagicSize);
  const size_t head = std::min(journal.size(), kMagicSize);
  if (journal.substr(0, head) != magic.substr(0, head)) return ChangeKind::kForeign;
  if (journal.size() < kHeader) return ChangeKind::kTorn;
  if (LoadLittle(journal.data() + 36, 4) != Checksum(journal.substr(0, 36)))
    return ChangeKind::kTorn;
  uint64_t old_size = LoadLittle(journal.data() + 16, 8);
  uint64_t new_size = LoadLittle(journal.data() + 24, 8);
  std::string_view both = journal.substr(kHeader);
  if (old_size > kLargestSequences || new_size > kLargestSequences ||
      both.size() != old_size + new_size ||
      LoadLittle(journal.data() + 32, 4) != Checksum(both))
    return ChangeKind::kTorn;
  *before = Text(both.substr(0, old_size));
  *after = Text(both.substr(old_size));
  return ChangeKind::kWhole;
}

bool PartlyChanged(std::string_view now, std::string_view before,
                   std::string_view after) {
  if (now.size() < before.size() || now.size() > after.size()) return false;
  for (size_t i = 0; i < now.size(); ++i)
    if (now[i] != after[i] && now[i] != '\0' &&
        (i >= before.size() || now[i] != before[i]))
      return false;
  return true;
}

Sequences::Sequences(const Text& folder)
    : path_(host::InFolder(folder, Text(kSequencesName))),
      journal_(JournalOf(path_)) {}

Sequences::~Sequences() {
  Abandon();
  if (open_) Files().Close(file_.handle);
}

bool Sequences::Take() {
  int error = TryWhileHeld([&] {
    return Files().Open(path_.c_str(), Opening::kOwnFileHeld, &file_);
  });
  open_ = error == 0;
  if (open_ && !Settle()) {
    Files().Close(file_.handle);
    open_ = false;
  }
  return open_;
}

bool Sequences::Read(Text* bytes) const {
  uint64_t size = 0;
  if (Files().Size(file_.handle, &size) != 0 || size > kLargestSequences)
    return false;
  bytes->assign(static_cast<size_t>(size), '\0');
  return size == 0 ||
         Files().ReadAt(file_.handle, 0, bytes->data(), bytes->size()) == 0;
}

// A journal that cannot be read now stays, and so do the sequences.
bool Sequences::Settle() {
  OpenedFile journal;
  int opened = Files().Open(journal_.c_str(), Opening::kOwnFileOnly, &journal);
  if (opened == kNoFile) return true;
  if (opened != 0) return false;
  uint64_t size = 0;
  Text bytes;
  bool read = Files().Size(journal.handle, &size) == 0 &&
              size <= kHeader + 2 * kLargestSequences;
  if (read) {
    bytes.assign(static_cast<size_t>(size), '\0');
    read = size == 0 || Files().ReadAt(journal.handle, 0, bytes.data(), bytes.size()) == 0;
  }
  Files().Close(journal.handle);
  Text before, after, now;
  ChangeKind kind = read ? DecodeChange(bytes, &before, &after) : ChangeKind::kForeign;
  if (kind == ChangeKind::kForeign || (kind == ChangeKind::kWhole && !Read(&now)))
    return false;
  // Only the bytes the change left part way are made whole: what another
  // program wrote since is its own.
  if (kind == ChangeKind::kWhole && now != after && now != before &&
      PartlyChanged(now, before, after) && !Change(now, after))
    return false;
  return Files().RemoveIfSame(journal_.c_str(), journal.id) == 0;
}

// Made anew and written whole, its bytes on the disk before the sequences
// change; one that cannot be so goes again.
bool Sequences::WriteJournal() {
  OpenedFile journal;
  if (Files().Open(journal_.c_str(), Opening::kCreateOnly, &journal) != 0)
    return false;
  journal_id_ = journal.id;
  const Text bytes = EncodeChange(before_, after_);
  int error = Files().Write(journal.handle, bytes.data(), bytes.size());
  if (error == 0) error = Files().Flush(journal.handle);
  if (Files().Close(journal.handle) != 0 && error == 0) error = kNotOpen;
  if (error != 0) Files().RemoveIfSame(journal_.c_str(), journal.id);
  return error == 0;
}

// The bytes from the first that differs on, in one write, then flushed.
bool Sequences::Change(std::string_view before, std::string_view after) const {
  size_t from = 0;
  while (from < before.size() && from < after.size() && before[from] == after[from])
    ++from;
  host::WriteHold hold;
  return Files().WriteAt(file_.handle, from, after.data() + from,
                         after.size() - from) == 0 &&
         Files().Flush(file_.handle) == 0;
}

bool Sequences::Prepare(std::string_view name, uint64_t number) {
  Abandon();
  if (!open_ || !Read(&before_)) return false;
  after_ = WithNumberAdded(before_, name, number);
  prepared_ = after_ != before_ && WriteJournal();
  return prepared_;
}

// A change that failed may have written part of it: the journal stays,
// unless the bytes are still the old ones (a file that opened for reading
// alone).
void Sequences::Commit() {
  if (!prepared_) return;
  prepared_ = false;
  Text now;
  if (Change(before_, after_) || (Read(&now) && now == before_))
    Files().RemoveIfSame(journal_.c_str(), journal_id_);
}

void Sequences::Abandon() {
  if (prepared_) Files().RemoveIfSame(journal_.c_str(), journal_id_);
  prepared_ = false;
}

}  // namespace msglift
