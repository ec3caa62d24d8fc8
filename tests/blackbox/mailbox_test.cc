// A mailbox is never alone: other runs, a delivery agent (procmail) and
// the reader use it at the same moment. Every message that a run reports
// delivered is in the mailbox at its name, whole; none is refused while the
// others take their turns; and a run ended by kill -9 at any point leaves
// nothing that the next run does not repair.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "mail.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// The first line of a message, which names it.
std::string Named(const std::string& message) {
  return message.substr(0, message.find('\n'));
}

// Each message M of `sent` is in the mailbox once and whole (M and its LF);
// nothing else is there but `old`. Messages are named by their first line.
void ExpectWholeMessages(const std::string& mbox, const std::string& old,
                         const std::vector<std::string>& sent) {
  ASSERT_EQ(mbox.substr(0, old.size()), old);
  std::map<std::string, std::string> wanted;
  for (const std::string& m : sent) wanted[Named(m)] = m + "\n";
  std::map<std::string, int> whole, broken;
  for (const std::string& m : MessagesOf(mbox.substr(old.size()))) {
    auto it = wanted.find(Named(m));
    ++(it != wanted.end() && it->second == m ? whole : broken)[Named(m)];
  }
  EXPECT_TRUE(broken.empty()) << broken.size() << " broken, first "
                              << broken.begin()->first;
  EXPECT_EQ(whole.size(), wanted.size());
  for (const auto& [name, count] : whole) EXPECT_EQ(count, 1) << name;
}

const std::string kForeign = "From foreign\nappended without a lock\n\n";

void AppendTo(const Sandbox& box, const std::string& name, const std::string& bytes) {
  std::ofstream(box.Path(name), std::ios::app | std::ios::binary) << bytes;
}

// A run of "msg box /NS" that finds the mailbox held for good: it gives
// up once the fault binary's short wait is over, with the mailbox line.
Result RunRefusedInTime(const Target& target, const Sandbox& box) {
  RunOptions options;
  options.wait_ms = kShortWaitMs;
  Clock::time_point start = Clock::now();
  Result r = target.Run(box, "msg box /NS", options);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine("box")}));
  return r;
}

TEST_F(SharedMailbox, RunsAtOnceAllDeliverWhole) {
  // Wine starts a program slowly and needs much memory: fewer at once.
  const int runs = target_.windows() ? 8 : 20;
  RunOptions patient;
  patient.wait_ms = kCrowdWaitMs;
  for (const char* existing : {"old", "new"}) {
    SCOPED_TRACE(existing);
    fs::remove(box_.Path("box"));
    if (existing == "old"s) Write("box", kOld);
    std::vector<std::string> sent;
    std::vector<std::unique_ptr<Process>> started;
    sent.reserve(runs);
    started.reserve(runs);
    for (int i = 0; i < runs; ++i) {
      sent.push_back(Message("run" + std::to_string(i)));
      Write("m" + std::to_string(i), sent.back());
    }
    for (int i = 0; i < runs; ++i)
      started.push_back(target_.Start(box_, "m" + std::to_string(i) + " box /NS", patient));
    for (auto& run : started) {
      Outcome o = run->Finish();
      EXPECT_EQ(o.exit_code, 0);
      EXPECT_EQ(o.out, Lines({""})) << "a run was refused";
    }
    ExpectWholeMessages(Read("box"), existing == "old"s ? kOld : "", sent);
    EXPECT_FALSE(Exists("box.jnl"));
    EXPECT_FALSE(Exists("box.lock"));
  }
}

