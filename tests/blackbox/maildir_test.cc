// NS into a Maildir: each message a file of its own in new/, whole, under a
// name no other delivery takes, read back by the real mutt and by Python's
// mailbox module, delivered among procmail's own deliveries; nothing ever in
// new/ or cur/ that is not whole, whatever ends or refuses the run; and
// nothing made in a folder that is no Maildir.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "mid_copy.h"
#include "sandbox_case.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A message as the host writes it for NS: its mbox envelope line first. It
// tells its own name in its envelope and its subject.
std::string Message(const std::string& name, size_t lines = 20) {
  std::string text = "From " + name + "@example.org Thu Dec 17 09:12:44 2026\n" +
                     "From: " + name + "@example.org\nSubject: " + name + "\n\n";
  for (size_t i = 0; i < lines; ++i) text += "body of " + name + " line\n";
  return text;
}

// What a Maildir file holds of `message`: all but the envelope line.
std::string WithoutEnvelope(const std::string& message) {
  return message.substr(message.find('\n') + 1);
}

// The form every name this tool gives has, on every system: no ":".
bool HasOurForm(const std::string& name) {
  static const std::regex form(R"(^[0-9]+\.M[0-9]+P[0-9]+R[0-9a-f]{16}\.[^/:]+$)");
  return std::regex_match(name, form);
}

// Seconds since the epoch, as file times count them.
struct timespec SecondsAgo(long long seconds) {
  return {time(nullptr) - static_cast<time_t>(seconds), 0};
}

void SetTimes(const std::string& path, long long read_ago, long long written_ago) {
  struct timespec times[2] = {SecondsAgo(read_ago), SecondsAgo(written_ago)};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

long long ChangedAt(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
}

class MaildirDelivery : public SandboxCase {
 protected:
  void MakeMaildir(const std::string& name) {
    for (const char* part : {"cur", "new", "tmp"})
      fs::create_directories(box_.Path(name + "/" + part));
  }
  // The entries of a folder below the work folder, by name.
  std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(box_.Path(folder)))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The files in new/, each with its bytes.
  std::map<std::string, std::string> Delivered(const std::string& maildir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : Entries(maildir + "/new"))
      files[name] = Read((fs::path(maildir) / "new" / name).string());
    return files;
  }
  // Only what a delivery leaves: `bytes` as one file in new/, nothing in
  // cur/ or tmp/.
  void ExpectDeliveredAlone(const std::string& maildir, const std::string& bytes) {
    std::map<std::string, std::string> files = Delivered(maildir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(HasOurForm(files.begin()->first)) << files.begin()->first;
    EXPECT_EQ(files.begin()->second, bytes);
    EXPECT_TRUE(Entries(maildir + "/cur").empty());
    EXPECT_TRUE(Entries(maildir + "/tmp").empty());
  }
  void ExpectEmptyMaildir(const std::string& maildir) {
    for (const char* part : {"/cur", "/new", "/tmp"})
      EXPECT_TRUE(Entries(maildir + part).empty()) << part;
  }
};

// ------------------------------------------------------ what a file holds

