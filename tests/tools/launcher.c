/* Runs the command line in MSGLIFT_CMDLINE exactly as written (double
   spaces, tabs and quotes included, which a shell would not keep) and exits
   with the child's exit code, or 255 when the child could not be started.
   With MSGLIFT_STDOUT=<file> the child's start-up information carries its
   own standard handles (STARTF_USESTDHANDLES): this program's input and
   error, and <file>, created anew, as its output. With MSGLIFT_NO_WINDOW
   set the child starts with CREATE_NO_WINDOW, as a graphical host starts
   a console program it keeps out of sight: a console of its own without a
   window. */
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

int main(void) {
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  DWORD code = 255;
  DWORD n = GetEnvironmentVariableA("MSGLIFT_CMDLINE", line, sizeof line);
  if (n == 0 || n >= sizeof line) return 255;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  if (!PassStdHandles(&si)) return 255;
  /* CreateProcessA may write into the line, hence the writable copy. */
  if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, CreationFlags(), NULL,
                      NULL, &si, &pi))
    return 255;
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
