// NS into an MH folder: each message a file of its own under the next free
// number, whole, as nmh's rcvstore stores it, read back by nmh's own scan
// and show, numbered among rcvstore's own deliveries and marked unseen in
// nmh's sequences under nmh's lock; nothing numbered that is not whole,
// whatever ends or refuses the run; nothing made in a folder of no known
// form, and the readers' caches never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "mail.h"
#include "mid_copy.h"
#include "sandbox_case.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kRcvstore = "/usr/lib/mh/rcvstore";
const std::string kScan = "/usr/bin/mh/scan";
const std::string kShow = "/usr/bin/mh/show";
const std::string kMark = "/usr/bin/mh/mark";

// A message as the host writes it for NS, its mbox envelope line first,
// telling its own name in its envelope, its subject and every line.
std::string Letter(const std::string& name, size_t lines = 20) {
  std::string text = "From " + name + "@example.org Thu Dec 17 09:12:44 2026\n" +
                     "From: " + name + "@example.org\nSubject: " + name + "\n\n";
  for (size_t i = 0; i < lines; ++i) text += "body of " + name + " line\n";
  return text;
}

// The numbers the sequence `name` holds in `sequences` (nmh's form: "name:
// 1-3 5"), or none.
std::set<long> SequenceOf(const std::string& sequences, const std::string& name) {
  std::set<long> numbers;
  std::istringstream in(sequences);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream items(line.substr(name.size() + 1));
    for (std::string item; items >> item;) {
      size_t dash = item.find('-');
      long low = std::stol(item.substr(0, dash));
      long high = dash == std::string::npos ? low : std::stol(item.substr(dash + 1));
      for (long n = low; n <= high; ++n) numbers.insert(n);
    }
  }
  return numbers;
}

class MhDelivery : public SandboxCase {
 protected:
  void SetUp() override {
    SandboxCase::SetUp();
    nmh_ = fs::exists(kRcvstore) && fs::exists(kScan);
    // nmh's own profile, beside the work folder: its mail in Mail/, new
    // messages marked unseen, as its documentation sets it up.
    WriteFile(box_.root() + "/mh_profile",
              "Path: " + box_.Path("Mail") + "\nUnseen-Sequence: unseen\n");
    fs::create_directories(box_.Path("Mail/inbox"));
  }
  void RequireNmh() const {
    if (!nmh_)
      GTEST_SKIP() << kOnThisMachine << "nmh is missing (scripts/test installs it)";
  }
  // The folder as the tool is given it, in the target's spelling.
  std::string Spool(const std::string& folder = "Mail/inbox") const {
    std::string spool = folder;
    std::replace(spool.begin(), spool.end(), '/', target_.separator());
    return spool;
  }
  // One of nmh's programs, with the sandbox's profile.
  Launch Nmh(std::vector<std::string> argv) const {
    Launch l;
    l.argv = std::move(argv);
    l.env = {"MH=" + box_.root() + "/mh_profile", "HOME=" + box_.root()};
    l.cwd = box_.work();
    return l;
  }
  Outcome RunNmh(std::vector<std::string> argv) const { return RunToEnd(Nmh(std::move(argv))); }
  // rcvstore delivering the file `message` into +inbox, as an agent starts
  // it, with the message on its standard input.
  std::unique_ptr<Process> StartRcvstore(const std::string& message) const {
    Launch l = Nmh({"/bin/sh", "-c", "exec \"$0\" +inbox < \"$1\"", kRcvstore,
                    box_.Path(message)});
    l.timeout_seconds = 120;
    return std::make_unique<Process>(l);
  }
  void Rcvstore(const std::string& message) {
    Write("agent", message);
    Outcome o = StartRcvstore("agent")->Finish();
    ASSERT_EQ(o.exit_code, 0) << o.err;
  }
  // The numbered files of a folder below the work folder, each with its
  // bytes; and everything else in it, by name.
  std::map<long, std::string> Numbered(const std::string& folder = "Mail/inbox") {
    std::map<long, std::string> files;
    for (const auto& entry : fs::directory_iterator(box_.Path(folder))) {
      std::string name = entry.path().filename();
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        files[std::stol(name)] = ReadAll(entry.path());
    }
    return files;
  }
  std::vector<std::string> Others(const std::string& folder = "Mail/inbox") {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(box_.Path(folder))) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Sequences(const std::string& folder = "Mail/inbox") {
    return Read(folder + "/.mh_sequences");
  }

  bool nmh_ = false;
};

// ------------------------------------------------------ what a file holds