TEST_F(MaildirDelivery, EachMessageIsOneFileWithoutItsEnvelopeLine) {
  const std::string long_envelope = "From " + std::string(40000, 'x') + "\n";
  const std::string body = "Subject: s\n\nbody\n";
  const std::string big = Message("big", 3000);
  struct Case {
    const char* what;
    std::string message, file;
  } cases[] = {
      {"envelope line left out", "From a@b Thu Dec 17 09:12:44 2026\n" + body, body},
      {"no envelope line", body, body},
      {"a From: header is no envelope line", "From: a@b\n" + body, "From: a@b\n" + body},
      {"nor is a quoted one", ">From a@b\n" + body, ">From a@b\n" + body},
      {"bytes unchanged, no LF added", "From x\r\nSubject: s\r\n\r\na\0b\x1a\r\nend"s,
       "Subject: s\r\n\r\na\0b\x1a\r\nend"s},
      {"an envelope line longer than a chunk", long_envelope + body, body},
      {"a message over several chunks", big, WithoutEnvelope(big)},
      {"only an envelope line", "From a@b Thu Dec 17 09:12:44 2026\n", ""},
      {"an envelope line without its end", "From a@b", ""},
      {"an empty message", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(box_.Path("md"));
    MakeMaildir("md");
    Write("md.snm", "index");
    Write("msg", c.message);
    Result r = target_.Run(box_, "msg md /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    EXPECT_EQ(r.beeps, 0);
    ExpectDeliveredAlone("md", c.file);
    EXPECT_FALSE(Exists("md.snm"));
    EXPECT_EQ(Read("msg"), c.message);
  }
}

// With a trailing separator the path names the same Maildir; the companion
// is the path with ".snm" added as for any mailbox, here a name inside it.
TEST_F(MaildirDelivery, TrailingSeparatorNamesTheSameMaildir) {
  MakeMaildir("md");
  Write("md.snm", "index");
  Write("md/.snm", "index");
  Write("msg", Message("slash"));
  Result r = target_.Run(box_, "msg md"s + target_.separator() + " /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  ExpectDeliveredAlone("md", WithoutEnvelope(Message("slash")));
  EXPECT_FALSE(Exists("md/.snm"));
  EXPECT_TRUE(Exists("md.snm"));
}

// Whether `trace` (strace -f -y of a run and its processes) shows an
// fsync of the folder that ends in `folder` after the last call matching
// `made`.
bool FlushedAfter(const std::string& trace, const std::string& folder,
                  const std::regex& made) {
  std::istringstream in(trace);
  bool moved = false, flushed = false;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, made)) {
      moved = true;
      flushed = false;
    }
    if (moved && line.find("fsync(") != std::string::npos &&
        line.find(folder + ">") != std::string::npos)
      flushed = true;
  }
  return moved && flushed;
}

// The run says nothing before the file is in new/ on the disk: once the
// file is flushed in tmp/ and moved, the entry the move made is flushed
// with its folder (a power cut would otherwise leave the file in tmp/,
// where it goes after 36 hours), on every build, under Wine too, where the
// folder lies on a Linux file system. (Wine's server makes the move, out
// of the trace.)
TEST_F(MaildirDelivery, DeliveredFileIsOnTheDiskBeforeTheRunEnds) {
  MakeMaildir("md");
  Write("msg", Message("flushed"));
  RunOptions traced;
  const std::string trace = box_.root() + "/trace";
  // Only the calls traced stop the run (--seccomp-bpf): Wine makes many.
  traced.under = {"/usr/bin/strace", "-f", "--seccomp-bpf", "-qq", "-y", "-o", trace, "-e",
                  "trace=fsync,fdatasync"};
  Result r = target_.Run(box_, "msg md /NS", traced);
  EXPECT_EQ(r.outcome.out, Lines({""}));
  ASSERT_EQ(Entries("md/new").size(), 1u);
  static const std::regex written(R"(^\d+ +f(data)?sync\(\d+<.*/md/tmp/[^/>]+>)");
  EXPECT_TRUE(FlushedAfter(ReadAll(trace), "/md/new", written)) << ReadAll(trace);
}

// Two runs one after the other: two files, two names.
TEST_F(MaildirDelivery, RunsAfterEachOtherAddAFileEach) {
  MakeMaildir("md");
  Write("a", Message("first"));
  Write("b", Message("second"));
  EXPECT_EQ(target_.Run(box_, "a md /NS").outcome.out, Lines({""}));
  EXPECT_EQ(target_.Run(box_, "b md /NS").outcome.out, Lines({""}));
  std::multiset<std::string> files;
  for (const auto& [name, bytes] : Delivered("md")) files.insert(bytes);
  EXPECT_EQ(files, (std::multiset<std::string>{WithoutEnvelope(Message("first")),
                                               WithoutEnvelope(Message("second"))}));
}

// The host name ends the name, its "/" and ":" escaped as the Maildir's
// description asks.
TEST_F(MaildirDelivery, HostNameEndsTheNameEscaped) {
  if (target_.windows())
    GTEST_SKIP() << "a Windows host name is a NetBIOS name, which holds neither / nor :";
  if (geteuid() != 0)
    GTEST_SKIP() << kOnThisMachine
                 << "a host name of its own needs root (unshare -u)";
  MakeMaildir("md");
  Write("msg", Message("host"));
  Launch l;
  const std::string renamed =
      "import os, socket, sys\n"
      "socket.sethostname('relay/7:b.example')\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  l.argv = {"/usr/bin/unshare", "-u", "/usr/bin/python3", "-c", renamed,
            std::getenv("MSGLIFT_BIN"), "msg md /NS"};
  l.cwd = box_.work();
  l.terminal = true;
  Outcome o = RunToEnd(l);
  ASSERT_EQ(o.out, Lines({""})) << o.err;
  std::map<std::string, std::string> files = Delivered("md");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.begin()->first.ends_with(".relay\\0577\\072b.example"))
      << files.begin()->first;
}

