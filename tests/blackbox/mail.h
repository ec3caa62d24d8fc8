// What the mailbox tests share: messages that tell their own names, a
// mailbox in a sandbox, runs of the native program under strace (ended on
// entering a chosen system call), and another mail program's delivery.
#ifndef MSGLIFT_TESTS_BLACKBOX_MAIL_H_
#define MSGLIFT_TESTS_BLACKBOX_MAIL_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "target.h"

namespace msglift::test {

inline const std::string kOld =
    "From old@example.org Mon Dec 14 08:00:00 2026\nkept\n";

// Another program's message, ended by an empty line as mbox writers end
// theirs.
inline const std::string kOther =
    "From other@example.org Thu Dec 17 09:30:00 2026\n"
    "delivered the moment the run was gone\n\n";

inline std::string MailboxLine(const std::string& mailbox) {
  return "Die Mailbox " + mailbox + " konnte nicht beschrieben werden!";
}

// A message that tells its own name from its first line on and crosses a
// chunk of the copy, so that a message cut or mixed with another shows.
inline std::string Message(const std::string& name, size_t lines = 1000) {
  std::string text = "From " + name + "@example.org Thu Dec 17 09:12:44 2026\n";
  for (size_t i = 0; i < lines; ++i) text += "body of " + name + " line\n";
  return text;
}

// The messages of an mbox, split at each "From " that begins a line.
inline std::vector<std::string> MessagesOf(const std::string& mbox) {
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < mbox.size()) {
    size_t next = mbox.find("\nFrom ", start);
    size_t end = next == std::string::npos ? mbox.size() : next + 1;
    messages.push_back(mbox.substr(start, end - start));
    start = end;
  }
  return messages;
}

inline long long Size(const std::string& bytes) {
  return static_cast<long long>(bytes.size());
}

class SharedMailbox : public ::testing::Test {
 protected:
  void SetUp() override { Write("QRX.EXE", ""); }
  void Write(const std::string& name, const std::string& bytes) {
    WriteFile(box_.Path(name), bytes);
  }
  std::string Read(const std::string& name) { return ReadAll(box_.Path(name)); }
  bool Exists(const std::string& name) {
    std::error_code ignored;
    return std::filesystem::exists(
        std::filesystem::symlink_status(box_.Path(name), ignored));
  }

  const Target& target_ = TheTarget();
  Sandbox box_;
};

// A run of the native program (MSGLIFT_BIN, or the fault seam's binary with
// `fail`) under strace, writing its trace to `trace`; with `call` set, the
// run gets `signal` on entering call number `nth` of that name.
struct TracedRun {
  std::vector<std::string> args = {"killed", "box", "/NS"};
  std::string call;
  int nth = 0;
  std::string signal = "SIGKILL";
  std::string fail;
  std::vector<std::string> options;  // strace's own: "-y", "-e", "trace=..."
};

inline Launch TracedLaunch(const Sandbox& box, const TracedRun& t) {
  Launch l;
  l.argv = {"/usr/bin/strace", "-qq", "-o", box.root() + "/trace"};
  l.argv.insert(l.argv.end(), t.options.begin(), t.options.end());
  if (!t.call.empty())
    l.argv.insert(l.argv.end(), {"-e", "inject=" + t.call + ":signal=" +
                                           t.signal + ":when=" +
                                           std::to_string(t.nth)});
  l.argv.push_back(std::getenv(t.fail.empty() ? "MSGLIFT_BIN" : "MSGLIFT_FAULT_BIN"));
  l.argv.insert(l.argv.end(), t.args.begin(), t.args.end());
  if (!t.fail.empty()) l.env.push_back("MSGLIFT_FAIL=" + t.fail);
  l.cwd = box.work();
  return l;
}

// The number of the write that follows the message's first chunk (32000
// bytes) in the traced run `t`: the write a kill then leaves a fragment
// before. 0 when there is none.
inline int WriteAfterTheFirstChunk(const Sandbox& box, TracedRun t) {
  t.call.clear();
  RunToEnd(TracedLaunch(box, t));
  std::istringstream trace(ReadAll(box.root() + "/trace"));
  int writes = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.rfind("write(", 0) != 0) continue;
    ++writes;
    if (line.find(", 32000) = 32000") != std::string::npos) return writes + 1;
  }
  return 0;
}

class KilledRun : public SharedMailbox {
 protected:
  void SetUp() override {
    SharedMailbox::SetUp();
    if (target_.windows()) GTEST_SKIP() << "strace follows the native program";
    Write("killed", Message("killed", 2000));
    Write("next", Message("next", 10));
  }
  void Reset() {
    Write("box", kOld);
    Write("box.snm", "index");
  }
  int WriteAfterTheFirstChunk() {
    Reset();
    return test::WriteAfterTheFirstChunk(box_, {});
  }
  // The run under strace, with SIGKILL on entering call `nth` of `name`
  // when `name` is set.
  Outcome Traced(const std::string& name, int nth) {
    TracedRun t;
    t.call = name;
    t.nth = nth;
    if (!name.empty()) t.options = {"-e", "trace=" + name};
    return RunToEnd(TracedLaunch(box_, t));
  }
};

// A delivery as Debian's liblockfile programs make it: `dotlockfile -p`
// takes the mailbox's dot lock for this process, removing first one whose
// process is gone; the message file `message` is appended, and the lock is
// given up. False when the lock could not be taken.
inline bool DeliverAsLiblockfile(const Sandbox& box, const std::string& mailbox,
                                 const std::string& message) {
  Launch lock;
  lock.argv = {"/usr/bin/dotlockfile", "-p", "-l", box.Path(mailbox) + ".lock"};
  if (RunToEnd(lock).exit_code != 0) return false;
  std::ofstream(box.Path(mailbox), std::ios::app | std::ios::binary)
      << ReadAll(box.Path(message));
  Launch unlock;
  unlock.argv = {"/usr/bin/dotlockfile", "-u", box.Path(mailbox) + ".lock"};
  return RunToEnd(unlock).exit_code == 0;
}

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_BLACKBOX_MAIL_H_
