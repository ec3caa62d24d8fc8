// msglift.exe on a Linux desktop under Wine: the spool file reaches the
// reader of its ending, through Wine's own association chain down to the
// Linux xdg-open too, and is never run as a program, even where every file
// of its folder comes out executable; and what the key wait does in a
// terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
  // As `wine reg add 'HKCR\.emlchain' /ve /d emlfile /f` and `wine reg add
  // 'HKCR\emlfile\shell\open\command' /ve /d
  // 'C:\windows\system32\winebrowser.exe "%1"' /f` hand them to reg.
  ASSERT_EQ(RunInPrefix("reg add HKCR\\.emlchain /ve /d emlfile /f"), 0);
  ASSERT_EQ(RunInPrefix("reg add HKCR\\emlfile\\shell\\open\\command /ve /d "
                        "\"C:\\windows\\system32\\winebrowser.exe \\\"%1\\\"\" /f"),
            0);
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

// Windows itself (the fault seam's "sys.wine" makes the program miss
// Wine): the plain request, as Windows' shell takes it.
TEST_F(WineDesktop, OnWindowsItselfTheShellGetsThePlainRequest) {
  Write("msg", "From: karin\n\nHallo\n");
  RunOptions windows;
  windows.fail = "sys.wine:1";
  Result r = target_.Run(box_, "msg spool.eml /OE", windows);
  target_.AwaitOpened(box_, r, 1);
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(r.opened, std::vector<std::string>{"spool.eml"});
  EXPECT_EQ(r.shown, std::vector<std::string>{"spool.eml"});
  EXPECT_EQ(r.desktop_calls, (std::vector<std::string>{
                                 "CoInitializeEx(0,6)", "ShellExecuteA",
                                 "CoUninitialize"}));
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

}  // namespace
}  // namespace msglift::test