// ------------------------------------------------------ the readers

// Each message as mutt pipes it, one after the other, raw.
std::multiset<std::string> AsMuttReadsThem(const Sandbox& box,
                                           const std::string& maildir) {
  const std::string out = box.root() + "/mutt.out", sep = "\n=====\n";
  WriteFile(box.root() + "/muttrc",
            "set pipe_split=yes\nset pipe_decode=no\nset wait_key=no\n"
            "set pipe_sep=\"\\n=====\\n\"\nset move=no\nset quit=yes\n");
  Launch l;
  l.argv = {"/usr/bin/mutt", "-n", "-F", box.root() + "/muttrc", "-f", maildir,
            "-e", "push \"<tag-pattern>~A<enter><tag-prefix><pipe-message>cat >> " +
                      out + "<enter><exit>\""};
  l.env = {"TERM=vt100"};
  l.terminal = l.stdin_from_terminal = l.stdout_to_terminal = true;
  l.timeout_seconds = 30;
  Outcome o = RunToEnd(l);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  std::multiset<std::string> messages;
  std::string all = ReadAll(out);
  for (size_t at = 0, end; (end = all.find(sep, at)) != std::string::npos;
       at = end + sep.size())
    messages.insert(all.substr(at, end - at));
  return messages;
}

// Each message as Python's mailbox.Maildir reads it, with the subject its
// header parser found: "<subject>\n<length>\n<bytes>" one after the other.
std::multiset<std::string> AsPythonReadsThem(const std::string& maildir) {
  const std::string reader =
      "import mailbox, sys\n"
      "box = mailbox.Maildir(sys.argv[1], factory=None, create=False)\n"
      "for key in box.keys():\n"
      "    raw = box.get_bytes(key)\n"
      "    subject = box.get_message(key)['Subject']\n"
      "    sys.stdout.buffer.write(b'%s\\n%d\\n' % (subject.encode(), len(raw)) + raw)\n";
  Launch l;
  l.argv = {"/usr/bin/python3", "-c", reader, maildir};
  Outcome o = RunToEnd(l);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  std::multiset<std::string> messages;
  for (size_t at = 0; at < o.out.size();) {
    size_t subject_end = o.out.find('\n', at);
    size_t length_end = o.out.find('\n', subject_end + 1);
    if (length_end == std::string::npos) break;
    size_t length = std::stoul(o.out.substr(subject_end + 1, length_end - subject_end - 1));
    messages.insert(o.out.substr(at, subject_end - at) + "\n" +
                    o.out.substr(length_end + 1, length));
    at = length_end + 1 + length;
  }
  return messages;
}

TEST_F(MaildirDelivery, MuttAndPythonReadEachMessageWhole) {
  MakeMaildir("md");
  std::multiset<std::string> files, with_subjects;
  for (const std::string name : {"alpha", "beta", "gamma"}) {
    Write(name, Message(name));
    ASSERT_EQ(target_.Run(box_, name + " md /NS").outcome.out, Lines({""}));
    files.insert(WithoutEnvelope(Message(name)));
    with_subjects.insert(name + "\n" + WithoutEnvelope(Message(name)));
  }
  EXPECT_EQ(AsPythonReadsThem(box_.Path("md")), with_subjects);
  EXPECT_EQ(AsMuttReadsThem(box_, box_.Path("md")), files);
}

// ------------------------------------------------------ a crowd

