// The terminal on POSIX: console lines shown as the Windows console would
// show them, the beep, the key wait, and the terminal's settings, which
// the run changes and puts back on every way out (a terminal left without
// echo would break the user's shell), also from the early end's handler
// (signals.cc).
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cp850.h"
#include "platform/host.h"
#include "platform/posix/posix.h"

namespace msglift::host {

namespace {

// A terminal whose settings the run changed, and what they were.
struct SavedTerminal {
  int fd = -1;
  struct termios settings;
};

SavedTerminal g_input;     // standard input, for the whole run
SavedTerminal g_key_wait;  // the controlling terminal, during WaitKey

// How console lines reach standard output.
enum class Display { kBytes, kUtf8Terminal, kOtherTerminal };

Display g_display = Display::kBytes;

void Restore(SavedTerminal& saved) {
  if (saved.fd >= 0) tcsetattr(saved.fd, TCSANOW, &saved.settings);
}

// A run in the background must neither change the terminal under the
// foreground job nor stop on SIGTTOU or SIGTTIN trying to.
bool InForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

// Key by key, no echo, and Ctrl+C, Ctrl+Z, Ctrl+S as ordinary keys. The
// descriptor is saved before the change, so that a signal arriving during
// or right after it finds the settings to put back.
bool MakeRaw(int fd, SavedTerminal& saved) {
  struct termios raw;
  if (!InForeground(fd) || tcgetattr(fd, &raw) != 0) return false;
  saved.settings = raw;
  saved.fd = fd;
  raw.c_lflag &= ~(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSANOW keeps keys typed earlier in the queue.
  if (tcsetattr(fd, TCSANOW, &raw) == 0) return true;
  saved.fd = -1;
  return false;
}

// Files and pipes get the exact bytes; a terminal gets what a Windows
// console would show.
Display DisplayOfStdout() {
  if (isatty(STDOUT_FILENO) == 0) return Display::kBytes;
  if (std::setlocale(LC_CTYPE, "") != nullptr &&
      std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
    return Display::kUtf8Terminal;
  return Display::kOtherTerminal;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int OpenTerminal(int flags) {
  return open("/dev/tty", flags | O_NOCTTY | O_CLOEXEC);
}

// The rest of a key that sends several bytes (an escape sequence, a UTF-8
// character) arrives at once; take it too so nothing leaks to the shell.
void DrainKey(int fd) {
  char rest[64];
  struct pollfd ready = {fd, POLLIN, 0};
  while (poll(&ready, 1, 30) > 0 && read(fd, rest, sizeof rest) > 0) {
  }
}

}  // namespace

void ConsoleSetup() {
  posix::SetUpSignals();
  if (isatty(STDIN_FILENO) != 0) MakeRaw(STDIN_FILENO, g_input);
  g_display = DisplayOfStdout();
}

void WriteOut(std::string_view bytes) {
  if (g_display == Display::kBytes)
    return WriteAll(STDOUT_FILENO, bytes.data(), bytes.size());
  std::string shown = g_display == Display::kUtf8Terminal
                          ? Cp850ToUtf8(bytes)
                          : MaskControls(bytes);
  WriteAll(STDOUT_FILENO, shown.data(), shown.size());
}

void Beep() {
  int fd = OpenTerminal(O_WRONLY);
  if (fd < 0) return;
  WriteAll(fd, "\a", 1);
  close(fd);
}

void WaitKey() {
  int fd = OpenTerminal(O_RDWR);
  if (fd < 0) return;
  if (MakeRaw(fd, g_key_wait)) {
    char key;
    ssize_t n;
    do {
      n = read(fd, &key, 1);
    } while (n < 0 && errno == EINTR);
    if (n > 0) DrainKey(fd);
    Restore(g_key_wait);
    g_key_wait.fd = -1;
  }
  close(fd);
}

void EndProcess(int code) {
  Restore(g_input);
  std::exit(code);
}

}  // namespace msglift::host

namespace msglift::posix {

void RestoreTerminal() {
  host::Restore(host::g_key_wait);
  host::Restore(host::g_input);
}

}  // namespace msglift::posix
