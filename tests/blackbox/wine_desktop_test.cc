// msglift.exe on a Linux desktop under Wine: the spool file reaches the
// reader of its ending, through Wine's own association chain down to the
// Linux xdg-open too, and is never run as a program, even where every file
// of its folder comes out executable; the request is made by another run
// of the program, so that the reader keeps none of the caller's handles;
// what the key wait does in a terminal, and that no line of Wine's own
// shows there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux_desktop.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;

// A spool folder whose files all come out executable (an ntfs-3g, CIFS or
// vfat mount with its default permissions), played by marking the spool
// file executable again and again while the case runs.
class ExecutableFolder {
 public:
  explicit ExecutableFolder(std::string file)
      : file_(std::move(file)), marker_([this] {
          while (!stop_.load()) {
            chmod(file_.c_str(), 0755);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~ExecutableFolder() {
    stop_.store(true);
    marker_.join();
  }
  ExecutableFolder(const ExecutableFolder&) = delete;
  ExecutableFolder& operator=(const ExecutableFolder&) = delete;

 private:
  std::string file_;
  std::atomic<bool> stop_{false};
  std::thread marker_;
};

class WineDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!target_.windows()) GTEST_SKIP() << "Wine's shell and console";
    Write("QRX.EXE", "");
  }
  void Write(const std::string& name, const std::string& bytes) {
    WriteFile(box_.Path(name), bytes);
  }
  // A mail that is a shell script to the kernel: the CR the widening adds
  // to its first line falls outside the 256 bytes the kernel reads of a
  // "#!" line. Run, it leaves the file "ran" beside the work folder.
  std::string Script() const {
    return "#!/bin/sh" + std::string(300, ' ') + "\ntouch " + box_.root() +
           "/ran #\n";
  }
  bool Ran() const { return fs::exists(box_.root() + "/ran"); }

  // A Windows command line run in the target's prefix as Wine's loader
  // hands it on.
  static int RunInPrefix(const std::string& line) {
    Launch l;
    l.argv = {std::getenv("MSGLIFT_WINE_RUN"), std::getenv("MSGLIFT_LAUNCHER")};
    l.env = {"MSGLIFT_CMDLINE=" + line};
    return RunToEnd(l).exit_code;
  }

  // The association of the host guide: the ending's class opens with
  // Wine's winebrowser, which hands the file to the Linux desktop's
  // xdg-open as a file:// address. The ending is ".emlchain", so that the
  // prefix's ".eml" stays with recorder.exe. As `wine reg add 'HKCR\.eml'
  // /ve /d emlfile /f` and `wine reg add 'HKCR\emlfile\shell\open\command'
  // /ve /d 'C:\windows\system32\winebrowser.exe "%1"' /f` hand them to reg.
  static void UseTheHostGuidesClass() {
    ASSERT_EQ(RunInPrefix("reg add HKCR\\.emlchain /ve /d emlfile /f"), 0);
    ASSERT_EQ(RunInPrefix("reg add HKCR\\emlfile\\shell\\open\\command /ve /d "
                          "\"C:\\windows\\system32\\winebrowser.exe \\\"%1\\\"\" /f"),
              0);
  }

  const Target& target_ = TheTarget();
  Sandbox box_;
};

// The prefix the tests make opens ".eml" with recorder.exe; the spool file,
// executable and a script, reaches it and is not run.
TEST_F(WineDesktop, ExecutableSpoolIsNeverRun) {
  Write("msg", Script());
  ExecutableFolder executable(box_.Path("spool.eml"));
  Result r = target_.Run(box_, "msg spool.eml /OE");
  target_.AwaitOpened(box_, r, 1);
  EXPECT_FALSE(Ran()) << "the spool file was run as a program";
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(r.opened, std::vector<std::string>{"spool.eml"});
  EXPECT_EQ(r.shown, std::vector<std::string>{"spool.eml"});
}