// Runs of this tool and procmail's Maildir deliveries (a recipe whose
// folder ends with "/"), all at once: every message a file of its own,
// whole, under a name of its own, and nothing left in tmp/.
TEST_F(MaildirDelivery, RunsAndProcmailAtOnceEachDeliverAWholeFile) {
  const int runs = 20, agents = 10;
  MakeMaildir("md");
  Write("rc", ":0\n" + box_.Path("md") + "/\n");
  std::multiset<std::string> sent;
  for (int i = 0; i < runs; ++i) {
    Write("m" + std::to_string(i), Message("run" + std::to_string(i), 2000));
    sent.insert(WithoutEnvelope(Message("run" + std::to_string(i), 2000)));
  }
  for (int i = 0; i < agents; ++i) {
    Write("a" + std::to_string(i), Message("agent" + std::to_string(i), 2000));
    sent.insert(WithoutEnvelope(Message("agent" + std::to_string(i), 2000)));
  }
  std::vector<std::unique_ptr<Process>> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(target_.Start(box_, "m" + std::to_string(i) + " md /NS", {}));
    if (i >= agents) continue;
    Launch l;
    l.argv = {"/bin/sh", "-c", "exec procmail -m \"$0\" < \"$1\"",
              box_.Path("rc"), box_.Path("a" + std::to_string(i))};
    l.cwd = box_.work();
    theirs.push_back(std::make_unique<Process>(l));
  }
  for (auto& run : ours) EXPECT_EQ(run->Finish().out, Lines({""}));
  for (auto& agent : theirs) EXPECT_EQ(agent->Finish().exit_code, 0);
  std::multiset<std::string> delivered;
  int ours_named = 0;
  for (const auto& [name, bytes] : Delivered("md")) {
    delivered.insert(bytes);
    if (HasOurForm(name)) ++ours_named;
  }
  EXPECT_TRUE(SameMessages(delivered, sent));
  EXPECT_EQ(ours_named, runs);
  EXPECT_TRUE(Entries("md/tmp").empty());
  EXPECT_TRUE(Entries("md/cur").empty());
}

// ------------------------------------------------------ ended, refused

// Mail-like lines, four chunks of the copy.
const std::string& BigMessage() {
  static const std::string message = [] {
    std::string all = "From big@example.org Thu Dec 17 09:12:44 2026\nSubject: big\n\n";
    while (all.size() < size_t{4} * 32000) all += "Received: from relay.example.org by mx\n";
    return all;
  }();
  return message;
}

class MaildirEndedMidCopy : public MaildirDelivery {
 protected:
  void SetUp() override {
    MaildirDelivery::SetUp();
    MakeMaildir("md");
    Write("big", BigMessage());
    Write("next", Message("next"));
  }
  // The big message's run, sent `signal_number` once its first write to
  // its file in tmp/ is made (see SignalMidCopy); before each start tmp/
  // and new/ are empty. Under Wine a run that could not be caught mid-copy
  // skips the case.
  void Interrupt(int signal_number, Outcome* outcome) {
    std::optional<Outcome> o =
        SignalMidCopy(target_, box_, {.tail = "big md /NS", .file = "md/tmp"}, [this] {
          for (const char* part : {"md/tmp", "md/new"}) {
            fs::remove_all(box_.Path(part));
            fs::create_directory(box_.Path(part));
          }
        }, signal_number);
    if (!o && target_.windows()) GTEST_SKIP() << kNotStoppedInTime;
    ASSERT_TRUE(o);
    *outcome = *o;
  }
};

