// The mail readers keep the mailbox open all day: mutt showing it, and
// Dovecot's imap with INBOX selected. A run delivers while they have it
// open, they see the new message, and one that rewrites the mailbox (mutt
// deleting and syncing) takes its locks, which the run waits for.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mail.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;

// A message as a reader lists it: its subject is its name.
std::string Mail(const std::string& name) {
  return "From " + name + "@example.org Thu Dec 17 09:12:44 2026\n"
         "From: " + name + "@example.org\n"
         "Subject: " + name + "\n\n"
         "body of " + name + "\n";
}

// How often `text` is in `in`.
size_t CountOf(const std::string& in, const std::string& text) {
  size_t count = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1))
    ++count;
  return count;
}

// The mailbox lies in a folder of its own, mail/box, with the messages
// beside the work folder: a folder of Dovecot's lists every file in it.
class OpenReader : public SandboxCase {
 protected:
  void SetUp() override {
    SandboxCase::SetUp();
    fs::create_directory(box_.Path("mail"));
    Write("mail/box", Mail("old"));
  }
  // The mailbox as the run is given it.
  std::string Mailbox() const { return std::string("mail") + target_.separator() + "box"; }
  // A message file for the run, beside the work folder.
  std::string Message(const std::string& name) {
    WriteFile(box_.root() + "/" + name, Mail(name));
    return std::string("..") + target_.separator() + name;
  }
  // A run waits only the fault binary's short while for a held mailbox:
  // a reader that merely shows the mailbox must not hold it at all.
  Result Deliver(const std::string& name) {
    RunOptions options;
    options.wait_ms = kShortWaitMs;
    return target_.Run(box_, Message(name) + " " + Mailbox() + " /NS", options);
  }
};

// mutt showing the mailbox in a terminal, checking it for new mail every
// second.
class Mutt {
 public:
  explicit Mutt(const Sandbox& box) {
    WriteFile(box.root() + "/muttrc",
              "set mbox_type=mbox\nset folder=" + box.Path("mail") +
                  "\nset spoolfile=" + box.Path("mail/box") +
                  "\nset record=\"\"\nset quit=yes\nset move=no\nset delete=yes"
                  "\nset wait_key=no\nset beep=no\nset mark_old=no\nset sleep_time=0"
                  "\nset timeout=1"
                  "\nset mail_check=0\nset sort=mailbox-order"
                  "\nset index_format=\"%4C %s\"\n");
    Launch l;
    l.argv = {"/usr/bin/mutt", "-n", "-F", box.root() + "/muttrc", "-f",
              box.Path("mail/box")};
    l.env = {"HOME=" + box.root(), "TERM=vt100"};
    l.cwd = box.work();
    l.terminal = l.stdin_from_terminal = l.stdout_to_terminal = true;
    l.timeout_seconds = 30;
    mutt_ = std::make_unique<Process>(l);
  }
  // Whether the screen shows `text` within ten seconds.
  bool Shows(const std::string& text) {
    return mutt_->PumpUntil(
        [&](const Outcome& o) { return o.terminal.find(text) != std::string::npos; },
        10000);
  }
  void Type(const std::string& keys) { mutt_->Type(keys); }
  Process& process() { return *mutt_; }
  Outcome Finished() { return mutt_->Finish(); }

 private:
  std::unique_ptr<Process> mutt_;
};

// What mutt says when a mailbox changed under it other than by an append.
void ExpectNoComplaint(const std::string& terminal) {
  for (const char* complaint : {"modified", "corrupt", "Couldn't lock", "Error", "error"})
    EXPECT_EQ(terminal.find(complaint), std::string::npos) << "mutt: " << complaint;
}

// Dovecot's imap serving the mailbox as INBOX to one client, started as
// a client's login would start it (preauthenticated), speaking IMAP on its
// standard input and output: no port, no other process. Its settings are
// its own, in the sandbox; its log is its standard error. Run as root it
// serves the mailbox as nobody, as Dovecot serves no mail as root: the
// mailbox and its folder are then open to nobody.
class DovecotImap {
 public:
  static constexpr char kImap[] = "/usr/lib/dovecot/imap";

