// A run killed mid-append leaves a journal and part of its message; the
// next run repairs the mailbox from the bytes alone, whatever happened in
// between: another mail program delivering the moment the run was gone, a
// clock or a time stamp that moved, a reader that rewrote the mailbox, a
// file system with whole-second time stamps, a remount, a second name of
// the mailbox. Nothing another program wrote is ever cut, and every
// message starts a line of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <thread>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "mail.h"
#include "mail_programs.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Under AddressSanitizer a program maps far more than it uses, so no
// limit on its memory holds it to what it uses, and the sanitizer takes
// the fault signals itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const std::string kKilled = Message("killed", 100000);  // 2 MB
const std::string kNext = Message("next", 10);

// The messages of an mbox, each as its first line and its length.
std::string Outline(const std::string& mbox) {
  std::string outline;
  for (const std::string& m : MessagesOf(mbox))
    outline += "[" + m.substr(0, m.find('\n')) + ": " + std::to_string(m.size()) + "] ";
  return outline;
}

class KilledMidAppend : public SharedMailbox {
 protected:
  void SetUp() override {
    SharedMailbox::SetUp();
    Write("killed", kKilled);
    Write("next", kNext);
    Write("other", kOther);
  }
  // The mailbox as every case begins with it, whatever a case before left.
  void Reset() {
    Write("box", kOld);
    Write("box.snm", "index");
    for (const char* left : {"box.jnl", "box.lock"}) fs::remove(box_.Path(left));
  }
  // A traced run of the fault binary, killed at the write after the
  // message's first chunk (as a run that fails nothing counts its writes);
  // the case sets what it fails.
  TracedRun KilledAfterTheFirstChunk() {
    TracedRun t;
    t.fail = "none";  // counted in the fault seam's binary, failing nothing
    Reset();
    t.nth = WriteAfterTheFirstChunk(box_, t);
    t.call = "write";
    return t;
  }
  bool Fragment() {
    long long size = SizeOf(box_.Path("box"));
    return size > Size(kOld) && size < Size(kOld) + Size(kKilled) + 1;
  }
  // An NS run of "killed" into `mailbox`, a name of "box", on "box" as
  // Reset() leaves it, stopped after its first write to the mailbox (see
  // StopMidCopy); none when it could not be stopped there.
  std::unique_ptr<StoppedRun> StopKilledRun(const std::string& mailbox = "box",
                                            const Target* by = nullptr) {
    return StopMidCopy(by ? *by : target_, box_,
                       {.tail = "killed " + mailbox + " /NS", .file = mailbox},
                       [this] { Reset(); });
  }
  // That run (of `by`, or the target) ended there by SIGKILL, with part of
  // its message appended.
  ::testing::AssertionResult Kill(const std::string& mailbox = "box",
                                  const Target* by = nullptr) {
    auto run = StopKilledRun(mailbox, by);
    if (!run) return ::testing::AssertionFailure() << "the run was not stopped mid-copy";
    run->Signal(SIGKILL);
    Outcome o = run->Finish();
    if (!Fragment())
      return ::testing::AssertionFailure() << "no fragment: exit " << o.exit_code;
    return ::testing::AssertionSuccess();
  }
  // The next run delivers at once, and the mailbox holds `before`, then the
  // next message, with no journal, lock or companion left.
  void ExpectNextRunLeaves(std::initializer_list<std::string> before) {
    std::string mbox;
    for (const std::string& part : before) mbox += part;
    mbox += kNext + "\n";
    Result r = target_.Run(box_, "next box /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    std::string after = Read("box");
    EXPECT_TRUE(after == mbox) << "left " << Outline(after) << "\nwanted "
                               << Outline(mbox);
    for (const char* gone : {"box.jnl", "box.lock", "box.snm"})
      EXPECT_FALSE(Exists(gone)) << gone;
  }
  // The dead run's lock goes as a liblockfile program breaks it (mutt
  // would ask the user; Dovecot reads a lock as its own "pid:host" and
  // waits out its two minutes for one of liblockfile's).
  void BreakDeadLock() {
    Launch unlock;
    unlock.argv = {"/bin/sh", "-c", "dotlockfile -p -l box.lock && dotlockfile -u box.lock"};
    unlock.env = {"PATH=/usr/bin:/bin"};
    unlock.cwd = box_.work();
    ASSERT_EQ(RunToEnd(unlock).exit_code, 0);
  }
  void SetTime(const std::string& name, std::chrono::hours shift) {
    fs::last_write_time(box_.Path(name), fs::file_time_type::clock::now() + shift);
  }
};

// ------------------------------------------------ another program at once

// procmail delivering `message` into "box" by the recipe `recipe` ("" for
// a mailbox with no lock file, ":" for one with the dot lock).
std::unique_ptr<Process> StartProcmailWith(const Sandbox& box, const std::string& recipe,
                                           const std::string& message) {
  const std::string rc = box.root() + "/rc" + recipe;
  WriteFile(rc, ":0" + recipe + "\n" + box.Path("box") + "\n");
  return StartProcmail(box, rc, box.Path(message));
}

// Another mail program delivers the moment the killed run is gone: the
// next run keeps its message whole and removes the fragment before it.
TEST_F(KilledMidAppend, AnotherProgramDeliveringAtOnceKeepsItsMessage) {
  const std::string agent = Message("agent", 10) + "\n";
  Write("agent", agent);
  enum Agent { kDotlockfile, kFcntlOnly, kThenProcmail };
  struct Case {
    const char* name;
    Agent agent;
    std::string theirs;
  } cases[] = {
      {"dotlockfile -p breaks the dead run's lock, then appends", kDotlockfile, kOther},
      {"procmail with no lock file waits for the fcntl lock", kFcntlOnly, agent},
      {"procmail with the dot lock right after dotlockfile -p", kThenProcmail,
       kOther + agent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.agent == kFcntlOnly) {
      // Stopped after its first chunk, the run holds the mailbox while
      // procmail starts to wait; then it is killed.
      auto run = StopKilledRun();
      ASSERT_TRUE(run);
      ASSERT_TRUE(Fragment());
      auto procmail = StartProcmailWith(box_, "", "agent");
      for (int i = 0; i < 2000 && !WaitsForALock(procmail->pid()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(WaitsForALock(procmail->pid()));
      run->Signal(SIGKILL);
      run->Finish();
      ASSERT_EQ(procmail->Finish().exit_code, 0);
    } else {
      ASSERT_TRUE(Kill());
      ASSERT_TRUE(DeliverAsLiblockfile(box_, "box", "other"));
    }
    if (c.agent == kThenProcmail) {
      ASSERT_EQ(StartProcmailWith(box_, ":", "agent")->Finish().exit_code, 0);
    }
    ExpectNextRunLeaves({kOld, c.theirs});
  }
}

// ------------------------------------------- a call failing in the repair

// A run of the fault binary failing `fail` (none when empty), which waits
// `wait_ms` for another try.
RunOptions Seam(const std::string& fail, int wait_ms) {
  RunOptions options;
  options.fail = fail;
  options.wait_ms = wait_ms;
  return options;
}

// A killed run's state, and the next run with one call of its repair
// failing (the fault binary, not waiting for another try): it is delivered,
// or says the mailbox line and keeps the journal; either way the run after
// it, failing nothing, leaves every message whole, each on lines of its
// own. A failure taken for a verdict would leave the fragment for good, and
// the message of a run that appended after it inside it. The states are
// the killed run's fragment alone; another program's message after it,
// right at its end or after the LF that program wrote to end the
// fragment's line; and a move of another program's message that a failed
// write left under way. The Windows builds repair what the native program
// left, a row of each state.
TEST_F(KilledMidAppend, NoCallFailingInTheRepairIsAVerdict) {
  const Target* killer = target_.windows() ? NativeBuild() : &target_;
  if (killer == nullptr) GTEST_SKIP() << "no native program given (MSGLIFT_NATIVE_BIN)";
  const std::string big = Message("big", 5000), later = Message("later", 10);
  Write("big", big);
  Write("lf", "\n" + kOther);
  Write("later", later);
  struct State {
    const char* name;
    const char* delivered;  // the other program's message file, if any
    std::string theirs;     // what of it the mailbox keeps
    std::vector<std::string> fails;
    bool under_way = false;
  } states[] = {
      {"a fragment", "", "",
       {"readat:box:1", "size:box:1", "size:box.jnl:1", "readat:box.jnl:1",
        "truncate:box:1", "flush:box:1", "remove:box.jnl:1"}},
      {"another program's message after the fragment", "other", kOther,
       {"readat:box:1", "size:box:1", "readat:box.jnl:2", "writeat:box.jnl:1",
        "flush:box.jnl:1", "writeat:box:1", "truncate:box:1"}},
      {"another program's line end and message after the fragment", "lf", kOther,
       {"readat:box:2", "writeat:box:1"}},
      {"a move under way", "big", big,
       {"readat:box.jnl:1", "size:box:1", "readat:box:1", "writeat:box:1"}, true},
  };
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(Kill("box", killer));
    if (*s.delivered != '\0') {
      ASSERT_TRUE(DeliverAsLiblockfile(box_, "box", s.delivered));
    }
    if (s.under_way) {
      Outcome held = killer->Run(box_, "next box /NS", Seam("writeat:box:2", 0)).outcome;
      ASSERT_TRUE(FaultReached(held, "writeat:box:2"));
      ASSERT_EQ(held.out, Lines({"", MailboxLine("box")}));
      ASSERT_TRUE(Exists("box.jnl"));
    }
    const std::string killed_box = Read("box"), killed_journal = Read("box.jnl");
    for (size_t row = 0; row < s.fails.size(); ++row) {
      const std::string& fail = s.fails[row];
      if (target_.windows() && row > 0) break;
      SCOPED_TRACE(fail);
      Write("box", killed_box);
      Write("box.jnl", killed_journal);
      Outcome faulted = target_.Run(box_, "next box /NS", Seam(fail, 0)).outcome;
      EXPECT_TRUE(FaultReached(faulted, fail));
      const bool delivered = faulted.out == Lines({""});
      if (!delivered) {
        EXPECT_EQ(faulted.out, Lines({"", MailboxLine("box")}));
        EXPECT_TRUE(Exists("box.jnl"));
      }
      Result r = target_.Run(box_, "later box /NS");
      EXPECT_EQ(r.outcome.out, Lines({""}));
      std::string want = kOld + s.theirs;
      if (delivered) want += kNext + "\n";
      want += later + "\n";
      std::string after = Read("box");
      EXPECT_TRUE(after == want) << "left " << Outline(after) << "\nwanted " << Outline(want);
      EXPECT_FALSE(Exists("box.jnl"));
      if (HasFailure()) return;
    }
  }
}

// Dovecot's LDA delivers right after the kill into a mailbox it delivered
// to before (its first delivery writes its headers into the first
// message): it adds its own to the fragment's head (which moves the
// fragment on), ends the fragment's line with an LF, then appends its
// message. The next run finds the fragment behind its envelope line and
// takes it away with that LF, and every message stays whole, on lines of
// its own. The killed message is a letter, headers and body, as a host
// writes one.
TEST_F(KilledMidAppend, DovecotDeliveringAfterTheKillKeepsItsMessage) {
  if (target_.windows()) GTEST_SKIP() << "Dovecot's LDA delivers beside the native program";
  if (access(kDovecotLda, X_OK) != 0)
    GTEST_SKIP() << kOnThisMachine << "Dovecot's LDA is not installed (dovecot-core)";
  Write("first", "From: agent@example.org\nSubject: first\n\nthe first of Dovecot's\n");
  Write("second", "From: agent@example.org\nSubject: second\n\nDovecot after the kill\n");
  Write("letter", "From killed@example.org Thu Dec 17 09:12:44 2026\nFrom: killed@example.org\n"
                  "Subject: a letter\n\n" + kKilled.substr(kKilled.find('\n') + 1));
  Reset();
  ASSERT_TRUE(DeliverAsDovecot(box_, "box", "first"));
  const std::string synced = Read("box");
  auto run = StopMidCopy(target_, box_, {.tail = "letter box /NS", .file = "box"}, [] {});
  ASSERT_TRUE(run);
  run->Signal(SIGKILL);
  run->Finish();
  ASSERT_GT(Read("box").size(), synced.size());
  ASSERT_NO_FATAL_FAILURE(BreakDeadLock());
  ASSERT_TRUE(DeliverAsDovecot(box_, "box", "second"));
  // Dovecot added its headers to the fragment's head too, and took it for
  // a message it ended with an LF before its own envelope line.
  const std::string delivered = Read("box");
  const size_t at = delivered.find("From killed@"),
               theirs = delivered.find("\nFrom agent@", at);
  ASSERT_NE(theirs, std::string::npos);
  Result r = target_.Run(box_, "next box /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  const std::string want = delivered.substr(0, at) + delivered.substr(theirs + 1) + kNext + "\n";
  std::string after = Read("box");
  EXPECT_TRUE(after == want) << "left " << Outline(after) << "\nwanted " << Outline(want);
  EXPECT_EQ(MessagesOf(after).size(), 4u) << Outline(after);
  EXPECT_FALSE(Exists("box.jnl"));
}

// The same with a mailbox of two names ("twin", a hard link), whose journal
// lies in the state folder, named by the bytes before the old length: the
// kill comes before Dovecot ever delivered there, so that its first
// delivery rewrites the first message's header too (its X-IMAPbase line),
// and the name proves the journal the mailbox's no more. The fragment
// found in the mailbox proves it: the next run takes the fragment away,
// and the journal goes.
TEST_F(KilledMidAppend, DovecotRewritingBeforeAStateJournalsPlaceKeepsItsMessage) {
  if (target_.windows()) GTEST_SKIP() << "Dovecot's LDA delivers beside the native program";
  if (access(kDovecotLda, X_OK) != 0)
    GTEST_SKIP() << kOnThisMachine << "Dovecot's LDA is not installed (dovecot-core)";
  Write("second", "From: agent@example.org\nSubject: second\n\nDovecot after the kill\n");
  Write("letter", "From killed@example.org Thu Dec 17 09:12:44 2026\nFrom: killed@example.org\n"
                  "Subject: a letter\n\n" + kKilled.substr(kKilled.find('\n') + 1));
  Reset();
  // A letter with a header, into which Dovecot writes its line.
  const std::string old = "From old@example.org Mon Dec 14 08:00:00 2026\nSubject: old\n\nkept\n";
  Write("box", old);
  fs::create_hard_link(box_.Path("box"), box_.Path("twin"));
  auto run = StopMidCopy(target_, box_, {.tail = "letter box /NS", .file = "box"}, [] {});
  ASSERT_TRUE(run);
  run->Signal(SIGKILL);
  run->Finish();
  ASSERT_GT(Read("box").size(), old.size());
  ASSERT_FALSE(fs::is_empty(box_.journals())) << "no journal in the state folder";
  for (const char* lock : {"box.lock", "twin.lock"}) fs::remove(box_.Path(lock));
  ASSERT_TRUE(DeliverAsDovecot(box_, "box", "second"));
  const std::string delivered = Read("box");
  ASSERT_NE(delivered.substr(0, old.size()), old) << "Dovecot left the first header as it was";
  const size_t at = delivered.find("From killed@"),
               theirs = delivered.find("\nFrom agent@", at);
  ASSERT_NE(theirs, std::string::npos);
  Result r = target_.Run(box_, "next box /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  const std::string want = delivered.substr(0, at) + delivered.substr(theirs + 1) + kNext + "\n";
  std::string after = Read("box");
  EXPECT_TRUE(after == want) << "left " << Outline(after) << "\nwanted " << Outline(want);
  EXPECT_EQ(MessagesOf(after).size(), 3u) << Outline(after);
  EXPECT_TRUE(fs::is_empty(box_.journals())) << "a journal stayed in the state folder";
}

// A letter whose header runs past the first chunk (a long trail of
// Received lines), killed after it: Dovecot's LDA closes the header the
// fragment left open (an LF, its X-UID line, an empty line or, on its
// first delivery to the mailbox, none) before its own message. The next
// run takes the fragment away with the lines Dovecot gave it, also where
// the mailbox ended within a line, so that the LF before the message is
// all of the run's there is at its place once Dovecot's first delivery
// gave the first message its headers. The Windows builds repair what the
// native program left.
TEST_F(KilledMidAppend, DovecotClosingAFragmentsHeaderKeepsItsMessage) {
  if (access(kDovecotLda, X_OK) != 0)
    GTEST_SKIP() << kOnThisMachine << "Dovecot's LDA is not installed (dovecot-core)";
  const Target* killer = target_.windows() ? NativeBuild() : &target_;
  if (killer == nullptr) GTEST_SKIP() << "no native program given (MSGLIFT_NATIVE_BIN)";
  std::string letter = "From killed@example.org Thu Dec 17 09:12:44 2026\n";
  for (int i = 0; letter.size() < 40000; ++i)
    letter += "Received: from relay" + std::to_string(i) +
              ".example.org by mx.example.org; Thu, 17 Dec 2026 09:12:44 +0000\n";
  letter += "From: killed@example.org\nSubject: a long header\n\nthe body\n";
  Write("letter", letter);
  Write("first", "From: agent@example.org\nSubject: first\n\nthe first of Dovecot's\n");
  Write("second", "From: agent@example.org\nSubject: second\n\nDovecot after the kill\n");
  const std::string open_line = kOld.substr(0, kOld.size() - 1);
  struct Case {
    const char* name;
    const std::string& old;
    bool delivered_before;
  } cases[] = {
      {"Dovecot's first delivery", kOld, false},
      {"a later one", kOld, true},
      // Dovecot's delivery before the run would end the line itself.
      {"the mailbox within a line, Dovecot's first delivery", open_line, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = StopMidCopy(*killer, box_, {.tail = "letter box /NS", .file = "box",
                                           .writes = c.old == kOld ? 1 : 2},
                           [&] {
                             Reset();
                             Write("box", c.old);
                             // Dovecot's index of the mailbox as a case before left it.
                             fs::remove_all(box_.root() + "/dovecot");
                             if (c.delivered_before) {
                               ASSERT_TRUE(DeliverAsDovecot(box_, "box", "first"));
                             }
                           });
    ASSERT_TRUE(run);
    run->Signal(SIGKILL);
    run->Finish();
    ASSERT_NO_FATAL_FAILURE(BreakDeadLock());
    ASSERT_TRUE(DeliverAsDovecot(box_, "box", "second"));
    const std::string delivered = Read("box");
    const size_t at = delivered.find("From killed@"),
                 theirs = delivered.find("\nFrom agent@", at);
    ASSERT_NE(theirs, std::string::npos);
    ASSERT_EQ(delivered.find("Subject: a long header"), std::string::npos)
        << "more than a fragment of the letter";
    ASSERT_NE(delivered.find("X-UID", delivered.rfind("Received: ", theirs)), std::string::npos)
        << "Dovecot gave the fragment no header line";
    Result r = target_.Run(box_, "next box /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    const std::string want = delivered.substr(0, at) + delivered.substr(theirs + 1) + kNext + "\n";
    std::string after = Read("box");
    EXPECT_TRUE(after == want) << "left " << Outline(after) << "\nwanted " << Outline(want);
    EXPECT_FALSE(Exists("box.jnl"));
    if (HasFailure()) return;
  }
}

// ------------------------------------------------------- a nearly full disk

// The mailbox on a tmpfs of 64 MiB, another program's message of 40 MiB
// after a killed run's fragment, and `free` bytes left: the next run moves
// that message down a window at a time, so the journal never holds more
// than two windows (1 MiB each); a save the disk has no room for gives its
// room back at once, so that procmail still delivers, and the run says the
// mailbox line and keeps the journal for a later one.
TEST_F(KilledMidAppend, MoveOnANearlyFullDiskTakesLittleRoom) {
  if (geteuid() != 0) GTEST_SKIP() << kOnThisMachine << "mounting a tmpfs needs root";
  const Target* killer = target_.windows() ? NativeBuild() : &target_;
  if (killer == nullptr) GTEST_SKIP() << "no native program given (MSGLIFT_NATIVE_BIN)";
  fs::create_directory(box_.Path("disk"));
  if (mount("tmpfs", box_.Path("disk").c_str(), "tmpfs", 0, "size=64m") != 0)
    GTEST_SKIP() << kOnThisMachine << "no tmpfs could be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{box_.Path("disk")};
  const std::string big = Message("big", 2000000);  // 40 MiB
  Write("big", big);
  Write("agent", Message("agent", 10) + "\n");
  WriteFile(box_.root() + "/rc", ":0:\n" + box_.Path("disk/box") + "\n");
  struct Case {
    const char* name;
    uint64_t free;
    bool delivered;
  } cases[] = {
      {"10 MiB free: the move goes through", 10 << 20, true},
      {"half a window free: the save fails", 512 << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(box_.Path("disk"))) fs::remove(entry);
    auto run = StopMidCopy(*killer, box_, {.tail = "killed disk/box /NS", .file = "box"}, [&] {
      Write("disk/box", kOld);
    });
    ASSERT_TRUE(run);
    run->Signal(SIGKILL);
    run->Finish();
    const std::string fragment = Read("disk/box");
    ASSERT_GT(fragment.size(), kOld.size());
    fs::remove(box_.Path("disk/box.lock"));
    ASSERT_TRUE(DeliverAsLiblockfile(box_, "disk/box", "big"));
    // Filled to leave `free` bytes, as the file system counts them.
    const uint64_t available = fs::space(box_.Path("disk")).available;
    ASSERT_GT(available, c.free);
    Write("disk/filler", std::string(available - c.free, 'f'));
    // A short wait: the room does not come back by itself.
    Result r = target_.Run(box_, "next disk" + std::string(1, target_.separator()) + "box /NS",
                           Seam("", kShortWaitMs));
    std::string after = Read("disk/box");
    if (c.delivered) {
      EXPECT_EQ(r.outcome.out, Lines({""}));
      EXPECT_TRUE(after == kOld + big + (kNext + "\n")) << Outline(after);
      EXPECT_FALSE(Exists("disk/box.jnl"));
    } else {
      EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine("disk" + std::string(1, target_.separator()) + "box")}));
      EXPECT_TRUE(after == fragment + big) << Outline(after);
      EXPECT_LE(SizeOf(box_.Path("disk/box.jnl")), 1 << 20) << "the journal kept a failed save";
    }
    Launch procmail;
    procmail.argv = {"/bin/sh", "-c", "exec procmail -m \"$0\" < \"$1\"", box_.root() + "/rc",
                     box_.Path("agent")};
    procmail.cwd = box_.work();
    EXPECT_EQ(RunToEnd(procmail).exit_code, 0) << "procmail found no room";
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------- a fault's end

// A run ended mid-append by a fault's signal (sent here: what a memory
// fault or an abort raises) cuts nothing back by a plan the fault may have
// damaged: it gives up its dot lock and leaves its journal, and the next
// run takes the fragment away.
TEST_F(KilledMidAppend, FaultLeavesTheRepairToTheNextRun) {
  if (target_.windows()) GTEST_SKIP() << "a fault's signal is POSIX's";
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer takes the fault signals itself";
  for (int fault : {SIGSEGV, SIGBUS, SIGABRT}) {
    SCOPED_TRACE(strsignal(fault));
    auto run = StopKilledRun();
    ASSERT_TRUE(run);
    run->Signal(fault);
    Outcome o = run->Finish();
    EXPECT_EQ(o.signal, fault);
    EXPECT_TRUE(Fragment());
    EXPECT_TRUE(Exists("box.jnl"));
    EXPECT_FALSE(Exists("box.lock"));
    ExpectNextRunLeaves({kOld});
    if (HasFailure()) return;
  }
}

// --------------------------------------------- journals no run would write

std::string Le(uint64_t value, int width) {
  std::string bytes(width, '\0');
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The header of an append in the journal's second format, sealed with its
// own checksum (the low 32 bits of xxHash's XXH3 over its first 60 bytes,
// as the manual gives the format); the body's checksum left 0.
std::string AppendHeader(uint64_t old, uint64_t message) {
  std::string header = "msglift journal\n" + Le(2, 4) + Le(1, 4) + Le(7, 8) + Le(old, 8) +
                       Le(message, 8) + Le(0, 8) + Le(0, 4);
  return header + Le(static_cast<uint32_t>(XXH3_64bits(header.data(), header.size())), 4);
}

// A journal whose header names 2^30 pieces and more, sealed as a damaged
// or crafted one may be, with a sparse file of that length behind it: the
// run reads the checksums only as its scan comes to them, so it takes
// neither the memory of the body nor the time to read it through.
// Measured by limits that do not depend on the machine's speed: the
// address space natively (a Windows build under Wine: its data, since Wine
// reserves more address space than it uses), and the processor time.
TEST_F(KilledMidAppend, JournalNamingAGigaPiecesCostsNeitherMemoryNorTime) {
  const uint64_t message = uint64_t{1} << 39;
  Reset();
  Write("box.jnl", AppendHeader(kOld.size(), message));
  fs::resize_file(box_.Path("box.jnl"), 64 + 4 * (message / 512 + message / 32000 + 4));
  RunOptions bounded;
  if (!kSanitized)
    bounded.under = {"/usr/bin/prlimit",
                     target_.windows() ? "--data=1073741824" : "--as=268435456",
                     target_.windows() ? "--cpu=60" : "--cpu=2", "--"};
  Result r = target_.Run(box_, "next box /NS", bounded);
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(r.outcome.exit_code, 0);
  std::string after = Read("box");
  EXPECT_TRUE(after == kOld + kNext + "\n") << Outline(after);
  EXPECT_FALSE(Exists("box.jnl"));
}

// The killed run's journal cut short at a byte, or one of its bits
// flipped after the magic: whatever the next run makes of it (a tear
// removed, damage refused with the mailbox line, the fragment's known
// pieces), the old mail stays and the next message, delivered, starts a
// line of its own; refused, the mailbox stays as it was.
TEST_F(KilledMidAppend, DamagedJournalGluesNothing) {
  const Target* killer = target_.windows() ? NativeBuild() : &target_;
  if (killer == nullptr) GTEST_SKIP() << "no native program given (MSGLIFT_NATIVE_BIN)";
  ASSERT_TRUE(Kill("box", killer));
  const std::string fragment = Read("box"), journal = Read("box.jnl");
  // Every third byte of the header and the first checksums, every
  // fifteenth bit after the magic in the header; sixteen places spread over
  // the rest. The Windows builds take a sixth of them.
  std::vector<std::pair<std::string, std::string>> damaged;
  const size_t step = target_.windows() ? 18 : 3, rest = (journal.size() - 80) / 16 + 1;
  for (size_t cut = 0; cut < journal.size(); cut += cut < 80 ? step : rest * step)
    damaged.push_back({"cut to " + std::to_string(cut), journal.substr(0, cut)});
  for (size_t bit = size_t{16} * 8; bit < journal.size() * 8;
       bit += bit < size_t{64} * 8 ? 5 * step : rest * 8 * step / 3) {
    std::string flipped = journal;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    damaged.push_back({"bit " + std::to_string(bit) + " flipped", flipped});
  }
  auto series = target_.StartSeries(box_);
  for (const auto& [how, bytes] : damaged) {
    SCOPED_TRACE(how);
    Write("box", fragment);
    Write("box.jnl", bytes);
    fs::remove(box_.Path("box.lock"));
    Outcome o = series->Run("next box /NS", Seam("", 0));
    std::string after = Read("box");
    if (o.out == Lines({"", MailboxLine("box")})) {
      EXPECT_TRUE(after == fragment) << "refused, yet changed: " << Outline(after);
      EXPECT_TRUE(Exists("box.jnl"));
      continue;
    }
    EXPECT_EQ(o.out, Lines({""}));
    EXPECT_EQ(after.compare(0, kOld.size(), kOld), 0) << "old mail changed";
    const size_t next = after.rfind(kNext + "\n");
    EXPECT_TRUE(next != std::string::npos && next + kNext.size() + 1 == after.size() &&
                after[next - 1] == '\n')
        << "the next message glued or lost: " << Outline(after);
    EXPECT_FALSE(Exists("box.jnl"));
    if (HasFailure()) return;
  }
}

// ----------------------------------------------------------- time stamps

// Time stamps decide nothing: a journal stamped ahead of a later delivery
// (a clock set back after the crash), or far behind the fragment (a run
// that stalled before its last write).
TEST_F(KilledMidAppend, TimeStampsDecideNothing) {
  struct Case {
    const char* name;
    int journal_hours;
    bool delivery;
  } cases[] = {
      {.name = "the journal an hour ahead, then a delivery", .journal_hours = 1,
       .delivery = true},
      {.name = "the journal an hour behind its fragment", .journal_hours = -1,
       .delivery = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Kill());
    SetTime("box.jnl", std::chrono::hours(c.journal_hours));
    if (c.delivery) {
      ASSERT_TRUE(DeliverAsLiblockfile(box_, "box", "other"));
    }
    ExpectNextRunLeaves({kOld, c.delivery ? kOther : ""});
  }
}

// ---------------------------------------------------------------- a reader

// mutt opened the mailbox and quit: it wrote every message back with its
// Status: lines, so nothing lies where the journal says any more, and the
// last byte of the last message went for the LF mutt put after it. The
// next run finds the fragment by its pieces' checksums behind its
// envelope line, a little further on by what mutt added to its head, and
// takes it away with its head and what mutt left of its last piece; a
// message procmail appended right at the fragment's end (which mutt took
// for the fragment's) then stays, whole, on lines of its own. Killed after
// each of the first three chunks; a Windows build repairs what the native
// program left killed after its first.
TEST_F(KilledMidAppend, MailboxRewrittenByMuttHasTheFragmentTakenAway) {
  const Target* killer = target_.windows() ? NativeBuild() : &target_;
  if (killer == nullptr) GTEST_SKIP() << "no native program given (MSGLIFT_NATIVE_BIN)";
  const std::string agent = Message("agent", 10) + "\n";
  Write("agent", agent);
  WriteFile(box_.root() + "/muttrc", "set folder=" + box_.root() +
                         "\nset spoolfile=" + box_.Path("box") +
                         "\nset record=\"\"\nset mbox_type=mbox\nset mark_old=yes"
                         "\nset quit=yes\nset move=no\nset wait_key=no\nset beep=no\n");
  for (bool procmail : {false, true}) {
    for (int writes = 1; writes <= (target_.windows() ? 1 : 3); ++writes) {
      SCOPED_TRACE(std::string(procmail ? "procmail, then " : "") + "mutt after write " +
                   std::to_string(writes));
      auto run = StopMidCopy(*killer, box_,
                             {.tail = "killed box /NS", .file = "box", .writes = writes},
                             [this] { Reset(); });
      ASSERT_TRUE(run);
      run->Signal(SIGKILL);
      run->Finish();
      ASSERT_TRUE(Fragment());
      ASSERT_NO_FATAL_FAILURE(BreakDeadLock());
      if (procmail) {
        // procmail waits for the next second after a read in this one.
        const struct timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
        utimensat(AT_FDCWD, box_.Path("box").c_str(), times, 0);
        ASSERT_EQ(StartProcmailWith(box_, ":", "agent")->Finish().exit_code, 0);
      }
      Launch mutt;
      mutt.argv = {"/usr/bin/mutt", "-n", "-F", box_.root() + "/muttrc", "-f",
                   box_.Path("box"), "-e", "push <quit>"};
      mutt.env = {"HOME=" + box_.root(), "TERM=vt100"};
      mutt.cwd = box_.work();
      mutt.terminal = mutt.stdin_from_terminal = mutt.stdout_to_terminal = true;
      ASSERT_EQ(RunToEnd(mutt).exit_code, 0);
      const std::string rewritten = Read("box");
      ASSERT_NE(rewritten.find("\nStatus: O\n"), std::string::npos) << "mutt did not rewrite";
      const size_t fragment = rewritten.find("From killed@");
      const size_t theirs = procmail ? rewritten.find("From agent@") : rewritten.size();
      ASSERT_NE(fragment, std::string::npos);
      ASSERT_NE(theirs, std::string::npos);
      Result r = target_.Run(box_, "next box /NS");
      EXPECT_EQ(r.outcome.out, Lines({""}));
      const std::string want = rewritten.substr(0, fragment) + rewritten.substr(theirs) +
                               kNext + "\n";
      std::string after = Read("box");
      EXPECT_TRUE(after == want) << "left " << Outline(after) << "\nmutt left "
                                 << Outline(rewritten);
      if (procmail) {
        EXPECT_NE(after.find(agent), std::string::npos) << "procmail's changed";
      }
      EXPECT_FALSE(Exists("box.jnl"));
      if (HasFailure()) return;
    }
  }
}

// ------------------------------------------- whole seconds and a remount

// The mailbox on an ext3 image (128-byte inodes: whole-second time stamps)
// mounted on the work folder.
class OneSecondTimeStamps : public KilledMidAppend {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << kOnThisMachine << "mounting a file system image needs root";
    image_ = box_.root() + "/ext3.img";
    fs::resize_file(WriteEmpty(image_), 16 << 20);
    if (!Ran({"/usr/sbin/mkfs.ext3", "-q", "-F", "-I", "128", image_}))
      GTEST_SKIP() << kOnThisMachine << "mkfs.ext3 could not make an image";
    device_ = Attach();
    if (device_.empty() || !Ran({"/usr/bin/mount", device_, box_.work()}))
      GTEST_SKIP() << kOnThisMachine << "no loop device could be mounted here";
    mounted_ = true;
    KilledMidAppend::SetUp();
    struct stat st;
    ASSERT_EQ(stat(box_.Path("QRX.EXE").c_str(), &st), 0);
    ASSERT_EQ(st.st_mtim.tv_nsec, 0) << "time stamps finer than a second";
  }
  void TearDown() override {
    if (mounted_ && !Ran({"/usr/bin/umount", box_.work()}))
      Ran({"/usr/bin/umount", "-l", box_.work()});
    if (!device_.empty()) Ran({"/usr/sbin/losetup", "-d", device_});
  }
  static std::string WriteEmpty(const std::string& path) {
    WriteFile(path, "");
    return path;
  }
  static bool Ran(std::vector<std::string> argv) {
    Launch l;
    l.argv = std::move(argv);
    return RunToEnd(l).exit_code == 0;
  }
  // The image on a free loop device: its name, empty when none was free.
  std::string Attach() {
    Launch l;
    l.argv = {"/usr/sbin/losetup", "-f", "--show", image_};
    Outcome o = RunToEnd(l);
    if (o.exit_code != 0) return "";
    return o.out.substr(0, o.out.find('\n'));
  }
  // Mounted again from another loop device, which gives it another device
  // number, as a reboot that numbers its devices anew does.
  void Remount() {
    ASSERT_TRUE(Ran({"/usr/bin/umount", box_.work()}));
    mounted_ = false;
    std::string other = Attach();
    ASSERT_FALSE(other.empty());
    Ran({"/usr/sbin/losetup", "-d", device_});
    device_ = other;
    ASSERT_TRUE(Ran({"/usr/bin/mount", device_, box_.work()}));
    mounted_ = true;
  }

  std::string image_, device_;
  bool mounted_ = false;
};

// Another program delivers within the second of the kill, so the mailbox's
// time stamp equals the journal's.
TEST_F(OneSecondTimeStamps, DeliveryWithinTheSecondOfTheKillIsKept) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::this_thread::sleep_for(std::chrono::seconds(1) -
                              (now - std::chrono::floor<std::chrono::seconds>(now)));
  ASSERT_TRUE(Kill());
  ASSERT_TRUE(DeliverAsLiblockfile(box_, "box", "other"));
  ExpectNextRunLeaves({kOld, kOther});
}

TEST_F(OneSecondTimeStamps, RemountWithAnotherDeviceNumberKeepsTheJournal) {
  ASSERT_TRUE(Kill());
  struct stat before, after;
  ASSERT_EQ(stat(box_.Path("box").c_str(), &before), 0);
  ASSERT_NO_FATAL_FAILURE(Remount());
  ASSERT_EQ(stat(box_.Path("box").c_str(), &after), 0);
  ASSERT_NE(before.st_dev, after.st_dev);
  ASSERT_TRUE(Exists("box.jnl"));
  ExpectNextRunLeaves({kOld});
}

// --------------------------------------------------------- names and links

// `alias` leads to `box`: every name of the mailbox meets the one journal
// beside the file itself.
TEST_F(KilledMidAppend, EveryNameOfTheMailboxMeetsOneJournal) {
  if (target_.windows()) GTEST_SKIP() << "a Unix link";
  fs::create_symlink("box", box_.Path("alias"));
  ASSERT_TRUE(Kill("alias"));
  EXPECT_FALSE(Exists("alias.jnl"));
  ExpectNextRunLeaves({kOld});
  Write("later", Message("later", 10));
  Result r = target_.Run(box_, "later alias /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  std::string mbox = Read("box");
  EXPECT_TRUE(mbox == kOld + kNext + "\n" + Message("later", 10) + "\n")
      << Outline(mbox);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(box_.Path("alias"))));
  for (const char* gone : {"alias.jnl", "alias.lock", "box.jnl", "box.lock"})
    EXPECT_FALSE(Exists(gone)) << gone;
}

// A journal that is a link is no journal of this tool's: the run refuses at
// once and touches neither the mailbox nor the file the link leads to.
TEST_F(KilledMidAppend, JournalThatIsALinkIsRefusedAtOnce) {
  if (target_.windows()) GTEST_SKIP() << "a Unix link";
  ASSERT_TRUE(Kill());
  std::string elsewhere = box_.root() + "/elsewhere.jnl";
  fs::rename(box_.Path("box.jnl"), elsewhere);
  fs::create_symlink(elsewhere, box_.Path("box.jnl"));
  std::string mailbox = Read("box"), journal = ReadAll(elsewhere);
  Clock::time_point start = Clock::now();
  Result r = target_.Run(box_, "next box /NS");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "refused only after the wait";
  EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine("box")}));
  EXPECT_TRUE(Read("box") == mailbox) << Outline(Read("box"));
  EXPECT_TRUE(ReadAll(elsewhere) == journal);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(box_.Path("box.jnl"))));
}

