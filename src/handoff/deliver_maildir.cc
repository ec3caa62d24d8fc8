#include "handoff/deliver_maildir.h"

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/path_limits.h"
#include "handoff/copy.h"
#include "handoff/maildir_name.h"
#include "handoff/refusals.h"
#include "handoff/target_file.h"
#include "platform/file_system.h"
#include "platform/host.h"
#include "platform/names.h"

namespace msglift {

namespace {

// A file that has lain in tmp/ unread and unwritten this long belongs to
// no delivery still under way: the Maildir's description lets it go.
constexpr int64_t kStaleNanoseconds = int64_t{36} * 3600 * 1000000000;

Text MailboxLine(const Text& spoolFile) {
  return "Die Mailbox " + spoolFile + " konnte nicht beschrieben werden!";
}

bool IsFolder(const Text& path) {
  FileFacts facts;
  return Files().Inspect(path.c_str(), &facts) == 0 && facts.folder;
}

bool IsMaildir(const Text& folder) {
  for (const char* part : {"cur", "new", "tmp"})
    if (!IsFolder(host::InFolder(folder, part))) return false;
  return true;
}

// How many names a run tries in tmp/ before it gives up: each one taken
// already means another delivery chose it, which its stamp makes all but
// impossible even once.
constexpr int kNamesToTry = 8;

// Where this run's message file lies while it is written, and where it
// lies once delivered.
struct MaildirPaths {
  MaildirPaths(const Text& maildir, const host::Stamp& stamp)
      : maildir(maildir),
        stamp(stamp),
        tmp(host::InFolder(maildir, "tmp")),
        name(MaildirName(stamp)),
        writing(host::InFolder(tmp, name)),
        delivered(host::InFolder(host::InFolder(maildir, "new"), name)) {}
  explicit MaildirPaths(const Text& maildir)
      : MaildirPaths(maildir, host::UniqueStamp()) {}
  // The same stamp with a fresh tiebreak: a name of the same length, so
  // the path checked against the limits stays within them.
  MaildirPaths Fresh() const {
    host::Stamp fresh = stamp;
    fresh.tiebreak = host::UniqueStamp().tiebreak;
    return MaildirPaths(maildir, fresh);
  }
  Text maildir;
  host::Stamp stamp;
  Text tmp, name, writing, delivered;
};

// Whether anything at all is at `path`, a link that leads nowhere too.
bool Taken(const Text& path) {
  SearchHandle search = nullptr;
  DirEntry entry;
  if (Files().FindFirst(path.c_str(), &search, &entry) != 0) return false;
  Files().FindClose(search);
  return true;
}

// Makes this run's file in tmp/. A name that something holds already is
// never taken over: a fresh one is tried instead, as Dovecot's
// maildir_create_tmp does.
Error MakeInTmp(TargetFile& file, MaildirPaths& paths) {
  for (int tries = 1;; ++tries) {
    Error made = file.Open(paths.writing, Opening::kCreateOnly);
    if (!made.failed() || tries == kNamesToTry || !Taken(paths.writing))
      return made;
    paths = paths.Fresh();
  }
}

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

// Writes the message into tmp/, no more of it than its length at the
// start, and has it on the disk; a message that changed meanwhile is no
// delivery. A write the system could not make shows at the close at the
// latest (NFS), so the close counts too.
void WriteMessage(CopyFailures& failures, TargetFile& file,
                  MaildirPaths& paths, int64_t message) {
  failures.target.Record(MakeInTmp(file, paths).error());
  if (failures.target.failed()) return;
  EnvelopeSkipper skipper;
  CopyMessage(failures, file, std::ref(skipper), message, "");
  if (failures.any()) return;
  FailureSlot slot;
  if (static_cast<int64_t>(file.written()) != message - skipper.skipped() ||
      ChannelLength(kMessageChannel, slot) != message)
    return failures.message.Record(kChanged);
  file.Flush(failures.target);
  if (!failures.target.failed()) file.Close(failures.target);
}

// Moves the file into new/ and has the folder's entry on the disk: only
// then is the message delivered. A flush that fails takes the message out
// again, as an mbox append that could not be flushed is cut back.
void MoveIntoNew(CopyFailures& failures, const TargetFile& file,
                 const MaildirPaths& paths) {
  const char* delivered = paths.delivered.c_str();
  if (int error = Files().MoveWithoutReplace(paths.writing.c_str(), delivered);
      error != 0)
    return failures.target.Record(error);
  if (int error = Files().FlushFolderOf(delivered); error != 0) {
    Files().RemoveIfSame(delivered, file.id());
    failures.target.Record(error);
  }
}

// The file in tmp/ goes with `file`, whether it was moved or not.
void Deliver(CopyFailures& failures, MaildirPaths& paths, int64_t message) {
  TargetFile file;
  WriteMessage(failures, file, paths, message);
  if (!failures.any()) MoveIntoNew(failures, file, paths);
}

bool IsStale(const DirEntry& entry, int64_t now) {
  constexpr uint32_t kNoFile = kAttrDirectory | kAttrSystem | kAttrVolume;
  return (entry.attributes & kNoFile) == 0 && IsOurMaildirName(entry.name) &&
         now - entry.last_used > kStaleNanoseconds;
}

// Removes the files in tmp/ that this tool may have left there (told by
// the form of their names) once nobody has read or written them for 36
// hours. The clock is the file system's own: when this run's message was
// written. A reader that took the message away already leaves it for the
// next run.
void RemoveStale(const MaildirPaths& paths) {
  FileFacts delivered;
  if (Files().Inspect(paths.delivered.c_str(), &delivered) != 0 ||
      !delivered.exists)
    return;
  const Text pattern = host::InFolder(paths.tmp, "*");
  SearchHandle search = nullptr;
  DirEntry entry;
  if (Files().FindFirst(pattern.c_str(), &search, &entry) != 0) return;
  do {
    if (IsStale(entry, delivered.modified))
      Files().Remove(host::InFolder(paths.tmp, entry.name).c_str());
  } while (Files().FindNext(search, &entry) == 0);
  Files().FindClose(search);
}

// The file's path in tmp/ must fit a channel whole.
bool RefuseLongMaildir(const Text& spoolFile, const MaildirPaths& paths) {
  size_t added = paths.writing.size() - spoolFile.size();
  return RefuseLongPath(spoolFile,
                        added < kMaxChannelPath ? kMaxChannelPath - added : 0);
}

}  // namespace

bool NamesFolder(const Text& spoolFile) { return IsFolder(spoolFile); }

void DeliverToMaildir(const Text& messageFile, const Text& spoolFile) {
  const Text companion = host::LongName(spoolFile) + ".snm";
  if (!IsMaildir(spoolFile)) {
    Files().Remove(companion.c_str());
    return Alert(MailboxLine(spoolFile));
  }
  MaildirPaths paths(spoolFile);
  if (RefuseLongMaildir(spoolFile, paths)) return;

  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message,
              Opening::kExistingOnly);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  int64_t message = ChannelLength(kMessageChannel, failures.message);
  if (!failures.message.failed()) Deliver(failures, paths, message);
  CloseMessage();
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  // As for an mbox: the companion goes whether the message arrived or not,
  // unless the name was one no channel takes.
  if (failures.target.error() != kBadName) Files().Remove(companion.c_str());
  if (failures.target.failed()) return Alert(MailboxLine(spoolFile));
  RemoveStale(paths);
}

}  // namespace msglift