// procmail, as Debian builds it, locks an mbox with a dot lock and fcntl,
// as this tool does, and waits for its turn.
TEST_F(SharedMailbox, RunsAndProcmailAtOnceAllDeliverWhole) {
  const int runs = 30;
  RunOptions patient;
  patient.wait_ms = kCrowdWaitMs;
  Write("box", kOld);
  Write("rc", "LOCKSLEEP=1\n:0:\n" + box_.Path("box") + "\n");
  std::vector<std::string> sent;
  std::vector<std::unique_ptr<Process>> ours, agents;
  for (int i = 0; i < runs; ++i) {
    sent.push_back(Message("run" + std::to_string(i)));
    Write("m" + std::to_string(i), sent.back());
    sent.push_back(Message("agent" + std::to_string(i)));
    Write("a" + std::to_string(i), sent.back());
  }
  for (int i = 0; i < runs; ++i) {
    ours.push_back(target_.Start(box_, "m" + std::to_string(i) + " box /NS", patient));
    agents.push_back(StartProcmail(box_, box_.Path("rc"), box_.Path("a" + std::to_string(i))));
  }
  for (auto& run : ours) {
    Outcome o = run->Finish();
    EXPECT_EQ(o.out, Lines({""})) << "a run was refused";
  }
  for (auto& agent : agents) EXPECT_EQ(agent->Finish().exit_code, 0);
  // procmail ends each message it delivers with an empty line.
  std::vector<std::string> mbox = MessagesOf(Read("box").substr(kOld.size()));
  int whole = 0;
  for (const std::string& m : mbox)
    for (const std::string& s : sent)
      if (m == s + "\n") ++whole;
  EXPECT_EQ(whole, 2 * runs);
  EXPECT_EQ(mbox.size(), sent.size());
  EXPECT_FALSE(Exists("box.lock"));
}

// dotlockfile takes the lock as the mail programs do; the run waits for
// it to go and then delivers.
TEST_F(SharedMailbox, DotLockIsWaitedFor) {
  Write("box", kOld);
  Write("box.snm", "index");
  Write("msg", Message("waiting"));
  Launch lock;
  lock.argv = {"/usr/bin/dotlockfile", "-l", box_.Path("box.lock")};
  ASSERT_EQ(RunToEnd(lock).exit_code, 0);
  auto run = target_.Start(box_, "msg box /NS", {});
  run->PumpUntil([](const Outcome&) { return false; }, 1500);
  EXPECT_TRUE(run->Running());
  EXPECT_EQ(Read("box"), kOld);
  Launch unlock;
  unlock.argv = {"/usr/bin/dotlockfile", "-u", box_.Path("box.lock")};
  ASSERT_EQ(RunToEnd(unlock).exit_code, 0);
  Outcome o = run->Finish();
  EXPECT_EQ(o.out, Lines({""}));
  EXPECT_EQ(Read("box"), kOld + Message("waiting") + "\n");
  EXPECT_FALSE(Exists("box.snm"));
  EXPECT_FALSE(Exists("box.lock"));
}

// A lock that never goes: refused once the wait is over, the mailbox and
// the other program's lock as they were.
TEST_F(SharedMailbox, DotLockHeldForGoodIsRefusedInTime) {
  Write("box", kOld);
  Write("msg", Message("refused"));
  Launch lock;
  lock.argv = {"/usr/bin/dotlockfile", "-l", box_.Path("box.lock")};
  ASSERT_EQ(RunToEnd(lock).exit_code, 0);
  Result r = RunRefusedInTime(target_, box_);
  EXPECT_EQ(r.beeps, 1);
  EXPECT_EQ(Read("box"), kOld);
  EXPECT_TRUE(Exists("box.lock"));
  EXPECT_FALSE(Exists("box.jnl"));
}

// A program that broke the run's dot lock while the run copied (procmail
// does so after its LOCKTIMEOUT, whatever process the lock names) and made
// its own keeps that one: the run gives up only the lock file it made.
TEST_F(SharedMailbox, LockTakenOverMidCopyStaysTheOthers) {
  auto run = StopCopying(target_);
  if (!run && target_.windows()) GTEST_SKIP() << kNotStoppedInTime;
  ASSERT_TRUE(run);
  ASSERT_TRUE(Exists("box.lock"));
  fs::remove(box_.Path("box.lock"));
  Launch lock;
  lock.argv = {"/usr/bin/dotlockfile", "-p", "-l", box_.Path("box.lock")};
  ASSERT_EQ(RunToEnd(lock).exit_code, 0);
  Outcome o = run->Finish();
  EXPECT_EQ(o.out, Lines({""}));
  EXPECT_TRUE(Exists("box.lock"));
}

