// Nothing lost, nothing hangs, nothing deleted that the run did not make:
// runs ended by real signals mid-copy, devices, FIFOs and sockets where a
// file was expected, one file under two names, links, and what the desktop
// opener inherits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "mid_copy.h"
#include "sandbox_case.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kSpool = "spool.eml";

std::string SpoolLine(const std::string& spool) {
  return "Das RFC-Spoolfile " + spool + " konnte nicht geschrieben werden!";
}
std::string SameFileLine(const std::string& message, const std::string& target) {
  return "Scrivetone RFC-Mail: " + message + " ist dieselbe Datei wie " +
         target + "!";
}

using Safety = SandboxCase;

// ------------------------------------------------------ ended mid-copy

// Mail-like lines of 40 bytes, four chunks of the copy.
const std::string& BigMessage() {
  static const std::string message = [] {
    std::string all;
    while (all.size() < size_t{4} * 32000) all += "Received: from relay.example.org by mx\n";
    return all;
  }();
  return message;
}

// What ends the run on each target: every catchable signal whose default
// is to end the process on POSIX; under Wine only SIGINT reaches the
// program, as a Ctrl+C console event.
std::vector<int> EndingSignals(const Target& target) {
  if (target.windows()) return {SIGINT};
  return {SIGTERM, SIGINT,    SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
          SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGRTMIN};
}

class EndedMidCopy : public SandboxCase {
 protected:
  void SetUp() override {
    SandboxCase::SetUp();
    Write("big", BigMessage());
  }
  // The run of `tail`, sent `signal_number` once its first write to `file`
  // is made (see SignalMidCopy).
  std::optional<Outcome> Interrupt(const std::string& tail, const std::string& file,
                                   int signal_number) {
    return SignalMidCopy(target_, box_, {.tail = tail, .file = file},
                         [this] { Reset(); }, signal_number);
  }
  // For each signal that ends a run: the run of `tail` interrupted so,
  // ended by the signal (under Wine with the exit code Windows gives a run
  // ended by Ctrl+C, STATUS_CONTROL_C_EXIT, of which the launcher's exit
  // status keeps the low byte), and its outcome handed to `check`. Under
  // Wine a run that could not be caught mid-copy skips the case.
  void EndEachWay(const std::string& tail, const std::string& file,
                  const std::function<void(const Outcome&)>& check) {
    for (int signal_number : EndingSignals(target_)) {
      SCOPED_TRACE(strsignal(signal_number));
      std::optional<Outcome> o = Interrupt(tail, file, signal_number);
      if (!o && target_.windows()) GTEST_SKIP() << kNotStoppedInTime;
      ASSERT_TRUE(o);
      if (target_.windows()) {
        EXPECT_EQ(o->exit_code, 0x3A);
      } else {
        EXPECT_EQ(o->signal, signal_number);
      }
      check(*o);
      if (HasFailure()) return;
    }
  }
  // Before each run: no target left from the last one.
  virtual void Reset() {
    fs::remove(box_.Path("mbox"));
    fs::remove(box_.Path(kSpool));
  }
};

class NSEndedMidCopy : public EndedMidCopy {
 protected:
  void Reset() override {
    Write("mbox", "From old\nkept\n");
    Write("mbox.snm", "index");
  }
};

TEST_F(EndedMidCopy, MailboxTheRunCreatedIsRemoved) {
  EndEachWay("big mbox /NS", "mbox", [&](const Outcome&) { EXPECT_FALSE(Exists("mbox")); });
}

TEST_F(NSEndedMidCopy, MailboxIsCutBackToItsOldLength) {
  EndEachWay("big mbox /NS", "mbox", [&](const Outcome&) {
    // Its size first: a half-written mailbox is too big to show.
    EXPECT_EQ(SizeOf(box_.Path("mbox")), 14);
    EXPECT_EQ(Read("mbox").substr(0, 100), "From old\nkept\n");
    EXPECT_EQ(Read("mbox.snm"), "index");
  });
}


