// A mailbox that another user than root writes, as most mailboxes are: in
// a mail spool (Debian's /var/mail: the folder root:mail 2775, the mailbox
// the user's, group mail, 0660), where the user may make no file beside
// the mailbox, and in a folder two users share through a group (2775,
// the mailbox 0660). A run killed mid-append is repaired by the next,
// whoever's it is, from a journal in the user's state folder or beside the
// mailbox; a journal the next run may not act on is refused with a line
// that says why. The runs are the native program's, as users made up for
// the case (setpriv), from copies of the binaries; as root only.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mail_programs.h"
#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;

// Two users of one group, and a third who is not in it.
constexpr gid_t kTeam = 61000;
const User kFirst{61001, 61001, {kTeam}};
const User kSecond{61002, 61002, {kTeam}};
constexpr uid_t kStranger = 61003;

void Own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The journals in `folder`.
std::vector<std::string> JournalsIn(const std::string& folder) {
  std::vector<std::string> journals;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folder, missing))
    if (entry.path().extension() == ".jnl") journals.push_back(entry.path());
  return journals;
}

class OtherUsers : public MailboxCase {
 protected:
  void SetUp() override {
    MailboxCase::SetUp();
    if (target_.windows())
      GTEST_SKIP() << "a run of msglift.exe as another user needs a Wine prefix "
                      "of that user's own";
    if (geteuid() != 0)
      GTEST_SKIP() << kOnThisMachine << "only root runs a case as another user";
    Write("big", Big());
    Write("next", Numbered("next"));
  }

  // A run of `user` that copies the big message into `mailbox`, stopped
  // after its first write there; `prepare` puts the mailbox as it must be.
  std::unique_ptr<StoppedRun> StopAs(const Target& user, const std::string& mailbox,
                                     const std::function<void()>& prepare) {
    return StopMidCopy(user, box_,
                       {.tail = "big " + mailbox + " /NS",
                        .file = fs::path(mailbox).filename().string(), .writes = 1},
                       prepare);
  }
};

// kill -9 mid-append in a mail spool, where the user may make no journal
// beside the mailbox: the journal lay in the user's state folder, and the
// user's next run repairs from it, breaking on its way the lock that a
// stranger left long ago with a pid that runs (a pid used again), which
// the user may remove only through liblockfile's helper.
TEST_F(OtherUsers, KilledRunInAMailSpoolIsRepairedFromTheStateFolder) {
  struct group* mail = getgrnam("mail");
  ASSERT_TRUE(mail);
  const User user{65534, 65534, {}};
  auto as_user = NativeTargetAs(box_, user);
  ASSERT_TRUE(as_user);
  const std::string spool = box_.Path("spool"), mailbox = spool + "/user";
  fs::create_directory(spool);
  Own(spool, 0, mail->gr_gid, 02775);
  auto run = StopAs(*as_user, "spool/user", [&] {
    WriteFile(mailbox, kOld);
    Own(mailbox, user.uid, mail->gr_gid, 0660);
  });
  ASSERT_TRUE(run);
  EXPECT_FALSE(fs::exists(mailbox + ".jnl"));
  EXPECT_EQ(JournalsIn(StateOf(box_, user)).size(), 1u) << "no journal in the state folder";
  run->Signal(SIGKILL);
  run->Finish();

  fs::remove(mailbox + ".lock");
  WriteFile(mailbox + ".lock", std::to_string(getpid()) + "\n");
  Own(mailbox + ".lock", user.uid, mail->gr_gid, 0644);
  fs::last_write_time(mailbox + ".lock",
                      fs::file_time_type::clock::now() - std::chrono::minutes(40));
  auto start = std::chrono::steady_clock::now();
  Result r = as_user->Run(box_, "next spool/user /NS");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8))
      << "the stranger's lock was waited for";
  EXPECT_EQ(r.outcome.out, Lines({""}));
  ExpectMailbox(ReadAll(mailbox), kOld + Numbered("next") + "\n");
  EXPECT_FALSE(fs::exists(mailbox + ".lock"));
  EXPECT_TRUE(JournalsIn(StateOf(box_, user)).empty());
}

