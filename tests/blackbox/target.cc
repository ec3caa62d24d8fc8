#include "target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace msglift::test {

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether a run needs nothing of the fault binary, which otherwise runs
// in the tool's place with its settings in the environment.
bool Seamless(const RunOptions& o) {
  return o.fail.empty() && o.wait_ms < 0 && o.desktop_wait_ms < 0;
}

void AddSeamEnv(const RunOptions& o, std::vector<std::string>& env) {
  if (!o.fail.empty()) env.push_back("MSGLIFT_FAIL=" + o.fail);
  if (o.wait_ms >= 0) env.push_back("MSGLIFT_WAIT_MS=" + std::to_string(o.wait_ms));
  if (o.desktop_wait_ms >= 0)
    env.push_back("MSGLIFT_DESKTOP_WAIT_MS=" + std::to_string(o.desktop_wait_ms));
}

// What every target's run takes from the options alike: the seam's
// settings, its folder, its standard handles and its file size limit.
void TakeOptions(const Sandbox& box, const RunOptions& o, Launch& l) {
  AddSeamEnv(o, l.env);
  l.cwd = box.work();
  l.stdout_to_terminal = o.stdout_to_terminal;
  l.stdin_from_terminal = o.stdin_from_terminal;
  l.stdout_closed = o.stdout_closed;
  l.file_size_limit = o.file_size_limit;
}

// The runs of the case now running, each with the target and the tail it
// was started with, kept for the report of a case that fails.
struct RunRecord {
  std::string started;
  Outcome outcome;
};

std::vector<RunRecord>& Runs() {
  static std::vector<RunRecord> runs;
  return runs;
}

// Starts the run of `launch`, kept for the report.
std::unique_ptr<Process> StartRecorded(Launch& launch, const std::string& target,
                                       const std::string& tail, const RunOptions& o) {
  std::string started = target + " '" + tail + "'";
  if (!o.fail.empty()) started += " failing " + o.fail;
  if (!o.under.empty()) started += " under " + o.under.front();
  KeepForTheReport(launch, started);
  return std::make_unique<Process>(launch);
}

// Wine's traces of the calls the tests check, which fill a run's standard
// error; what is left is what Wine and the program said.
bool IsCallTrace(const std::string& line) {
  static const std::regex trace(
      R"(^[0-9a-f]+:(Call |Ret  |trace:(relay|exec):|Starting (thread|process) ))");
  return std::regex_search(line, trace);
}

std::string Printable(const std::string& bytes) {
  return ::testing::PrintToString(bytes.substr(0, 400)) +
         (bytes.size() > 400 ? " ..." : "");
}

void Report(std::ostream& out, const RunRecord& run) {
  const Outcome& o = run.outcome;
  out << "  run " << run.started << ": exit status " << o.exit_code;
  if (o.signal != 0) out << ", ended by signal " << o.signal;
  out << "\n    standard output: " << Printable(o.out) << "\n";
  std::vector<std::string> said;
  for (const std::string& line : Lines(o.err))
    if (!IsCallTrace(line)) said.push_back(line);
  out << "    standard error without the call traces (" << said.size()
      << " lines" << (said.size() > 30 ? ", the last 30" : "") << "):\n";
  for (size_t i = said.size() > 30 ? said.size() - 30 : 0; i < said.size(); ++i)
    out << "      | " << said[i] << "\n";
}

// Prints every run of a case that failed, so that a start that went wrong
// (under a loaded Wine, most often) can be read from the log.
class RunReport : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { Runs().clear(); }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (!test.result()->Failed() || Runs().empty()) return;
    std::cout << "The runs of " << test.test_suite_name() << "."
              << test.name() << ":\n";
    // A sweep that failed at its last run needs no more than the runs
    // before it that led there; of a crowd's, one that wrote nothing at
    // all is shown wherever it started.
    constexpr size_t kShown = 20;
    size_t first = Runs().size() > kShown ? Runs().size() - kShown : 0;
    if (first > 0)
      std::cout << "  (of the first " << first << " runs only those that wrote nothing)\n";
    for (size_t i = 0; i < Runs().size(); ++i)
      if (i >= first || Runs()[i].outcome.out.empty()) Report(std::cout, Runs()[i]);
    std::cout << std::flush;
  }
};