// ----------------------------------------------------- failed looks, flushes

// Each look at a length failing in turn (the fault seam), as many as the
// run makes before the kill, and the run then killed where it would have
// left a fragment: a run that wrote nothing leaves no journal, and the
// next run delivers at once.
TEST_F(KilledMidAppend, FailedLengthLookLeavesNoJournal) {
  if (target_.windows()) GTEST_SKIP() << "strace follows the native program";
  TracedRun t = KilledAfterTheFirstChunk();
  const std::string with = kOld + kKilled + "\n" + kNext + "\n";
  const std::string without = kOld + kNext + "\n";
  int refused = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("size:" + std::to_string(nth));
    t.fail = "size:" + std::to_string(nth);
    Reset();
    Outcome o = RunToEnd(TracedLaunch(box_, t));
    if (!FaultReached(o, t.fail)) break;
    if (Read("box") == kOld) {
      EXPECT_FALSE(Exists("box.jnl"));
      // The kill may come in the line itself: its write is no longer the
      // one the count was made for.
      if (o.out.starts_with(Lines({""}) + MailboxLine("box"))) ++refused;
    }
    Result r = target_.Run(box_, "next box /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    std::string after = Read("box");
    EXPECT_TRUE(after == with || after == without) << Outline(after);
    EXPECT_FALSE(Exists("box.jnl"));
    if (HasFailure()) return;
  }
  EXPECT_GT(refused, 0) << "no failed look refused the mailbox";
}