// The association of the host guide: the ending's class opens with Wine's
// winebrowser, which hands the file to the Linux desktop's xdg-open as a
// file:// address. A recording xdg-open first on PATH receives the spool
// file, a script in an executable folder too. The ending is the case's
// own, so that the prefix's ".eml" stays with recorder.exe.
TEST_F(WineDesktop, ReaderChainThroughWinebrowserReachesXdgOpen) {
  ASSERT_NO_FATAL_FAILURE(UseTheHostGuidesClass());
  const std::string record = box_.root() + "/xdg-opened";
  fs::create_directories(box_.root() + "/bin");
  std::ofstream(box_.root() + "/bin/xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << record << "\n";
  fs::permissions(box_.root() + "/bin/xdg-open", fs::perms::owner_all);
  RunOptions desktop;
  desktop.env = {"PATH=" + box_.root() + "/bin:" + std::getenv("PATH")};
  for (bool script : {false, true}) {
    SCOPED_TRACE(script ? "a script in an executable folder" : "a mail");
    fs::remove(record);
    Write("msg", script ? Script() : "From: karin\n\nHallo\n");
    std::unique_ptr<ExecutableFolder> executable;
    if (script) executable = std::make_unique<ExecutableFolder>(box_.Path("spool.emlchain"));
    Result r = target_.Run(box_, "msg spool.emlchain /OE", desktop);
    for (int i = 0; i < 500 && ReadAll(record).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Ran()) << "the spool file was run as a program";
    EXPECT_EQ(r.outcome.out, Lines({""}));
    EXPECT_EQ(ReadAll(record), "file://" + box_.work() + "/spool.emlchain\n");
  }
}

// The request made by the run itself: on Windows itself (the fault seam's
// "sys.wine" makes the program miss Wine) the plain one, as Windows' shell
// takes it; under Wine where no run can be started apart ("sys.spawn"
// stands for a Unix without /proc, say), the one by class.
TEST_F(WineDesktop, RequestMadeByTheRunItself) {
  Write("msg", "From: karin\n\nHallo\n");
  struct Case {
    const char* fail;
    const char* call;
  } cases[] = {{"sys.wine:1", "ShellExecuteA"}, {"sys.spawn:1", "ShellExecuteExA"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    fs::remove(box_.root() + "/shown");
    RunOptions itself;
    itself.fail = c.fail;
    Result r = target_.Run(box_, "msg spool.eml /OE", itself);
    target_.AwaitOpened(box_, r, 1);
    EXPECT_EQ(r.outcome.out, Lines({""}));
    EXPECT_EQ(r.opened, std::vector<std::string>{"spool.eml"});
    EXPECT_EQ(r.shown, std::vector<std::string>{"spool.eml"});
    EXPECT_EQ(r.desktop_calls, (std::vector<std::string>{
                                   "CoInitializeEx(0,6)", c.call, "CoUninitialize"}));
  }
}

// Wine's console takes keys from the terminal only when the terminal is
// standard input; started with anything else there, the program gets a
// console without a window, where the busy line shows, beeps, and the wait
// ends at once as it does for a host that hides the console. (With the
// terminal on standard input a key ends the wait: BusyPathWaitsForAKey.)
TEST_F(WineDesktop, KeyWaitWithoutTheTerminalOnStandardInputEndsAtOnce) {
  Write("msg", "M");
  Write("spool.eml", "old");
  fs::permissions(box_.Path("spool.eml"), fs::perms::owner_read);
  RunOptions options;
  options.terminal = true;  // the terminal is there, standard input is not
  auto run = target_.Start(box_, "msg spool.eml /OE", options);
  run->PumpUntil([](const Outcome&) { return false; }, 15000);
  bool ended = !run->Running();
  if (pid_t program = target_.ProgramPid(box_, *run); !ended && program > 0)
    kill(program, SIGKILL);
  Result r = target_.Read(box_, run->Finish());
  EXPECT_TRUE(ended) << "still waiting for a key";
  EXPECT_EQ(r.outcome.out,
            Lines({"", "Eine Scrivetone-Instanz von Outlook Express ist bereits aktiv!"}));
  EXPECT_EQ(r.beeps, 1);
}

// The run that makes the desktop's request for another (started from Unix
// with the request as its whole command tail, "<desktop-request>" and the
// path's bytes in hexadecimal): it asks the shell for the class of the
// ending alone, inside a COM apartment of its own, shows nothing, and
// answers by its exit status, 0 when shown and 1 when not. A path that an
// OE run would not have shown (an ending the desktop runs, a "%", no disk
// file) is refused there as well, without a call to the shell. Anything
// else after the word is no request, and neither are the words among the
// fields of a host's tail: the run is one as any other.
TEST_F(WineDesktop, RequestApartIsTheShellsByClass) {
  // A file of the work folder as a request names it.
  auto request = [this](const std::string& file) {
    std::string path = "Z:" + box_.Path(file), hex;
    std::replace(path.begin(), path.end(), '/', '\\');
    for (unsigned char byte : path) {
      static const char kDigits[] = "0123456789abcdef";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 0xF];
    }
    return "<desktop-request> " + hex;
  };
  struct Case {
    std::string file;
    bool shown;
    bool asked = true;  // the shell
  } cases[] = {{"spool.eml", true},
               {"spool.noassoc", false},
               {"spool.bat", false, false},
               {"spool%PATH%.eml", false, false},
               {"folder.eml", false, false}};
  fs::create_directory(box_.Path("folder.eml"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(box_.root() + "/shown");
    if (c.file != "folder.eml") Write(c.file, "M\r\n\n");
    Result r = target_.Read(box_, target_.Start(box_, request(c.file), {})->Finish());
    target_.AwaitOpened(box_, r, c.shown ? 1 : 0);
    EXPECT_EQ(r.outcome.exit_code, c.shown ? 0 : 1);
    EXPECT_EQ(r.outcome.out, "");
    EXPECT_EQ(r.opened, c.asked ? std::vector<std::string>{c.file}
                                : std::vector<std::string>{});
    EXPECT_EQ(r.shown, c.shown ? std::vector<std::string>{c.file}
                               : std::vector<std::string>{});
    const std::vector<std::string> calls = {"CoInitializeEx(0,6)", "ShellExecuteExA",
                                            "CoUninitialize"};
    EXPECT_EQ(r.desktop_calls, c.asked ? calls : std::vector<std::string>{});
  }
  for (const char* junk : {"5", "zz", "5a0", "5a00"}) {
    SCOPED_TRACE(junk);
    Result r = target_.Run(box_, std::string("<desktop-request> ") + junk);
    EXPECT_EQ(r.outcome.exit_code, 0);
    EXPECT_EQ(r.outcome.out.substr(0, 2), "\r\n") << "no run of its own";
    EXPECT_TRUE(r.desktop_calls.empty());
  }
  fs::remove(box_.root() + "/shown");
  Write("msg", "From: karin\n\nHallo\n");
  for (const std::string& tail : {request("spool.eml") + " ", "msg spool.eml /OE " + request("spool.eml")}) {
    SCOPED_TRACE(tail);
    fs::remove(box_.Path("spool.eml"));
    Result r = target_.Run(box_, tail);
    EXPECT_EQ(r.outcome.exit_code, 0);
    EXPECT_EQ(r.outcome.out.substr(0, 2), "\r\n") << "no run of its own";
    if (tail.starts_with("msg")) {
      target_.AwaitOpened(box_, r, 1);
      EXPECT_EQ(r.outcome.out, Lines({""}));
      EXPECT_EQ(r.shown, std::vector<std::string>{"spool.eml"});
      EXPECT_EQ(ReadAll(box_.Path("spool.eml")), "From: karin\r\n\r\nHallo\r\n\n");
    }
  }
}

// A run started apart that hangs, as a start of Wine can for good (its
// server gone while it starts): the run that started it ends it at the
// wait's bound (the fault binary's, shortened here), ends itself, and
// counts the request as made, as the native program counts an opener that
// is still running; nothing of the run apart is left.
TEST_F(WineDesktop, RunApartThatHangsIsEndedAtTheBound) {
  Write("msg", "From: karin\n\nHallo\n");
  RunOptions hanging;
  hanging.fail = "hang:1";
  hanging.desktop_wait_ms = 500;
  auto run = target_.Start(box_, "msg spool.eml /OE", hanging);
  bool ended = run->PumpUntil([](const Outcome& o) { return o.ended; }, 10000);
  if (pid_t program = target_.ProgramPid(box_, *run); !ended && program > 0)
    kill(program, SIGKILL);
  Result r = target_.Read(box_, run->Finish());
  EXPECT_TRUE(ended) << "still waiting for the run apart";
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(r.desktop_calls, std::vector<std::string>{"__wine_unix_spawnvp"});
  EXPECT_TRUE(r.shown.empty());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string environment = "\n" + ReadAll(entry.path().string() + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    if (ReadAll(entry.path().string() + "/cmdline").find("<desktop-request>") !=
            std::string::npos &&
        environment.find("\nMSGLIFT_SANDBOX=" + box_.root() + "\n") != std::string::npos)
      left.push_back(entry.path().filename());
  }
  EXPECT_TRUE(left.empty()) << "the run apart is still there: " << left.front();
}

// A Linux reader that stays a long while, as a user's does, started
// through the host guide's class, winebrowser and the real xdg-open: the
// output and error that the host reads end with the run, and none of the
// reader's standard descriptors is one of the caller's (the native opener
// gets /dev/null on them too: Safety.OpenerStartsCleanInASessionOfItsOwn).
TEST_F(WineDesktop, ReaderThatStaysKeepsNoneOfTheCallersHandles) {
  if (std::string tool = LinuxDesktop::Missing(); !tool.empty())
    GTEST_SKIP() << kOnThisMachine << tool << " is missing (xdg-utils; scripts/test installs it)";
  ASSERT_NO_FATAL_FAILURE(UseTheHostGuidesClass());
  LinuxDesktop desktop(box_.root());
  const std::string record = box_.root() + "/reader";
  // Twenty-five seconds, unless the case ends it first.
  ASSERT_NO_FATAL_FAILURE(desktop.InstallReader(
      "printf '%s %s\\n' \"$$\" \"$*\" >> '" +
      record + "'\nexec sleep 25\n"));
  Write("msg", "From: karin\n\nHallo\n");
  RunOptions session;
  session.env = desktop.Session();
  auto start = std::chrono::steady_clock::now();
  auto run = target_.Start(box_, "msg spool.emlchain /OE", session);
  bool ended = run->PumpUntil([](const Outcome& o) { return o.ended; }, 10000);
  auto took = std::chrono::steady_clock::now() - start;
  for (int i = 0; i < 500 && ReadAll(record).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::istringstream line(ReadAll(record));
  pid_t reader = 0;
  std::string file;
  line >> reader >> file;
  ASSERT_GT(reader, 0) << "the reader never started";
  std::map<std::string, std::string> standard;
  for (const char* fd : {"0", "1", "2"})
    standard[fd] = fs::read_symlink("/proc/" + std::to_string(reader) + "/fd/" + fd).string();
  bool stays = kill(reader, 0) == 0;
  kill(reader, SIGKILL);
  Result r = target_.Read(box_, run->Finish());
  EXPECT_TRUE(ended) << "the caller's pipes were still held after "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                     << " ms";
  EXPECT_TRUE(stays) << "the reader had ended: its descriptors say nothing";
  EXPECT_EQ(standard, (std::map<std::string, std::string>{
                          {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  EXPECT_EQ(file, box_.Path("spool.emlchain"));
  EXPECT_EQ(r.outcome.out, Lines({""}));
}

// As a user runs it on a Linux desktop: in a terminal (standard input,
// output and error on it), with a display (Xvfb), with Wine's own debug
// settings (WINEDEBUG empty, so Wine prints its "fixme" and "err" lines).
// No line of Wine's reaches the terminal: not on OE through the host
// guide's class, NS, the banner, nor the busy path with its beep and key.
// (The first run after Wine's server starts would show the "fixme" lines
// of Wine's own services; the tests' server is started apart, as
// wine-run.sh says.)
TEST_F(WineDesktop, RunInATerminalShowsNoLineOfWines) {
  if (access("/usr/bin/Xvfb", X_OK) != 0)
    GTEST_SKIP() << kOnThisMachine << "Xvfb is missing (xvfb; scripts/test installs it)";
  if (std::string tool = LinuxDesktop::Missing(); !tool.empty())
    GTEST_SKIP() << kOnThisMachine << tool << " is missing (xdg-utils; scripts/test installs it)";
  ASSERT_NO_FATAL_FAILURE(UseTheHostGuidesClass());
  Launch x;
  x.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"};
  Process display(x);
  std::string number;
  ASSERT_TRUE(display.PumpUntil(
      [&](const Outcome& o) {
        number = o.out.substr(0, o.out.find('\n'));
        return o.out.find('\n') != std::string::npos;
      },
      20000))
      << "Xvfb named no display";
  LinuxDesktop desktop(box_.root());
  ASSERT_NO_FATAL_FAILURE(desktop.InstallReader(
      "printf '%s\\n' \"$*\" >> '" + box_.root() + "/reader'\n"));
  Write("msg", "From: karin\n\nHallo\n");
  Write("busy.eml", "old");
  fs::permissions(box_.Path("busy.eml"), fs::perms::owner_read);
  struct Case {
    std::vector<std::string> tail;
    std::string shown;  // on the terminal
  } cases[] = {{{"msg", "spool.emlchain", "OE"}, "\r\n"},
               {{"msg", "box", "NS"}, "\r\n"},
               {{}, "Usage: MSGLIFT"},
               {{"msg", "busy.eml", "OE"}, kBusy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail.empty() ? "banner" : c.tail[1]);
    Launch l;
    l.argv = {std::getenv("MSGLIFT_WINE_RUN"), std::getenv("MSGLIFT_BIN")};
    l.argv.insert(l.argv.end(), c.tail.begin(), c.tail.end());
    l.env = desktop.Session();
    l.env.insert(l.env.end(), {"WINEDEBUG=", "DISPLAY=:" + number});
    l.cwd = box_.work();
    l.terminal = l.stdin_from_terminal = l.stdout_to_terminal = l.stderr_to_terminal = true;
    Process run(l);
    run.PumpUntil([&](const Outcome& o) { return o.terminal.find(c.shown) != std::string::npos; },
                  30000);
    run.Type("k");  // the busy path's key; the other runs read none
    Outcome o = run.Finish();
    static const std::regex wines(R"([0-9a-f]{4}:(fixme|err|warn|trace):)");
    EXPECT_FALSE(std::regex_search(o.terminal, wines)) << o.terminal;
    EXPECT_NE(o.terminal.find(c.shown), std::string::npos) << o.terminal;
    EXPECT_EQ(o.exit_code, 0);
  }
  EXPECT_EQ(ReadAll(box_.root() + "/reader"), box_.Path("spool.emlchain") + "\n");
}

}  // namespace
}  // namespace msglift::test