// The desktop opener on POSIX is whatever xdg-open comes first on PATH; the
// tests put one there that records its arguments and exits with
// MSGLIFT_OPENER_EXIT (0 without it), as xdg-open does once its reader has
// started or failed.
// With MSGLIFT_PROBE set it then writes its pid there and turns into a
// sleeping process, as one whose reader stays in the foreground, so that a
// test can look at what it inherited.
const char kRecordingOpener[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> \"$MSGLIFT_OPENED\"\n"
    "[ -n \"$MSGLIFT_PROBE\" ] || exit \"${MSGLIFT_OPENER_EXIT:-0}\"\n"
    "echo $$ > \"$MSGLIFT_PROBE.new\"\n"
    "mv \"$MSGLIFT_PROBE.new\" \"$MSGLIFT_PROBE\"\n"
    "exec sleep 30\n";

// A shell that holds `path` by `script` (with the path as $0) until it is
// ended, once it said so.
std::unique_ptr<Process> HoldBy(const Sandbox& box, const std::string& script,
                                const std::string& path) {
  Launch l;
  l.argv = {"/bin/sh", "-c", script, path};
  l.cwd = box.work();
  auto holder = std::make_unique<Process>(l);
  holder->PumpUntil([](const Outcome& o) { return !o.out.empty(); }, 10000);
  return holder;
}

class NativeTarget : public Target {
 public:
  explicit NativeTarget(std::string binary, std::string fault)
      : binary_(std::move(binary)), fault_(std::move(fault)) {}

  std::string name() const override { return "native"; }
  bool windows() const override { return false; }
  char separator() const override { return '/'; }
  bool names_ignore_case() const override { return false; }
  bool read_only_holds() const override { return true; }
  bool ShellOpens(const Sandbox&, const std::string&) const override {
    return true;
  }

  std::unique_ptr<Process> Start(const Sandbox& box, const std::string& tail,
                                 const RunOptions& o) const override {
    if (o.opener) InstallOpener(box);
    Launch l;
    l.argv = o.under;
    l.argv.push_back(Seamless(o) ? binary_ : fault_);
    // Arguments are joined by single spaces: one argument is the tail.
    if (!tail.empty()) l.argv.push_back(tail);
    // The case's own environment last, so that it may name another record.
    l.env = {"PATH=" + box.root() + (o.opener ? "/bin:/usr/bin:/bin" : "/bin"),
             "MSGLIFT_OPENED=" + box.root() + "/opened"};
    // LeakSanitizer cannot stop a traced program to look for leaks: it
    // ends the run with status 1 instead, or hangs it.
    if (!o.under.empty()) l.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    l.env.insert(l.env.end(), o.env.begin(), o.env.end());
    TakeOptions(box, o, l);
    l.terminal = true;
    // A key typed in advance ends a key wait at once.
    if (!o.terminal) l.typed = "k";
    return StartRecorded(l, name(), tail, o);
  }

  Result Read(const Sandbox& box, const Outcome& outcome) const override {
    Result r{.outcome = outcome};
    r.beeps = static_cast<int>(Count(outcome.terminal, "\a"));
    r.waited = outcome.typed_left == 0;
    // What has shown so far: the opener runs detached, and a case that
    // expects one waits for it with AwaitOpened.
    r.opened = r.shown = Opened(box);
    return r;
  }

  // The opener records what it was given: the request and what the reader
  // gets are one.
  void AwaitOpened(const Sandbox& box, Result& r,
                   size_t expected) const override {
    for (int i = 0; i < 500 && r.opened.size() < expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r.opened = r.shown = Opened(box);
    }
  }

  pid_t ProgramPid(const Sandbox&, const Process& run) const override {
    return run.pid();
  }

  std::string ShortName(const Sandbox&, const std::string&) const override {
    return "";
  }

  // POSIX has no deletion that waits for the holder: `share_delete` is
  // Windows' alone.
  std::unique_ptr<Process> Hold(const Sandbox& box, const std::string& path,
                                bool) const override {
    Launch l;
    return HoldBy(box, "exec 3<>\"$0\"; echo held; exec sleep 60", path);
  }

  std::unique_ptr<Process> HoldLocked(const Sandbox& box,
                                      const std::string& path) const override {
    return HoldBy(box, "exec 3<>\"$0\"; flock -x 3; echo held; exec sleep 60",
                  path);
  }

 private:
  // The recorded paths, relative to the work folder where they lie in it.
  static std::vector<std::string> Opened(const Sandbox& box) {
    std::vector<std::string> opened;
    for (std::string line : Lines(ReadAll(box.root() + "/opened"))) {
      if (line.rfind(box.work() + "/", 0) == 0)
        line = line.substr(box.work().size() + 1);
      opened.push_back(line);
    }
    return opened;
  }

  void InstallOpener(const Sandbox& box) const {
    std::string bin = box.root() + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << kRecordingOpener;
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  }

  std::string binary_, fault_;
};

// The native program run as another user: copies of its binaries where
// that user may run them, each run started under setpriv with the user's
// ids and groups, with a state folder of the user's own.
class UserTarget : public NativeTarget {
 public:
  UserTarget(const std::string& folder, const User& user)
      : NativeTarget(folder + "/msglift", folder + "/msglift-fault"),
        user_(user),
        home_(folder + "/home") {}

  std::string name() const override { return "native as " + std::to_string(user_.uid); }

  std::unique_ptr<Process> Start(const Sandbox& box, const std::string& tail,
                                 const RunOptions& o) const override {
    RunOptions as = o;
    std::string groups;
    for (gid_t group : user_.groups)
      groups += (groups.empty() ? "" : ",") + std::to_string(group);
    as.under = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_.uid),
                "--regid=" + std::to_string(user_.gid),
                groups.empty() ? "--clear-groups" : "--groups=" + groups, "--"};
    as.under.insert(as.under.end(), o.under.begin(), o.under.end());
    as.opener = false;
    as.env.insert(as.env.begin(), "XDG_STATE_HOME=" + home_ + "/state");
    return NativeTarget::Start(box, tail, as);
  }

  const std::string& home() const { return home_; }

 private:
  User user_;
  std::string home_;
};