  explicit DovecotImap(const Sandbox& box) {
    std::string conf = "mail_location = mbox:" + box.Path("mail") + ":INBOX=" +
                       box.Path("mail/box") + ":INDEX=" + box.root() + "/index\n" +
                       "base_dir = " + box.root() + "/run\n" +
                       "stats_writer_socket_path =\nssl = no\n" +
                       // In IDLE a look every second, should inotify be
                       // out of instances on a busy machine.
                       "mailbox_idle_check_interval = 1 secs\n";
    fs::create_directory(box.root() + "/index");
    if (geteuid() == 0) {
      struct passwd* nobody = getpwnam("nobody");
      conf += "mail_uid = " + std::to_string(nobody->pw_uid) + "\n" +
              "mail_gid = " + std::to_string(nobody->pw_gid) + "\n";
      for (const std::string& folder : {box.root(), box.work()})
        chmod(folder.c_str(), 0711);
      for (const std::string& open : {box.Path("mail"), box.root() + "/index"})
        chmod(open.c_str(), 0777);
      chmod(box.Path("mail/box").c_str(), 0666);
    }
    WriteFile(box.root() + "/dovecot.conf", conf);
    Launch l;
    l.argv = {kImap, "-c", box.root() + "/dovecot.conf"};
    struct passwd* user = getpwuid(geteuid());
    l.env = {"HOME=" + box.root(),
             "USER=" + std::string(geteuid() == 0 || !user ? "nobody" : user->pw_name)};
    l.cwd = box.root();
    l.stdin_pipe = true;
    l.timeout_seconds = 20;
    imap_ = std::make_unique<Process>(l);
  }

  // Whether a line that begins with `start` came within ten seconds; what
  // came up to that line's end.
  bool Await(const std::string& start, std::string* got = nullptr) {
    size_t end = std::string::npos;
    imap_->PumpUntil(
        [&](const Outcome& o) {
          end = LineEnd(o.out, start);
          return end != std::string::npos;
        },
        10000);
    if (end == std::string::npos) return false;
    if (got) *got = out_.substr(read_, end - read_);
    read_ = end;
    return true;
  }
  // The answer to `command` (tagged "t"), up to its completion.
  std::string Command(const std::string& command) {
    imap_->Send("t " + command + "\r\n");
    std::string got;
    EXPECT_TRUE(Await("t OK", &got)) << command << ": " << out_.substr(read_);
    return got;
  }
  void Send(const std::string& line) { imap_->Send(line + "\r\n"); }
  // Logs out and returns Dovecot's log.
  std::string Finish() {
    Command("LOGOUT");
    return imap_->Finish().err;
  }

 private:
  // The end of the first whole line after what was read that begins with
  // `start`, in `out`, which is kept; npos when there is none.
  size_t LineEnd(const std::string& out, const std::string& start) {
    out_ = out;
    for (size_t at = read_; at < out.size();) {
      size_t end = out.find("\r\n", at);
      if (end == std::string::npos) break;
      if (out.compare(at, start.size(), start) == 0) return end + 2;
      at = end + 2;
    }
    return std::string::npos;
  }

  std::unique_ptr<Process> imap_;
  size_t read_ = 0;  // the start of the first line not yet read
  std::string out_;
};

// The mailbox's UIDVALIDITY in an answer to SELECT.
std::string UidValidity(const std::string& selected) {
  std::smatch m;
  return std::regex_search(selected, m, std::regex(R"(\[UIDVALIDITY (\d+)\])")) ? m[1].str()
                                                                                : "none";
}

// Every line of Dovecot's log says how it went, none that anything failed.
void ExpectOnlyInfo(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find(": Info: "), std::string::npos) << "Dovecot: " << line;
}

class DovecotReader : public OpenReader {
 protected:
  void SetUp() override {
    OpenReader::SetUp();
    if (!fs::exists(DovecotImap::kImap))
      GTEST_SKIP() << kOnThisMachine << "no Dovecot (dovecot-imapd) is installed";
  }
};

