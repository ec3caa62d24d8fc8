#include "handoff/journal_writing.h"

#include "handoff/early_end.h"
#include "platform/host.h"

namespace msglift {

namespace {

// The body of a journal, written a block at a time from its header's end
// on as the checksums are taken, each write one the early end does not
// meet half-way.
class JournalBody : public BodySink {
 public:
  explicit JournalBody(FileHandle journal) : journal_(journal) {}
  int Take(std::string_view bytes) override {
    host::WriteHold hold;
    return Files().Write(journal_, bytes.data(), bytes.size());
  }

 private:
  FileHandle journal_;
};

// The journal's bytes, the checksums taken from `message` as they go: the
// body first, then the header, then one flush. kMessageUnreadable where
// the message could not be read.
int FillJournal(FileHandle journal, const AppendSection& append,
                const ByteSource& message) {
  JournalBody body(journal);
  uint32_t sealed = 0;
  bool unread = false;
  if (int error = Files().Seek(journal, kJournalHeader); error != 0) return error;
  if (int error = StreamAppend(append, message, body, &sealed, &unread); error != 0)
    return unread ? kMessageUnreadable : error;
  const Text header = EncodeAppendHeader(append, sealed);
  host::WriteHold hold;
  if (int error = Files().WriteAt(journal, 0, header.data(), header.size()); error != 0)
    return error;
  return Files().Flush(journal);
}

}  // namespace

// The plan knows the journal from the moment it exists (the open that
// makes it and the naming are one step for the early end), so an early end
// never leaves one that this run made for an append that never began. A
// journal that could be made but not written or flushed (a full disk) is
// no reason to append without one: the append fails instead, before its
// first byte.
Expected<Journaling> MakeJournal(const Text& journal, FileHandle target,
                                  const AppendSection& append,
                                  const ByteSource& message, FileHandle* made) {
  OpenedFile file;
  int opened = 0;
  bool named = false;
  Uninterrupted([&] {
    opened = Files().Open(journal.c_str(), Opening::kCreateOnly, &file);
    if (opened != 0) return;
    named = plan::JournalMade(journal, file);
    *made = file.handle;
  });
  if (opened != 0) {
    FileFacts facts;
    bool taken = Files().Inspect(journal.c_str(), &facts) != 0 || facts.exists;
    return taken ? Journaling::kRefused : Journaling::kWithout;
  }
  // Whoever may write the mailbox may act on its journal (another user of
  // a shared mailbox, after a kill), and no one else may read it. One the
  // mailbox's owner could not remove there is no place for it.
  int error = Files().ShareAs(journal.c_str(), file.handle, target) == kStranger
                  ? kStranger
                  : named ? 0 : kBadName;
  if (error == 0) error = FillJournal(file.handle, append, message);
  if (error != 0) {
    // One that stays is torn: the next run removes it, as an append that
    // never began.
    plan::LetGoOfJournal(true);
    if (error == kStranger) return Journaling::kWithout;
    return Expected<Journaling>(Error(error));
  }
  // A folder that cannot be flushed (some file systems refuse it) keeps
  // the journal all the same: it is the best this folder allows.
  (void)Files().FlushFolderOf(journal.c_str());
  return Journaling::kWritten;
}


}  // namespace msglift