// Runs that share nothing: each is started as a run on its own is.
class SeparateRuns : public RunSeries {
 public:
  SeparateRuns(const Target& target, const Sandbox& box)
      : target_(target), box_(box) {}
  Outcome Run(const std::string& tail, const RunOptions& options) override {
    return target_.Run(box_, tail, options).outcome;
  }

 private:
  const Target& target_;
  const Sandbox& box_;
};

// A relay trace shows a string's backslashes doubled.
std::string Unescape(const std::string& traced) {
  std::string plain;
  for (size_t i = 0; i < traced.size(); ++i) {
    if (traced[i] == '\\' && i + 1 < traced.size()) ++i;
    plain += traced[i];
  }
  return plain;
}

std::string WindowsPath(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// The calls of COM and the shell that the program itself made on its main
// thread (the one that sets the console modes, or, in a run that sets none,
// the one that calls COM first), in order; calls made inside them, and
// those of Wine's own services that share the trace, are left out.
std::vector<std::string> DesktopCalls(const std::string& trace) {
  static const std::regex call(
      R"re(^([0-9a-f]+):(Call|Ret ) [A-Za-z0-9]+\.(CoInitializeEx|CoUninitialize|ShellExecuteA|ShellExecuteExA|__wine_unix_spawnvp|SetConsoleMode)\(([^)]*)\))re");
  std::vector<std::string> calls;
  std::string main_thread;
  for (const std::string& line : Lines(trace)) {
    std::smatch m;
    if (std::regex_search(line, m, call) && m[3] == "SetConsoleMode") {
      main_thread = m[1];
      break;
    }
  }
  int depth = 0;
  for (const std::string& line : Lines(trace)) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    if (main_thread.empty() && m[3] == "CoInitializeEx") main_thread = m[1];
    if (m[1] != main_thread || m[3] == "SetConsoleMode") continue;
    if (m[2] == "Ret ") {
      --depth;
      continue;
    }
    if (depth++ > 0) continue;
    std::string name = m[3];
    if (name == "CoInitializeEx") {
      // A pointer, then a DWORD whose slot's upper half is not its own.
      std::smatch a;
      std::string args = m[4];
      static const std::regex two(R"(([0-9a-f]+),([0-9a-f]+))");
      if (std::regex_match(args, a, two))
        name += "(" + std::to_string(std::stoull(a[1], nullptr, 16)) + "," +
                std::to_string(std::stoull(a[2], nullptr, 16) & 0xFFFFFFFF) + ")";
      else
        name += "(" + args + ")";
    }
    calls.push_back(name);
  }
  return calls;
}