// A message whose journal takes several blocks: a signal after the first
// of them, while the header is not yet written and not a byte of the
// message is in the mailbox, leaves the mailbox and its companion as they
// were and no journal behind.
TEST_F(NSEndedMidCopy, EndedWhileTheJournalIsWrittenLeavesAllAsItWas) {
  std::string message;
  while (message.size() < size_t{3} << 20) message += BigMessage();
  Write("big", message);
  EndEachWay("big mbox /NS", "mbox.jnl", [&](const Outcome&) {
    EXPECT_EQ(Read("mbox"), "From old\nkept\n");
    EXPECT_EQ(Read("mbox.snm"), "index");
    EXPECT_FALSE(Exists("mbox.jnl"));
    EXPECT_FALSE(Exists("mbox.lock"));
  });
}
TEST_F(EndedMidCopy, PartialSpoolFileIsRemoved) {
  EndEachWay("big " + kSpool + " /OE", kSpool, [&](const Outcome& o) {
    EXPECT_FALSE(Exists(kSpool));
    EXPECT_TRUE(target_.Read(box_, o).opened.empty());
  });
}

// A host that starts the tool with a signal ignored (nohup, a job in the
// background) keeps it ignored: the signal mid-copy changes nothing, and
// the message arrives whole.
TEST_F(NSEndedMidCopy, SignalsTheHostIgnoredStayIgnored) {
  if (target_.windows()) GTEST_SKIP() << "POSIX signal dispositions";
  for (int signal_number : {SIGHUP, SIGTERM, SIGRTMIN}) {
    SCOPED_TRACE(strsignal(signal_number));
    // Inherited through fork and exec, strace's too; this test's process
    // has no use for the signal meanwhile.
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(signal_number, &ignore, &before);
    std::optional<Outcome> o = Interrupt("big mbox /NS", "mbox", signal_number);
    sigaction(signal_number, &before, nullptr);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->signal, 0);
    EXPECT_EQ(o->exit_code, 0);
    EXPECT_EQ(SizeOf(box_.Path("mbox")), 14 + (long long)BigMessage().size() + 1);
    EXPECT_FALSE(Exists("mbox.snm"));
  }
}

// ------------------------------------------------------ not a disk file

// A node that is not a regular file, made under `name`; false when this
// user cannot make it.
using MakeNode = bool (*)(const std::string& path);

bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }
bool MakeReadOnlyFifo(const std::string& path) {
  return mkfifo(path.c_str(), 0444) == 0;
}
bool MakeDevice(const std::string& path) {
  // A copy of /dev/null: root only.
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}
bool LinkToDevNull(const std::string& path) {
  return symlink("/dev/null", path.c_str()) == 0;
}
bool MakeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  bool made = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return made;
}

struct Node {
  const char* kind;
  MakeNode make;
};
const Node kNodes[] = {{"FIFO", MakeFifo},
                       {"read-only FIFO", MakeReadOnlyFifo},
                       {"character device", MakeDevice},
                       {"link to /dev/null", LinkToDevNull},
                       {"socket", MakeSocket}};

fs::file_type TypeOf(const std::string& path) {
  return fs::symlink_status(path).type();
}

// The node is refused before a byte could reach it, and it is still there.
TEST_F(Safety, DeviceFifoOrSocketAsTargetIsRefusedAndKept) {
  if (target_.windows()) GTEST_SKIP() << "POSIX nodes; Windows devices below";
  // A message beyond a pipe's buffer: a write into a FIFO would block.
  Write("msg", std::string(200000, 'm'));
  for (const Node& node : kNodes) {
    SCOPED_TRACE(node.kind);
    for (const auto& [tail, target, line] :
         {std::tuple{"msg node.eml /OE"s, "node.eml"s, SpoolLine("node.eml")},
          std::tuple{"msg node /NS"s, "node"s, MailboxLine("node")}}) {
      std::string path = box_.Path(target);
      if (!node.make(path)) {
        std::cout << "skipped " << node.kind << ": this user cannot make one\n";
        break;
      }
      fs::file_type made = TypeOf(path);
      Result r = target_.Run(box_, tail);
      EXPECT_EQ(r.outcome.out, Lines({"", line})) << tail;
      EXPECT_EQ(r.beeps, 1);
      EXPECT_TRUE(r.waited);
      EXPECT_TRUE(r.opened.empty());
      EXPECT_EQ(TypeOf(path), made) << tail << ": the node is gone";
      fs::remove(path);
    }
  }
}

TEST_F(Safety, WindowsDevicesAsTargetAreRefused) {
  if (!target_.windows()) GTEST_SKIP() << "Windows device names";
  Write("msg", "M\n");
  // LPT1 and COM5 with nothing behind them, too; a device name keeps its
  // meaning with an ending.
  for (const std::string device : {"NUL", "CON", "LPT1", "COM5.eml"}) {
    Result oe = target_.Run(box_, "msg " + device + " /OE");
    EXPECT_EQ(oe.outcome.out, Lines({"", SpoolLine(device)}));
    EXPECT_EQ(oe.beeps, 1);
    EXPECT_TRUE(oe.opened.empty());
    Result ns = target_.Run(box_, "msg " + device + " /NS");
    EXPECT_EQ(ns.outcome.out, Lines({"", MailboxLine(device)}));
  }
}

