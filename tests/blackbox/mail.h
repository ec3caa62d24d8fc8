// What the mailbox tests share: messages that tell their own names, a
// mailbox in a sandbox, runs of the native program under strace (ended on
// entering a chosen system call), and another mail program's delivery.
#ifndef MSGLIFT_TESTS_BLACKBOX_MAIL_H_
#define MSGLIFT_TESTS_BLACKBOX_MAIL_H_

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mid_copy.h"
#include "sandbox_case.h"
#include "target.h"

namespace msglift::test {

inline const std::string kOld =
    "From old@example.org Mon Dec 14 08:00:00 2026\nkept\n";

// Another program's message, ended by an empty line as mbox writers end
// theirs.
inline const std::string kOther =
    "From other@example.org Thu Dec 17 09:30:00 2026\n"
    "delivered the moment the run was gone\n\n";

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

// A message of several chunks, named by its first line and each line
// numbered: a copy can be stopped after its first write and further on.
inline std::string Numbered(const std::string& name, size_t lines = 20) {
  std::string text = "From " + name + "@example.org Thu Dec 17 09:12:44 2026\n";
  for (size_t i = 0; i < lines; ++i) text += name + " says line " + std::to_string(i) + "\n";
  return text;
}
inline const std::string& Big() {
  static const std::string big = Numbered("big", 10000);
  return big;
}

class SharedMailbox : public SandboxCase {
 protected:
  // A run of `by` that copies Big() (the message file "big") into the
  // mailbox "box", given to it as `mailbox`, stopped once `writes` of its
  // writes to the mailbox are made: see StopMidCopy. Before each start the
  // mailbox holds kOld, beside its companion.
  std::unique_ptr<StoppedRun> StopCopying(const Target& by,
                                          const std::string& mailbox = "box",
                                          int writes = 1) {
    Write("big", Big());
    return StopMidCopy(by, box_, {.tail = "big " + mailbox + " /NS", .file = mailbox, .writes = writes},
                       [&] {
                         Write("box", kOld);
                         Write("box.snm", "index");
                       });
  }
};

// A run of the native program (MSGLIFT_BIN, or the fault seam's binary with
// `fail`) under strace, writing its trace to `trace`; with `call` set, the
// run gets `signal` on entering call number `nth` of that name, or with
// `error` set that call fails with it ("EIO") and never reaches the system.
struct TracedRun {
  std::vector<std::string> args = {"killed", "box", "/NS"};
  std::string call;
  int nth = 0;
  std::string signal = "SIGKILL";
  std::string error;
  std::string fail;
  std::vector<std::string> options;  // strace's own: "-y", "-e", "trace=..."
};

inline Launch TracedLaunch(const Sandbox& box, const TracedRun& t) {
  Launch l;
  l.argv = {"/usr/bin/strace", "-qq", "-o", box.root() + "/trace"};
  l.argv.insert(l.argv.end(), t.options.begin(), t.options.end());
  if (!t.call.empty())
    l.argv.insert(l.argv.end(),
                  {"-e", "inject=" + t.call +
                             (t.error.empty() ? ":signal=" + t.signal : ":error=" + t.error) +
                             ":when=" + std::to_string(t.nth)});
  l.argv.push_back(std::getenv(t.fail.empty() ? "MSGLIFT_BIN" : "MSGLIFT_FAULT_BIN"));
  l.argv.insert(l.argv.end(), t.args.begin(), t.args.end());
  if (!t.fail.empty()) l.env.push_back("MSGLIFT_FAIL=" + t.fail);
  l.cwd = box.work();
  std::string started = "strace";
  for (const std::string& arg : t.args) started += " " + arg;
  KeepForTheReport(l, started + (t.fail.empty() ? "" : " failing " + t.fail));
  return l;
}

// The number of the write that follows the message's first chunk (32000
// bytes) in the traced run `t`: the write a kill then leaves a fragment
// before. 0 when there is none.
inline int WriteAfterTheFirstChunk(const Sandbox& box, TracedRun t) {
  t.call.clear();
  RunToEnd(TracedLaunch(box, t));
  for (const TracedCall& call : CallsOf(ReadAll(box.root() + "/trace")))
    if (call.name == "write" && call.line.ends_with(", 32000) = 32000"))
      return call.ordinal + 1;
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

// procmail delivering the file `message` by the rc file `rc`, as a mail
// transfer agent starts it, with the message on its standard input.
inline std::unique_ptr<Process> StartProcmail(const Sandbox& box, const std::string& rc,
                                              const std::string& message) {
  Launch l;
  l.argv = {"/bin/sh", "-c", "exec procmail -m \"$0\" < \"$1\"", rc, message};
  l.cwd = box.work();
  l.timeout_seconds = 120;
  return std::make_unique<Process>(l);
}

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

// Dovecot's LDA, where Debian's dovecot-core installed it.
inline const char kDovecotLda[] = "/usr/lib/dovecot/dovecot-lda";

// A delivery by Dovecot's LDA of the file `message` into the mailbox
// `mailbox` as its INBOX, with the dot lock and the fcntl lock, as a mail
// transfer agent starts it. As root it runs as nobody (the LDA wants a
// user of its own then), to whom the work folder and its files are given.
// False when it failed; its log in the report.
inline bool DeliverAsDovecot(const Sandbox& box, const std::string& mailbox,
                             const std::string& message) {
  const std::string conf = box.root() + "/dovecot.conf";
  WriteFile(conf, "mail_location = mbox:" + box.root() + "/dovecot:INBOX=" +
                      box.Path(mailbox) +
                      "\nmbox_write_locks = dotlock fcntl\nlog_path = /dev/stderr\n"
                      "ssl = no\n");
  std::filesystem::create_directories(box.root() + "/dovecot");
  Launch l;
  l.argv = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", box.Path(message)};
  if (geteuid() == 0) {
    Launch give;
    give.argv = {"/bin/chown", "nobody:nogroup", box.work(), box.Path(mailbox),
                 box.root() + "/dovecot"};
    if (RunToEnd(give).exit_code != 0) return false;
    l.argv.insert(l.argv.end(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups"});
    l.env = {"HOME=" + box.root(), "USER=nobody"};
  }
  l.argv.insert(l.argv.end(), {kDovecotLda, "-c", conf, "-f", "agent@example.org"});
  l.cwd = box.work();
  KeepForTheReport(l, "dovecot-lda " + message);
  return RunToEnd(l).exit_code == 0;
}

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_BLACKBOX_MAIL_H_