// A mailbox in a mail spool, a folder of the group mail that the user may
// not write (as /var/mail): liblockfile's set-group-id helper makes the
// dot lock and removes it again, and no lock stays. Run as nobody, so as
// root only.
TEST_F(SharedMailbox, LockInAMailSpoolIsGivenUpThroughTheHelper) {
  if (target_.windows()) GTEST_SKIP() << "liblockfile is the native program's";
  if (geteuid() != 0)
    GTEST_SKIP() << kOnThisMachine << "only root runs a case as another user";
  const std::string spool = box_.root() + "/spool";
  fs::create_directory(spool);
  ASSERT_EQ(chmod(box_.root().c_str(), 0755), 0);
  ASSERT_EQ(chmod(box_.work().c_str(), 0755), 0);
  struct group* mail = getgrnam("mail");
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_TRUE(mail && nobody);
  ASSERT_EQ(chown(spool.c_str(), 0, mail->gr_gid), 0);
  ASSERT_EQ(chmod(spool.c_str(), 02775), 0);
  WriteFile(spool + "/nobody", kOld);
  ASSERT_EQ(chown((spool + "/nobody").c_str(), nobody->pw_uid, mail->gr_gid), 0);
  ASSERT_EQ(chmod((spool + "/nobody").c_str(), 0660), 0);
  Write("msg", Message("spooled", 10));
  ASSERT_EQ(chmod(box_.Path("msg").c_str(), 0644), 0);
  // The copies NativeTargetAs makes: the build tree may lie in a folder
  // only root may enter.
  auto as_nobody = NativeTargetAs(box_, {nobody->pw_uid, nobody->pw_gid, {}});
  ASSERT_TRUE(as_nobody);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(as_nobody->Run(box_, "msg " + spool + "/nobody NS").outcome.out, Lines({""}));
    EXPECT_FALSE(fs::exists(spool + "/nobody.lock")) << "after run " << run + 1;
  }
  EXPECT_EQ(ReadAll(spool + "/nobody"),
            kOld + Message("spooled", 10) + "\n" + Message("spooled", 10) + "\n");
}

// A program that holds the mailbox a moment, as an agent or a reader does
// while it writes, is waited for.
TEST_F(SharedMailbox, HolderThatLetsGoIsWaitedFor) {
  Write("box", kOld);
  Write("msg", "From m\nM\n");
  auto holder = target_.HoldLocked(box_, box_.Path("box"));
  auto run = target_.Start(box_, "msg box /NS", {});
  run->PumpUntil([](const Outcome&) { return false; }, 2000);
  EXPECT_TRUE(run->Running());
  holder.reset();
  Outcome o = run->Finish();
  EXPECT_EQ(o.out, Lines({""}));
  EXPECT_EQ(Read("box"), kOld + "From m\nM\n\n");
}

// A reader that compacts the mailbox writes a new file and renames it over
// the old one; a message appended to the old one is in no mailbox, so the
// run must say it failed.
TEST_F(SharedMailbox, MailboxRenamedOverMidAppendIsReported) {
  const std::string compacted = "From compacted\nnew file\n";
  auto run = StopCopying(target_);
  ASSERT_TRUE(run);
  Write("box.new", compacted);
  fs::rename(box_.Path("box.new"), box_.Path("box"));
  Outcome o = run->Finish();
  EXPECT_EQ(o.out, Lines({"", MailboxLine("box")}));
  EXPECT_EQ(Read("box"), compacted);
  EXPECT_FALSE(Exists("box.jnl"));
}

// A mailbox that is a link to a file not made yet: a failure midway
// removes the file the run made behind the link, and leaves the link.
TEST_F(SharedMailbox, FileMadeBehindADanglingLinkGoesOnFailure) {
  // Under Wine too, where Wine makes the file behind the Unix link.
  fs::create_directory(box_.Path("store"));
  fs::create_symlink(box_.Path("store/box"), box_.Path("box"));
  Write("msg", Message("half", 3000));
  RunOptions options;
  options.fail = "write:box:2";  // the message's second chunk
  Result r = target_.Run(box_, "msg box /NS", options);
  EXPECT_TRUE(FaultReached(r.outcome, options.fail));
  EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine("box")}));
  EXPECT_FALSE(Exists("store/box"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(box_.Path("box"))));
  EXPECT_FALSE(Exists("box.jnl"));
}