// The answers of the runs that the program had make its requests apart,
// under Wine (the Unix start of another run of it, which tells its answer
// by its exit status: 0 shown, 1 not), in order; a start that found no
// run to start is no request.
std::vector<bool> ApartAnswers(const std::string& trace) {
  static const std::regex answer(
      R"re(:Ret  ntdll\.__wine_unix_spawnvp\(\) retval=0*([0-9a-f]+) )re");
  std::vector<bool> answers;
  for (const std::string& line : Lines(trace)) {
    std::smatch m;
    if (std::regex_search(line, m, answer) && (m[1] == "0" || m[1] == "1"))
      answers.push_back(m[1] == "0");
  }
  return answers;
}

// The ending of a Windows path's last part, with its dot.
std::string EndingOf(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t part = path.rfind('\\');
  return dot == std::string::npos || (part != std::string::npos && dot < part)
             ? ""
             : path.substr(dot);
}

// A Windows path relative to the work folder where it lies in it.
std::string InWork(const Sandbox& box, const std::string& path) {
  std::string work = WindowsPath(box.work()) + "\\";
  return path.rfind(work, 0) == 0 ? path.substr(work.size()) : path;
}

// A Windows build: its programs, the tools its runs are started with, and
// the folder and Windows version that pick its Wine prefix.
struct WindowsBuild {
  std::string binary, fault, launcher, holder, folder, version;
};

// The build under test, as CTest names it.
WindowsBuild BuildUnderTest() {
  return {Env("MSGLIFT_BIN"),      Env("MSGLIFT_FAULT_BIN"),
          Env("MSGLIFT_LAUNCHER"), Env("MSGLIFT_HOLDER"),
          Env("MSGLIFT_BUILD_DIR"), Env("MSGLIFT_WINE_VERSION")};
}

// The build in `folder`, in the prefix of Wine's own Windows version.
WindowsBuild BuildIn(const std::string& folder) {
  return {folder + "/msglift.exe", folder + "/tests/msglift-fault.exe",
          folder + "/tests/tools/launcher.exe",
          folder + "/tests/tools/holder.exe", folder, ""};
}

// Under Wine the calls themselves show in a relay trace on standard error.
class WineTarget : public Target {
 public:
  explicit WineTarget(WindowsBuild build)
      : build_(std::move(build)), wine_run_(Env("MSGLIFT_WINE_RUN")) {}

  std::string name() const override { return "windows"; }
  bool windows() const override { return true; }
  char separator() const override { return '\\'; }
  bool names_ignore_case() const override { return true; }
  // Wine run as root writes read-only files all the same.
  bool read_only_holds() const override { return geteuid() != 0; }
  bool ShellOpens(const Sandbox& box, const std::string& path) const override {
    constexpr size_t kMaxPath = 260;  // the terminating zero included
    return WindowsPath(box.work() + "/" + path).size() < kMaxPath;
  }

  std::unique_ptr<Process> Start(const Sandbox& box, const std::string& tail,
                                 const RunOptions& o) const override {
    if (!o.under.empty()) BringUpServer(box);
    Launch l;
    // The launcher hands the child this command line exactly as written.
    l.argv = o.under;
    l.argv.insert(l.argv.end(), {wine_run_, build_.launcher});
    std::string program = Seamless(o) ? build_.binary : build_.fault;
    std::string line = "\"" + WindowsPath(program) + "\"";
    if (!tail.empty()) line += " " + tail;
    l.env = Prefix();
    l.env.insert(l.env.end(), o.env.begin(), o.env.end());
    l.env.push_back("MSGLIFT_CMDLINE=" + line);
    l.env.push_back("MSGLIFT_SANDBOX=" + box.root());
    // The shell's own trace of each request it takes, whichever call made
    // it, beside the calls themselves.
    l.env.push_back("WINEDEBUG=+relay,+exec");
    // The reader that the shell starts inherits the environment.
    l.env.push_back("MSGLIFT_RECORD=" + WindowsPath(Record(box)));
    TakeOptions(box, o, l);
    l.terminal = o.terminal;
    return StartRecorded(l, name(), tail, o);
  }

