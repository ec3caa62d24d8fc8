#include "mail_programs.h"

#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace msglift::test {

void ExpectMailbox(const std::string& actual, const std::string& expected) {
  if (actual == expected) return;
  size_t at = static_cast<size_t>(
      std::mismatch(actual.begin(), actual.end(), expected.begin(),
                    expected.end())
          .first -
      actual.begin());
  ADD_FAILURE() << actual.size() << " bytes, " << expected.size()
                << " expected; from byte " << at << ": "
                << ::testing::PrintToString(actual.substr(at, 60))
                << " where " << ::testing::PrintToString(expected.substr(at, 60))
                << " was expected";
}

void ExpectEachOnce(const std::string& mbox, const std::string& old,
                    const std::vector<std::string>& sent) {
  ASSERT_EQ(mbox.compare(0, old.size(), old), 0) << "the old mail changed";
  size_t total = old.size();
  for (const std::string& m : sent) {
    int found = 0;
    for (size_t at = mbox.find(m, old.size()); at != std::string::npos;
         at = mbox.find(m, at + 1))
      if (mbox[at - 1] == '\n') ++found;
    EXPECT_EQ(found, 1) << m.substr(0, m.find('\n'));
    total += m.size();
  }
  EXPECT_EQ(mbox.size(), total) << "bytes that are no whole message";
}

std::unique_ptr<Process> MailboxCase::StartStoppedMidCopy(
    pid_t* pid, const Target& by, const std::string& mailbox) {
  auto run = StopCopying(by, mailbox);
  if (!run) return nullptr;
  *pid = run->pid();
  return run->Release();
}

bool WaitsForALock(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream locks(ReadAll("/proc/locks"));
  const std::string mark = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(mark) != std::string::npos)
      return true;
  long call = -1;
  std::string name;
  std::istringstream(ReadAll(proc + "/syscall")) >> call;
  std::istringstream(ReadAll(proc + "/comm")) >> name;
  if (name == "dotlockfile" && (call == SYS_nanosleep || call == SYS_clock_nanosleep))
    return true;
  std::istringstream children(ReadAll(proc + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child = 0; children >> child;)
    if (WaitsForALock(child)) return true;
  return false;
}

bool MailboxCase::StillRunningAfter(Process& run, int milliseconds) {
  run.PumpUntil([](const Outcome&) { return false; }, milliseconds);
  return run.Running();
}

}  // namespace msglift::test