// A journal made but not written or flushed (a full disk keeps no byte of
// it), and the run then killed where it would have left a fragment: with
// nothing to repair from, the append must not have begun, and the next
// message follows the old mail.
TEST_F(KilledMidAppend, JournalThatCannotBeWrittenLeavesNoFragment) {
  if (target_.windows()) GTEST_SKIP() << "strace follows the native program";
  TracedRun t = KilledAfterTheFirstChunk();
  for (const char* fail : {"write:box.jnl:1", "flush:box.jnl:1"}) {
    SCOPED_TRACE(fail);
    t.fail = fail;
    Reset();
    Outcome o = RunToEnd(TracedLaunch(box_, t));
    EXPECT_TRUE(FaultReached(o, t.fail));
    std::string mbox = Read("box");
    EXPECT_TRUE(mbox == kOld) << Outline(mbox);
    EXPECT_FALSE(Exists("box.jnl"));
    ExpectNextRunLeaves({kOld});
  }
}

// A signal on entering each call from the open that makes the journal to
// the first write to the mailbox: the journal is written a block at a time
// as the message is read (the message here takes five blocks of
// checksums), then its header, then one flush. SIGTERM ends the run as the
// signal ends it, with the mailbox as it was and neither a journal nor a
// lock file behind; SIGKILL leaves the journal as the kill tore it, which
// the next run removes, and the next message follows the old mail. Of the
// message's reads between the journal's writes the first is signalled,
// the rest read as it does.
TEST_F(KilledMidAppend, EarlyEndWhileTheJournalIsMadeLeavesNone) {
  if (target_.windows()) GTEST_SKIP() << "strace follows the native program";
  TracedRun t;
  t.options = {"-y"};
  Reset();
  RunToEnd(TracedLaunch(box_, t));
  std::vector<TracedCall> window;
  int journal_writes = 0;
  bool read_since_write = false;
  for (const TracedCall& call : CallsOf(ReadAll(box_.root() + "/trace"))) {
    if (window.empty() && !call.returned.ends_with("/box.jnl")) continue;
    if (call.name == "write" && call.file.ends_with("/box")) break;
    if (call.file.ends_with("/killed") && call.name == "pread64") {
      if (read_since_write) continue;
      read_since_write = true;
    }
    if (call.file.ends_with("/box.jnl") && call.name == "write") {
      ++journal_writes;
      read_since_write = false;
    }
    window.push_back(call);
  }
  ASSERT_GT(window.size(), 1u) << "no open of the journal";
  EXPECT_GT(journal_writes, 1) << "the journal was written in one block";
  t.options.clear();
  for (const char* signal : {"SIGTERM", "SIGKILL"}) {
    t.signal = signal;
    for (const TracedCall& call : window) {
      SCOPED_TRACE(std::string(signal) + " at " + call.line);
      Reset();
      t.call = call.name;
      t.nth = call.ordinal;
      Outcome o = RunToEnd(TracedLaunch(box_, t));
      std::string mbox = Read("box");
      EXPECT_TRUE(mbox == kOld) << Outline(mbox);
      if (t.signal == "SIGTERM") {
        EXPECT_TRUE(o.signal == SIGTERM || o.exit_code == 128 + SIGTERM) << o.exit_code;
        EXPECT_FALSE(Exists("box.jnl"));
        EXPECT_FALSE(Exists("box.lock"));
      } else {
        ExpectNextRunLeaves({kOld});
      }
      if (HasFailure()) return;
    }
  }
}

