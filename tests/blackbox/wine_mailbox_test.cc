// A mailbox shared with Linux mail programs, by every build: msglift.exe
// under Wine as much as the native program. The Linux programs take the
// dot lock as liblockfile does, a lockf lock, and append with O_APPEND;
// procmail takes its own dot lock and an fcntl lock. Each waits for the
// run's locks, the run waits for theirs, a lock is judged stale by
// liblockfile's rules, and every message ends up whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mail_programs.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int Dotlockfile(const std::vector<std::string>& arguments) {
  Launch l;
  l.argv = {"/usr/bin/dotlockfile"};
  l.argv.insert(l.argv.end(), arguments.begin(), arguments.end());
  return RunToEnd(l).exit_code;
}

// A Linux program of the test's own, a process of its own (its locks are
// its own): `body` runs in a forked child, whose exit status it returns.
class LinuxProgram {
 public:
  explicit LinuxProgram(const std::function<int()>& body) : pid_(fork()) {
    if (pid_ == 0) _exit(body());
  }
  ~LinuxProgram() {
    if (Running()) kill(pid_, SIGKILL);
    if (!done_) waitpid(pid_, &status_, 0);
  }
  LinuxProgram(const LinuxProgram&) = delete;
  LinuxProgram& operator=(const LinuxProgram&) = delete;

