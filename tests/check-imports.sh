#!/bin/sh
# Checks that a Windows program loads on the oldest Windows it is built for:
#   check-imports.sh OBJDUMP PROGRAM.exe
# - a 32-bit program (PE32) on Windows XP SP3, a 64-bit one (PE32+) on
#   Windows XP x64 / Server 2003 SP2: the PE header's subsystem and OS
#   versions are 5.1 or 5.2, and the subsystem is the console;
# - every DLL it imports from, and every function it imports, is in the
#   list below, which holds only what those Windows versions have.
# A new import fails here until a person has checked that the oldest
# Windows has it and added it to the list.
set -eu

objdump=$1
program=$2
headers=$(mktemp)
trap 'rm -f "$headers"' EXIT
"$objdump" -p "$program" >"$headers"

failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

# Allowed imports: the builds that may have one (32, 64, or both), the DLL,
# the function, and for one that came after Windows 2000 the oldest Windows
# that has it. Everything here is in Windows XP SP3 (32-bit) and Windows
# XP x64 / Server 2003 SP2 (64-bit) under the same name.
allowed() {
  cat <<'EOF'
both kernel32.dll CloseHandle
both kernel32.dll CreateDirectoryA
both kernel32.dll CreateFileA
both kernel32.dll CreateHardLinkA
both kernel32.dll CreateSemaphoreW
both kernel32.dll DeleteCriticalSection
both kernel32.dll DeleteFileA
both kernel32.dll EnterCriticalSection
both kernel32.dll ExitProcess
both kernel32.dll FindClose
both kernel32.dll FindFirstFileA
both kernel32.dll FindNextFileA
both kernel32.dll FlushFileBuffers
both kernel32.dll FreeLibrary
both kernel32.dll GetCommandLineA
both kernel32.dll GetComputerNameA
both kernel32.dll GetConsoleCursorInfo
both kernel32.dll GetConsoleMode
both kernel32.dll GetConsoleWindow
both kernel32.dll GetCurrentProcessId
both kernel32.dll GetCurrentThreadId
both kernel32.dll GetEnvironmentVariableA
both kernel32.dll GetFileAttributesA
both kernel32.dll GetFileInformationByHandle
both kernel32.dll GetFileSize
both kernel32.dll GetFileType
both kernel32.dll GetFullPathNameA
both kernel32.dll GetLastError
both kernel32.dll GetLongPathNameA
both kernel32.dll GetModuleFileNameW
both kernel32.dll GetModuleHandleA
both kernel32.dll GetModuleHandleW
both kernel32.dll GetProcAddress
both kernel32.dll GetProcessHeap
both kernel32.dll GetStartupInfoA
both kernel32.dll GetStdHandle
both kernel32.dll GetSystemTimeAsFileTime
both kernel32.dll GetTickCount
both kernel32.dll HeapFree
both kernel32.dll InitializeCriticalSection
both kernel32.dll IsDBCSLeadByteEx
both kernel32.dll LeaveCriticalSection
both kernel32.dll LoadLibraryA
both kernel32.dll LoadLibraryW
both kernel32.dll LockFile
both kernel32.dll MoveFileExA
both kernel32.dll MultiByteToWideChar
both kernel32.dll PeekConsoleInputA
both kernel32.dll QueryPerformanceCounter
both kernel32.dll QueryPerformanceFrequency
both kernel32.dll RaiseException
both kernel32.dll ReadConsoleInputA
both kernel32.dll ReadFile
both kernel32.dll ReleaseSemaphore
both kernel32.dll RtlCaptureContext
both kernel32.dll SetConsoleCtrlHandler
both kernel32.dll SetConsoleCursorInfo
both kernel32.dll SetConsoleMode
both kernel32.dll SetEndOfFile
both kernel32.dll SetErrorMode
both kernel32.dll SetFileAttributesA
both kernel32.dll SetFilePointer
both kernel32.dll SetFileTime
both kernel32.dll SetLastError
both kernel32.dll SetUnhandledExceptionFilter
both kernel32.dll Sleep
both kernel32.dll TlsAlloc
both kernel32.dll TlsFree
both kernel32.dll TlsGetValue
both kernel32.dll TlsSetValue
both kernel32.dll VirtualProtect
both kernel32.dll VirtualQuery
both kernel32.dll WaitForSingleObject
both kernel32.dll WideCharToMultiByte
both kernel32.dll WriteFile
64 kernel32.dll RtlLookupFunctionEntry
64 kernel32.dll RtlUnwindEx
64 kernel32.dll RtlVirtualUnwind
64 kernel32.dll __C_specific_handler
both user32.dll MessageBeep
both shell32.dll ShellExecuteA
both shell32.dll ShellExecuteExA
both shlwapi.dll AssocIsDangerous Windows XP SP1
both ole32.dll CoInitializeEx
both ole32.dll CoUninitialize
both advapi32.dll ConvertStringSecurityDescriptorToSecurityDescriptorA
both msvcrt.dll __getmainargs
both msvcrt.dll __initenv
both msvcrt.dll __set_app_type
both msvcrt.dll __setusermatherr
both msvcrt.dll _amsg_exit
both msvcrt.dll _cexit
both msvcrt.dll _close
both msvcrt.dll _errno
both msvcrt.dll _initterm
both msvcrt.dll _onexit
both msvcrt.dll _read
both msvcrt.dll abort
both msvcrt.dll atoi
both msvcrt.dll calloc
both msvcrt.dll exit
both msvcrt.dll fprintf
both msvcrt.dll fputc
both msvcrt.dll fputs
both msvcrt.dll free
both msvcrt.dll fwrite
both msvcrt.dll localeconv
both msvcrt.dll malloc
both msvcrt.dll memchr
both msvcrt.dll memcmp
both msvcrt.dll memcpy
both msvcrt.dll memmove
both msvcrt.dll memset
both msvcrt.dll realloc
both msvcrt.dll setlocale
both msvcrt.dll signal
both msvcrt.dll strchr
both msvcrt.dll strcmp
both msvcrt.dll strerror
both msvcrt.dll strlen
both msvcrt.dll strncmp
both msvcrt.dll vfprintf
both msvcrt.dll wcslen
32 msvcrt.dll __mb_cur_max
32 msvcrt.dll __p__acmdln
32 msvcrt.dll __p__commode
32 msvcrt.dll __p__fmode
32 msvcrt.dll _iob
64 msvcrt.dll ___lc_codepage_func
64 msvcrt.dll ___mb_cur_max_func
64 msvcrt.dll __iob_func
64 msvcrt.dll _acmdln
64 msvcrt.dll _commode
64 msvcrt.dll _fmode
EOF
}