TEST_F(Safety, FifoAsMessageIsNotFound) {
  if (target_.windows()) GTEST_SKIP() << "POSIX FIFO";
  ASSERT_TRUE(MakeFifo(box_.Path("msg")));
  Result r = target_.Run(box_, "msg mbox /NS");
  EXPECT_EQ(r.outcome.out, Lines({"", "Scrivetone RFC-Mail: msg nicht gefunden!"}));
  EXPECT_FALSE(Exists("mbox"));
}

// ------------------------------------------------------ names the shell reads

// The shell looks for a relative name its own way, beside the program
// first: it is given the full path of the file just written.
TEST_F(Safety, ReaderGetsTheNewSpoolNotOneBesideTheProgram) {
  Write("msg", "new\n");
  // Named after this case's folder, so that cases side by side never
  // share it.
  const std::string name = fs::path(box_.root()).filename().string() + ".eml";
  const fs::path beside = fs::path(std::getenv("MSGLIFT_BIN")).parent_path() / name;
  WriteFile(beside.string(), "old\n");
  Result r = target_.Run(box_, "msg " + name + " /OE");
  target_.AwaitOpened(box_, r, 1);
  fs::remove(beside);
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Read(name), "new\r\n\n");
  EXPECT_EQ(r.opened, std::vector<std::string>{name});
  EXPECT_EQ(r.shown, std::vector<std::string>{name}) << "the reader got another file";
}

// The Windows shell expands "%NAME%" in what it is given, and would show
// another file: such a name is refused before anything is touched.
TEST_F(Safety, SpoolNameWithPercentIsRefusedUntouchedOnWindows) {
  Write("msg", "new\n");
  size_t requests = 0;  // POSIX: the opener's records of this case so far
  for (const std::string spool : {"%USERNAME%.eml", "50%.eml"}) {
    SCOPED_TRACE(spool);
    Write(spool, "old");
    Result r = target_.Run(box_, "msg " + spool + " /OE");
    target_.AwaitOpened(box_, r, target_.windows() ? 0 : ++requests);
    if (target_.windows()) {
      EXPECT_EQ(r.outcome.out, Lines({"", SpoolLine(spool)}));
      EXPECT_EQ(r.beeps, 1);
      EXPECT_TRUE(r.waited);
      EXPECT_TRUE(r.opened.empty());
      EXPECT_EQ(Read(spool), "old");
    } else {
      EXPECT_EQ(r.outcome.out, Lines({""}));
      EXPECT_EQ(Read(spool), "new\r\n\n");
      ASSERT_EQ(r.opened.size(), requests);
      EXPECT_EQ(r.opened.back(), spool);
    }
  }
}

// Given by its full path, a name without an association is no program
// and no address to the shell: the reader cannot show it, and says so.
// Under Wine the shell is asked for the reader of the name's ending (by
// another run of the program), and a name without one is not asked for at
// all.
TEST_F(Safety, SpoolNamedLikeAProgramOrAnAddressIsOnlyAFile) {
  if (!target_.windows()) GTEST_SKIP() << "the Windows shell's reading of a name";
  Write("msg", "new\n");
  struct Case {
    std::string spool;
    std::vector<std::string> requests;
  } cases[] = {{"notepad", {}}, {"www.example.zzz", {kNotShownApart}}};
  for (const auto& [spool, requests] : cases) {
    Result r = target_.Run(box_, "msg " + spool + " /OE");
    EXPECT_EQ(r.outcome.out,
              Lines({"", "Das RFC-Spoolfile " + spool + " konnte nicht angezeigt werden!"}))
        << spool;
    EXPECT_EQ(r.opened, requests);
    EXPECT_TRUE(r.shown.empty());
    EXPECT_EQ(Read(spool), "new\r\n\n");
  }
}

// ------------------------------------------------------ one mailbox, one index

