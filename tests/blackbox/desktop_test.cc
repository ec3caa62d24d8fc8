// OE on a POSIX desktop as it comes: the real xdg-open of xdg-utils asks
// xdg-mime for the spool file's type and runs the command of the desktop
// entry that is the default for it. The session is a private one: its own
// data and config folders with one reader, made the default the way a user
// does it, and a display, without which xdg-open uses no desktop entries.
// Below it, what the tool makes of the opener's exit within its second,
// with the tests' own opener.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "linux_desktop.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const char* const kOpener = LinuxDesktop::kOpener;
const char* const kMime = LinuxDesktop::kMime;

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class RealDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TheTarget().windows()) GTEST_SKIP() << "the POSIX desktop";
    if (std::string tool = LinuxDesktop::Missing(); !tool.empty())
      GTEST_SKIP() << kOnThisMachine << tool << " is missing (xdg-utils; scripts/test installs it)";
    desktop_.InstallReader("printf '%s\\n' \"$@\" >> '" + Record() + "'\n");
    WriteText(box_.Path("QRX.EXE"), "");
  }

  std::vector<std::string> Session() const { return desktop_.Session(); }

  Outcome Run(std::vector<std::string> argv) const {
    return Run(std::move(argv), Session());
  }
  Outcome Run(std::vector<std::string> argv,
              std::vector<std::string> env) const {
    Launch l;
    l.argv = std::move(argv);
    l.env = std::move(env);
    l.cwd = box_.work();
    l.timeout_seconds = 20;
    // A controlling terminal shows the beep, and the key typed in advance
    // ends a key wait.
    l.terminal = true;
    l.typed = "k";
    return RunToEnd(l);
  }

  std::string Record() const { return box_.root() + "/opened"; }

  // The reader runs after msglift has ended, started by a detached opener.
  std::string AwaitRecord() const {
    for (int i = 0; i < 500 && !fs::exists(Record()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ReadAll(Record());
  }

  Sandbox box_;
  LinuxDesktop desktop_{box_.root()};
};

const char kMessage[] =
    "From: Karin Vogt <karin.vogt@example.org>\n"
    "Subject: Treffen\n\nBis Donnerstag.\n";

TEST_F(RealDesktop, DefaultReaderGetsTheSpoolFilesAbsolutePath) {
  struct Case {
    const char* name;
    std::string spool;    // as the host writes it, below the work folder
    std::string message;
  } cases[] = {
      {"name in the current folder", "spool.eml", kMessage},
      {"name in a folder below it", "mail/spool.eml", kMessage},
      {"absolute path", box_.Path("abs.eml"), kMessage},
      // Its type comes from the name, not from the mbox line it begins with.
      {"message with an mbox From line", "mbox.eml",
       "From karin.vogt@example.org Thu Dec 17 09:12:44 2026\n"s + kMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Record());
    WriteText(box_.Path("msg"), c.message);
    fs::create_directories(box_.Path("mail"));
    std::string spool = c.spool[0] == '/' ? c.spool : box_.Path(c.spool);

    Outcome o = Run({std::getenv("MSGLIFT_BIN"), "msg " + c.spool + " OE"});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "\r\n");
    EXPECT_EQ(AwaitRecord(), spool + "\n");
    EXPECT_EQ(Run({kMime, "query", "filetype", spool}).out, "message/rfc822\n");
  }
}

const std::string kCannotShow = " konnte nicht angezeigt werden!";

// Over SSH with no display and no text browser, xdg-open finds no method
// and exits 3 at once: the user is told, and the spool file stays.
TEST_F(RealDesktop, NoDisplayIsReported) {
  const std::string root = box_.root();
  WriteText(root + "/mailcap", "");
  std::vector<std::string> env = Session();
  // No browser either: BROWSER names one that is nowhere, and run-mailcap
  // (where installed) reads an empty table.
  env.insert(env.end(), {"DISPLAY=", "WAYLAND_DISPLAY=",
                         "BROWSER=" + root + "/no-browser",
                         "MAILCAPS=" + root + "/mailcap"});
  WriteText(box_.Path("probe.eml"), "x\n");
  Outcome alone = Run({kOpener, box_.Path("probe.eml")}, env);
  if (alone.exit_code != 3)
    GTEST_SKIP() << kOnThisMachine
                 << "xdg-open found a way without a display (exit "
                 << alone.exit_code << ")";
  WriteText(box_.Path("msg"), kMessage);

  Outcome o = Run({std::getenv("MSGLIFT_BIN"), "msg spool.eml OE"}, env);
  EXPECT_EQ(o.out, Lines({"", "Das RFC-Spoolfile spool.eml" + kCannotShow}));
  EXPECT_EQ(std::count(o.terminal.begin(), o.terminal.end(), '\a'), 1);
  EXPECT_EQ(o.typed_left, 0u) << "it did not wait for a key";
  // Its four LF widened, one LF added.
  EXPECT_EQ(ReadAll(box_.Path("spool.eml")).size(),
            std::string(kMessage).size() + 4 + 1);
  EXPECT_FALSE(fs::exists(Record()));
}