// kill -9 leaves its file in tmp/, which no reader looks at; the next run
// delivers, and leaves that file alone: it is not old enough.
TEST_F(MaildirEndedMidCopy, KilledRunLeavesNothingInNewOrCur) {
  Outcome o;
  Interrupt(SIGKILL, &o);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(Entries("md/new").empty());
  EXPECT_TRUE(Entries("md/cur").empty());
  std::vector<std::string> left = Entries("md/tmp");
  ASSERT_EQ(left.size(), 1u);
  Result r = target_.Run(box_, "next md /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  std::map<std::string, std::string> files = Delivered("md");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, WithoutEnvelope(Message("next")));
  EXPECT_EQ(Entries("md/tmp"), left);
}

// A signal that ends the run (Ctrl+C under Wine) takes its file in tmp/
// with it at once.
TEST_F(MaildirEndedMidCopy, SignalledRunRemovesItsFileInTmp) {
  int signal_number = target_.windows() ? SIGINT : SIGTERM;
  Outcome o;
  Interrupt(signal_number, &o);
  if (IsSkipped() || HasFatalFailure()) return;
  if (target_.windows()) {
    EXPECT_EQ(o.exit_code, 0x3A);
  } else {
    EXPECT_EQ(o.signal, signal_number);
  }
  ExpectEmptyMaildir("md");
}

// A name in tmp/ that something holds already, put there by the fault
// seam just before the run makes its file (once, and twice in a row), is
// no failure: the run takes a fresh name each time, as Dovecot does, and
// leaves the other files as they are.
TEST_F(MaildirDelivery, NameTakenInTmpIsNeverTakenOver) {
  Write("msg", Message("fresh"));
  for (const char* fail : {"taken:tmp:1", "taken:tmp:1,taken:tmp:2"}) {
    SCOPED_TRACE(fail);
    fs::remove_all(box_.Path("md"));
    MakeMaildir("md");
    RunOptions options;
    options.fail = fail;
    Result r = target_.Run(box_, "msg md /NS", options);
    EXPECT_TRUE(FaultReached(r.outcome, fail));
    EXPECT_EQ(r.outcome.out, Lines({""}));
    std::map<std::string, std::string> files = Delivered("md");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(HasOurForm(files.begin()->first)) << files.begin()->first;
    EXPECT_EQ(files.begin()->second, WithoutEnvelope(Message("fresh")));
    const std::vector<std::string> taken = Entries("md/tmp");
    EXPECT_EQ(taken.size(), std::string(fail).find(',') == std::string::npos ? 1u : 2u);
    for (const std::string& name : taken) {
      EXPECT_EQ(Read("md/tmp/" + name), "taken\n") << name;
      EXPECT_EQ(files.count(name), 0u) << "delivered under a name that was taken";
    }
  }
}

// Each step refused in turn (the fault seam): the line, and nothing in any
// of the three folders. The companion goes as for an mbox, unless the
// message could not be read.
TEST_F(MaildirDelivery, EveryStepRefusedLeavesNothing) {
  const std::string unreadable = "Scrivetone RFC-Mail: msg nicht lesbar!";
  struct Case {
    const char* fail;
    std::string line;
    bool companion_stays = false;
  } cases[] = {
      {.fail = "open:tmp:1", .line = MailboxLine("md")},  // the file in tmp/
      {.fail = "write:tmp:1", .line = MailboxLine("md")},
      {.fail = "write:tmp:2", .line = MailboxLine("md")},
      {.fail = "flush:tmp:1", .line = MailboxLine("md")},
      {.fail = "close:tmp:1", .line = MailboxLine("md")},
      {.fail = "move:tmp:1", .line = MailboxLine("md")},     // into new/
      {.fail = "folder:new:1", .line = MailboxLine("md")},   // new/ flushed
      {.fail = "read:msg:2", .line = unreadable, .companion_stays = true},
      {.fail = "size:msg:1", .line = unreadable, .companion_stays = true},
  };
  Write("msg", Message("refused", 3000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    fs::remove_all(box_.Path("md"));
    MakeMaildir("md");
    Write("md.snm", "index");
    RunOptions options;
    options.fail = c.fail;
    Result r = target_.Run(box_, "msg md /NS", options);
    EXPECT_TRUE(FaultReached(r.outcome, c.fail));
    EXPECT_EQ(r.outcome.out, Lines({"", c.line}));
    EXPECT_EQ(r.beeps, 1);
    EXPECT_TRUE(r.waited);
    ExpectEmptyMaildir("md");
    EXPECT_EQ(Exists("md.snm"), c.companion_stays);
  }
}

// A full disk (a small tmpfs): nothing in any of the three folders, and
// the line.
TEST_F(MaildirDelivery, FullDiskLeavesNothingAndShowsTheLine) {
  if (geteuid() != 0)
    GTEST_SKIP() << kOnThisMachine << "mounting a tmpfs needs root";
  if (std::string why = MountTmpfs("disk", "256k"); !why.empty())
    GTEST_SKIP() << kOnThisMachine << "no tmpfs could be mounted here: " << why;
  MakeMaildir("disk/md");
  Write("disk/md.snm", "index");
  Write("msg", Message("large", 40000));
  Result r = target_.Run(box_, "msg disk"s + target_.separator() + "md /NS");
  EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine("disk"s + target_.separator() + "md")}));
  EXPECT_EQ(r.beeps, 1);
  EXPECT_TRUE(r.waited);
  ExpectEmptyMaildir("disk/md");
  EXPECT_FALSE(Exists("disk/md.snm"));
}

