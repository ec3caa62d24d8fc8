/* The "open" handler that the tests register for ".eml": appends one line,
   its whole command line, a TAB, its current directory and CR LF, to the
   file named by MSGLIFT_RECORD; without it, it records nothing and exits
   1. Opens nothing else and shows nothing.
   Under Wine 8, ShellExecuteA starts this program as a child of the caller
   with the caller's environment, so MSGLIFT_RECORD set for msglift.exe
   reaches it. Its command line then reads "<recorder path>" "<file>", the
   file made absolute by the shell; the line lands some 70 ms after the
   caller has ended, so a reader must wait for it. */
#include <windows.h>

static char record[MAX_PATH];
static char line[32768 + MAX_PATH + 4];

static const char* RecordPath(void) {
  DWORD n = GetEnvironmentVariableA("MSGLIFT_RECORD", record, sizeof record);
  return n == 0 || n >= sizeof record ? NULL : record;
}

/* The command line, a TAB and the current directory, ended by CR LF. */
static DWORD BuildLine(void) {
  int length;
  lstrcpynA(line, GetCommandLineA(), 32768);
  length = lstrlenA(line);
  line[length++] = '\t';
  /* A folder name too long for the buffer is left out. */
  DWORD folder = GetCurrentDirectoryA(MAX_PATH, line + length);
  if (folder < MAX_PATH) length += (int)folder;
  line[length++] = '\r';
  line[length++] = '\n';
  return (DWORD)length;
}

int main(void) {
  const char* path = RecordPath();
  DWORD length;
  DWORD written;
  HANDLE file;
  if (path == NULL) return 1;
  length = BuildLine();
  /* Appending keeps the lines of several openings, one after the other. */
  file = CreateFileA(path, FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  WriteFile(file, line, length, &written, NULL);
  CloseHandle(file);
  return 0;
}
