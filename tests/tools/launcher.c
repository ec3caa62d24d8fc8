/* Runs the command line in MSGLIFT_CMDLINE exactly as written (double
   spaces, tabs and quotes included, which a shell would not keep) and exits
   with the child's exit code, or 255 when the child could not be started.
   With MSGLIFT_STDHANDLES=1 the child gets this program's standard handles
   through STARTF_USESTDHANDLES in its start-up information. */
#include <windows.h>

static char line[32768];

static int WantsStdHandles(void) {
  char flag[8];
  DWORD n = GetEnvironmentVariableA("MSGLIFT_STDHANDLES", flag, sizeof flag);
  return n == 1 && flag[0] == '1';
}

static void PassStdHandles(STARTUPINFOA* si) {
  si->dwFlags |= STARTF_USESTDHANDLES;
  si->hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si->hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si->hStdError = GetStdHandle(STD_ERROR_HANDLE);
}

int main(void) {
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  DWORD code = 255;
  DWORD n = GetEnvironmentVariableA("MSGLIFT_CMDLINE", line, sizeof line);
  if (n == 0 || n >= sizeof line) return 255;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  if (WantsStdHandles()) PassStdHandles(&si);
  /* CreateProcessA may write into the line, hence the writable copy. */
  if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))
    return 255;
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