// nmh's scan lists the message under the next number, show shows it whole,
// and it is unseen; the file holds the message as rcvstore stores it, for
// its owner alone.
TEST_F(MhDelivery, NmhListsAndShowsTheMessageUnderTheNextNumber) {
  RequireNmh();
  if (HasFatalFailure() || IsSkipped()) return;
  for (int i = 1; i <= 5; ++i) Rcvstore(Letter("agent" + std::to_string(i)));
  // Messages 3 and 4 read and deleted: the next number follows the highest.
  fs::remove(box_.Path("Mail/inbox/3"));
  fs::remove(box_.Path("Mail/inbox/4"));
  ASSERT_EQ(SequenceOf(Sequences(), "unseen"), (std::set<long>{1, 2, 3, 4, 5}));
  Write("msg", Letter("ours"));
  Write("Mail/inbox.snm", "index");
  Result r = target_.Run(box_, "msg " + Spool() + " /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(r.beeps, 0);
  ASSERT_EQ(Numbered().count(6), 1u);
  EXPECT_EQ(Numbered()[6], Letter("ours"));
  EXPECT_FALSE(Exists("Mail/inbox.snm"));
  EXPECT_EQ(Others(), std::vector<std::string>{".mh_sequences"});
  EXPECT_TRUE(SequenceOf(Sequences(), "unseen").count(6));
  if (!target_.windows()) {
    struct stat st;
    ASSERT_EQ(stat(box_.Path("Mail/inbox/6").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  Outcome scan = RunNmh({kScan, "+inbox", "-format", "%(msg) %{subject}"});
  EXPECT_EQ(scan.out, "1 agent1\n2 agent2\n5 agent5\n6 ours\n") << scan.err;
  Outcome unseen = RunNmh({kMark, "+inbox", "-list", "-sequence", "unseen"});
  EXPECT_EQ(unseen.out, "unseen: 1-2 5-6\n") << unseen.err;
  Outcome show = RunNmh({kShow, "+inbox", "6", "-noshowproc"});
  EXPECT_EQ(show.out, "(Message inbox:6)\n" + Letter("ours")) << show.err;
}

// The bytes go in as they came, the envelope line kept, as rcvstore keeps
// it (its own file of the same message holds the same bytes); nothing
// added.
TEST_F(MhDelivery, EachMessageIsOneFileAsItCame) {
  const std::string big = Letter("big", 4000);
  struct Case {
    const char* what;
    std::string message;
  } cases[] = {
      {"an envelope line kept", "From a@b Thu Dec 17 09:12:44 2026\nSubject: s\n\nbody\n"},
      {"no envelope line", "Subject: s\n\nbody\n"},
      {"bytes unchanged, no LF added", "From x\r\nSubject: s\r\n\r\na\0b\x1a\r\nend"s},
      {"a message over several chunks", big},
      {"an empty message", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(box_.Path("Mail/inbox"));
    fs::create_directories(box_.Path("Mail/inbox"));
    Write("Mail/inbox/1", "Subject: old\n\nold\n");
    Write("msg", c.message);
    Result r = target_.Run(box_, "msg " + Spool() + " /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    std::map<long, std::string> files = Numbered();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[2], c.message);
    EXPECT_TRUE(Others().empty()) << Others().front();
    EXPECT_EQ(Read("msg"), c.message);
    // rcvstore takes no empty message.
    if (!nmh_ || c.message.empty()) continue;
    fs::remove_all(box_.Path("Mail/agent"));
    Outcome agent = RunToEnd(Nmh({"/bin/sh", "-c", "exec \"$0\" +agent < \"$1\"",
                                  kRcvstore, box_.Path("msg")}));
    ASSERT_EQ(agent.exit_code, 0) << agent.err;
    EXPECT_EQ(Read("Mail/agent/1"), files[2]);
  }
}

// With a trailing separator the path names the same folder; its companion
// is then a name inside it, which does not make the folder one of another
// form.
TEST_F(MhDelivery, TrailingSeparatorNamesTheSameFolder) {
  Write("Mail/inbox/1", Letter("one"));
  Write("Mail/inbox/.snm", "index");
  Write("msg", Letter("slash"));
  Result r = target_.Run(box_, "msg " + Spool() + target_.separator() + " /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Numbered()[2], Letter("slash"));
  EXPECT_TRUE(Others().empty());
}

// ------------------------------------------------------ the folder's form

// The readers' own dot files mark a folder of numbered files as theirs;
// the next number follows whatever holds a number (a folder, a link that
// leads nowhere). Their caches are never touched: they rescan.
TEST_F(MhDelivery, FoldersOfTheReadersGetTheNextNumber) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // "name" or "name/" for a folder
    std::string dangling;            // a link at this name, leading nowhere
    long next;
    bool sequences = false;          // the folder gets nmh's unseen sequence
  } cases[] = {
      {"Claws Mail's", {".claws_cache", ".claws_mark", "3", "7"}, "", 8},
      {"Claws Mail's with tags", {".claws_cache", ".claws_mark", ".claws_tags", "1"}, "", 2},
      {"Sylpheed's", {".sylpheed_cache", ".sylpheed_mark", "12"}, "", 13},
      {"numbered files alone", {"1", "2"}, "", 3},
      {"a subfolder beside them", {"4", "archive/"}, "", 5},
      {"a folder at a number", {"2", "9/"}, "", 10},
      {"a link at a number", {"2"}, "15", 16},
      {"nmh's sequences alone", {".mh_sequences"}, "", 1, true},
      {"nmh's removed messages", {",3", "2", ".mh_sequences"}, "", 3, true},
  };
  Write("msg", Letter("reader"));
  for (const Case& c : cases) {
    if (!c.dangling.empty() && target_.windows()) continue;  // Wine hides it
    SCOPED_TRACE(c.what);
    fs::remove_all(box_.Path("box"));
    fs::create_directory(box_.Path("box"));
    std::map<std::string, std::string> kept;
    for (const std::string& name : c.files) {
      if (name.back() == '/') {
        fs::create_directory(box_.Path("box/" + name));
        continue;
      }
      kept[name] = name == ".mh_sequences" ? "" : "bytes of " + name + "\n";
      Write("box/" + name, kept[name]);
    }
    if (!c.dangling.empty())
      fs::create_symlink(box_.Path("nowhere"), box_.Path("box/" + c.dangling));
    Result r = target_.Run(box_, "msg box /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    std::map<long, std::string> files = Numbered("box");
    ASSERT_EQ(files.count(c.next), 1u);
    EXPECT_EQ(files[c.next], Letter("reader"));
    for (const auto& [name, bytes] : kept) {
      if (name != ".mh_sequences") {
        EXPECT_EQ(Read("box/" + name), bytes) << name;
      }
    }
    if (c.sequences) {
      EXPECT_EQ(Read("box/.mh_sequences"), "unseen: " + std::to_string(c.next) + "\n");
    } else {
      EXPECT_FALSE(Exists("box/.mh_sequences"));
    }
  }
}

// A folder whose form the tool does not know gets the mailbox line and
// nothing, not even for a moment (its time of change stays); a Maildir
// with the marks of an MH folder is neither, nor is a folder whose marks
// are a FIFO or a device where a file belongs (which a folder search under
// Wine shows as a file).
TEST_F(MhDelivery, FolderOfNoKnownFormIsRefusedWithNothingMade) {
  struct Case {
    const char* what;
    // "name", "name/" for a folder, "name|" for a FIFO, "name>target" for
    // a symbolic link
    std::vector<std::string> files;
  } cases[] = {
      {"numbered files and a file of another kind", {"1", "2", "notes.txt"}},
      {"a dot file of no reader", {"1", ".index"}},
      {"only folders", {"archive/", "sent/"}},
      {"a folder at a number alone", {"5/"}},
      {"nmh's sequences as a folder", {"1", ".mh_sequences/"}},
      {"a Maildir with nmh's sequences", {"cur/", "new/", "tmp/", ".mh_sequences"}},
      {"a Maildir with a numbered file", {"cur/", "new/", "tmp/", "1"}},
      {"nmh's sequences as a FIFO", {"1", ".mh_sequences|"}},
      {"nmh's sequences a link to a device", {"1", ".mh_sequences>/dev/null"}},
      {"a FIFO at the one number", {"1|"}},
  };
  Write("msg", Letter("none"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(box_.Path("dir"));
    fs::create_directory(box_.Path("dir"));
    std::vector<std::string> names;
    for (const std::string& name : c.files) {
      std::string path = box_.Path("dir/" + name.substr(0, name.find_first_of("/|>")));
      names.push_back(fs::path(path).filename());
      if (name.back() == '/') {
        fs::create_directory(path);
      } else if (name.back() == '|') {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else if (size_t link = name.find('>'); link != std::string::npos) {
        fs::create_symlink(name.substr(link + 1), path);
      } else {
        Write("dir/" + name, "kept\n");
      }
    }
    Write("dir.snm", "index");
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, box_.Path("dir").c_str(), old, 0), 0);
    Result r = target_.Run(box_, "msg dir /NS");
    EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine("dir")}));
    EXPECT_EQ(r.beeps, 1);
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(box_.Path("dir")))
      after.insert(entry.path().filename());
    EXPECT_EQ(after, std::set<std::string>(names.begin(), names.end()));
    for (const std::string& name : c.files) {
      if (name.find_first_of("/|>") == std::string::npos) {
        EXPECT_EQ(Read("dir/" + name), "kept\n") << name;
      }
    }
    struct stat st;
    ASSERT_EQ(stat(box_.Path("dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, old[1].tv_sec);
    EXPECT_FALSE(Exists("dir.snm"));
  }
}

// nmh counts its messages with an int: a folder that holds its highest
// number gets the line, and its message stays out; a name past it is no
// number nmh knows, and makes the folder one of no known form.
TEST_F(MhDelivery, NoNumberPastTheHighestNmhCounts) {
  Write("msg", Letter("late"));
  for (const char* highest : {"2147483647", "2147483648"}) {
    SCOPED_TRACE(highest);
    fs::remove_all(box_.Path("Mail/inbox"));
    fs::create_directories(box_.Path("Mail/inbox"));
    Write("Mail/inbox/1", Letter("one"));
    Write("Mail/inbox/"s + highest, Letter("last"));
    Result r = target_.Run(box_, "msg " + Spool() + " /NS");
    EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine(Spool())}));
    EXPECT_EQ(Numbered().size(), 2u);
    EXPECT_TRUE(Others().empty()) << Others().front();
  }
}

// ------------------------------------------------------ a crowd

// Runs of this tool and rcvstore's deliveries, all at once: every message
// under a number of its own, whole, and every number unseen.
TEST_F(MhDelivery, RunsAndRcvstoreAtOnceEachGetANumberOfTheirOwn) {
  RequireNmh();
  if (IsSkipped()) return;
  const int runs = 15, agents = 10;
  Rcvstore(Letter("first"));
  RunOptions patient;
  patient.wait_ms = kCrowdWaitMs;
  std::multiset<std::string> sent = {Letter("first")};
  for (int i = 0; i < runs; ++i) {
    Write("m" + std::to_string(i), Letter("run" + std::to_string(i), 2000));
    sent.insert(Letter("run" + std::to_string(i), 2000));
  }
  for (int i = 0; i < agents; ++i) {
    Write("a" + std::to_string(i), Letter("agent" + std::to_string(i), 2000));
    sent.insert(Letter("agent" + std::to_string(i), 2000));
  }
  std::vector<std::unique_ptr<Process>> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(target_.Start(box_, "m" + std::to_string(i) + " " + Spool() + " /NS", patient));
    if (i < agents) theirs.push_back(StartRcvstore("a" + std::to_string(i)));
  }
  for (auto& run : ours) EXPECT_EQ(run->Finish().out, Lines({""}));
  for (auto& agent : theirs) EXPECT_EQ(agent->Finish().exit_code, 0);
  std::map<long, std::string> files = Numbered();
  std::multiset<std::string> delivered;
  std::set<long> numbers;
  for (const auto& [number, bytes] : files) {
    delivered.insert(bytes);
    numbers.insert(number);
  }
  EXPECT_TRUE(SameMessages(delivered, sent));
  EXPECT_EQ(numbers.size(), size_t{1 + runs + agents});
  EXPECT_EQ(SequenceOf(Sequences(), "unseen"), numbers) << Sequences();
  EXPECT_EQ(Others(), std::vector<std::string>{".mh_sequences"});
}

// nmh's programs lock the sequences with fcntl: a holder makes the run
// wait for its turn, and the number joins the sequence all the same; one
// that never lets go costs the mark, never the message.
TEST_F(MhDelivery, SequencesHeldByAnotherProgramAreWaitedFor) {
  Write("Mail/inbox/1", "Subject: old\n\nold\n");
  Write("Mail/inbox/.mh_sequences", "cur: 1\nunseen: 1\n");
  Write("msg", Letter("waiting"));
  const std::string holder =
      "import fcntl, sys\n"
      "f = open(sys.argv[1], 'r+')\n"
      "fcntl.lockf(f, fcntl.LOCK_EX)\n"
      "print('held', flush=True)\n"
      "sys.stdin.read()\n";
  for (bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "a holder that lets go" : "a holder for good");
    Launch l;
    l.argv = {"/usr/bin/python3", "-c", holder, box_.Path("Mail/inbox/.mh_sequences")};
    l.stdin_pipe = true;
    Process held(l);
    ASSERT_TRUE(held.PumpUntil([](const Outcome& o) { return o.out == "held\n"; }, 10000));
    RunOptions options;
    options.wait_ms = lets_go ? kCrowdWaitMs : kShortWaitMs;
    auto run = target_.Start(box_, "msg " + Spool() + " /NS", options);
    if (lets_go) {
      run->PumpUntil([](const Outcome&) { return false; }, 1000);
      EXPECT_TRUE(run->Running());
      EXPECT_EQ(Numbered().size(), 1u);
      held.CloseInput();
    }
    EXPECT_EQ(run->Finish().out, Lines({""}));
    held.CloseInput();
    held.Finish();
    std::map<long, std::string> files = Numbered();
    long last = files.rbegin()->first;
    EXPECT_EQ(files[last], Letter("waiting"));
    EXPECT_EQ(SequenceOf(Sequences(), "unseen").count(last), lets_go ? 1u : 0u) << Sequences();
  }
}