  bool Running() {
    if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return !done_;
  }
  pid_t pid() const { return pid_; }
  // Its exit status; -1 when it had to be ended after a minute.
  int Finish() {
    for (auto end = Clock::now() + std::chrono::seconds(60);
         Running() && Clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Running()) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_;
  bool done_ = false;
  int status_ = 0;
};

// How a Linux mail program delivers: Debian's take the dot lock (here with
// dotlockfile, liblockfile's own program, trying again every second), then
// a blocking lockf lock, and append with O_APPEND.
struct Locks {
  const char* name;
  bool dot;
  bool fcntl;
};

int Deliver(const std::string& mailbox, const std::string& bytes, Locks locks) {
  const std::string lock = mailbox + ".lock";
  if (locks.dot && Dotlockfile({"-l", "-r", "-1", "-i", "1", lock}) != 0) return 2;
  int fd = open(mailbox.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return 3;
  if (locks.fcntl && lockf(fd, F_LOCK, 0) != 0) return 4;
  bool whole = write(fd, bytes.data(), bytes.size()) ==
               static_cast<ssize_t>(bytes.size());
  close(fd);  // which gives up the lockf lock
  if (locks.dot) Dotlockfile({"-u", lock});
  return whole ? 0 : 5;
}

// Holds a lock on `path` until it is ended: a lockf lock, or a flock
// lock, which Dovecot set to lock by flock alone takes. Writes to `held`
// once it holds it.
int HoldLock(const std::string& path, int held, bool by_flock) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return 3;
  if (by_flock ? flock(fd, LOCK_EX) != 0 : lockf(fd, F_LOCK, 0) != 0) return 3;
  if (write(held, "h", 1) != 1) return 4;
  pause();
  return 0;
}

class LinuxMailPrograms : public MailboxCase {};

// A Linux program arrives while the run copies: it waits for the run's
// locks, then appends after the whole message. Each lock alone is enough.
TEST_F(LinuxMailPrograms, WriterDuringALargeCopyWaitsItsTurn) {
  const std::string theirs = Numbered("linux") + "\n";
  for (Locks locks : {Locks{"dot lock and lockf", true, true},
                      Locks{"lockf alone", false, true},
                      Locks{"dot lock alone", true, false}}) {
    SCOPED_TRACE(locks.name);
    pid_t pid = 0;
    auto run = StartStoppedMidCopy(&pid);
    if (!run)
      GTEST_SKIP() << kNotStoppedInTime;
    LinuxProgram writer([&] { return Deliver(box_.Path("box"), theirs, locks); });
    // Until the writer has met the run's lock: a writer that came late
    // would wait its turn after the copy and prove nothing.
    for (auto end = Clock::now() + std::chrono::seconds(30);
         writer.Running() && !WaitsForALock(writer.pid()) && Clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(writer.Running() && WaitsForALock(writer.pid()))
        << "the writer did not wait for the run";
    kill(pid, SIGCONT);
    Outcome o = run->Finish();
    EXPECT_EQ(writer.Finish(), 0);
    EXPECT_EQ(o.out, Lines({""}));
    std::string wanted = kOld;
    wanted += Big() + "\n";
    wanted += theirs;
    ExpectMailbox(Read("box"), wanted);
    ExpectNothingLeft();
    if (HasFailure()) return;
  }
}

// A writer that takes no lock is not kept out, but its bytes are never
// written over: each of the run's writes goes to the end as it is then,
// and the run, whose message is then not whole, says so and cuts nothing.
// The writer appends between two of the run's writes (the fault seam holds
// the second chunk's back): Wine looks the end up and writes in two steps,
// so a writer that takes no lock and lands between them is written over,
// which no lock-free program can be spared.
TEST_F(LinuxMailPrograms, WriterWithoutALockKeepsItsBytes) {
  if (!target_.windows()) GTEST_SKIP() << "O_APPEND: mailbox_test's MessageSplitByAWriterWithoutALockIsReported";
  const std::string theirs = Numbered("lockless") + "\n";
  Write("big", Big());
  Write("box", kOld);
  RunOptions stalled;
  stalled.fail = "stall:box:2";  // the message's second chunk
  auto run = target_.Start(box_, "big box /NS", stalled);
  const long long first = static_cast<long long>(kOld.size()) + 32000;
  while (run->Running() && SizeOf(box_.Path("box")) < first) run->PumpUntil(
      [](const Outcome&) { return false; }, 5);
  ASSERT_EQ(SizeOf(box_.Path("box")), first) << "the first chunk is not all there";
  LinuxProgram writer([&] {
    return Deliver(box_.Path("box"), theirs, Locks{"no lock", false, false});
  });
  EXPECT_EQ(writer.Finish(), 0);
  Outcome o = run->Finish();
  EXPECT_EQ(o.out, Lines({"", MailboxLine("box")}));
  std::string mbox = Read("box");
  EXPECT_EQ(mbox.compare(0, kOld.size(), kOld), 0);
  EXPECT_NE(mbox.find(theirs), std::string::npos) << "the writer's mail was written over";
  EXPECT_EQ(mbox.size(), kOld.size() + Big().size() + 1 + theirs.size());
}

// procmail, with a ":0:" recipe, delivers while the run copies: its "From "
// line begins a line of its own after the whole message.
TEST_F(LinuxMailPrograms, ProcmailDuringALargeCopyWaitsItsTurn) {
  Write("rc", "LOCKSLEEP=1\n:0:\n" + box_.Path("box") + "\n");
  Write("agent", Numbered("agent"));
  pid_t pid = 0;
  auto run = StartStoppedMidCopy(&pid);
  if (!run)
    GTEST_SKIP() << kNotStoppedInTime;
  Launch l;
  l.argv = {"/bin/sh", "-c", "exec procmail -m \"$0\" < \"$1\"", box_.Path("rc"),
            box_.Path("agent")};
  l.cwd = box_.work();
  Process procmail(l);
  EXPECT_TRUE(StillRunningAfter(procmail, 1500)) << "procmail did not wait";
  kill(pid, SIGCONT);
  Outcome o = run->Finish();
  EXPECT_EQ(procmail.Finish().exit_code, 0);
  EXPECT_EQ(o.out, Lines({""}));
  // procmail ends what it delivers with an empty line.
  ExpectMailbox(Read("box"), kOld + Big() + "\n" + Numbered("agent") + "\n");
  ExpectNothingLeft();
}

TEST_F(LinuxMailPrograms, RunsAndProcmailAtOnceAllDeliverWhole) {
  const int each = target_.windows() ? 6 : 15;
  Write("box", kOld);
  Write("rc", "LOCKSLEEP=1\n:0:\n" + box_.Path("box") + "\n");
  std::vector<std::string> sent;
  std::vector<std::unique_ptr<Process>> runs, agents;
  for (int i = 0; i < each; ++i) {
    std::string run = "run" + std::to_string(i), agent = "agent" + std::to_string(i);
    Write(run, Numbered(run, 3000));
    Write(agent, Numbered(agent, 3000));
    sent.push_back(Numbered(run, 3000) + "\n");
    sent.push_back(Numbered(agent, 3000) + "\n");
  }
  for (int i = 0; i < each; ++i) {
    runs.push_back(target_.Start(box_, "run" + std::to_string(i) + " box /NS", {}));
    agents.push_back(
        StartProcmail(box_, box_.Path("rc"), box_.Path("agent" + std::to_string(i))));
  }
  for (auto& run : runs) EXPECT_EQ(run->Finish().out, Lines({""})) << "a run was refused";
  for (auto& agent : agents) EXPECT_EQ(agent->Finish().exit_code, 0);
  ExpectEachOnce(Read("box"), kOld, sent);
  ExpectNothingLeft();
}

// The native program is one more Linux mail program to msglift.exe, and
// msglift.exe one to the native program: a run of either that arrives
// while the other copies waits for it.
TEST_F(LinuxMailPrograms, NativeAndWineRunsWaitForEachOther) {
  if (!target_.windows()) GTEST_SKIP() << "msglift.exe beside the native program";
  if (!NativeBuild()) GTEST_SKIP() << "no native program given (MSGLIFT_NATIVE_BIN)";
  Write("small", Numbered("small"));
  const Target& native = *NativeBuild();
  for (bool wine_first : {true, false}) {
    SCOPED_TRACE(wine_first ? "msglift.exe copies" : "the native program copies");
    const Target& first = wine_first ? target_ : native;
    const Target& second = wine_first ? native : target_;
    pid_t pid = 0;
    auto copying = StartStoppedMidCopy(&pid, first);
    if (!copying)
      GTEST_SKIP() << kNotStoppedInTime;
    auto waiting = second.Start(box_, "small box /NS", {});
    EXPECT_TRUE(StillRunningAfter(*waiting, 2000)) << "the second run did not wait";
    kill(pid, SIGCONT);
    EXPECT_EQ(copying->Finish().out, Lines({""}));
    EXPECT_EQ(waiting->Finish().out, Lines({""}));
    std::string wanted = kOld;
    wanted += Big() + "\n";
    wanted += Numbered("small") + "\n";
    ExpectMailbox(Read("box"), wanted);
    ExpectNothingLeft();
  }
}

// A Linux program holds the mailbox, by its dot lock, by lockf or by flock,
// a while: the run waits, and delivers once the lock is gone. A Windows
// program has no flock lock to take.
TEST_F(LinuxMailPrograms, LockOfALinuxProgramIsWaitedFor) {
  enum Lock { kDot, kLockf, kFlock };
  for (Lock lock : {kDot, kLockf, kFlock}) {
    SCOPED_TRACE(lock == kDot ? "dot lock" : lock == kLockf ? "lockf" : "flock");
    if (lock == kFlock && target_.windows()) continue;
    bool dot = lock == kDot;
    Write("box", kOld);
    Write("msg", Numbered("waiting"));
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    std::unique_ptr<LinuxProgram> holder;
    if (dot) {
      ASSERT_EQ(Dotlockfile({"-l", box_.Path("box.lock")}), 0);
    } else {
      holder = std::make_unique<LinuxProgram>(
          [&] { return HoldLock(box_.Path("box"), held[1], lock == kFlock); });
      char h = 0;
      ASSERT_EQ(read(held[0], &h, 1), 1);
    }
    close(held[0]);
    close(held[1]);
    auto run = target_.Start(box_, "msg box /NS", {});
    EXPECT_TRUE(StillRunningAfter(*run, 2000)) << "the run did not wait";
    EXPECT_EQ(Read("box"), kOld);
    if (dot) {
      ASSERT_EQ(Dotlockfile({"-u", box_.Path("box.lock")}), 0);
    } else {
      holder.reset();
    }
    Outcome o = run->Finish();
    EXPECT_EQ(o.out, Lines({""}));
    EXPECT_EQ(Read("box"), kOld + Numbered("waiting") + "\n");
    ExpectNothingLeft();
  }
}

// A Linux reader that shows the old spool file and holds it by a lockf
// lock keeps it, from every build (under Wine the LockFile that msglift.exe
// tries on it meets the lock): the busy line with its beep, the spool file
// as it was, no reader asked. Once the reader has let go, the next run
// replaces the file: the try left nothing behind that holds it.
TEST_F(LinuxMailPrograms, SpoolHeldByALockfReaderTakesTheBusyPath) {
  Write("msg", "new\n");
  Write("spool.eml", "old\r\n\n");
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  auto reader = std::make_unique<LinuxProgram>(
      [&] { return HoldLock(box_.Path("spool.eml"), held[1], false); });
  char h = 0;
  ASSERT_EQ(read(held[0], &h, 1), 1);
  close(held[0]);
  close(held[1]);
  Result r = target_.Run(box_, "msg spool.eml /OE");
  EXPECT_EQ(r.outcome.out, Lines({"", kBusy}));
  EXPECT_EQ(r.beeps, 1);
  EXPECT_TRUE(r.waited);
  EXPECT_EQ(Read("spool.eml"), "old\r\n\n");
  EXPECT_TRUE(r.opened.empty());
  EXPECT_TRUE(reader->Running());
  reader.reset();
  Result next = target_.Run(box_, "msg spool.eml /OE");
  target_.AwaitOpened(box_, next, 1);
  EXPECT_EQ(next.outcome.out, Lines({""}));
  EXPECT_EQ(Read("spool.eml"), "new\r\n\n");
  EXPECT_EQ(next.shown, std::vector<std::string>{"spool.eml"});
}

// The rules that the programs that take a dot lock for a mailbox keep:
// liblockfile's, a lock holds while the process whose pid it holds runs,
// and a lock without a pid until five minutes after its last change; and
// procmail's, a lock that nobody has touched for 1024 seconds is stale
// whatever pid it holds (a running pid may be another process's now, one
// that did not make the lock). One that no longer holds is broken at once.
TEST_F(LinuxMailPrograms, DotLockIsJudgedAsTheMailProgramsJudgeIt) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string alive = std::to_string(getpid()) + "\n";
  struct Case {
    const char* name;
    std::string text;
    int minutes_old;
    bool holds;
    bool by_procmail = false;  // made by procmail's lockfile
  } cases[] = {
      {"the pid of a running process", alive, 0, true},
      {"the pid of a running process, 15 minutes ago", alive, 15, true},
      {"the pid of a running process, an hour ago", alive, 60, false},
      {"the pid of a process that ended", std::to_string(gone) + "\n", 0, false},
      {"no pid, just now", "", 0, true},
      {"no pid, six minutes ago", "", 6, false},
      // Procmail makes its locks read-only (0444), "0" in them, which
      // Windows will not delete as it is.
      {"procmail's, six minutes ago", "0", 6, false, true},
  };
  Write("msg", Numbered("judged"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("box", kOld);
    if (c.by_procmail) {
      Launch l;
      l.argv = {"/usr/bin/lockfile", "-r0", box_.Path("box.lock")};
      ASSERT_EQ(RunToEnd(l).exit_code, 0);
    } else {
      Write("box.lock", c.text);
    }
    fs::last_write_time(box_.Path("box.lock"),
                        fs::file_time_type::clock::now() -
                            std::chrono::minutes(c.minutes_old));
    Clock::time_point start = Clock::now();
    auto run = target_.Start(box_, "msg box /NS", {});
    if (c.holds) {
      EXPECT_TRUE(StillRunningAfter(*run, 2000)) << "the lock was broken";
      EXPECT_EQ(Read("box.lock"), c.text);
      fs::remove(box_.Path("box.lock"));
    }
    Outcome o = run->Finish();
    if (!c.holds) {
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    }
    EXPECT_EQ(o.out, Lines({""}));
    EXPECT_EQ(Read("box"), kOld + Numbered("judged") + "\n");
    ExpectNothingLeft();
    if (HasFailure()) return;
  }
}

// A long append touches its lock now and then, as liblockfile's programs
// do, so that no program takes it for a lock its holder left long ago:
// the run is held back between two writes, its lock is set back past
// procmail's timeout meanwhile, and by a later write it is fresh again.
TEST_F(LinuxMailPrograms, LongAppendKeepsItsLockFresh) {
  Write("big", Big());
  Write("box", kOld);
  RunOptions stalled;
  stalled.fail = "stall:box:3,stall:box:6";
  auto run = target_.Start(box_, "big box /NS", stalled);
  auto reached = [&](const std::string& stall) {
    return run->PumpUntil(
        [&](const Outcome& o) {
          return o.err.find(stall + " reached") != std::string::npos;
        },
        30000);
  };
  ASSERT_TRUE(reached("stall:box:3")) << "the run never came to its third write";
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(30);
  fs::last_write_time(box_.Path("box.lock"), old);
  ASSERT_TRUE(reached("stall:box:6")) << "the run never came to its sixth write";
  EXPECT_GT(fs::last_write_time(box_.Path("box.lock")),
            fs::file_time_type::clock::now() - std::chrono::minutes(1))
      << "the lock was left as old as it was set";
  Outcome o = run->Finish();
  EXPECT_EQ(o.out, Lines({""}));
  EXPECT_EQ(Read("box"), kOld + Big() + "\n");
  ExpectNothingLeft();
}

// The run's dot lock holds the pid of the run's own process, as Linux
// programs read it (under Wine the Unix pid of msglift.exe, not Wine's
// number for it), and the mailbox is locked as lockf sees it: no Linux
// program breaks in while the run lives, and once it is killed its lock
// is stale at once.
TEST_F(LinuxMailPrograms, LockOfTheRunNamesItsProcess) {
  // Wine leaves its programs' processes to be reaped by init, and a
  // zombie still runs as far as kill(pid, 0) can tell: this case reaps the
  // run's process itself, as init does, where the first process of a
  // container may never do so.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t pid = 0;
  auto run = StartStoppedMidCopy(&pid);
  if (!run)
    GTEST_SKIP() << kNotStoppedInTime;
  EXPECT_EQ(Read("box.lock"), std::to_string(pid) + "\n");
  EXPECT_NE(Dotlockfile({"-p", "-r", "0", "-l", box_.Path("box.lock")}), 0)
      << "liblockfile took the lock of a running run for stale";
  int fd = open(box_.Path("box").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_NE(lockf(fd, F_TEST, 0), 0) << "lockf sees no lock";
  close(fd);
  kill(pid, SIGKILL);
  kill(pid, SIGCONT);
  run->Finish();
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(Dotlockfile({"-p", "-r", "0", "-l", box_.Path("box.lock")}), 0)
      << "the killed run's lock still holds";
  EXPECT_EQ(Dotlockfile({"-u", box_.Path("box.lock")}), 0);
  Write("next", Numbered("next"));
  Result r = target_.Run(box_, "next box /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  std::string mbox = Read("box");
  EXPECT_EQ(mbox.compare(0, kOld.size(), kOld), 0);
  EXPECT_TRUE(mbox.ends_with("\n" + Numbered("next") + "\n"));
  ExpectNothingLeft();
}

// Windows itself (the fault seam's "sys.wine" makes the program miss
// Wine): no Windows program takes a dot lock, so none is made or waited
// for, and another program's stays as it is.
TEST_F(LinuxMailPrograms, OnWindowsItselfNoDotLockIsTaken) {
  if (!target_.windows()) GTEST_SKIP() << "what msglift.exe does outside Wine";
  Write("box", kOld);
  Write("msg", Numbered("windows"));
  ASSERT_EQ(Dotlockfile({"-l", box_.Path("box.lock")}), 0);
  RunOptions windows;
  windows.fail = "sys.wine:1";
  Clock::time_point start = Clock::now();
  Result r = target_.Run(box_, "msg box /NS", windows);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Read("box"), kOld + Numbered("windows") + "\n");
  EXPECT_TRUE(Exists("box.lock"));
  Dotlockfile({"-u", box_.Path("box.lock")});
}

// The calls the locks need, refused one at a time underneath the file
// system: the run reports what it could not do, or delivers; the next run
// finds whole messages only, and nothing stays that the runs made. "lock"
// also on a mailbox the run makes (the message, then the mailbox, then the
// journal are locked); "lockfile" makes the lock and writes its pid,
// "proc" looks for the pid.
TEST_F(LinuxMailPrograms, EveryLockCallRefusedInTurnLosesNothing) {
  if (!target_.windows()) GTEST_SKIP() << "the Wine calls; the native ones are swept in mailbox_test";
  const std::string message = Numbered("refused", 3000), next = Numbered("next");
  Write("msg", message);
  Write("next", next);
  // How many calls of each name a run makes, written by hand: a refusal
  // underneath the interface says nothing when it comes.
  struct Case {
    const char* name;
    int calls;
    bool new_mailbox_too;
  } cases[] = {{"lock", 3, true}, {"lockfile", 2, false}, {"proc", 2, false},
               {"wine", 1, false}};
  for (const Case& c : cases) {
    for (int nth = 1; nth <= c.calls; ++nth) {
      for (bool existing : {true, false}) {
        if (!existing && !c.new_mailbox_too) continue;
        SCOPED_TRACE(std::string(c.name) + ":" + std::to_string(nth) +
                     (existing ? " old" : " new"));
        fs::remove(box_.Path("box"));
        if (existing) Write("box", kOld);
        RunOptions options;
        options.fail = "sys." + std::string(c.name) + ":" + std::to_string(nth);
        Result r = target_.Run(box_, "msg box /NS", options);
        EXPECT_TRUE(r.outcome.out == Lines({""}) ||
                    r.outcome.out == Lines({"", MailboxLine("box")}) ||
                    r.outcome.out ==
                        Lines({"", "Scrivetone RFC-Mail: msg nicht lesbar!"}))
            << r.outcome.out;
        EXPECT_EQ(target_.Run(box_, "next box /NS").outcome.out, Lines({""}));
        std::string old = existing ? kOld : "";
        std::string without = old + next + "\n";
        std::string with = old;
        with += message + "\n";
        with += next + "\n";
        std::string mbox = Read("box");
        EXPECT_TRUE(mbox == with || mbox == without)
            << mbox.size() << " bytes: " << mbox.substr(old.size(), 60);
        ExpectNothingLeft();
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace msglift::test