// Windows opens "box." and "box\x\.." as box, and an 8.3 alias as the
// long name: each spelling deletes the index of the mailbox it appended to.
TEST_F(Safety, EverySpellingOfTheMailboxDeletesItsOneCompanion) {
  if (!target_.windows()) GTEST_SKIP() << "Windows spellings of one name";
  Write("msg", "M\n");
  Write("longmailboxname", "");
  const std::string alias = target_.ShortName(box_, "longmailboxname");
  ASSERT_FALSE(alias.empty());
  struct Case {
    std::string spelling, mailbox;
  } cases[] = {{"box.", "box"},       {"box\\.", "box"},
               {"box..", "box"},      {"box\\x\\..", "box"},
               {alias, "longmailboxname"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling);
    Write(c.mailbox, "old\n");
    Write(c.mailbox + ".snm", "index");
    Result r = target_.Run(box_, "msg " + c.spelling + " /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    EXPECT_EQ(Read(c.mailbox), "old\nM\n\n");
    EXPECT_FALSE(Exists(c.mailbox + ".snm"));
  }
}

// "\\?\" and "\\.\" paths reach past the file names into the system's
// device namespace: neither hand-off writes or deletes anything there. (The
// "?" also shows the banner first.)
TEST_F(Safety, DeviceNamespacePathsAreRefusedUntouched) {
  if (!target_.windows()) GTEST_SKIP() << "the Windows device namespace";
  Write("msg", "M\n");
  std::string full = "Z:" + box_.work();
  for (char& c : full)
    if (c == '/') c = '\\';
  for (const std::string prefix : {"\\\\?\\", "\\\\.\\"}) {
    SCOPED_TRACE(prefix);
    Write("box", "old\n");
    Write("box.snm", "index");
    Write(kSpool, "old");
    const std::string folder = prefix + full + "\\";
    const std::string mailbox = folder + "box";
    Result ns = target_.Run(box_, "msg " + mailbox + " /NS");
    EXPECT_TRUE(ns.outcome.out.ends_with(Lines({"", MailboxLine(mailbox)})))
        << ns.outcome.out;
    EXPECT_EQ(ns.beeps, 1);
    EXPECT_EQ(Read("box"), "old\n");
    EXPECT_EQ(Read("box.snm"), "index");
    const std::string spool = folder + kSpool;
    Result oe = target_.Run(box_, "msg " + spool + " /OE");
    EXPECT_TRUE(oe.outcome.out.ends_with(Lines({"", SpoolLine(spool)})))
        << oe.outcome.out;
    EXPECT_TRUE(oe.opened.empty());
    EXPECT_EQ(Read(kSpool), "old");
  }
}

// ------------------------------------------------------ one file, two names

TEST_F(Safety, MessageGivenAlsoAsTargetIsRefusedUntouched) {
  const char sep = target_.separator();
  struct Case {
    std::string message, target, key;
    bool windows_only = false;
  } cases[] = {
      {.message = "x.eml", .target = "x.eml", .key = "/OE"},
      {.message = "x.eml", .target = "."s + sep + "x.eml", .key = "/OE"},
      {.message = "x.eml", .target = "hard.eml", .key = "/OE"},
      {.message = "x.eml", .target = "x.eml", .key = "/NS"},
      {.message = "x.eml", .target = "hard.eml", .key = "/NS"},
      {.message = "x.eml", .target = "X.EML", .key = "/OE", .windows_only = true},
  };
  for (const Case& c : cases) {
    if (c.windows_only && !target_.windows()) continue;
    SCOPED_TRACE(c.target + " " + c.key);
    Write("x.eml", "M\n");
    Write("x.eml.snm", "index");
    Write("hard.eml.snm", "index");
    fs::remove(box_.Path("hard.eml"));
    fs::create_hard_link(box_.Path("x.eml"), box_.Path("hard.eml"));
    Result r = target_.Run(box_, c.message + " " + c.target + " " + c.key);
    EXPECT_EQ(r.outcome.out, Lines({"", SameFileLine(c.message, c.target)}));
    EXPECT_EQ(r.beeps, 1);
    EXPECT_TRUE(r.waited);
    EXPECT_TRUE(r.opened.empty());
    EXPECT_EQ(Read("x.eml"), "M\n");
    EXPECT_EQ(Read("x.eml.snm"), "index");
    EXPECT_EQ(Read("hard.eml.snm"), "index");
  }
}

// The host's message file named as the mailbox's index would be deleted.
TEST_F(Safety, MessageGivenAsTheCompanionIsRefusedUntouched) {
  Write("box.snm", "M\n");
  Write("box", "old\n");
  Result r = target_.Run(box_, "box.snm box /NS");
  EXPECT_EQ(r.outcome.out, Lines({"", SameFileLine("box.snm", "box.snm")}));
  EXPECT_EQ(r.beeps, 1);
  EXPECT_EQ(Read("box.snm"), "M\n");
  EXPECT_EQ(Read("box"), "old\n");
}

TEST_F(Safety, SymlinkToTheMessageIsTheSameFile) {
  if (target_.windows()) GTEST_SKIP() << "a POSIX symlink";
  Write("x.eml", "M\n");
  fs::create_symlink("x.eml", box_.Path("link.eml"));
  Result r = target_.Run(box_, "x.eml link.eml /OE");
  EXPECT_EQ(r.outcome.out, Lines({"", SameFileLine("x.eml", "link.eml")}));
  EXPECT_EQ(Read("x.eml"), "M\n");
  EXPECT_EQ(TypeOf(box_.Path("link.eml")), fs::file_type::symlink);
}

// ------------------------------------------------------ links (POSIX)

// Under Wine the link is a Unix one, which Windows programs follow.
TEST_F(Safety, DanglingSpoolLinkIsRefusedAndCreatesNothing) {
  Write("msg", "M\n");
  fs::create_directories(box_.Path("elsewhere"));
  for (const std::string to : {"elsewhere/planted", "elsewhere"}) {
    SCOPED_TRACE(to);
    fs::remove(box_.Path(kSpool));
    fs::create_symlink(box_.Path(to), box_.Path(kSpool));
    Result r = target_.Run(box_, "msg " + kSpool + " /OE");
    EXPECT_EQ(r.outcome.out, Lines({"", SpoolLine(kSpool)}));
    EXPECT_TRUE(r.opened.empty());
    EXPECT_EQ(TypeOf(box_.Path(kSpool)), fs::file_type::symlink);
    EXPECT_FALSE(Exists("elsewhere/planted"));
  }
}

TEST_F(Safety, SymlinkedMailboxIsAppendedThrough) {
  if (target_.windows()) GTEST_SKIP() << "a POSIX symlink";
  Write("msg", "M\n");
  Write("disk/mbox", "old\n");
  fs::create_symlink(box_.Path("disk/mbox"), box_.Path("mbox"));
  Result r = target_.Run(box_, "msg mbox /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Read("disk/mbox"), "old\nM\n\n");
  EXPECT_EQ(TypeOf(box_.Path("mbox")), fs::file_type::symlink);
  // A link to a mailbox not made yet makes it, as a missing mailbox is made.
  fs::create_symlink(box_.Path("disk/new"), box_.Path("new"));
  r = target_.Run(box_, "msg new /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Read("disk/new"), "M\n\n");
}

// A symbolic link at a name a run deletes (the old spool file, the
// companion after a delivery or a refusal, a dot lock that no longer
// holds) never takes the file it leads to with it: under Wine too, where
// the deletion would follow the link.
TEST_F(Safety, LinkAtANameTheRunDeletesKeepsItsFile) {
  struct Case {
    const char* what;
    std::string tail, link;
  } cases[] = {
      {"the old spool file", "msg spool.eml /OE", "spool.eml"},
      {"the companion of a delivery", "msg mbox /NS", "mbox.snm"},
      {"the companion of a folder that is no Maildir", "msg folder /NS", "folder.snm"},
      // Without a pid, and older than five minutes: stale.
      {"a dot lock that no longer holds", "msg mbox /NS", "mbox.lock"},
  };
  Write("msg", "M\n");
  fs::create_directories(box_.Path("folder"));
  RunOptions options;
  options.wait_ms = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("kept", "precious\n");
    fs::last_write_time(box_.Path("kept"),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::remove(box_.Path(c.link));
    fs::create_symlink(box_.Path("kept"), box_.Path(c.link));
    target_.Run(box_, c.tail, options);
    EXPECT_TRUE(Exists("kept"));
    if (Exists("kept")) {
      EXPECT_EQ(Read("kept"), "precious\n");
    }
  }
}

// ------------------------------------------------------ the opener (POSIX)

// Each open descriptor of the process at `proc` and what it names, read
// once the process runs `sleep` and two looks 20 ms apart agree.
std::map<std::string, std::string> SleepingDescriptors(const std::string& proc) {
  std::map<std::string, std::string> last;
  for (int look = 0; look < 250; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::map<std::string, std::string> now;
    std::error_code error;
    for (fs::directory_iterator fd(proc + "/fd", error), end;
         !error && fd != end; fd.increment(error))
      now[fd->path().filename()] = fs::read_symlink(fd->path(), error);
    bool sleeping = ReadAll(proc + "/comm") == "sleep\n";
    if (!error && sleeping && now == last) return now;
    last = now;
  }
  return last;
}

TEST_F(Safety, OpenerStartsCleanInASessionOfItsOwn) {
  if (target_.windows()) GTEST_SKIP() << "the POSIX opener";
  Write("msg", "M\n");
  std::string probe = box_.root() + "/probe";
  RunOptions options;
  options.env = {"MSGLIFT_PROBE=" + probe};
  Result r = target_.Run(box_, "msg " + kSpool + " /OE", options);
  for (int i = 0; i < 500 && !fs::exists(probe); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(probe));
  pid_t pid = std::stoi(ReadAll(probe));
  std::string proc = "/proc/" + std::to_string(pid);
  std::string status = ReadAll(proc + "/status");
  auto mask = [&](const std::string& name) {
    size_t at = status.find(name + ":\t");
    return at == std::string::npos
               ? ~0ull
               : std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u);
  // glibc's posix_spawn leaves its own two internal signals (32 and 33,
  // bits 31 and 32) ignored; no program can set those through the C
  // library anyway.
  EXPECT_EQ(mask("SigIgn") & ~0x180000000ull, 0u);
  // Field 6 of /proc/<pid>/stat is the session; the command name in
  // parentheses holds no space here.
  std::istringstream stat(ReadAll(proc + "/stat"));
  std::string field;
  for (int i = 0; i < 6; ++i) stat >> field;
  EXPECT_EQ(field, std::to_string(pid));
  // The descriptors once the opener sleeps: the shell before it opens and
  // closes some of its own on the way there.
  std::map<std::string, std::string> descriptors = SleepingDescriptors(proc);
  EXPECT_EQ(descriptors, (std::map<std::string, std::string>{
                             {"0", "/dev/null"},
                             {"1", "/dev/null"},
                             {"2", "/dev/null"}}));
  kill(pid, SIGKILL);
}

// ------------------------------------------------------ large mailboxes

// Whether a file grown with a hole here takes no disk for it; probed on a
// small one, so that a file system without holes costs nothing.
bool HolesCostNoDisk(const std::string& path) {
  constexpr uint64_t kProbe = 64ull << 20;
  std::error_code error;
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, kProbe, error);
  struct stat st;
  bool sparse = !error && stat(path.c_str(), &st) == 0 &&
                static_cast<uint64_t>(st.st_blocks) * 512 < kProbe / 2;
  fs::remove(path, error);
  return sparse;
}

// A file of `length` bytes, all a hole but `tail` at its end.
void WriteSparse(const std::string& path, uint64_t length, const std::string& tail) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, length - tail.size());
  std::ofstream(path, std::ios::binary | std::ios::app) << tail;
}