// Sequences that are no file of this user's own (a link, here to a file
// elsewhere) are left as they are; the message is delivered.
TEST_F(MhDelivery, SequencesThatAreALinkStayAsTheyAre) {
  Write("Mail/inbox/1", "Subject: old\n\nold\n");
  Write("elsewhere", "unseen: 1\n");
  fs::create_symlink(box_.Path("elsewhere"), box_.Path("Mail/inbox/.mh_sequences"));
  Write("msg", Letter("linked"));
  Result r = target_.Run(box_, "msg " + Spool() + " /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Numbered()[2], Letter("linked"));
  EXPECT_EQ(Read("elsewhere"), "unseen: 1\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(box_.Path("Mail/inbox/.mh_sequences"))));
}

// A message that is the folder's sequences under another name (a hard
// link) is delivered as any other, and its number joins the sequence: the
// run holds nothing of the message while it takes the sequences.
TEST_F(MhDelivery, MessageThatIsTheSequencesUnderAnotherNameIsDelivered) {
  Write("Mail/inbox/1", "Subject: old\n\nold\n");
  Write("Mail/inbox/.mh_sequences", "cur: 1\nunseen: 1\n");
  fs::create_hard_link(box_.Path("Mail/inbox/.mh_sequences"), box_.Path("msg"));
  RunOptions options;
  options.wait_ms = kShortWaitMs;
  Result r = target_.Run(box_, "msg " + Spool() + " /NS", options);
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Numbered()[2], "cur: 1\nunseen: 1\n");
  EXPECT_EQ(Sequences(), "cur: 1\nunseen: 1-2\n");
}

// ------------------------------------------------------ ended, refused

class MhEnded : public MhDelivery {
 protected:
  void SetUp() override {
    MhDelivery::SetUp();
    Write("killed", Letter("killed", 3000));
    Write("next", Letter("next"));
    Write("other", Letter("other"));
  }
  // The folder as an nmh user has it: two messages, one of them unseen.
  void Reset() {
    fs::remove_all(box_.Path("Mail/inbox"));
    fs::create_directories(box_.Path("Mail/inbox"));
    Write("Mail/inbox/1", Letter("one"));
    Write("Mail/inbox/2", Letter("two"));
    Write("Mail/inbox/.mh_sequences", kSequences);
    Write("Mail/inbox.snm", "index");
  }
  // Right after the end: nothing numbered but whole messages, the killed
  // one at 3 if anywhere; the sequences as they were, or with 3 unseen.
  void ExpectOnlyWholeMessages() {
    std::map<long, std::string> files = Numbered();
    EXPECT_EQ(files[1], Letter("one"));
    EXPECT_EQ(files[2], Letter("two"));
    if (files.size() > 2) {
      EXPECT_EQ(files.size(), 3u);
      EXPECT_EQ(files[3], Letter("killed", 3000));
    }
    std::string sequences = Sequences();
    EXPECT_TRUE(sequences == kSequences || sequences == "cur: 1\nunseen: 2-3\n")
        << sequences;
  }
  // rcvstore delivers at once after the end, and the next run after it:
  // both whole, both unseen, and nothing of this tool's left but staged
  // files a kill left before their move, which no reader sees.
  void ExpectTheNextDeliveries() {
    Outcome agent = StartRcvstore("other")->Finish();
    EXPECT_EQ(agent.exit_code, 0) << agent.err;
    Result r = target_.Run(box_, "next " + Spool() + " /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    std::map<long, std::string> files = Numbered();
    std::set<long> seen;
    for (const auto& [number, bytes] : files) {
      if (bytes == Letter("other") || bytes == Letter("next")) seen.insert(number);
    }
    EXPECT_EQ(seen.size(), 2u);
    std::set<long> unseen = SequenceOf(Sequences(), "unseen");
    for (long number : seen) EXPECT_TRUE(unseen.count(number)) << number << " " << Sequences();
    for (const std::string& name : Others()) {
      if (name == ".mh_sequences") continue;
      EXPECT_EQ(name[0], '.') << name;
      EXPECT_NE(name, ".mh_sequences.jnl");
    }
    EXPECT_FALSE(Exists("Mail/inbox.snm"));
  }
  const std::string kSequences = "cur: 1\nunseen: 2\n";
};

// Each system call of a native run ended by kill -9 on entering it, then
// rcvstore's delivery and the next run: nmh never meets a part of a
// message or of a change to its sequences.
TEST_F(MhEnded, OnEnteringEverySystemCallOnlyWholeMessagesAreNumbered) {
  if (target_.windows()) GTEST_SKIP() << "strace follows the native program";
  RequireNmh();
  if (IsSkipped()) return;
  TracedRun t;
  t.args = {"killed", "Mail/inbox", "/NS"};
  Reset();
  RunToEnd(TracedLaunch(box_, t));
  std::vector<TracedCall> calls = CallsOf(ReadAll(box_.root() + "/trace"));
  ASSERT_GT(calls.size(), 30u);
  int killed = 0;
  for (const TracedCall& call : calls) {
    SCOPED_TRACE(call.name + " #" + std::to_string(call.ordinal));
    Reset();
    t.call = call.name;
    t.nth = call.ordinal;
    t.options = {"-e", "trace=" + call.name};
    Outcome o = RunToEnd(TracedLaunch(box_, t));
    if (o.signal == SIGKILL || o.exit_code == 128 + SIGKILL) ++killed;
    ExpectOnlyWholeMessages();
    ExpectTheNextDeliveries();
    if (HasFailure()) break;
  }
  EXPECT_GT(killed, 0) << "strace never ended a run";
}

// A large message, the run killed at moments of its own: whatever the
// moment, nothing numbered is a part of it.
TEST_F(MhEnded, KilledAtAnyMomentOfALargeMessageOnlyWholeMessagesAreNumbered) {
  RequireNmh();
  if (IsSkipped()) return;
  std::string large = Letter("killed", 3000);
  while (large.size() < 8u << 20) large += "Received: from relay.example.org by mx\n";
  Write("killed", large);
  // The moments fall within the time a whole run takes here.
  Reset();
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(target_.Run(box_, "killed " + Spool() + " /NS").outcome.out, Lines({""}));
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start).count();
  std::mt19937 random(37);
  const int tries = target_.windows() ? 3 : 8;
  for (int i = 0; i < tries; ++i) {
    Reset();
    auto run = target_.Start(box_, "killed " + Spool() + " /NS", {});
    pid_t program = 0;
    run->PumpUntil([&](const Outcome&) { return (program = target_.ProgramPid(box_, *run)) != 0; },
                   30000);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole + 1)));
    if (program != 0) kill(program, SIGKILL);
    run->Finish();
    std::map<long, std::string> files = Numbered();
    for (const auto& [number, bytes] : files) {
      if (number > 2) {
        EXPECT_EQ(number, 3);
        EXPECT_TRUE(bytes == large) << number << ": " << bytes.size() << " bytes";
      }
    }
    ExpectTheNextDeliveries();
    if (HasFailure()) break;
  }
}


