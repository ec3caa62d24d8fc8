#include "mid_copy.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>

namespace msglift::test {

namespace {

namespace fs = std::filesystem;

const char kStrace[] = "/usr/bin/strace";

// The file a name in the work folder stands for, through links; the name
// itself where nothing is there yet.
std::string Behind(const Sandbox& box, const std::string& name) {
  std::error_code error;
  fs::path path = fs::weakly_canonical(box.Path(name), error);
  return error ? box.Path(name) : path.string();
}

bool InFile(const std::string& path, const std::string& file) {
  return !path.empty() && (path == file || fs::path(path).parent_path() == file);
}

// The process strace started.
pid_t ChildOf(pid_t strace) {
  std::string children = ReadAll("/proc/" + std::to_string(strace) + "/task/" +
                                 std::to_string(strace) + "/children");
  return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
}

std::unique_ptr<StoppedRun> StopNative(const Target& by, const Sandbox& box,
                                       const MidCopy& at,
                                       const std::function<void()>& prepare) {
  const std::string trace = box.root() + "/stop-trace";
  prepare();
  const std::string file = Behind(box, at.file);
  // Its desktop request, if any, goes to a record of its own: the case
  // reads only the stopped run's.
  RunOptions traced;
  traced.env = {"MSGLIFT_OPENED=" + trace + "-opened"};
  traced.under = {kStrace, "-qq", "-o", trace, "-y", "-e", "trace=write"};
  by.Start(box, at.tail, traced)->Finish();
  int when = 0, seen = 0;
  for (const TracedCall& call : CallsOf(ReadAll(trace))) {
    if (call.name == "write" && InFile(call.file, file) && ++seen == at.writes) {
      when = call.ordinal;
      break;
    }
  }
  if (when == 0) {
    ADD_FAILURE() << "the traced run made " << seen << " writes to " << at.file
                  << ", not " << at.writes;
    return nullptr;
  }
  prepare();
  RunOptions stopping;
  stopping.under = {kStrace, "-qq", "-o", trace, "-e", "trace=write", "-e",
                    "inject=write:signal=SIGSTOP:when=" + std::to_string(when)};
  auto run = by.Start(box, at.tail, stopping);
  pid_t program = 0;
  bool stopped = run->PumpUntil(
      [&](const Outcome&) {
        if (program == 0) program = ChildOf(run->pid());
        return program != 0 &&
               ReadAll(trace).find("--- stopped by SIGSTOP ---") != std::string::npos;
      },
      30000);
  if (!stopped) {
    ADD_FAILURE() << "the run was not stopped at its write " << when;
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
  // The seam knows a file by the name the program opens it with, which
  // under Wine is the name it was given, a link's too.
  const std::string name = at.file.substr(at.file.find_last_of("/\\") + 1);
  RunOptions stalled;
  stalled.fail = "stall:" + name + ":" + std::to_string(at.writes + 1);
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
