/* Runs the command line in MSGLIFT_CMDLINE exactly as written (double
   spaces, tabs and quotes included, which a shell would not keep) and exits
   with the child's exit code, or 255 when the child could not be started.
   With MSGLIFT_STDOUT=<file> the child's start-up information carries its
   own standard handles (STARTF_USESTDHANDLES): this program's input and
   error, and <file>, created anew, as its output. With MSGLIFT_NO_WINDOW
   set the child starts with CREATE_NO_WINDOW, as a graphical host starts
   a console program it keeps out of sight: a console of its own without a
   window.

   With MSGLIFT_SERIES set it runs a series instead, one child after
   another, so that they share one start of Wine and of this program: each
   line of standard input is a request, fields separated by TABs, of which
   the last is the command line and each one before it a NAME=VALUE to set
   in the environment first (an empty VALUE removes NAME). The child's
   output goes to MSGLIFT_STDOUT, created anew for each, its input is the
   NUL device, and once it has ended "exit <code>" and a line break are
   written to standard output. It ends, with 0, when standard input does. */
#include <string.h>
#include <windows.h>

static char line[32768];
static char output[MAX_PATH];

/* False when MSGLIFT_STDOUT names a file that cannot be made. */
static BOOL PassStdHandles(STARTUPINFOA* si) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
  HANDLE file;
  DWORD n = GetEnvironmentVariableA("MSGLIFT_STDOUT", output, sizeof output);
  if (n == 0 || n >= sizeof output) return TRUE;
  file = CreateFileA(output, GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  si->dwFlags |= STARTF_USESTDHANDLES;
  si->hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si->hStdOutput = file;
  si->hStdError = GetStdHandle(STD_ERROR_HANDLE);
  return TRUE;
}

static DWORD CreationFlags(void) {
  char value[8];
  DWORD n = GetEnvironmentVariableA("MSGLIFT_NO_WINDOW", value, sizeof value);
  return n == 0 ? 0 : CREATE_NO_WINDOW;
}

/* Starts `command` (which CreateProcessA may write into) with the start-up
   information `si`; the child's exit code, or 255 when it did not start. */
static DWORD RunChild(char* command, STARTUPINFOA* si) {
  PROCESS_INFORMATION pi;
  DWORD code = 255;
  if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, CreationFlags(), NULL,
                      NULL, si, &pi))
    return 255;
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

/* One line of standard input into `line`, without its line break; false
   at the input's end or for a line too long. */
static BOOL ReadRequest(void) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD n = 0, got;
  char c;
  while (ReadFile(in, &c, 1, &got, NULL) && got == 1) {
    if (c == '\n') {
      line[n] = '\0';
      return TRUE;
    }
    if (n + 1 >= sizeof line) return FALSE;
    line[n++] = c;
  }
  return FALSE;
}

/* Sets each NAME=VALUE field of the request; returns its command line. */
static char* ApplyEnvironment(char* request) {
  char* tab;
  while ((tab = strchr(request, '\t')) != NULL) {
    char* eq = strchr(request, '=');
    *tab = '\0';
    if (eq != NULL && eq < tab) {
      *eq = '\0';
      SetEnvironmentVariableA(request, eq[1] != '\0' ? eq + 1 : NULL);
    }
    request = tab + 1;
  }
  return request;
}

static int RunSeries(void) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
  while (ReadRequest()) {
    STARTUPINFOA si;
    char answer[32];
    DWORD code = 255, written;
    char* command = ApplyEnvironment(line);
    HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherited, OPEN_EXISTING, 0, NULL);
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    if (PassStdHandles(&si)) {
      si.hStdInput = nul;
      code = RunChild(command, &si);
      if (si.hStdOutput != NULL) CloseHandle(si.hStdOutput);
    }
    CloseHandle(nul);
    wsprintfA(answer, "exit %lu\n", (unsigned long)code);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), answer, lstrlenA(answer),
              &written, NULL);
  }
  return 0;
}

int main(void) {
  STARTUPINFOA si;
  char value[8];
  DWORD n;
  if (GetEnvironmentVariableA("MSGLIFT_SERIES", value, sizeof value) != 0)
    return RunSeries();
  n = GetEnvironmentVariableA("MSGLIFT_CMDLINE", line, sizeof line);
  if (n == 0 || n >= sizeof line) return 255;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  if (!PassStdHandles(&si)) return 255;
  return (int)RunChild(line, &si);
}
