#include "mid_copy.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <sstream>

namespace msglift::test {

namespace {

// The name the seam knows a file by: the name the program opens it with,
// a link's own too, without its folders.
std::string SeamName(const MidCopy& at) {
  return at.file.substr(at.file.find_last_of("/\\") + 1);
}

// Whether process `pid` is stopped, as /proc/<pid>/stat says.
bool Stopped(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.size() > name_end + 2 &&
         stat[name_end + 2] == 'T';
}

std::unique_ptr<StoppedRun> StopNative(const Target& by, const Sandbox& box,
                                       const MidCopy& at,
                                       const std::function<void()>& prepare) {
  prepare();
  RunOptions stopping;
  stopping.fail = "stop:" + SeamName(at) + ":" + std::to_string(at.writes + 1);
  const std::string reached = "msglift-fault: " + stopping.fail + " reached";
  auto run = by.Start(box, at.tail, stopping);
  const pid_t program = by.ProgramPid(box, *run);
  bool stopped = run->PumpUntil(
      [&](const Outcome& o) {
        return o.err.find(reached) != std::string::npos && Stopped(program);
      },
      30000);
  if (!stopped) {
    ADD_FAILURE() << "the run was not stopped before its write "
                  << at.writes + 1 << " to " << at.file;
    return nullptr;
  }
  return std::make_unique<StoppedRun>(std::move(run), program);
}

// Whether `text` appears in what a run wrote to standard error from
// `*from` on; `*from` moves on to where the next look can start.
bool Said(const Outcome& o, const std::string& text, size_t* from) {
  bool said = o.err.find(text, *from) != std::string::npos;
  *from = o.err.size() > text.size() ? o.err.size() - text.size() : 0;
  return said;
}

std::unique_ptr<StoppedRun> StopUnderWine(const Target& by, const Sandbox& box,
                                          const MidCopy& at,
                                          const std::function<void()>& prepare) {
  RunOptions stalled;
  stalled.fail = "stall:" + SeamName(at) + ":" + std::to_string(at.writes + 1);
  const std::string said = "msglift-fault: " + stalled.fail;
  for (int attempt = 0; attempt < 3; ++attempt) {
    prepare();
    auto run = by.Start(box, at.tail, stalled);
    pid_t program = 0;
    bool reached = false;
    size_t from = 0;
    run->PumpUntil(
        [&](const Outcome& o) {
          if (program == 0) program = by.ProgramPid(box, *run);
          reached = reached || Said(o, said + " reached", &from);
          return program != 0 && reached;
        },
        60000);
    if (program != 0 && reached) {
      kill(program, SIGSTOP);
      // What it wrote before the stop is in the pipe by now.
      bool over = false;
      run->PumpUntil([&](const Outcome& o) { return over = Said(o, said + " over", &from); },
                     300);
      if (!over) return std::make_unique<StoppedRun>(std::move(run), program);
      kill(program, SIGCONT);
    }
    run->Finish();
  }
  return nullptr;
}

}  // namespace

std::vector<TracedCall> CallsOf(const std::string& trace) {
  static const std::regex call(R"(^([a-z0-9_]+)\((?:(\d+)<([^>]*)>)?)");
  static const std::regex returned(R"(= \d+<([^>]*)>$)");
  std::vector<TracedCall> calls;
  std::map<std::string, int> made;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m, r;
    if (!std::regex_search(line, m, call)) continue;
    TracedCall c{m[1], line, ++made[m[1]], m[3], ""};
    if (std::regex_search(line, r, returned)) c.returned = r[1];
    calls.push_back(std::move(c));
  }
  return calls;
}

void StoppedRun::Signal(int signal_number) const { kill(program_, signal_number); }

Outcome StoppedRun::Finish() {
  kill(program_, SIGCONT);
  return run_->Finish();
}

std::unique_ptr<StoppedRun> StopMidCopy(const Target& by, const Sandbox& box,
                                        const MidCopy& at,
                                        const std::function<void()>& prepare) {
  return by.windows() ? StopUnderWine(by, box, at, prepare)
                      : StopNative(by, box, at, prepare);
}

std::optional<Outcome> SignalMidCopy(const Target& by, const Sandbox& box,
                                     const MidCopy& at,
                                     const std::function<void()>& prepare,
                                     int signal_number) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto run = StopMidCopy(by, box, at, prepare);
    if (!run) return std::nullopt;
    run->Signal(signal_number);
    Outcome o = run->Finish();
    // Nothing of a run comes after kill -9.
    if (!by.windows() || signal_number == SIGKILL || o.exit_code != 0) return o;
  }
  return std::nullopt;
}

}  // namespace msglift::test