  // A request is the one wanted when it asks for "Open" on the file, with
  // no window, parameters or folder, shown normally, and either names the
  // class of the file's ending (as under Wine, where the shell would
  // otherwise run an executable file first) or is the plain request
  // (ShellExecuteA, as on Windows).
  Result Read(const Sandbox& box, const Outcome& outcome) const override {
    Result r{.outcome = outcome};
    r.beeps = static_cast<int>(Count(outcome.err, "Call user32.MessageBeep(ffffffff)"));
    r.waited = outcome.typed_left == 0 && Count(outcome.err, ".Sleep(00000001)") > 0;
    static const std::regex shell(
        R"re(trace:exec:SHELL_execute mask=0x([0-9a-f]+) hwnd=([0-9a-f]+) verb=L"([^"]*)" file=L"([^"]*)" parm=\(null\) dir=\(null\) show=0x([0-9a-f]+) class=(.*)$)re");
    for (const std::string& line : Lines(outcome.err)) {
      std::smatch m;
      if (!std::regex_search(line, m, shell)) continue;
      std::string file = Unescape(m[4]);
      std::string ending = EndingOf(file);
      bool by_class = m[1] == "00000401" && !ending.empty() &&
                      m[6] == "L\"" + ending + "\"";
      bool plain = m[1] == "00000400" && m[6] == "not used";
      bool exact = std::stoull(m[2], nullptr, 16) == 0 && m[3] == "Open" &&
                   std::stoull(m[5], nullptr, 16) == 1 && (by_class || plain);
      r.opened.push_back(exact ? InWork(box, file) : "unexpected: " + line);
    }
    // A request made apart is known by the file its reader was given.
    for (bool shown : ApartAnswers(outcome.err))
      r.opened.push_back(shown ? kAwaitedApart : kNotShownApart);
    r.desktop_calls = DesktopCalls(outcome.err);
    r.shown = Shown(box);
    ResolveApart(r);
    return r;
  }

  // The trace is written before the program ends; the reader's line comes
  // a little after it.
  void AwaitOpened(const Sandbox& box, Result& r,
                   size_t expected) const override {
    for (int i = 0; i < 1000 && r.shown.size() < expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r.shown = Shown(box);
    }
    ResolveApart(r);
  }

