// OE on a POSIX desktop as it comes: the real xdg-open of xdg-utils asks
// xdg-mime for the spool file's type and runs the command of the desktop
// entry that is the default for it. The session is a private one: its own
// data and config folders with one reader, made the default the way a user
// does it, and a display, without which xdg-open uses no desktop entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const char kOpener[] = "/usr/bin/xdg-open";
const char kMime[] = "/usr/bin/xdg-mime";
const char kEntry[] = "reader.desktop";

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class RealDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TheTarget().windows()) GTEST_SKIP() << "the POSIX desktop";
    for (const char* tool : {kOpener, kMime})
      if (access(tool, X_OK) != 0)
        GTEST_SKIP() << tool << " is missing (xdg-utils; scripts/test installs it)";
    const std::string root = box_.root();
    WriteText(root + "/bin/reader",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + Record() + "'\n");
    fs::permissions(root + "/bin/reader", fs::perms::owner_all);
    WriteText(root + "/data/applications/" + kEntry,
              "[Desktop Entry]\nType=Application\nName=Recording reader\n"
              "Exec=" + root + "/bin/reader %f\nMimeType=message/rfc822;\n");
    ASSERT_EQ(Run({kMime, "default", kEntry, "message/rfc822"}).exit_code, 0);
    ASSERT_NE(ReadAll(root + "/config/mimeapps.list")
                  .find("message/rfc822="s + kEntry),
              std::string::npos);
    ASSERT_EQ(Run({kMime, "query", "default", "message/rfc822"}).out,
              kEntry + "\n"s);
    WriteText(box_.Path("QRX.EXE"), "");
  }

  // Nothing of the session that runs the tests: X-Generic keeps every
  // desktop environment's own tool out of it.
  std::vector<std::string> Session() const {
    const std::string root = box_.root();
    return {"HOME=" + root, "XDG_DATA_HOME=" + root + "/data",
            "XDG_CONFIG_HOME=" + root + "/config",
            "XDG_DATA_DIRS=/usr/local/share:/usr/share",
            "XDG_CONFIG_DIRS=/etc/xdg", "XDG_CURRENT_DESKTOP=X-Generic",
            "DISPLAY=:0", "BROWSER=", "PATH=/usr/bin:/bin"};
  }

  Outcome Run(std::vector<std::string> argv) const {
    Launch l;
    l.argv = std::move(argv);
    l.env = Session();
    l.cwd = box_.work();
    l.timeout_seconds = 20;
    return RunToEnd(l);
  }

  std::string Record() const { return box_.root() + "/opened"; }

  // The reader runs after msglift has ended, started by a detached opener.
  std::string AwaitRecord() const {
    for (int i = 0; i < 500 && !fs::exists(Record()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ReadAll(Record());
  }

  Sandbox box_;
};

const char kMessage[] =
    "From: Karin Vogt <karin.vogt@example.org>\n"
    "Subject: Treffen\n\nBis Donnerstag.\n";

TEST_F(RealDesktop, DefaultReaderGetsTheSpoolFilesAbsolutePath) {
  struct Case {
    const char* name;
    std::string spool;    // as the host writes it, below the work folder
    std::string message;
  } cases[] = {
      {"name in the current folder", "spool.eml", kMessage},
      {"name in a folder below it", "mail/spool.eml", kMessage},
      {"absolute path", box_.Path("abs.eml"), kMessage},
      // Its type comes from the name, not from the mbox line it begins with.
      {"message with an mbox From line", "mbox.eml",
       "From karin.vogt@example.org Thu Dec 17 09:12:44 2026\n"s + kMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Record());
    WriteText(box_.Path("msg"), c.message);
    fs::create_directories(box_.Path("mail"));
    std::string spool = c.spool[0] == '/' ? c.spool : box_.Path(c.spool);

    Outcome o = Run({std::getenv("MSGLIFT_BIN"), "msg " + c.spool + " OE"});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "\r\n");
    EXPECT_EQ(AwaitRecord(), spool + "\n");
    EXPECT_EQ(Run({kMime, "query", "filetype", spool}).out, "message/rfc822\n");
  }
}

}  // namespace
}  // namespace msglift::test
