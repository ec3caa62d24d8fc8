/*
 * Sets up a private desktop session below one root folder: the reader script and its desktop entry
 * are written there, and xdg-mime registers the entry under the same environment that Session()
 * gives to later launches, so xdg-open looks where the default was stored.
 */
#include "linux_desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "target.h"

namespace msglift::test {

namespace fs = std::filesystem;

LinuxDesktop::LinuxDesktop(std::string root, std::string display)
    : root_(std::move(root)), display_(std::move(display)) {}

std::string LinuxDesktop::Missing() {
  for (const char* tool : {kOpener, kMime})
    if (access(tool, X_OK) != 0) return tool;
  return "";
}

void LinuxDesktop::InstallReader(const std::string& script) const {
  fs::create_directories(root_ + "/bin");
  WriteFile(reader(), "#!/bin/sh\n" + script);
  // Replaces the mode with 0700; without the execute bit the entry's Exec line could not start the
  // script.
  fs::permissions(reader(), fs::perms::owner_all);
  fs::create_directories(root_ + "/data/applications");
  WriteFile(root_ + "/data/applications/" + kEntry,
            "[Desktop Entry]\nType=Application\nName=Recording reader\n"
            "Exec=" + reader() + " %f\nMimeType=message/rfc822;\n");
  // A failed ASSERT returns from this function only, so the caller's next statements still run.
  ASSERT_EQ(Run({kMime, "default", kEntry, "message/rfc822"}).exit_code, 0);
  ASSERT_NE(ReadAll(root_ + "/config/mimeapps.list")
                .find(std::string("message/rfc822=") + kEntry),
            std::string::npos);
  ASSERT_EQ(Run({kMime, "query", "default", "message/rfc822"}).out,
            std::string(kEntry) + "\n");
}

// PATH leaves out the session's own bin folder, so the desktop entry names the reader by its full
// path.
std::vector<std::string> LinuxDesktop::Session() const {
  return {"HOME=" + root_, "XDG_DATA_HOME=" + root_ + "/data",
          "XDG_CONFIG_HOME=" + root_ + "/config",
          "XDG_DATA_DIRS=/usr/local/share:/usr/share",
          "XDG_CONFIG_DIRS=/etc/xdg", "XDG_CURRENT_DESKTOP=X-Generic",
          "DISPLAY=" + display_, "BROWSER=", "PATH=/usr/bin:/bin"};
}

Outcome LinuxDesktop::Run(std::vector<std::string> argv) const {
  Launch l;
  l.argv = std::move(argv);
  l.env = Session();
  l.timeout_seconds = 20;
  return RunToEnd(l);
}

}  // namespace msglift::test
