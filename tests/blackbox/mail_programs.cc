#include "mail_programs.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace msglift::test {

std::string Numbered(const std::string& name, size_t lines) {
  std::string text = "From " + name + "@example.org Thu Dec 17 09:12:44 2026\n";
  for (size_t i = 0; i < lines; ++i) text += name + " says line " + std::to_string(i) + "\n";
  return text;
}

const std::string& Big() {
  static const std::string big = Numbered("big", 1500000);
  return big;
}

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

pid_t MailboxCase::StopMidCopy(const Target& by, Process& run) {
  const long long old = static_cast<long long>(kOld.size());
  pid_t pid = 0;
  while (run.Running() && (pid == 0 || SizeOf(box_.Path("box")) <= old)) {
    // A run whose output is not read waits at its next line (under Wine
    // the traces of a prefix that comes up fill a pipe at once).
    run.Collect();
    if (pid == 0) pid = by.ProgramPid(box_, run);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (pid == 0) return 0;
  kill(pid, SIGSTOP);
  long long size = SizeOf(box_.Path("box"));
  if (size > old && size < old + static_cast<long long>(Big().size()) + 1)
    return pid;
  kill(pid, SIGCONT);
  return 0;
}

std::unique_ptr<Process> MailboxCase::StartStoppedMidCopy(
    pid_t* pid, const Target& by, const std::string& mailbox) {
  Write("big", Big());
  for (int attempt = 0; attempt < 10; ++attempt) {
    Write("box", kOld);
    auto run = by.Start(box_, "big " + mailbox + " /NS", {});
    if ((*pid = StopMidCopy(by, *run)) != 0) return run;
    run->Finish();
  }
  return nullptr;
}

bool MailboxCase::StillRunningAfter(Process& run, int milliseconds) {
  run.PumpUntil([](const Outcome&) { return false; }, milliseconds);
  return run.Running();
}

}  // namespace msglift::test
