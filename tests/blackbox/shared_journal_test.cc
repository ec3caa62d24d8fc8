// One journal and one dot lock for every build: msglift.exe under Wine and
// the native program each repair what the other left when it was killed,
// whichever name of the mailbox each was given, whichever Wine prefix and
// drive letter it runs in; each journal names lengths that the mailbox
// has while it is there; and a dot lock left from before the system's boot
// holds the mailbox for no build.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mail_programs.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Waits until the process `pid` is gone, reaping it if it is this
// process's: a zombie still runs as far as kill(pid, 0) can tell, so its
// dot lock would hold.
void Reap(pid_t pid) {
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    if (kill(pid, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(10ms);
  }
}

// A drive letter of a Wine prefix that leads to `folder` while it lives:
// the first one free from M: on, taken by making its link in the prefix's
// dosdevices folder, so that two cases at once never share one. A letter
// whose folder is gone (a case that was ended before it gave its letter
// back) is free.
class DriveLetter {
 public:
  DriveLetter(const std::string& prefix, const std::string& folder) {
    for (char letter = 'm'; letter <= 'y' && link_.empty(); ++letter) {
      std::string link = prefix + "/dosdevices/" + letter + ":";
      std::error_code ignored;
      if (fs::is_symlink(link, ignored) && !fs::exists(link, ignored))
        fs::remove(link, ignored);
      if (symlink(folder.c_str(), link.c_str()) == 0) {
        link_ = link;
        name_ = std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":";
      }
    }
  }
  ~DriveLetter() {
    if (!link_.empty()) unlink(link_.c_str());
  }
  DriveLetter(const DriveLetter&) = delete;
  DriveLetter& operator=(const DriveLetter&) = delete;

  // "M:"; empty when none was free.
  const std::string& name() const { return name_; }

 private:
  std::string link_, name_;
};

class OneJournal : public MailboxCase {
 protected:
  void SetUp() override {
    MailboxCase::SetUp();
    // Wine leaves its programs' processes to be reaped by init, which the
    // first process of a container may never do: this process reaps the
    // runs it kills, as init would.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Write("next", Numbered("next"));
  }

  // A run of `by` that copies the big message into the mailbox, given as
  // `mailbox`, killed half-way (SIGKILL); false when every try finished
  // its copy first.
  bool KillMidCopy(const Target& by, const std::string& mailbox) {
    pid_t pid = 0;
    auto run = StartStoppedMidCopy(&pid, by, mailbox);
    if (!run) return false;
    kill(pid, SIGKILL);
    kill(pid, SIGCONT);
    run->Finish();
    Reap(pid);
    return true;
  }

  // The next message, delivered by `by` through `mailbox`, follows the old
  // mail alone: the killed run's part is gone, and so are its journal and
  // lock.
  void ExpectRepairedBy(const Target& by, const std::string& mailbox) {
    ASSERT_TRUE(Exists("box.jnl")) << "no journal beside the mailbox's file";
    Result r = by.Run(box_, "next " + mailbox + " /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    ExpectMailbox(Read("box"), kOld + Numbered("next") + "\n");
    ExpectNothingLeft();
  }
};

// Killed mid-append by one build, repaired by the other, each through the
// name it was given: the mailbox itself or a link to it, whose journal
// and lock lie beside the file it leads to.
TEST_F(OneJournal, EachBuildRepairsWhatTheOtherLeft) {
  if (!target_.windows()) GTEST_SKIP() << "msglift.exe beside the native program";
  if (!NativeBuild()) GTEST_SKIP() << "no native program given (MSGLIFT_NATIVE_BIN)";
  struct Case {
    const char* name;
    bool wine_killed;
    const char* killed_as;
    const char* repaired_as;
  } cases[] = {
      {"msglift.exe killed, the native program repairs", true, "box", "box"},
      {"the native program killed, msglift.exe repairs", false, "box", "box"},
      {"msglift.exe killed through a link", true, "alias", "box"},
      {"msglift.exe repairs through a link", false, "box", "alias"},
  };
  fs::create_symlink("box", box_.Path("alias"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Target& killed = c.wine_killed ? target_ : *NativeBuild();
    const Target& repairing = c.wine_killed ? *NativeBuild() : target_;
    if (!KillMidCopy(killed, c.killed_as))
      GTEST_SKIP() << kNotStoppedInTime;
    ExpectRepairedBy(repairing, c.repaired_as);
    EXPECT_FALSE(Exists("alias.jnl"));
    EXPECT_FALSE(Exists("alias.lock"));
    if (HasFailure()) return;
  }
}

// A mailbox of two names in one folder (a hard link, "twin"): while a run
// appends through either, the lock beside each name is taken, as programs
// given either name take it, and the journal lies in the state folder,
// named by the file, where a run through either name meets it; the state
// folder the first run makes is its user's alone. A run
// killed through one name is repaired by a run through the other,
// whichever build each is.
TEST_F(OneJournal, HardLinksShareTheJournalAndTakeEachLock) {
  struct Case {
    const char* name;
    const Target* killed;
    const char* killed_as;
    const Target* repairing;
    const char* repaired_as;
  };
  std::vector<Case> cases = {
      {"killed through one name, repaired through the other", &target_, "box",
       &target_, "twin"},
      {"and the other way round", &target_, "twin", &target_, "box"},
  };
  if (target_.windows() && NativeBuild()) {
    cases.push_back({"msglift.exe killed, the native program repairs", &target_,
                     "box", NativeBuild(), "twin"});
    cases.push_back({"the native program killed, msglift.exe repairs",
                     NativeBuild(), "twin", &target_, "box"});
  }
  Write("box", kOld);
  fs::create_hard_link(box_.Path("box"), box_.Path("twin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = 0;
    auto run = StartStoppedMidCopy(&pid, *c.killed, c.killed_as);
    if (!run) GTEST_SKIP() << kNotStoppedInTime;
    EXPECT_TRUE(Exists("box.lock"));
    EXPECT_TRUE(Exists("twin.lock"));
    EXPECT_FALSE(Exists("box.jnl"));
    EXPECT_FALSE(Exists("twin.jnl"));
    size_t journals = 0;
    for (const auto& entry : fs::directory_iterator(box_.journals()))
      journals += entry.path().extension() == ".jnl" ? 1 : 0;
    EXPECT_EQ(journals, 1u) << "no journal in the state folder";
    // The run made the state folder and the one above it, for its user
    // alone: the journals' names tell of the mail.
    for (const std::string& made : {box_.journals(), box_.root() + "/state"})
      EXPECT_EQ(fs::status(made).permissions() & fs::perms::mask, fs::perms::owner_all)
          << made;
    kill(pid, SIGKILL);
    kill(pid, SIGCONT);
    run->Finish();
    Reap(pid);
    Result r = c.repairing->Run(box_, std::string("next ") + c.repaired_as + " /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    ExpectMailbox(Read("twin"), kOld + Numbered("next") + "\n");
    ExpectNothingLeft();
    EXPECT_FALSE(Exists("twin.lock"));
    EXPECT_TRUE(fs::is_empty(box_.journals())) << "a journal stayed in the state folder";
    if (HasFailure()) return;
  }
}

// A search of the state folder that fails says nothing of the journals
// in it: the run that cannot search it, or cannot read all of it, is held
// and says the mailbox line, with the mailbox and the journal as the
// killed run left them; the next run repairs. Beside the killed run's
// journal lies one of this mailbox's file that its bytes do not prove
// (an old length past its end), so that a listing has more than one
// entry to go through.
TEST_F(OneJournal, StateFolderThatCannotBeSearchedHoldsTheRun) {
  Write("box", kOld);
  fs::create_hard_link(box_.Path("box"), box_.Path("twin"));
  const std::string twin = "twin";
  if (!KillMidCopy(target_, "box")) GTEST_SKIP() << kNotStoppedInTime;
  fs::remove(box_.Path("box.lock"));
  fs::remove(box_.Path("twin.lock"));
  std::vector<fs::path> journals;
  for (const auto& entry : fs::directory_iterator(box_.journals()))
    journals.push_back(entry.path());
  ASSERT_EQ(journals.size(), 1u) << "no journal in the state folder";
  const std::string name = journals[0].filename();
  const std::string unproven =
      box_.journals() + "/" + name.substr(0, name.find('-')) + "-999999999-00000000.jnl";
  WriteFile(unproven, "left for a file of that index elsewhere");
  const std::string killed = Read("box"), journal = ReadAll(journals[0]);
  for (const char* fail : {"findfirst:msglift:1", "findnext:msglift:1"}) {
    SCOPED_TRACE(fail);
    RunOptions options;
    options.fail = fail;
    options.wait_ms = 0;
    Result r = target_.Run(box_, "next " + twin + " /NS", options);
    EXPECT_TRUE(FaultReached(r.outcome, fail));
    EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine(twin)}));
    EXPECT_TRUE(Read("box") == killed) << "the mailbox was changed";
    EXPECT_TRUE(ReadAll(journals[0]) == journal) << "the journal was changed";
  }
  Result r = target_.Run(box_, "next " + twin + " /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  ExpectMailbox(Read("box"), kOld + Numbered("next") + "\n");
  EXPECT_FALSE(fs::exists(journals[0]));
  EXPECT_TRUE(fs::exists(unproven));
}

// A run killed in one Wine prefix is repaired by the other Windows build
// in its own prefix, which reaches the folder through another drive
// letter: the journal names the file by its index alone, which Wine takes
// from the inode, and not by the drive's volume serial.
TEST_F(OneJournal, RepairedInAnotherPrefixThroughAnotherDrive) {
  if (!target_.windows()) GTEST_SKIP() << "two Wine prefixes";
  const Target* partner = PartnerBuild();
  if (!partner) GTEST_SKIP() << "no other Windows build given (MSGLIFT_PARTNER_BUILD)";
  // Its prefix is made at its first run.
  partner->Run(box_, "");
  DriveLetter drive(Env("MSGLIFT_PARTNER_BUILD") + "/wineprefix", box_.work());
  ASSERT_FALSE(drive.name().empty()) << "no drive letter free in the other prefix";
  const std::string there = drive.name() + "\\box";
  for (bool partner_killed : {false, true}) {
    SCOPED_TRACE(partner_killed ? "killed in the other prefix as " + there
                                : "repaired in the other prefix as " + there);
    if (!KillMidCopy(partner_killed ? *partner : target_,
                     partner_killed ? there : "box"))
      GTEST_SKIP() << kNotStoppedInTime;
    ExpectRepairedBy(partner_killed ? target_ : *partner,
                     partner_killed ? "box" : there);
    if (HasFailure()) return;
  }
}

// While a run appends through a link, its dot lock and journal lie beside
// the file the link leads to, where every other program that takes the
// mailbox by its own name looks for them.
TEST_F(OneJournal, LockAndJournalLieBesideTheFileALinkLeadsTo) {
  fs::create_symlink("box", box_.Path("alias"));
  pid_t pid = 0;
  auto run = StartStoppedMidCopy(&pid, target_, "alias");
  if (!run) GTEST_SKIP() << kNotStoppedInTime;
  EXPECT_TRUE(Exists("box.lock"));
  EXPECT_TRUE(Exists("box.jnl"));
  EXPECT_FALSE(Exists("alias.lock"));
  EXPECT_FALSE(Exists("alias.jnl"));
  kill(pid, SIGCONT);
  EXPECT_EQ(run->Finish().out, Lines({""}));
  ExpectMailbox(Read("box"), kOld + Big() + "\n");
  ExpectNothingLeft();
}

// Under Wine a link to a file whose full name Wine tells (255 bytes: with
// its "\\?\" it fits Windows' 260) but which leaves no room for the
// lock's keeps the lock and the journal beside the link, where the ANSI
// file calls can still make them: never no lock and no journal at all.
TEST_F(OneJournal, LinkToAFileWithoutRoomForItsLockNameKeepsItBesideTheLink) {
  if (!target_.windows()) GTEST_SKIP() << "Windows' MAX_PATH";
  // "Z:" and the path with "/mbox", 255 bytes in all.
  const size_t room = 255 - 2 - box_.work().size() - std::string("//mbox").size();
  std::string deep;
  while (deep.size() + 41 < room) deep += std::string(40, 'd') + "/";
  deep += std::string(room - deep.size(), 'e');
  fs::create_directories(box_.Path(deep));
  fs::create_symlink(deep + "/mbox", box_.Path("box"));
  pid_t pid = 0;
  auto run = StartStoppedMidCopy(&pid, target_, "box");
  if (!run) GTEST_SKIP() << kNotStoppedInTime;
  EXPECT_TRUE(Exists("box.lock"));
  EXPECT_TRUE(Exists("box.jnl"));
  kill(pid, SIGCONT);
  EXPECT_EQ(run->Finish().out, Lines({""}));
  ExpectMailbox(Read(deep + "/mbox"), kOld + Big() + "\n");
  ExpectNothingLeft();
}

// A journal at the mailbox's journal name that is a link to a journal
// elsewhere (a true one, of this very mailbox) is no journal of this
// mailbox's own: every build refuses at once and touches neither the
// mailbox nor the journal the link leads to. Wine follows a Unix link as
// if it were the file.
TEST_F(OneJournal, JournalThatIsALinkIsRefusedByEveryBuild) {
  if (!KillMidCopy(target_, "box"))
    GTEST_SKIP() << kNotStoppedInTime;
  fs::create_directories(box_.Path("elsewhere"));
  fs::rename(box_.Path("box.jnl"), box_.Path("elsewhere/box.jnl"));
  fs::create_symlink("elsewhere/box.jnl", box_.Path("box.jnl"));
  const std::string mailbox = Read("box"), journal = Read("elsewhere/box.jnl");
  Clock::time_point start = Clock::now();
  Result r = target_.Run(box_, "next box /NS");
  EXPECT_LT(Clock::now() - start, 8s);
  EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine("box")}));
  EXPECT_TRUE(Read("box") == mailbox) << "the mailbox was changed";
  EXPECT_TRUE(Read("elsewhere/box.jnl") == journal) << "the journal was changed";
  EXPECT_TRUE(fs::is_symlink(box_.Path("box.jnl")));
}

