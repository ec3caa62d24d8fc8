/* holder.exe <path> <seconds> [share-delete]: holds an existing file open
   for reading and writing with no sharing, as a reader holds its spool
   file, so that other Windows processes can neither open nor delete it.
   With share-delete it lets others delete the file, which then goes only
   when the holder lets go, as some readers do. Prints "held" and a
   line break once the file is held, then keeps it until <seconds> have
   passed or, when standard input is a pipe, until that pipe reaches its end
   (the other end closed), whichever comes first. Exits 0, or 1 with
   "failed <error>" when the file could not be held, or 2 on bad usage.
   Under Wine a Linux process holding the file does not keep DeleteFileA
   from deleting it; a Windows process such as this one does. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static void Say(const char* text) {
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, lstrlenA(text), &written,
            NULL);
}

/* Reads standard input until it ends; the bytes themselves are dropped. */
static DWORD WINAPI DrainInput(LPVOID input) {
  char buffer[256];
  DWORD got;
  while (ReadFile((HANDLE)input, buffer, sizeof buffer, &got, NULL) &&
         got > 0) {
  }
  return 0;
}

/* A pipe's end can be waited for; a console or /dev/null would end at once
   or never, so only the time limit counts for them. */
static void WaitForRelease(DWORD milliseconds) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE reader = NULL;
  if (GetFileType(input) == FILE_TYPE_PIPE)
    reader = CreateThread(NULL, 0, DrainInput, input, 0, NULL);
  if (reader == NULL) {
    Sleep(milliseconds);
    return;
  }
  WaitForSingleObject(reader, milliseconds);
}

int main(int argc, char** argv) {
  char failed[64];
  HANDLE file;
  DWORD share = 0;
  if (argc == 4 && lstrcmpA(argv[3], "share-delete") == 0)
    share = FILE_SHARE_DELETE;
  else if (argc != 3) {
    Say("usage: holder <path> <seconds> [share-delete]\r\n");
    return 2;
  }
  file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, share, NULL,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    snprintf(failed, sizeof failed, "failed %lu\r\n", GetLastError());
    Say(failed);
    return 1;
  }
  Say("held\r\n");
  WaitForRelease((DWORD)strtoul(argv[2], NULL, 10) * 1000);
  CloseHandle(file);
  return 0;
}