  // Wine starts msglift.exe as a Unix process of its own; it carries the
  // run's sandbox in its environment.
  pid_t ProgramPid(const Sandbox& box, const Process&) const override {
    std::string marker = "MSGLIFT_SANDBOX=" + box.root() + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Its program, the first field of its command line: not the
      // launcher, nor the reader the shell started for the spool file.
      std::string command = ReadAll(entry.path() / "cmdline");
      std::string program = command.substr(0, command.find('\0'));
      program = program.substr(0, program.find(' '));
      if (!program.ends_with("msglift.exe") &&
          !program.ends_with("msglift-fault.exe"))
        continue;
      if (ReadAll(entry.path() / "environ").find(marker) != std::string::npos)
        return static_cast<pid_t>(std::stol(name));
    }
    return 0;
  }

  // As the folder listing of Wine's command shell shows it: a row with an
  // alias ends with the alias, spaces and the long name.
  std::string ShortName(const Sandbox& box,
                        const std::string& name) const override {
    Launch l;
    l.argv = {wine_run_, build_.launcher};
    l.env = Prefix();
    l.env.push_back("MSGLIFT_CMDLINE=cmd.exe /c dir /x");
    l.cwd = box.work();
    static const std::regex row(R"(\s(\S+~\S+)\s+(\S+)\r?$)");
    for (const std::string& line : Lines(RunToEnd(l).out)) {
      std::smatch m;
      if (std::regex_search(line, m, row) && m[2] == name) return m[1];
    }
    return "";
  }

  std::unique_ptr<RunSeries> StartSeries(const Sandbox& box) const override;

  std::unique_ptr<Process> Hold(const Sandbox& box, const std::string& path,
                                bool share_delete) const override {
    Launch l;
    l.argv = {wine_run_, build_.holder, WindowsPath(path), "60"};
    if (share_delete) l.argv.push_back("share-delete");
    l.env = Prefix();
    l.cwd = box.work();
    auto holder = std::make_unique<Process>(l);
    holder->PumpUntil(
        [](const Outcome& o) { return o.out.find("held") != std::string::npos; },
        30000);
    return holder;
  }

  std::unique_ptr<Process> HoldLocked(const Sandbox& box,
                                      const std::string& path) const override {
    return Hold(box, path, false);
  }

 private:
  // What picks the build's Wine prefix, for wine-run.sh.
  std::vector<std::string> Prefix() const {
    return {"MSGLIFT_BUILD_DIR=" + build_.folder,
            "MSGLIFT_WINE_VERSION=" + build_.version};
  }

  // The prefix's Wine server, started by a plain run of the launcher (with
  // no command line it ends at once). A run under a command of its own
  // must not be the one to start it: the server would keep that command's
  // limits or namespace for every run of every case after it, and under
  // prlimit's processor time it ends, taking every run it serves with it,
  // once it has used that time. It stays for its linger after the last
  // run, far longer than the next start takes.
  void BringUpServer(const Sandbox& box) const {
    Launch l;
    l.argv = {wine_run_, build_.launcher};
    l.env = Prefix();
    l.cwd = box.work();
    RunToEnd(l);
  }

  // Where recorder.exe, the reader of ".eml" files, writes its lines.
  static std::string Record(const Sandbox& box) { return box.root() + "/shown"; }

  // Each request made apart that was shown, by the file the reader got for
  // it: a run makes one request at most, so the readers' lines follow the
  // requests in order.
  static void ResolveApart(Result& r) {
    for (size_t i = 0; i < r.opened.size(); ++i)
      if (r.opened[i] == kAwaitedApart && i < r.shown.size())
        r.opened[i] = r.shown[i];
  }
  // A request made apart whose reader has not (yet) shown the file.
  static constexpr const char* kAwaitedApart = "(asked apart; no reader showed it yet)";

  // The file each reader start was given (its command line reads
  // "<recorder>" "<file>"), relative to the work folder where it lies in
  // it; a line of another form whole.
  static std::vector<std::string> Shown(const Sandbox& box) {
    static const std::regex started(R"re(^"[^"]*" "([^"]*)"\t)re");
    std::vector<std::string> shown;
    for (const std::string& line : Lines(ReadAll(Record(box)))) {
      std::smatch m;
      if (!std::regex_search(line, m, started)) {
        shown.push_back("unexpected: " + line);
        continue;
      }
      shown.push_back(InWork(box, m[1]));
    }
    return shown;
  }

  WindowsBuild build_;
  std::string wine_run_;
  friend class WineSeries;
};

// The launcher's series: one request line a run, answered by "exit <code>"
// once the run has ended, its output in a file of the sandbox. A launcher
// that is gone is started anew for the next run.
class WineSeries : public RunSeries {
 public:
  WineSeries(const WineTarget& target, const Sandbox& box)
      : target_(target), box_(box) {}

  Outcome Run(const std::string& tail, const RunOptions& o) override {
    if (!launcher_ || !launcher_->Running()) Start();
    const std::string& program = Seamless(o) ? target_.build_.binary : target_.build_.fault;
    launcher_->Send("MSGLIFT_FAIL=" + o.fail + "\tMSGLIFT_WAIT_MS=" +
                    (o.wait_ms >= 0 ? std::to_string(o.wait_ms) : "") +
                    "\t\"" + WindowsPath(program) + "\" " + tail + "\n");
    ++requests_;
    std::string answers;
    bool answered = launcher_->PumpUntil(
        [&](const Outcome& so_far) {
          answers = so_far.out;
          return static_cast<int>(Count(answers, "\n")) >= requests_;
        },
        60000);
    Outcome outcome;
    if (answered) {
      size_t last = answers.rfind('\n', answers.size() - 2);
      last = last == std::string::npos ? 0 : last + 1;
      outcome.exit_code = std::stoi(answers.substr(last + std::strlen("exit ")));
      outcome.out = ReadAll(Output());
    } else {
      launcher_.reset();
    }
    Runs().push_back({target_.name() + " (series) '" + tail + "'", outcome});
    return outcome;
  }

 private:
  std::string Output() const { return box_.root() + "/series-output"; }