# A header field's value: its first word after the name.
field() {
  awk -v name="$1" '$1 == name { print $2; exit }' "$headers"
}

case $(field Magic) in
  010b) bits=32 want=5.1 ;;
  020b) bits=64 want=5.2 ;;
  *) fail "$program has no PE32 or PE32+ optional header"
     exit 1 ;;
esac
subsystem="$(field MajorSubsystemVersion).$(field MinorSubsystemVersion)"
os="$(field MajorOSystemVersion).$(field MinorOSystemVersion)"
[ "$subsystem" = "$want" ] ||
  fail "the $bits-bit $program has subsystem version $subsystem, not $want"
[ "$os" = "$want" ] ||
  fail "the $bits-bit $program has OS version $os, not $want"
[ "$(field Subsystem)" = 00000003 ] ||
  fail "$program is not a console program (subsystem $(field Subsystem))"

# "dll function" for each import; "dll ?line" for an entry that names no
# function (an import by ordinal).
imports=$(awk '
  /^The Import Tables/ { tables = 1; next }
  tables && /^[^ \t]/ { tables = 0 }
  !tables { next }
  /^\tDLL Name: / { dll = tolower($3); next }
  # A row of the directory (five addresses) ends the DLL before it.
  /^[ \t][0-9a-f]+\t[0-9a-f]+ [0-9a-f]+ / { dll = ""; next }
  dll == "" || /^\tvma:/ || /^[ \t]*$/ { next }
  /^\t[0-9a-f]+\t +[0-9]+  [^ ]+$/ { print dll, $3; next }
  { sub(/^\t/, ""); gsub(/[ \t]+/, "_"); print dll, "?" $0 }
' "$headers")
[ -n "$imports" ] || fail "no imports read from $program"

allowed_here=$(allowed | awk -v bits="$bits" '$1 == "both" || $1 == bits {
  print $2, $3 }')
count=0
for dll in $(printf '%s\n' "$imports" | awk '{ print $1 }' | sort -u); do
  echo "$allowed_here" | awk -v dll="$dll" '$1 == dll { found = 1 }
    END { exit !found }' || fail "$program imports from $dll"
done
while read -r dll function; do
  count=$((count + 1))
  echo "$allowed_here" | grep -qxF "$dll $function" ||
    fail "$program imports $dll $function, which is not in the list"
done <<EOF
$imports
EOF

[ "$failed" -eq 0 ] || exit 1
echo "ok: $program: $bits-bit, subsystem and OS version $subsystem, $count" \
  "imports from $(printf '%s\n' "$imports" | awk '{ print $1 }' | sort -u |
    tr '\n' ' ' | sed 's/ $//'), all in the list"