// The host deleted its message between the lookup and the open: nothing
// is made at its name, and nothing is delivered.
TEST_F(SharedMailbox, MessageGoneBeforeTheOpenIsNeverMade) {
  for (const std::string key : {"/NS", "/OE"}) {
    SCOPED_TRACE(key);
    Write("msg", "M\n");
    Write("box.snm", "index");
    RunOptions options;
    options.fail = "gone:msg:1";
    Result r = target_.Run(box_, "msg box.eml " + key, options);
    EXPECT_TRUE(FaultReached(r.outcome, options.fail));
    EXPECT_EQ(r.outcome.out,
              Lines({"", "Scrivetone RFC-Mail: msg nicht lesbar!"}));
    EXPECT_FALSE(Exists("msg"));
    EXPECT_FALSE(Exists("box.eml"));
    EXPECT_TRUE(r.opened.empty());
  }
}

// A writer that takes no lock appends while the run copies, and the run is
// then ended: the cut would take the other message too, so none is made.
TEST_F(SharedMailbox, BytesOfAWriterWithoutALockAreNeverCut) {
  auto run = StopCopying(target_);
  ASSERT_TRUE(run);
  AppendTo(box_, "box", kForeign);
  run->Signal(SIGTERM);
  Outcome o = run->Finish();
  // Wine ends a Windows program on SIGTERM with exit status 0.
  if (!target_.windows()) {
    EXPECT_EQ(o.signal, SIGTERM);
  }
  EXPECT_NE(Read("box").find(kForeign), std::string::npos);
}

// ------------------------------------------------------ ended by kill -9

// After a run ended by anything at all, the next run repairs the mailbox
// and delivers: the old bytes, the killed message whole or not at all,
// what another program delivered after the kill (`other`), then the next
// one; no journal, no lock file, and no companion index.
void ExpectRepaired(const std::string& mbox, const std::string& killed,
                    const std::string& next, const std::string& other = "") {
  bool with = mbox == kOld + killed + "\n" + other + next + "\n";
  bool without = mbox == kOld + other + next + "\n";
  EXPECT_TRUE(with || without)
      << mbox.size() << " bytes, from byte " << kOld.size() << ": "
      << mbox.substr(kOld.size(), 80);
}