  void Start() {
    Launch l;
    l.argv = {target_.wine_run_, target_.build_.launcher};
    l.env = target_.Prefix();
    l.env.insert(l.env.end(), {"MSGLIFT_SERIES=1",
                               "MSGLIFT_STDOUT=" + WindowsPath(Output()),
                               "MSGLIFT_SANDBOX=" + box_.root()});
    l.cwd = box_.work();
    l.stdin_pipe = true;
    l.timeout_seconds = 30;
    launcher_ = std::make_unique<Process>(l);
    requests_ = 0;
  }

  const WineTarget& target_;
  const Sandbox& box_;
  std::unique_ptr<Process> launcher_;
  int requests_ = 0;
};

std::unique_ptr<RunSeries> WineTarget::StartSeries(const Sandbox& box) const {
  return std::make_unique<WineSeries>(*this, box);
}

}  // namespace

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

long long SizeOf(const std::string& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  return error ? -1 : static_cast<long long>(size);
}

// Every program the case starts inherits the state folder: no run of a
// test ever keeps a journal in the user's own.
Sandbox::Sandbox() {
  fs::create_directories(work());
  setenv("XDG_STATE_HOME", (root() + "/state").c_str(), 1);
}

Result Target::Run(const Sandbox& box, const std::string& tail,
                   const RunOptions& options) const {
  return Read(box, Start(box, tail, options)->Finish());
}

void ReportRunsOfFailedCases() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RunReport);
}

void KeepForTheReport(Launch& launch, const std::string& started) {
  launch.finished = [started](const Outcome& o) { Runs().push_back({started, o}); };
}

bool FaultReached(const Outcome& outcome, const std::string& fail) {
  for (size_t start = 0; start <= fail.size();) {
    size_t comma = std::min(fail.find(',', start), fail.size());
    const std::string said =
        "msglift-fault: " + fail.substr(start, comma - start) + " reached";
    if (outcome.err.find(said) == std::string::npos) return false;
    start = comma + 1;
  }
  return true;
}

std::unique_ptr<RunSeries> Target::StartSeries(const Sandbox& box) const {
  return std::make_unique<SeparateRuns>(*this, box);
}

std::unique_ptr<Target> NativeTargetAs(const Sandbox& box, const User& user) {
  const std::string folder = box.root() + "/as-" + std::to_string(user.uid);
  fs::create_directories(folder + "/home");
  fs::permissions(box.root(), fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  for (const char* binary : {"MSGLIFT_BIN", "MSGLIFT_FAULT_BIN"}) {
    const std::string from = Env(binary);
    const std::string to = folder + (std::string(binary) == "MSGLIFT_BIN" ? "/msglift" : "/msglift-fault");
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
  }
  if (chown((folder + "/home").c_str(), user.uid, user.gid) != 0) return nullptr;
  fs::permissions(folder + "/home", fs::perms(0700));
  return std::make_unique<UserTarget>(folder, user);
}

std::string StateOf(const Sandbox& box, const User& user) {
  return box.root() + "/as-" + std::to_string(user.uid) + "/home/state/msglift";
}

const Target& TheTarget() {
  static std::unique_ptr<Target> target = [] () -> std::unique_ptr<Target> {
    std::string binary = Env("MSGLIFT_BIN"), fault = Env("MSGLIFT_FAULT_BIN");
    if (binary.ends_with(".exe"))
      return std::make_unique<WineTarget>(BuildUnderTest());
    return std::make_unique<NativeTarget>(binary, fault);
  }();
  return *target;
}

std::string BinaryName() { return Env("MSGLIFT_BINARY"); }

const Target* NativeBuild() {
  static const std::unique_ptr<Target> native =
      Env("MSGLIFT_NATIVE_BIN").empty()
          ? nullptr
          : std::make_unique<NativeTarget>(Env("MSGLIFT_NATIVE_BIN"),
                                           Env("MSGLIFT_NATIVE_FAULT_BIN"));
  return native.get();
}

const Target* PartnerBuild() {
  static const std::unique_ptr<Target> partner =
      Env("MSGLIFT_PARTNER_BUILD").empty()
          ? nullptr
          : std::make_unique<WineTarget>(BuildIn(Env("MSGLIFT_PARTNER_BUILD")));
  return partner.get();
}

}  // namespace msglift::test
