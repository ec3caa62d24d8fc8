#include "handoff/deliver_folder.h"

#include <cstdint>

#include "base/path_limits.h"
#include "handoff/deliver_maildir.h"
#include "handoff/deliver_mh.h"
#include "handoff/folder_format.h"
#include "handoff/maildir_name.h"
#include "handoff/refusals.h"
#include "platform/file_system.h"
#include "platform/host.h"
#include "platform/names.h"

namespace msglift {

namespace {

// A file that has lain at a staging name unread and unwritten this long
// belongs to no delivery still under way: the Maildir's description lets
// it go.
constexpr int64_t kStaleNanoseconds = int64_t{36} * 3600 * 1000000000;

std::string_view Unchanged(std::string_view chunk) { return chunk; }

// Leaves out the first line when it is the mbox envelope line, however
// many chunks it spans. Every chunk but the last is whole, so the first
// one holds "From " when the message begins with it.
class EnvelopeSkipper {
 public:
  std::string_view operator()(std::string_view chunk) {
    if (first_) in_envelope_ = chunk.starts_with("From ");
    first_ = false;
    if (!in_envelope_) return chunk;
    size_t end = chunk.find('\n');
    in_envelope_ = end == std::string_view::npos;
    size_t skip = in_envelope_ ? chunk.size() : end + 1;
    skipped_ += static_cast<int64_t>(skip);
    return chunk.substr(skip);
  }
  int64_t skipped() const { return skipped_; }