std::string BytesAt(const std::string& path, uint64_t at, size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::string bytes(count, '#');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Mailboxes past 2 GiB and past 4 GiB, sparse so that they cost no disk: the
// message lands after the last byte, where no length cut to 32 bits (or
// taken as signed) would put it, and nothing is written below.
TEST_F(Safety, MailboxPastFourGiBIsAppendedAtItsEnd) {
  if (!HolesCostNoDisk(box_.Path("probe")))
    GTEST_SKIP() << kOnThisMachine
                 << "the file system here has no sparse files, and a mailbox "
                    "past 4 GiB would take 4 GiB of disk";
  Write("msg", "From k@x\nM\n");
  const std::string mbox = box_.Path("mbox");
  for (uint64_t length : {(1ull << 31) + 3, (1ull << 32) + 5, (5ull << 32) + 7}) {
    SCOPED_TRACE(length);
    WriteSparse(mbox, length, "old\n");
    Write("mbox.snm", "i");
    Result r = target_.Run(box_, "msg mbox /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    EXPECT_EQ(static_cast<uint64_t>(SizeOf(mbox)), length + 12);
    EXPECT_EQ(BytesAt(mbox, length - 4, 16), "old\nFrom k@x\nM\n\n");
    // Where a length cut to 32 bits would have had the message go.
    if (length >> 32 != 0) {
      EXPECT_EQ(BytesAt(mbox, length & 0xFFFFFFFF, 12), std::string(12, '\0'));
    }
    EXPECT_FALSE(Exists("mbox.snm"));
  }
}

}  // namespace
}  // namespace msglift::test