// A time namespace (unshare -T) whose CLOCK_BOOTTIME, and with it the
// boot time that /proc/uptime and /proc/stat tell, is set back: the
// system, as its programs see it, started `seconds_ago` seconds ago.
std::vector<std::string> BootedSecondsAgo(int seconds_ago) {
  double uptime = std::stod(ReadAll("/proc/uptime"));
  return {"/usr/bin/unshare", "--time", "--boottime",
          std::to_string(seconds_ago - static_cast<long long>(uptime))};
}

bool CanSetTheBootBack() {
  Launch l;
  l.argv = BootedSecondsAgo(0);
  l.argv.push_back("/bin/true");
  return RunToEnd(l).exit_code == 0;
}

// A dot lock that holds the pid of a live process, as a lock left by a
// crash may (the pid now another process's): made before the boot, it
// is stale, and the run delivers at once; made after it, it holds.
TEST_F(OneJournal, LockMadeBeforeTheBootIsStale) {
  if (!CanSetTheBootBack())
    GTEST_SKIP() << "no time namespace here (unshare --time needs Linux 5.6 "
                    "and CAP_SYS_ADMIN)";
  const std::string alive = std::to_string(getpid()) + "\n";
  Write("box", kOld);
  Write("box.lock", alive);
  // The lock's change time, which no program can set, lies well before
  // the boot the run will see.
  std::this_thread::sleep_for(3s);
  RunOptions after_the_lock;
  after_the_lock.under = BootedSecondsAgo(0);
  Clock::time_point start = Clock::now();
  Result r = target_.Run(box_, "next box /NS", after_the_lock);
  EXPECT_LT(Clock::now() - start, 8s) << "the run waited for the lock";
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Read("box"), kOld + Numbered("next") + "\n");
  ExpectNothingLeft();

  Write("box", kOld);
  Write("box.lock", alive);
  RunOptions before_the_lock;
  before_the_lock.under = BootedSecondsAgo(30);
  auto run = target_.Start(box_, "next box /NS", before_the_lock);
  EXPECT_TRUE(StillRunningAfter(*run, 2000)) << "a lock of this boot was broken";
  EXPECT_EQ(Read("box.lock"), alive);
  fs::remove(box_.Path("box.lock"));
  EXPECT_EQ(run->Finish().out, Lines({""}));
  EXPECT_EQ(Read("box"), kOld + Numbered("next") + "\n");
  ExpectNothingLeft();
}