 private:
  bool first_ = true;
  bool in_envelope_ = false;
  int64_t skipped_ = 0;
};

// How many names a run tries before it gives up: each one taken already
// means another delivery chose it, which its stamp makes all but
// impossible even once.
constexpr int kNamesToTry = 8;

// Whether anything at all is at `path`, a link that leads nowhere too.
bool Taken(const Text& path) {
  SearchHandle search = nullptr;
  DirEntry entry;
  if (Files().FindFirst(path.c_str(), &search, &entry) != 0) return false;
  Files().FindClose(search);
  return true;
}

// Makes the file at the staging name; one that something holds already is
// never taken over, and a fresh name is tried instead.
Error MakeStaged(TargetFile& file, Staging& staging) {
  for (int tries = 1;; ++tries) {
    Error made = file.Open(staging.writing, Opening::kCreateOnly);
    if (!made.failed() || tries == kNamesToTry || !Taken(staging.writing))
      return made;
    staging.Refresh();
  }
}

// Writes the message at the staging name, no more of it than its length
// at the start, and has it on the disk; a message that changed meanwhile
// is no delivery. A write the system could not make shows at the close at
// the latest (NFS), so the close counts too.
void WriteMessage(CopyFailures& failures, TargetFile& file, Staging& staging,
                  bool without_envelope, int64_t message) {
  failures.target.Record(MakeStaged(file, staging).error());
  if (failures.target.failed()) return;
  EnvelopeSkipper skipper;
  if (without_envelope) {
    CopyMessage(failures, file, std::ref(skipper), message, "");
  } else {
    CopyMessage(failures, file, Unchanged, message, "");
  }
  if (failures.any()) return;
  FailureSlot slot;
  if (static_cast<int64_t>(file.written()) != message - skipper.skipped() ||
      ChannelLength(kMessageChannel, slot) != message)
    return failures.message.Record(kMessageChanged);
  file.Flush(failures.target);
  if (!failures.target.failed()) file.Close(failures.target);
}

// The staged file goes with `file`, whether it was placed or not. The
// message, read whole by then, is let go first: nothing of this run holds
// it while the message is placed (on Windows a message that is also an MH
// folder's sequences, under another name, would hold them against this
// run itself).
Text Deliver(CopyFailures& failures, Staging& staging, bool without_envelope,
             const Placement& place, int64_t message) {
  TargetFile file;
  WriteMessage(failures, file, staging, without_envelope, message);
  CloseMessage();
  return failures.any() ? Text() : place(failures, file);
}

bool IsStale(const DirEntry& entry, std::string_view prefix, int64_t now) {
  constexpr uint32_t kNoFile = kAttrDirectory | kAttrSystem | kAttrVolume;
  const std::string_view name = entry.name;
  return (entry.attributes & kNoFile) == 0 && name.starts_with(prefix) &&
         IsOurMaildirName(name.substr(prefix.size())) &&
         now - entry.last_used > kStaleNanoseconds;
}

// Removes the staged files that this tool may have left (told by the form
// of their names) once nobody has read or written them for 36 hours. The
// clock is the file system's own: when this run's message was written. A
// reader that took the message away already leaves it for the next run.
void RemoveStale(const Staging& staging, const Text& delivered) {
  FileFacts placed;
  if (Files().Inspect(delivered.c_str(), &placed) != 0 || !placed.exists)
    return;
  // Only names of the staging form's start are looked at, each by itself.
  const Text pattern = host::InFolder(staging.folder, Text(staging.prefix) + "*");
  SearchHandle search = nullptr;
  DirEntry entry;
  if (Files().FindFirst(pattern.c_str(), &search, &entry) != 0) return;
  do {
    // One that cannot go now goes another time.
    if (IsStale(entry, staging.prefix, placed.modified))
      (void)Files().Remove(host::InFolder(staging.folder, entry.name).c_str());
  } while (Files().FindNext(search, &entry) == 0);
  Files().FindClose(search);
}

// The staging path must fit a channel whole.
bool RefuseLongStaging(const Text& spoolFile, const Staging& staging) {
  size_t added = staging.writing.size() - spoolFile.size();
  return RefuseLongPath(spoolFile,
                        added < kMaxChannelPath ? kMaxChannelPath - added : 0);
}

}  // namespace

Staging::Staging(const Text& folder, std::string_view prefix)
    : folder(folder),
      prefix(prefix),
      stamp(host::UniqueStamp()),
      name(Text(prefix) + MaildirName(stamp)),
      writing(host::InFolder(folder, name)) {}

void Staging::Refresh() {
  stamp.tiebreak = host::UniqueStamp().tiebreak;
  name = Text(prefix) + MaildirName(stamp);
  writing = host::InFolder(folder, name);
}

bool NamesFolder(const Text& spoolFile) {
  FileFacts facts;
  return Files().Inspect(spoolFile.c_str(), &facts) == 0 && facts.folder;
}

void DeliverToFolder(const Text& messageFile, const Text& spoolFile) {
  switch (FormatOf(spoolFile)) {
    case FolderFormat::kMaildir: return DeliverToMaildir(messageFile, spoolFile);
    case FolderFormat::kMh: return DeliverToMh(messageFile, spoolFile);
    case FolderFormat::kUnknown: break;
  }
  const Text companion = host::LongName(spoolFile) + ".snm";
  (void)Files().Remove(companion.c_str());  // looked at by no one
  Alert(MailboxLine(spoolFile));
}

void DeliverIntoFolder(const Text& messageFile, const Text& spoolFile,
                       Staging& staging, bool without_envelope,
                       const Placement& place) {
  if (RefuseLongStaging(spoolFile, staging)) return;
  const Text companion = host::LongName(spoolFile) + ".snm";
  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message,
              Opening::kExistingOnly);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  int64_t message = ChannelLength(kMessageChannel, failures.message);
  Text delivered;
  if (!failures.message.failed())
    delivered = Deliver(failures, staging, without_envelope, place, message);
  CloseMessage();
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  // As for an mbox: the companion goes whether the message arrived or not,
  // unless the name was one no channel takes.
  if (failures.target.error() != kBadName)
    (void)Files().Remove(companion.c_str());  // looked at by no one
  if (failures.target.failed()) return Alert(MailboxLine(spoolFile));
  RemoveStale(staging, delivered);
}

}  // namespace msglift