// Each kill is followed at once by another program's delivery, which
// breaks the dead run's dot lock: its message stays whole too.
TEST_F(KilledRun, OnEnteringEverySystemCallTheNextRunRepairs) {
  Write("other", kOther);
  Reset();
  Traced("", 0);
  std::vector<TracedCall> calls = CallsOf(ReadAll(box_.root() + "/trace"));
  ASSERT_GT(calls.size(), 20u);
  int killed = 0;
  for (const TracedCall& call : calls) {
    SCOPED_TRACE(call.name + " #" + std::to_string(call.ordinal));
    Reset();
    Outcome o = Traced(call.name, call.ordinal);
    if (o.signal == SIGKILL || o.exit_code == 128 + SIGKILL) ++killed;
    ASSERT_TRUE(DeliverAsLiblockfile(box_, "box", "other"));
    Result r = target_.Run(box_, "next box /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    ExpectRepaired(Read("box"), Message("killed", 2000), Message("next", 10),
                   kOther);
    EXPECT_FALSE(Exists("box.snm"));
    EXPECT_FALSE(Exists("box.jnl"));
    EXPECT_FALSE(Exists("box.lock"));
    // Nothing else stays but what liblockfile itself may leave when it is
    // killed between making its temporary file and removing it.
    for (const auto& entry : fs::directory_iterator(box_.work())) {
      std::string name = entry.path().filename();
      if (name == "QRX.EXE" || name == "killed" || name == "next" ||
          name == "other" || name == "box")
        continue;
      EXPECT_EQ(name.rfind(".lk", 0), 0u) << name << " stayed";
      fs::remove(entry.path());
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(killed, 0) << "strace never ended a run";
}

// Another program appends after a run was killed mid-copy (the killed
// run's dot lock broken as stale): the next run must not cut that
// program's message away with the fragment.
TEST_F(KilledRun, MailDeliveredAfterTheKillIsNeverCut) {
  const std::string other = "From other@example.org\nappended after the kill\n\n";
  int nth = WriteAfterTheFirstChunk();
  ASSERT_GT(nth, 0);
  Reset();
  Outcome o = Traced("write", nth);
  ASSERT_EQ(o.exit_code, -1) << "the run was not ended";
  ASSERT_GT(SizeOf(box_.Path("box")), Size(kOld));
  fs::remove(box_.Path("box.lock"));
  AppendTo(box_, "box", other);
  Result r = target_.Run(box_, "next box /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  std::string mbox = Read("box");
  EXPECT_NE(mbox.find(other + Message("next", 10) + "\n"), std::string::npos);
  EXPECT_FALSE(Exists("box.jnl"));
}

// The cut a journal asks for fails: the journal stays and the run refuses,
// so the next run can still cut the fragment off.
TEST_F(KilledRun, RepairThatCannotCutKeepsTheJournal) {
  int nth = WriteAfterTheFirstChunk();
  ASSERT_GT(nth, 0);
  Reset();
  Outcome o = Traced("write", nth);
  ASSERT_EQ(o.exit_code, -1) << "the run was not ended";
  // Read-only for a while: the mailbox opens for reading only, and no cut
  // can be made however often the run tries.
  fs::permissions(box_.Path("box"), fs::perms::owner_read);
  RunOptions options;
  options.wait_ms = kShortWaitMs;
  Result failed = target_.Run(box_, "next box /NS", options);
  EXPECT_EQ(failed.outcome.out, Lines({"", MailboxLine("box")}));
  EXPECT_TRUE(Exists("box.jnl"));
  fs::permissions(box_.Path("box"), fs::perms::owner_read | fs::perms::owner_write);
  Result r = target_.Run(box_, "next box /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Read("box"), kOld + Message("next", 10) + "\n");
  EXPECT_FALSE(Exists("box.jnl"));
}

// A FIFO where the dot lock belongs would hold liblockfile for ever: it
// holds the mailbox instead, and the run ends with its line in time.
TEST_F(SharedMailbox, LockFileThatIsAFifoIsRefusedInTime) {
  Write("box", kOld);
  Write("msg", Message("fifo"));
  ASSERT_EQ(mkfifo(box_.Path("box.lock").c_str(), 0600), 0);
  Result r = RunRefusedInTime(target_, box_);
  EXPECT_EQ(Read("box"), kOld);
}

// The message grows while it is copied: no more of it than its length at
// the start is appended, and the run reports it and puts the mailbox back.
TEST_F(SharedMailbox, MessageThatGrowsWhileCopiedIsNoDelivery) {
  if (target_.windows()) GTEST_SKIP() << "the host writes no message a run holds";
  auto run = StopCopying(target_);
  ASSERT_TRUE(run);
  AppendTo(box_, "big", "grown\n");
  Outcome o = run->Finish();
  EXPECT_EQ(o.out, Lines({"", "Scrivetone RFC-Mail: big nicht lesbar!"}));
  EXPECT_EQ(Read("box"), kOld);
  EXPECT_FALSE(Exists("box.jnl"));
}

// A writer that takes no lock appends among this run's chunks: the message
// is not whole at the mailbox's end, so the run says so.
TEST_F(SharedMailbox, MessageSplitByAWriterWithoutALockIsReported) {
  auto run = StopCopying(target_);
  ASSERT_TRUE(run);
  AppendTo(box_, "box", kForeign);
  Outcome o = run->Finish();
  EXPECT_EQ(o.out, Lines({"", MailboxLine("box")}));
  EXPECT_NE(Read("box").find(kForeign), std::string::npos);
}

// The same under Wine, where ending the process is the nearest to kill -9
// that a Windows program meets: after the first chunk and further on.
TEST_F(SharedMailbox, KilledMidCopyTheNextRunRepairs) {
  Write("next", Message("next", 10));
  for (int writes : {1, 3}) {
    SCOPED_TRACE(std::to_string(writes) + " chunks in");
    auto run = StopCopying(target_, "box", writes);
    if (!run && target_.windows()) GTEST_SKIP() << kNotStoppedInTime;
    ASSERT_TRUE(run);
    run->Signal(SIGKILL);
    run->Finish();
    long long left = SizeOf(box_.Path("box"));
    EXPECT_TRUE(left > Size(kOld) && left < Size(kOld) + Size(Big()) + 1)
        << "no fragment: " << left << " bytes";
    Result r = target_.Run(box_, "next box /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    ExpectRepaired(Read("box"), Big(), Message("next", 10));
    EXPECT_FALSE(Exists("box.snm"));
    EXPECT_FALSE(Exists("box.jnl"));
  }
}

// ------------------------------------------------------ the system refusing

// Each system call underneath the file system refused in turn (the fault
// seam's "sys." kinds), one case a call and a mailbox as it was before:
// the run reports what it could not do, or delivers; the next run finds
// whole messages only; nothing stays that the runs made.
struct SweptCall {
  const char* name;
  // Which file systems make it: the POSIX one (GetFileType and
  // GetFileSize have nothing to stand for there) and the Win32 one.
  bool posix = true;
  bool windows = true;
};

const SweptCall kSweptCalls[] = {
    {"open"},  {"identify"}, {"look"},  {"write"}, {"flush"},
    {"truncate"}, {"close"}, {"delete"}, {"read"}, {"seek"},
    {"search"}, {"lock"},    {"lockfile"},
    {.name = "kind", .posix = false}, {.name = "size", .posix = false}};

void PrintTo(const SweptCall& call, std::ostream* os) { *os << call.name; }

// The mailbox the refused run meets: none yet, one that is there, or one
// that a run killed mid-copy left with its fragment and journal, which the
// refused run's repair must get through.
enum class Before { kNoMailbox, kMailbox, kKilledRunsJournal };

const char* NameOf(Before before) {
  return before == Before::kNoMailbox ? "NoMailbox"
         : before == Before::kMailbox ? "Mailbox"
                                      : "KilledRunsJournal";
}
void PrintTo(Before before, std::ostream* os) { *os << NameOf(before); }

class RefusedSystemCall
    : public SharedMailbox,
      public ::testing::WithParamInterface<std::tuple<SweptCall, Before>> {
 protected:
  // The killed run's mailbox and journal, made once by a native run
  // stopped mid-copy and ended by SIGKILL; each try gets them back in the
  // same file, which the journal names by its index.
  ::testing::AssertionResult KillARun(std::string* box, std::string* journal) {
    const Target* killer = target_.windows() ? NativeBuild() : &target_;
    if (killer == nullptr)
      return ::testing::AssertionFailure() << "no native program given (MSGLIFT_NATIVE_BIN)";
    auto run = StopMidCopy(*killer, box_, {.tail = "killed box /NS", .file = "box"}, [this] {
      Write("box", kOld);
      Write("box.snm", "index");
    });
    if (!run) return ::testing::AssertionFailure() << "the run was not stopped mid-copy";
    run->Signal(SIGKILL);
    run->Finish();
    fs::remove(box_.Path("box.lock"));
    if (!Exists("box.jnl")) return ::testing::AssertionFailure() << "no journal left";
    *box = Read("box");
    *journal = Read("box.jnl");
    return ::testing::AssertionSuccess();
  }
};

TEST_P(RefusedSystemCall, LosesNothing) {
  const auto& [call, before] = GetParam();
  if (!(target_.windows() ? call.windows : call.posix))
    GTEST_SKIP() << "this platform's file system makes no such call";
  // The first calls of the name, a number written by hand: a refusal
  // underneath the interface says nothing when it comes (it lies in the
  // platform's own file system, not in the seam), so the sweep cannot find
  // where a name's calls end. Twelve reach past the message's, the
  // journal's and the first chunks' calls of every name but the looks at a
  // name; six under Wine, where every run is a start of Wine.
  const int calls = target_.windows() ? 6 : 12;
  const std::string message = Message("refused", 2000), next = Message("next", 10);
  Write("msg", message);
  Write("next", next);
  std::string killed_box, killed_journal;
  if (before == Before::kKilledRunsJournal) {
    Write("killed", Message("killed", 20000));
    ASSERT_TRUE(KillARun(&killed_box, &killed_journal));
  }
  const std::string old = before == Before::kNoMailbox ? "" : kOld;
  // Under Wine every run of the sweep starts from one launcher.
  std::unique_ptr<RunSeries> series = target_.StartSeries(box_);
  auto run = [&](const std::string& tail, const RunOptions& o) { return series->Run(tail, o); };
  int refused = 0;
  for (int nth = 1; nth <= calls; ++nth) {
    SCOPED_TRACE(std::string(call.name) + ":" + std::to_string(nth));
    if (before == Before::kKilledRunsJournal) {
      Write("box", killed_box);
      Write("box.jnl", killed_journal);
    } else {
      fs::remove(box_.Path("box"));
      if (before == Before::kMailbox) Write("box", kOld);
    }
    Write("box.snm", "index");
    RunOptions options;
    options.fail = "sys."s + call.name + ":" + std::to_string(nth);
    Outcome r = run("msg box /NS", options);
    EXPECT_EQ(r.exit_code, 0);
    if (r.out != Lines({""})) ++refused;
    Outcome after = run("next box /NS", {});
    EXPECT_EQ(after.out, Lines({""}));
    std::string mbox = Read("box");
    std::string without = old, with = old;
    without.append(next).append("\n");
    with.append(message).append("\n").append(next).append("\n");
    EXPECT_TRUE(mbox == with || mbox == without)
        << mbox.size() << " bytes: " << mbox.substr(old.size(), 60);
    for (const char* gone : {"box.snm", "box.jnl", "box.lock"}) EXPECT_FALSE(Exists(gone)) << gone;
    if (HasFailure()) return;
  }
  // Many refusals are got over (a look that another look makes up for),
  // but natively the first opens are the message's and the mailbox's,
  // whose refusal is told. (Under Wine the first are looks at a name.)
  if (call.name == "open"s && !target_.windows()) {
    EXPECT_GT(refused, 0) << "no refusal reached the hand-off";
  }
}

std::string SweptName(const ::testing::TestParamInfo<RefusedSystemCall::ParamType>& info) {
  const auto& [call, before] = info.param;
  return std::string(call.name) + "_" + NameOf(before);
}

INSTANTIATE_TEST_SUITE_P(EveryCall, RefusedSystemCall,
                         ::testing::Combine(::testing::ValuesIn(kSweptCalls),
                                            ::testing::Values(Before::kNoMailbox, Before::kMailbox,
                                                              Before::kKilledRunsJournal)),
                         SweptName);

// Two paths of the platform's own that only the system refusing a call
// reaches, each call found in the trace of a run left alone: the look at a
// mailbox the run has just made (the made file goes again), and writing
// refused at the open of one that is there (it opens for reading only, and
// nothing is written or left behind).
TEST_F(SharedMailbox, PlatformPathsBelowTheInterface) {
  if (target_.windows()) GTEST_SKIP() << "strace follows the native program";
  Write("msg", "From m\nM\n");
  const std::string mailbox = fs::weakly_canonical(box_.Path("box")).string();
  bool made = false;
  struct Case {
    const char* what;
    bool existing;
    std::function<bool(const TracedCall&)> refused;
    const char* error;
  } cases[] = {
      {.what = "the look at the mailbox just made",
       .existing = false,
       .refused = [&](const TracedCall& call) {
         if (call.returned == mailbox && call.line.find("O_CREAT") != std::string::npos)
           made = true;
         return made && call.file == mailbox && call.name.find("stat") != std::string::npos;
       },
       .error = "EIO"},
      {.what = "the open for writing",
       .existing = true,
       .refused = [&](const TracedCall& call) {
         return call.returned == mailbox && call.line.find("O_RDWR") != std::string::npos;
       },
       .error = "EACCES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reset = [&] {
      fs::remove(box_.Path("box"));
      if (c.existing) Write("box", kOld);
    };
    TracedRun t;
    t.args = {"msg", "box", "/NS"};
    t.options = {"-y"};
    reset();
    RunToEnd(TracedLaunch(box_, t));
    std::vector<TracedCall> calls = CallsOf(ReadAll(box_.root() + "/trace"));
    auto call = std::find_if(calls.begin(), calls.end(), c.refused);
    ASSERT_NE(call, calls.end()) << "no such call in the trace";
    t.call = call->name;
    t.nth = call->ordinal;
    t.error = c.error;
    reset();
    Outcome o = RunToEnd(TracedLaunch(box_, t));
    EXPECT_EQ(o.out, Lines({"", MailboxLine("box")}));
    EXPECT_EQ(Exists("box"), c.existing);
    if (c.existing) {
      EXPECT_EQ(Read("box"), kOld);
    }
    EXPECT_FALSE(Exists("box.jnl"));
  }
}

}  // namespace
}  // namespace msglift::test