// A reader that xdg-open runs in the foreground keeps it running: after a
// second the tool takes it as showing the message, says nothing and ends,
// and the reader runs on.
TEST_F(RealDesktop, ReaderInTheForegroundRunsOn) {
  const std::string root = box_.root();
  // Its pid is there before its record.
  WriteText(root + "/bin/reader", "#!/bin/sh\necho $$ > '" + root +
                                      "/reader.pid'\nprintf '%s\\n' \"$@\" >> '" +
                                      Record() + "'\nexec sleep 30\n");
  fs::permissions(root + "/bin/reader", fs::perms::owner_all);
  WriteText(box_.Path("msg"), kMessage);

  auto start = std::chrono::steady_clock::now();
  Outcome o = Run({std::getenv("MSGLIFT_BIN"), "msg spool.eml OE"});
  auto took = std::chrono::steady_clock::now() - start;
  std::string shown = AwaitRecord();
  pid_t reader = std::atoi(ReadAll(root + "/reader.pid").c_str());
  ASSERT_GT(reader, 0);
  EXPECT_EQ(kill(reader, 0), 0) << "the reader was ended";
  kill(reader, SIGKILL);
  EXPECT_EQ(o.out, "\r\n");
  EXPECT_EQ(o.terminal.find('\a'), std::string::npos);
  EXPECT_EQ(o.typed_left, 1u) << "it waited for a key";
  EXPECT_EQ(shown, box_.Path("spool.eml") + "\n");
  // It waited for its second, not for the reader's thirty.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(20));
}

// The tests' recording opener, told how to end (target.cc).
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (target_.windows()) GTEST_SKIP() << "the POSIX opener";
    WriteFile(box_.Path("QRX.EXE"), "");
    WriteFile(box_.Path("msg"), "M\n");
  }
  const Target& target_ = TheTarget();
  Sandbox box_;
};

TEST_F(Opener, OneThatFailsAtOnceIsReported) {
  struct Case {
    const char* exit;
    bool reported;
  } cases[] = {{"0", false}, {"1", true}, {"3", true}, {"4", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit);
    fs::remove(box_.root() + "/opened");
    RunOptions options;
    options.env = {"MSGLIFT_OPENER_EXIT="s + c.exit};
    Result r = target_.Run(box_, "msg spool.eml /OE", options);
    EXPECT_EQ(r.outcome.out,
              c.reported ? Lines({"", "Das RFC-Spoolfile spool.eml" + kCannotShow})
                         : Lines({""}));
    EXPECT_EQ(r.beeps, c.reported ? 1 : 0);
    EXPECT_EQ(r.waited, c.reported);
    EXPECT_EQ(r.opened, std::vector<std::string>{"spool.eml"});
    EXPECT_EQ(ReadAll(box_.Path("spool.eml")), "M\r\n\n");
  }
}

TEST_F(Opener, OneStillRunningAfterASecondIsLeftToRun) {
  std::string probe = box_.root() + "/probe";
  RunOptions options;
  options.env = {"MSGLIFT_PROBE=" + probe, "MSGLIFT_OPENER_EXIT=3"};
  auto start = std::chrono::steady_clock::now();
  Result r = target_.Run(box_, "msg spool.eml /OE", options);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(fs::exists(probe));
  pid_t opener = std::atoi(ReadAll(probe).c_str());
  ASSERT_GT(opener, 0);
  EXPECT_EQ(kill(opener, 0), 0) << "the opener was ended";
  kill(opener, SIGKILL);
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(r.beeps, 0);
  EXPECT_FALSE(r.waited);
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A host that ignores SIGCHLD would have the system reap the opener
// unseen; the tool hears its end all the same.
TEST_F(Opener, HostIgnoringChildEndsDoesNotHideAFailure) {
  const std::string bin = box_.root() + "/bin";
  WriteText(bin + "/xdg-open", "#!/bin/sh\nexit 3\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  Launch l;
  // Perl, essential on Debian, sets what it ignores before it runs the tool.
  l.argv = {"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or exit 127",
            std::getenv("MSGLIFT_BIN"), "msg spool.eml /OE"};
  l.env = {"PATH=" + bin + ":/usr/bin:/bin"};
  l.cwd = box_.work();
  l.terminal = true;
  l.typed = "k";
  Outcome o = RunToEnd(l);
  EXPECT_EQ(o.out, Lines({"", "Das RFC-Spoolfile spool.eml" + kCannotShow}));
  EXPECT_EQ(o.typed_left, 0u);
}

}  // namespace
}  // namespace msglift::test