// Root's run killed mid-append in a user's mailbox in the spool: root may
// make a journal beside it, but the user could not remove one there, and
// every run of the user would be held by it; so root's journal lies in
// root's own state folder. The user's next run delivers; root's next run
// repairs from its journal, moving the user's message down over the part.
TEST_F(OtherUsers, RootsKilledRunInAMailSpoolHoldsNoRunOfTheUser) {
  struct group* mail = getgrnam("mail");
  ASSERT_TRUE(mail);
  const User user{65534, 65534, {}};
  auto as_user = NativeTargetAs(box_, user);
  ASSERT_TRUE(as_user);
  const std::string spool = box_.Path("spool"), mailbox = spool + "/user";
  fs::create_directory(spool);
  Own(spool, 0, mail->gr_gid, 02775);
  auto run = StopAs(target_, "spool/user", [&] {
    WriteFile(mailbox, kOld);
    Own(mailbox, user.uid, mail->gr_gid, 0660);
  });
  ASSERT_TRUE(run);
  EXPECT_FALSE(fs::exists(mailbox + ".jnl")) << "a journal the user could not remove";
  EXPECT_EQ(JournalsIn(box_.journals()).size(), 1u) << "no journal in root's state folder";
  run->Signal(SIGKILL);
  run->Finish();
  Result r = as_user->Run(box_, "next spool/user /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_TRUE(ReadAll(mailbox).ends_with(Numbered("next") + "\n"));
  Write("again", Numbered("again"));
  r = target_.Run(box_, "again spool/user /NS");
  EXPECT_EQ(r.outcome.out, Lines({""}));
  ExpectMailbox(ReadAll(mailbox),
                kOld + Numbered("next") + "\n" + Numbered("again") + "\n");
  EXPECT_FALSE(fs::exists(mailbox + ".lock"));
  EXPECT_TRUE(JournalsIn(box_.journals()).empty());
}

// Two users who share a mailbox through their group, in a folder of that
// group: a run of either killed mid-append is repaired by the other's
// next run. The journal lies beside the mailbox, where both look, and
// either may read and write it as either may the mailbox.
TEST_F(OtherUsers, EachUserOfASharedMailboxRepairsWhatTheOtherLeft) {
  auto first = NativeTargetAs(box_, kFirst), second = NativeTargetAs(box_, kSecond);
  ASSERT_TRUE(first && second);
  const std::string folder = box_.Path("shared"), mailbox = folder + "/box";
  fs::create_directory(folder);
  Own(folder, 0, kTeam, 02775);
  for (bool first_killed : {true, false}) {
    SCOPED_TRACE(first_killed ? "the first user killed" : "the second user killed");
    auto run = StopAs(first_killed ? *first : *second, "shared/box", [&] {
      fs::remove(mailbox);
      WriteFile(mailbox, kOld);
      Own(mailbox, kFirst.uid, kTeam, 0660);
    });
    ASSERT_TRUE(run);
    struct stat journal;
    ASSERT_EQ(stat((mailbox + ".jnl").c_str(), &journal), 0) << "no journal beside the mailbox";
    EXPECT_EQ(journal.st_gid, kTeam);
    EXPECT_EQ(journal.st_mode & 07777, 0660u);
    run->Signal(SIGKILL);
    run->Finish();
    Result r = (first_killed ? *second : *first).Run(box_, "next shared/box /NS");
    EXPECT_EQ(r.outcome.out, Lines({""}));
    ExpectMailbox(ReadAll(mailbox), kOld + Numbered("next") + "\n");
    EXPECT_FALSE(fs::exists(mailbox + ".jnl"));
    EXPECT_FALSE(fs::exists(mailbox + ".lock"));
    if (HasFailure()) return;
  }
}

// A journal beside a shared mailbox that the next run may not act on:
// one of a user who may not write the mailbox (another's group), and one
// this user may not read. Neither the mailbox nor the journal changes,
// and the line after the mailbox's says why.
TEST_F(OtherUsers, JournalNotToBeActedOnIsRefusedWithTheReason) {
  auto first = NativeTargetAs(box_, kFirst), second = NativeTargetAs(box_, kSecond);
  ASSERT_TRUE(first && second);
  const std::string folder = box_.Path("shared"), mailbox = folder + "/box";
  fs::create_directory(folder);
  Own(folder, 0, kTeam, 02775);
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"a stranger's", kStranger, kStranger, 0666,
       "Das Journal shared/box.jnl stammt von einem Benutzer, der die Mailbox "
       "nicht beschreiben darf!"},
      {"one the user may not read", kFirst.uid, kTeam, 0600,
       "Das Journal shared/box.jnl ist f\x81r diesen Benutzer nicht lesbar!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = StopAs(*first, "shared/box", [&] {
      fs::remove(mailbox);
      WriteFile(mailbox, kOld);
      Own(mailbox, kFirst.uid, kTeam, 0660);
    });
    ASSERT_TRUE(run);
    run->Signal(SIGKILL);
    run->Finish();
    fs::remove(mailbox + ".lock");
    Own(mailbox + ".jnl", c.owner, c.group, c.mode);
    const std::string before = ReadAll(mailbox), journal = ReadAll(mailbox + ".jnl");
    RunOptions options;
    options.wait_ms = kShortWaitMs;
    Result r = second->Run(box_, "next shared/box /NS", options);
    EXPECT_EQ(r.outcome.out, Lines({"", MailboxLine("shared/box"), c.why}));
    EXPECT_EQ(r.beeps, 1);
    EXPECT_TRUE(ReadAll(mailbox) == before) << "the mailbox was changed";
    EXPECT_TRUE(ReadAll(mailbox + ".jnl") == journal) << "the journal was changed";
    fs::remove(mailbox + ".jnl");
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace msglift::test