// A client has INBOX selected and waits in IDLE, as Thunderbird and mutt
// over IMAP do: the run delivers at once, Dovecot tells the client of the
// new message, hands it over as it was written, and keeps the mailbox's
// UIDVALIDITY: nothing but an append happened, and nothing is left beside
// the mailbox.
TEST_F(DovecotReader, ClientInIdleIsToldOfTheMessage) {
  DovecotImap imap(box_);
  ASSERT_TRUE(imap.Await("* PREAUTH")) << "Dovecot did not start";
  std::string selected = imap.Command("SELECT INBOX");
  EXPECT_NE(selected.find("* 1 EXISTS"), std::string::npos) << selected;
  imap.Send("i IDLE");
  ASSERT_TRUE(imap.Await("+ idling"));
  Result r = Deliver("lifted");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_TRUE(imap.Await("* 2 EXISTS")) << "no EXISTS in IDLE";
  imap.Send("DONE");
  ASSERT_TRUE(imap.Await("i OK"));
  std::string fetched = imap.Command("FETCH 2 BODY.PEEK[]");
  // As IMAP carries it: without its "From " line, each line ended by CR LF.
  std::string body;
  for (char c : Mail("lifted").substr(Mail("lifted").find('\n') + 1))
    body += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_NE(fetched.find("{" + std::to_string(body.size()) + "}\r\n" + body + ")"),
            std::string::npos)
      << fetched;
  EXPECT_NE(imap.Command("NOOP").find("t OK"), std::string::npos);
  EXPECT_EQ(UidValidity(imap.Command("SELECT INBOX")), UidValidity(selected));
  // The run left nothing that Dovecot would list as a folder.
  std::string listed = imap.Command("LIST \"\" \"*\"");
  EXPECT_EQ(CountOf(listed, "* LIST "), 1u) << listed;
  EXPECT_NE(listed.find(" INBOX\r\n"), std::string::npos) << listed;
  ExpectOnlyInfo(imap.Finish());
}

// A process that merely has the mailbox open (a reader, a backup, an
// indexer) is not waited for.
TEST_F(OpenReader, ProcessThatHasTheMailboxOpenIsNotWaitedFor) {
  Launch l;
  l.argv = {"/bin/sh", "-c", "exec 3<\"$0\"; echo held; exec sleep 60",
            box_.Path("mail/box")};
  Process open(l);
  ASSERT_TRUE(open.PumpUntil([](const Outcome& o) { return !o.out.empty(); }, 10000));
  Result r = Deliver("lifted");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Read("mail/box"), Mail("old") + Mail("lifted") + "\n");
}

// mutt shows the mailbox: the run delivers at once, and mutt lists the
// new message at its next look, as mail appended by a delivery agent.
TEST_F(OpenReader, MuttShowingTheMailboxListsTheMessage) {
  Mutt mutt(box_);
  ASSERT_TRUE(mutt.Shows(" 1 old")) << "mutt showed no mailbox";
  Result r = Deliver("lifted");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Read("mail/box"), Mail("old") + Mail("lifted") + "\n");
  EXPECT_TRUE(mutt.Shows(" 2 lifted")) << "mutt did not list the message";
  mutt.Type("q");
  Outcome o = mutt.Finished();
  EXPECT_EQ(o.exit_code, 0);
  ExpectNoComplaint(o.terminal);
}

// mutt deletes a message and writes the mailbox anew, again and again,
// while runs deliver ten messages: mutt's locks keep each run out while it
// rewrites, each run's keep mutt out while it appends, and every message
// is there once, whole; the ones mutt deleted are gone.
TEST_F(OpenReader, MuttSyncingWhileRunsDeliverLosesNothing) {
  const int runs = 10;
  std::string old;
  for (int i = 0; i < runs; ++i) old += Mail("victim" + std::to_string(i)) + "\n";
  Write("mail/box", old);
  Mutt mutt(box_);
  ASSERT_TRUE(mutt.Shows("victim9")) << "mutt showed no mailbox";
  RunOptions patient;
  patient.wait_ms = kCrowdWaitMs;
  std::vector<std::unique_ptr<Process>> started;
  for (int i = 0; i < runs; ++i) {
    const std::string n = std::to_string(i);
    // Delete the victim, and sync.
    mutt.Type("D~s ^victim" + n + "$\r$");
    started.push_back(
        target_.Start(box_, Message("lifted" + n) + " " + Mailbox() + " /NS", patient));
  }
  for (auto& run : started) {
    while (run->Running()) {
      mutt.process().Collect();
      run->PumpUntil([](const Outcome&) { return false; }, 20);
    }
    EXPECT_EQ(run->Finish().out, Lines({""})) << "a run was refused";
  }
  // Two syncs, the first of which may only take in the mail that came
  // meanwhile, and the end.
  mutt.Type("$$q");
  Outcome o = mutt.Finished();
  EXPECT_EQ(o.exit_code, 0);
  ExpectNoComplaint(o.terminal);
  // mutt writes each message back with its Status: line among the headers.
  std::string mbox = "\n" + Read("mail/box");
  for (int i = 0; i < runs; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(CountOf(mbox, "\nFrom lifted" + n + "@"), 1u) << "lifted" << n;
    EXPECT_EQ(CountOf(mbox, "\nbody of lifted" + n + "\n"), 1u) << "lifted" << n;
    EXPECT_EQ(CountOf(mbox, "Subject: victim" + n + "\n"), 0u) << "victim" << n;
  }
}

}  // namespace
}  // namespace msglift::test