// What a trace shows of the mailbox and its journal, in order: "cut" for
// an ftruncate of the mailbox (ftruncate64 in a 32-bit program), "flush"
// for its fsync, "gone" for the journal's removal.
std::vector<std::string> CutFlushGone(const std::string& trace) {
  static const std::regex on_box(
      R"(^(ftruncate|ftruncate64|fsync|fdatasync)\(\d+<[^>]*/box>)");
  static const std::regex journal_gone(R"(^unlink(at)?\(.*"[^"]*box\.jnl")");
  std::vector<std::string> seen;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, on_box))
      seen.push_back(m[1].str().starts_with("ftruncate") ? "cut" : "flush");
    else if (std::regex_search(line, journal_gone))
      seen.push_back("gone");
  }
  return seen;
}

// Whether the journal goes only after the last cut before it is flushed.
bool CutFlushedFirst(const std::vector<std::string>& seen) {
  bool cut = false, flushed = false;
  for (const std::string& step : seen) {
    if (step == "cut") {
      cut = true;
      flushed = false;
    }
    if (step == "flush" && cut) flushed = true;
    if (step == "gone") return cut && flushed;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& steps) {
  std::string all;
  for (const std::string& step : steps) all += step + " ";
  return all;
}

// A cut that is not on the disk when the journal goes could come back
// after a crash with nothing left to repair it: in a repair, in a failed
// run's rollback and in the early end's.
TEST_F(KilledMidAppend, CutIsFlushedBeforeTheJournalGoes) {
  if (target_.windows()) GTEST_SKIP() << "strace follows the native program";
  Reset();
  const int nth = WriteAfterTheFirstChunk(box_, {});
  const std::string repaired = kOld + kNext + "\n";
  struct Case {
    const char* name;
    bool killed_first = false;
    const char* fail = "";
    const char* signal = "";
  } cases[] = {
      {.name = "the repair of a killed run", .killed_first = true},
      {.name = "a failed write's rollback", .fail = "write:box:2"},
      {.name = "the early end of a run ended by SIGTERM", .signal = "SIGTERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TracedRun t;
    t.options = {"-y"};
    t.fail = c.fail;
    if (c.killed_first) {
      ASSERT_TRUE(Kill());
      t.args = {"next", "box", "/NS"};
    } else {
      Reset();
    }
    if (*c.signal != '\0') {
      t.call = "write";
      t.nth = nth;
      t.signal = c.signal;
    }
    RunToEnd(TracedLaunch(box_, t));
    std::vector<std::string> seen = CutFlushGone(ReadAll(box_.root() + "/trace"));
    EXPECT_TRUE(CutFlushedFirst(seen)) << Joined(seen);
    EXPECT_FALSE(Exists("box.jnl"));
    std::string mbox = Read("box");
    EXPECT_TRUE(mbox == (c.killed_first ? repaired : kOld)) << Outline(mbox);
  }
}

}  // namespace
}  // namespace msglift::test