// A folder that lacks one of the three is no Maildir: the mailbox line as
// before, and nothing made in it, not even for a moment (its time of
// change stays).
TEST_F(MaildirDelivery, FolderWithoutTheThreeKeepsTheLineAndGetsNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> folders;
    std::string file;  // a file where a folder belongs
  } cases[] = {
      {"an empty folder", {}, ""},
      {"no tmp/", {"cur", "new"}, ""},
      {"tmp a file", {"cur", "new"}, "tmp"},
  };
  Write("msg", Message("none"));
  for (const Case& c : cases) {
    for (const std::string& spool : {"dir"s, "dir"s + target_.separator()}) {
      SCOPED_TRACE(c.what + " as "s + spool);
      fs::remove_all(box_.Path("dir"));
      fs::create_directory(box_.Path("dir"));
      for (const std::string& folder : c.folders)
        fs::create_directory(box_.Path("dir/" + folder));
      if (!c.file.empty()) Write("dir/" + c.file, "");
      Write("dir.snm", "index");
      std::vector<std::string> before = Entries("dir");
      for (const std::string& name : before) SetTimes(box_.Path("dir/" + name), 3600, 3600);
      SetTimes(box_.Path("dir"), 3600, 3600);
      long long changed = ChangedAt(box_.Path("dir"));
      Result r = target_.Run(box_, "msg " + spool + " /NS");
      EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine(spool)}));
      EXPECT_EQ(r.beeps, 1);
      EXPECT_TRUE(r.waited);
      EXPECT_EQ(Entries("dir"), before);
      EXPECT_EQ(ChangedAt(box_.Path("dir")), changed);
      for (const std::string& folder : c.folders) {
        EXPECT_TRUE(Entries("dir/" + folder).empty()) << folder;
        EXPECT_EQ(ChangedAt(box_.Path("dir/" + folder)), changed) << folder;
      }
      if (spool == "dir") {
        EXPECT_FALSE(Exists("dir.snm"));
      }
    }
  }
}

// ------------------------------------------------------ tmp/ cleaned

// A run that delivered removes from tmp/ the files of its own name form
// that nobody has read or written for 36 hours; nothing else.
TEST_F(MaildirDelivery, TmpKeepsAllButOurFilesUnusedFor36Hours) {
  const long long hour = 3600;
  struct Case {
    const char* name;
    long long read_ago, written_ago;
    bool stays;
    bool unix_only = false;  // a name no Windows program can see
  } cases[] = {
      {.name = "1700000000.M12P345R0123456789abcdef.elsewhere.example",
       .read_ago = 37 * hour, .written_ago = 37 * hour, .stays = false},
      {.name = "1700000000.M12P346R0123456789abcdef.a\\057b",
       .read_ago = 40 * hour, .written_ago = 50 * hour, .stays = false, .unix_only = true},
      {.name = "1700000001.M12P345R0123456789abcdef.elsewhere.example",
       .read_ago = 35 * hour, .written_ago = 35 * hour, .stays = true},
      {.name = "1700000002.M12P345R0123456789abcdef.elsewhere.example",
       .read_ago = 1 * hour, .written_ago = 37 * hour, .stays = true},
      {.name = "1700000000.12023_0.elsewhere",
       .read_ago = 37 * hour, .written_ago = 37 * hour, .stays = true},  // procmail's
      {.name = "1700000000.M12P345.elsewhere",
       .read_ago = 37 * hour, .written_ago = 37 * hour, .stays = true},
      {.name = "1700000000.M12P345R0123456789ABCDEF.elsewhere",
       .read_ago = 37 * hour, .written_ago = 37 * hour, .stays = true},
      {.name = "1700000000.M12P345R0123456789abcdef.elsewhere:2,S",
       .read_ago = 37 * hour, .written_ago = 37 * hour, .stays = true},
      {.name = "junk",
       .read_ago = 37 * hour, .written_ago = 37 * hour, .stays = true},
  };
  MakeMaildir("md");
  for (const Case& c : cases) {
    if (c.unix_only && target_.windows()) continue;
    Write("md/tmp/"s + c.name, "left\n");
    SetTimes(box_.Path("md/tmp/"s + c.name), c.read_ago, c.written_ago);
  }
  // A folder of the same form is no file left by a delivery.
  const std::string folder = "1700000003.M12P345R0123456789abcdef.elsewhere";
  fs::create_directory(box_.Path("md/tmp/" + folder));
  SetTimes(box_.Path("md/tmp/" + folder), 37 * hour, 37 * hour);
  Write("msg", Message("cleaning"));
  Result r = target_.Run(box_, "msg md /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  std::vector<std::string> want = {folder};
  for (const Case& c : cases)
    if (c.stays && !(c.unix_only && target_.windows())) want.push_back(c.name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries("md/tmp"), want);
  EXPECT_EQ(Delivered("md").size(), 1u);
}

}  // namespace
}  // namespace msglift::test