// The append a journal names, as its first header tells it: the mailbox's
// file index, its old length, the message's length and whether an LF goes
// before it.
struct Append {
  uint64_t index = 0, old = 0, message = 0, lead = 0;
};

uint64_t Get64(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// False for bytes that begin with no such header.
bool ReadAppend(const std::string& journal, Append* append) {
  static const std::string kMagic = "msglift journal\n";
  if (journal.size() < 64 || journal.compare(0, 16, kMagic) != 0 ||
      Get64(journal, 16) != (uint64_t{2} | uint64_t{1} << 32))
    return false;
  *append = {Get64(journal, 24), Get64(journal, 32), Get64(journal, 40), Get64(journal, 48)};
  return true;
}

// Runs of both builds at once, each waiting for the others: every journal
// that appears names the mailbox's own file and an append whose old
// length the mailbox had when it began and whose complete length it has
// not passed, so no run ever measured its old length outside the locks.
TEST_F(OneJournal, JournalOfEitherBuildNamesTheMailboxAsItIs) {
  if (!target_.windows()) GTEST_SKIP() << "msglift.exe beside the native program";
  if (!NativeBuild()) GTEST_SKIP() << "no native program given (MSGLIFT_NATIVE_BIN)";
  const int each = 4;
  Write("box", kOld);
  std::vector<std::string> sent;
  for (int i = 0; i < 2 * each; ++i) {
    std::string name = "run" + std::to_string(i);
    Write(name, Numbered(name, 3000));
    sent.push_back(Numbered(name, 3000) + "\n");
  }
  std::atomic<bool> over{false};
  int seen = 0;
  std::vector<std::string> wrong;
  std::thread watch([&] {
    const std::string journal = box_.Path("box.jnl");
    while (!over) {
      // Shorter, or zeros where the header goes (which is written after
      // the checksums), it is still being written (or none is there).
      std::string before = ReadAll(journal).substr(0, 64);
      struct stat st;
      if (before.size() < 64 || before == std::string(64, '\0') ||
          stat(box_.Path("box").c_str(), &st) != 0)
        continue;
      // The same journal all along: a later one names a greater length.
      if (ReadAll(journal).substr(0, 64) != before) continue;
      Append a;
      auto size = static_cast<uint64_t>(st.st_size);
      if (!ReadAppend(before, &a)) {
        wrong.push_back("a journal of another form");
      } else if (a.index != st.st_ino || size < a.old ||
                 size > a.old + a.lead + a.message + 1) {
        wrong.push_back("file " + std::to_string(a.index) + ", old length " +
                        std::to_string(a.old) + ", message " +
                        std::to_string(a.message) + " beside file " +
                        std::to_string(st.st_ino) + " of " +
                        std::to_string(size) + " bytes");
      }
      ++seen;
    }
  });
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < 2 * each; ++i) {
    const Target& by = i % 2 == 0 ? target_ : *NativeBuild();
    runs.push_back(by.Start(box_, "run" + std::to_string(i) + " box /NS", {}));
  }
  for (auto& run : runs) EXPECT_EQ(run->Finish().out, Lines({""})) << "a run was refused";
  over = true;
  watch.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " times, first " << wrong.front();
  EXPECT_GT(seen, 0) << "no journal was seen";
  ExpectEachOnce(Read("box"), kOld, sent);
  ExpectNothingLeft();
}

}  // namespace
}  // namespace msglift::test