// Stopped before a write (natively by the fault binary's stop, under Wine
// within its stall) and killed there: in the middle of the message, and
// while the change to the sequences is journaled. What it had made there
// (the dot file, the journal, which holds the sequences' bytes) is its
// owner's alone.
TEST_F(MhEnded, KilledMidWriteOnlyWholeMessagesAreNumbered) {
  RequireNmh();
  if (IsSkipped()) return;
  struct Case {
    const char* what;
    MidCopy at;
  } cases[] = {
      {"the message's second chunk", {.tail = "", .file = "Mail/inbox", .writes = 1}},
      {"the journal of the sequences",
       {.tail = "", .file = "Mail/inbox/.mh_sequences.jnl", .writes = 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.at.tail = "killed " + Spool() + " /NS";
    auto run = StopMidCopy(target_, box_, c.at, [this] { Reset(); });
    if (!run && target_.windows()) GTEST_SKIP() << kNotStoppedInTime;
    ASSERT_TRUE(run);
    std::vector<std::string> made = Others();
    std::erase(made, ".mh_sequences");
    EXPECT_EQ(made.size(), c.at.writes == 0 ? 2u : 1u);
    for (const std::string& name : made) {
      struct stat st = {};
      EXPECT_EQ(stat(box_.Path("Mail/inbox/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    run->Signal(SIGKILL);
    run->Finish();
    ExpectOnlyWholeMessages();
    ExpectTheNextDeliveries();
  }
}

// Each step refused in turn (the fault seam). Before the message has its
// number: the line, and nothing numbered. After: the message stays, and
// the sequences are as they were or have it unseen, or the journal left
// for the next run, which settles it and delivers.
TEST_F(MhEnded, EveryStepRefusedLeavesOnlyWholeMessages) {
  const std::string unreadable = "Scrivetone RFC-Mail: killed nicht lesbar!";
  struct Case {
    const char* fail;
    std::string line = {};  // none: delivered
    bool companion_stays = false;
  } cases[] = {
      {.fail = "list:inbox:1", .line = MailboxLine(Spool())},  // the form
      {.fail = "open:inbox:1", .line = MailboxLine(Spool())},       // the staged file
      {.fail = "write:inbox:2", .line = MailboxLine(Spool())},
      {.fail = "flush:inbox:1", .line = MailboxLine(Spool())},
      {.fail = "close:inbox:1", .line = MailboxLine(Spool())},
      {.fail = "list:inbox:2", .line = MailboxLine(Spool())},       // the numbers
      {.fail = "move:inbox:1", .line = MailboxLine(Spool())},
      {.fail = "folder:inbox:1", .line = MailboxLine(Spool())},     // the entries
      {.fail = "read:killed:2", .line = unreadable, .companion_stays = true},
      {.fail = "open:.mh_sequences:1"},
      {.fail = "open:.mh_sequences.jnl:1"},  // the look for a journal left
      {.fail = "readat:.mh_sequences:1"},
      {.fail = "open:.mh_sequences.jnl:2"},  // the journal made
      {.fail = "write:.mh_sequences.jnl:1"},
      {.fail = "flush:.mh_sequences.jnl:1"},
      {.fail = "writeat:.mh_sequences:1"},
      {.fail = "flush:.mh_sequences:1"},
      {.fail = "remove:.mh_sequences.jnl:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    Reset();
    RunOptions options;
    options.fail = c.fail;
    Result r = target_.Run(box_, "killed " + Spool() + " /NS", options);
    EXPECT_TRUE(FaultReached(r.outcome, c.fail));
    if (c.line.empty()) {
      EXPECT_EQ(r.outcome.out, Lines({""}));
      EXPECT_EQ(Numbered().size(), 3u);
    } else {
      EXPECT_EQ(r.outcome.out, Lines({"", c.line}));
      EXPECT_EQ(Numbered().size(), 2u);
      EXPECT_EQ(Sequences(), kSequences);
    }
    EXPECT_EQ(Exists("Mail/inbox.snm"), c.companion_stays);
    ExpectOnlyWholeMessages();
    ExpectTheNextDeliveries();
  }
}

// A full disk (a small tmpfs): nothing numbered, the sequences as they
// were, and the line.
TEST_F(MhDelivery, FullDiskLeavesNothingAndShowsTheLine) {
  if (geteuid() != 0)
    GTEST_SKIP() << kOnThisMachine << "mounting a tmpfs needs root";
  if (std::string why = MountTmpfs("disk", "256k"); !why.empty())
    GTEST_SKIP() << kOnThisMachine << "no tmpfs could be mounted here: " << why;
  fs::create_directory(box_.Path("disk/inbox"));
  Write("disk/inbox/1", Letter("one"));
  Write("disk/inbox/.mh_sequences", "unseen: 1\n");
  Write("disk/inbox.snm", "index");
  Write("msg", Letter("large", 40000));
  Result r = target_.Run(box_, "msg " + Spool("disk/inbox") + " /NS");
  EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine(Spool("disk/inbox"))}));
  EXPECT_EQ(r.beeps, 1);
  EXPECT_EQ(Numbered("disk/inbox").size(), 1u);
  EXPECT_EQ(Others("disk/inbox"), std::vector<std::string>{".mh_sequences"});
  EXPECT_EQ(Read("disk/inbox/.mh_sequences"), "unseen: 1\n");
  EXPECT_FALSE(Exists("disk/inbox.snm"));
}

// A file system without hard links (vfat, as root on a loop device): the
// move that replaces nothing is a rename there, into a Maildir and into an
// MH folder alike.
TEST_F(MhDelivery, FileSystemWithoutHardLinksDeliversIntoBothForms) {
  if (geteuid() != 0)
    GTEST_SKIP() << kOnThisMachine << "mounting a vfat image needs root";
  const std::string image = box_.root() + "/vfat.img";
  Launch make;
  make.argv = {"/bin/sh", "-c",
               "truncate -s 8M \"$0\" && exec /sbin/mkfs.vfat \"$0\"", image};
  if (RunToEnd(make).exit_code != 0)
    GTEST_SKIP() << kOnThisMachine << "no vfat image could be made (dosfstools)";
  if (std::string why = MountImage(image, "stick"); !why.empty())
    GTEST_SKIP() << kOnThisMachine << "no vfat image could be mounted here: " << why;
  for (const char* part : {"cur", "new", "tmp"})
    fs::create_directories(box_.Path("stick/md/"s + part));
  fs::create_directory(box_.Path("stick/mh"));
  Write("stick/mh/1", Letter("one"));
  Write("msg", Letter("stick"));
  EXPECT_EQ(target_.Run(box_, "msg " + Spool("stick/md") + " /NS").outcome.out, Lines({""}));
  EXPECT_EQ(target_.Run(box_, "msg " + Spool("stick/mh") + " /NS").outcome.out, Lines({""}));
  std::vector<std::string> delivered;
  for (const auto& entry : fs::directory_iterator(box_.Path("stick/md/new")))
    delivered.push_back(ReadAll(entry.path()));
  EXPECT_EQ(delivered, std::vector<std::string>{Letter("stick").substr(Letter("stick").find('\n') + 1)});
  EXPECT_TRUE(fs::is_empty(box_.Path("stick/md/tmp")));
  EXPECT_EQ(Numbered("stick/mh")[2], Letter("stick"));
  EXPECT_TRUE(Others("stick/mh").empty());
}

// Where the file system refuses the move's first way (natively a rename
// that refuses to replace: NFS, many FUSE ones; under Wine a hard link:
// vfat), the second delivers, into a Maildir and an MH folder alike.
TEST_F(MhDelivery, WhereTheFirstWayToMoveIsRefusedTheSecondDelivers) {
  for (const char* part : {"cur", "new", "tmp"})
    fs::create_directories(box_.Path("md/"s + part));
  Write("Mail/inbox/1", Letter("one"));
  Write("msg", Letter("moved"));
  for (const std::string folder : {"md", "Mail/inbox"}) {
    SCOPED_TRACE(folder);
    Outcome o;
    if (target_.windows()) {
      RunOptions options;
      options.fail = "sys.move:1";  // CreateHardLinkA
      o = target_.Run(box_, "msg " + Spool(folder) + " /NS", options).outcome;
    } else {
      TracedRun t;
      t.args = {"msg", folder, "/NS"};
      t.call = "renameat2";
      t.nth = 1;
      t.error = "EINVAL";
      t.options = {"-e", "trace=renameat2,link"};
      o = RunToEnd(TracedLaunch(box_, t));
      EXPECT_NE(ReadAll(box_.root() + "/trace").find("link("), std::string::npos);
    }
    EXPECT_EQ(o.out, Lines({""})) << o.err;
  }
  std::vector<std::string> delivered;
  for (const auto& entry : fs::directory_iterator(box_.Path("md/new")))
    delivered.push_back(ReadAll(entry.path()));
  const std::string moved = Letter("moved");
  EXPECT_EQ(delivered, std::vector<std::string>{moved.substr(moved.find('\n') + 1)});
  EXPECT_TRUE(fs::is_empty(box_.Path("md/tmp")));
  EXPECT_EQ(Numbered()[2], moved);
  EXPECT_TRUE(Others().empty());
}

// A number that another program takes between the look at the folder and
// the move: the run is held at its move (strace delays the call; only that
// call stops it) while rcvstore delivers, and it takes the next number;
// neither message is replaced.
TEST_F(MhDelivery, NumberTakenMeanwhileGoesToTheNext) {
  if (target_.windows()) GTEST_SKIP() << "strace follows the native program";
  RequireNmh();
  if (IsSkipped()) return;
  Write("Mail/inbox/1", Letter("one"));
  Write("Mail/inbox/2", Letter("two"));
  Write("msg", Letter("ours"));
  Write("theirs", Letter("theirs"));
  TracedRun t;
  t.args = {"msg", "Mail/inbox", "/NS"};
  t.options = {"--seccomp-bpf", "-e", "trace=renameat2", "-e",
               "inject=renameat2:delay_enter=3000000:when=1"};
  Process run(TracedLaunch(box_, t));
  // Held there: its staged file made, and the program (strace's child) in
  // a tracing stop.
  auto held = [&] {
    const std::string strace = std::to_string(run.pid());
    const std::string program =
        ReadAll("/proc/" + strace + "/task/" + strace + "/children");
    if (program.empty()) return false;
    std::string stat = ReadAll("/proc/" + std::to_string(std::stol(program)) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] == 't';
  };
  ASSERT_TRUE(run.PumpUntil([&](const Outcome&) { return !Others().empty() && held(); },
                            20000));
  Outcome agent = StartRcvstore("theirs")->Finish();
  ASSERT_EQ(agent.exit_code, 0) << agent.err;
  EXPECT_EQ(run.Finish().out, Lines({""}));
  std::map<long, std::string> files = Numbered();
  EXPECT_EQ(files[3], Letter("theirs"));
  EXPECT_EQ(files[4], Letter("ours"));
  EXPECT_EQ(files.size(), 4u);
}

}  // namespace
}  // namespace msglift::test
