// Writes the seed corpus of fuzz_journal into the folder it is given
// (fuzz/corpus/journal): journals as the tool writes them, beside the
// mailboxes a kill, a crash or another program leaves, torn journals, and
// skeletons for the fuzzer's recording and sealing flags. Each file is one
// input in the layout fuzz/journal.cc reads.
#include <cstdio>
#include <string>

#include "handoff/journal.h"
#include "reference.h"

namespace {

using msglift::AppendSection;
using msglift::BytesAt;
using msglift::MoveSection;

constexpr unsigned char kRecord = 1, kMovesFromMailbox = 2, kSeal = 4,
                        kOnFiles = 8, kLead = 16, kFailing = 32;

const std::string kOld =
    "From old@example.org Mon Dec 14 08:00:00 2026\nkept\n\n";
const std::string kOther =
    "From other@example.org Fri Dec 18 10:00:00 2026\nafter the kill\n\n";

// A message of `size` bytes that names itself on its first line.
std::string Message(const std::string& name, size_t size) {
  std::string text = "From " + name + "@example.org Thu Dec 17 09:12:44 2026\n";
  text += fuzz::Repeated(name + " body line\n", size / 8);
  text.resize(size);
  text.back() = '\n';
  return text;
}

const std::string kKilled = Message("killed", 1500);
// A fragment of kKilled that ends at the first sector's end.
const size_t kToSector = 512 - kOld.size();
const std::string kBig = Message("big", 40000);

std::string JournalOf(const std::string& message, uint64_t old = kOld.size(),
                      bool lead = false) {
  AppendSection append;
  if (msglift::RecordAppend(7, old, message.size(), lead, BytesAt(0, message),
                            &append) != 0)
    std::fprintf(stderr, "journal_seeds: cannot record\n");
  return msglift::EncodeAppend(append);
}

std::string Little(unsigned long long value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

// A header of `format` with its fields and no checksums, for kSeal to
// complete.
std::string Skeleton(int format, int kind, unsigned long long a, unsigned long long b,
                     unsigned long long c, unsigned long long d = 0) {
  return "msglift journal\n" + Little(format, 4) + Little(kind, 4) + Little(a, 8) +
         Little(b, 8) + Little(c, 8) + Little(d, 8) + std::string(8, '\0');
}

void Seed(const std::string& folder, const std::string& name,
          unsigned char flags, const std::string& journal,
          const std::string& mailbox, unsigned ours = 0, unsigned nth = 0) {
  std::string input(1, static_cast<char>(flags));
  if (flags & kRecord) input += Little(ours, 2);
  if (flags & kFailing) input += Little(nth, 1);
  input += Little(journal.size(), 4) + journal + mailbox;
  FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
  if (file == nullptr) return std::perror(name.c_str());
  std::fwrite(input.data(), 1, input.size(), file);
  std::fclose(file);
}

// A move of kOther, found after a fragment to the first sector's end, down
// to the old length; `played` of its bytes already moved.
void MoveSeeds(const std::string& folder) {
  const std::string found = kOld + kKilled.substr(0, kToSector) + kOther;
  MoveSection move{kOld.size(), kOld.size() + kToSector, found.size()};
  move.at = move.from;
  move.length = kOther.size();
  move.tail_checksum =
      msglift::Checksum(std::string_view(found).substr(move.new_end()));
  const std::string journal =
      JournalOf(kKilled) + msglift::EncodeMoveHeader(move, msglift::Checksum(kOther)) + kOther;
  for (size_t played : {size_t{0}, size_t{40}, kOther.size()}) {
    std::string mailbox = found;
    mailbox.replace(move.to, played, kOther.substr(0, played));
    Seed(folder, "move_played_" + std::to_string(played), kOnFiles, journal,
         mailbox);
  }
  Seed(folder, "move_done", 0, journal, kOld + kOther);
  std::string skeleton =
      JournalOf(kKilled) + Skeleton(2, 2, move.to, move.from, move.end);
  Seed(folder, "move_from_mailbox", kMovesFromMailbox | kSeal | kOnFiles,
       skeleton, found);
  Seed(folder, "move_failing", kOnFiles | kFailing, journal, found, 0, 3);
  // The previous release's whole move, in the first format.
  std::string first = Skeleton(1, 1, 7, kOld.size(), kKilled.size(), 0) +
                      Skeleton(1, 2, move.to, move.from, move.end);
  Seed(folder, "first_format_move", kRecord | kMovesFromMailbox | kSeal | kOnFiles, first,
       found, kToSector);
}

void AppendSeeds(const std::string& folder) {
  const std::string journal = JournalOf(kKilled),
                    fragment = kKilled.substr(0, kToSector);
  Seed(folder, "cut_at_a_sector", kOnFiles, journal, kOld + fragment);
  Seed(folder, "cut_at_a_write", 0, JournalOf(kBig),
       kOld + kBig.substr(0, 32000));
  Seed(folder, "whole", kOnFiles, journal, kOld + kKilled + "\n");
  Seed(folder, "whole_then_mail", 0, journal, kOld + kKilled + "\n" + kOther);
  Seed(folder, "mail_after_a_fragment", kOnFiles, journal,
       kOld + fragment + kOther);
  Seed(folder, "no_envelope_after_a_fragment", 0, journal,
       kOld + fragment + "no envelope\n");
  Seed(folder, "zeros", 0, journal,
       kOld + std::string(kKilled.size() + 1, '\0'));
  Seed(folder, "rewritten", 0, journal,
       "From old\nStatus: RO\n" + kOld + fragment);
  Seed(folder, "torn_empty", kOnFiles, "", kOld);
  Seed(folder, "torn_magic", 0, "msglift jour", kOld);
  Seed(folder, "torn_zeros", 0, std::string(64, '\0'), kOld);
  Seed(folder, "torn_body", 0, journal.substr(0, 80), kOld + fragment);
  Seed(folder, "foreign", kOnFiles, "hello\n", kOld);
  const std::string skeleton = Skeleton(2, 1, 7, kOld.size(), kKilled.size());
  Seed(folder, "recorded", kRecord | kSeal, skeleton, kOld + fragment + kOther,
       kToSector);
  // Lengths no mailbox has, which must cost nothing.
  Seed(folder, "huge_old", kRecord | kSeal | kOnFiles,
       Skeleton(2, 1, 7, 1ULL << 61, kKilled.size()), kOld + fragment, 100);
  Seed(folder, "old_at_the_end_of_the_numbers", kRecord | kSeal,
       Skeleton(2, 1, 7, ~0ULL - 2 - kKilled.size(), kKilled.size()), kOld + fragment, 100);
  Seed(folder, "huge_move", kSeal | kOnFiles,
       journal + Skeleton(2, 2, kOld.size(), 600, 1ULL << 60), kOld + fragment);
  // A count of pieces far past what the file holds: 2^30 + 1 of them.
  Seed(folder, "huge_count", kSeal, Skeleton(2, 1, 7, 0, (1ULL << 39) - 1024), kOld);
  const std::string open_line = "From old@example.org Mon Dec 14 08:00:00 2026\nkept";
  Seed(folder, "lead_recorded", kRecord | kLead | kSeal | kOnFiles,
       Skeleton(2, 1, 7, open_line.size(), kKilled.size()),
       open_line + "\n" + kKilled.substr(0, 1000) + kOther, 1000);
  Seed(folder, "line_ended_before_mail", kOnFiles, journal,
       kOld + fragment + "\n" + kOther);
  Seed(folder, "empty_line_before_mail", 0, journal, kOld + fragment + "\n\n" + kOther);
  // Dovecot's LDA closing the header a fragment left open: an LF, its
  // header lines, an empty line or none, then its own message.
  Seed(folder, "header_closed_before_mail", kOnFiles, journal,
       kOld + fragment + "\nX-UID: 2        \n\n" + kOther);
  Seed(folder, "header_closed_right_before_mail", 0, journal,
       kOld + fragment + "\nX-UID: 2\nStatus: \n" + kOther);
  // Header lines after a message whole but for the LF after it: a
  // rewrite's, which tell nothing.
  Seed(folder, "header_lines_after_a_whole_message", kOnFiles, journal,
       kOld + kKilled + "X-UID: 2\n\n" + kOther);
  // The LF before the message alone at its place, the first message's
  // header grown by Dovecot's first delivery.
  Seed(folder, "lead_alone_rewritten", kOnFiles, JournalOf(kKilled, open_line.size(), true),
       open_line + "\nX-IMAPbase: 1 2\nX-UID: 1\n\n" + kKilled.substr(0, 1000) +
           "\nX-UID: 2\n\n" + kOther);
  Seed(folder, "failing_read", kOnFiles | kFailing, journal, kOld + fragment + kOther, 0, 2);
  Seed(folder, "recorded_on_files", kRecord | kSeal | kOnFiles, skeleton,
       kOld + kKilled.substr(0, 1000), 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: journal_seeds FOLDER\n");
    return 2;
  }
  AppendSeeds(argv[1]);
  MoveSeeds(argv[1]);
  return 0;
}
