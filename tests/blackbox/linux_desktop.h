// A Linux desktop session of a case's own, as a user sets one up: its own
// data and config folders, one reader for message/rfc822 made the default
// with xdg-mime, and the real xdg-open of xdg-utils with no desktop
// environment's own tool in the way (X-Generic). xdg-open uses desktop
// entries only with a display named (DISPLAY).
#ifndef MSGLIFT_TESTS_BLACKBOX_LINUX_DESKTOP_H_
#define MSGLIFT_TESTS_BLACKBOX_LINUX_DESKTOP_H_

#include <string>
#include <vector>

#include "process.h"

namespace msglift::test {

class LinuxDesktop {
 public:
  static constexpr char kOpener[] = "/usr/bin/xdg-open";
  static constexpr char kMime[] = "/usr/bin/xdg-mime";
  static constexpr char kEntry[] = "reader.desktop";

  // The session's folders below `root`; `display` is DISPLAY's value.
  explicit LinuxDesktop(std::string root, std::string display = ":0");

  // The tool of xdg-utils that is not installed; empty when both are.
  static std::string Missing();

  // Makes the shell script `script` (its lines after "#!/bin/sh") the
  // session's reader, whose command line is its path and the file, and the
  // default for message/rfc822. Fails the case where xdg-mime did not take
  // it.
  void InstallReader(const std::string& script) const;

  // The environment of a program of the session: nothing of the session
  // that runs the tests.
  std::vector<std::string> Session() const;

  // Runs a tool of xdg-utils in the session.
  Outcome Run(std::vector<std::string> argv) const;

  std::string reader() const { return root_ + "/bin/reader"; }

 private:
  std::string root_, display_;
};

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_BLACKBOX_LINUX_DESKTOP_H_
