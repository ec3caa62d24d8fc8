#!/bin/sh
# Runs a Windows program under Wine in the tests' own Wine prefix:
#   wine-run.sh PROGRAM.exe [ARGUMENT...]
#
# The program picks the loader: a 32-bit program (PE32) runs with Wine's
# 32-bit loader in a 32-bit prefix, a 64-bit one (PE32+) with wine64 in a
# 64-bit prefix. So each build has a prefix of its own kind, and one made
# before the 32-bit loader was installed never has to serve a 32-bit
# program.
#
# Environment (all optional):
#   MSGLIFT_BUILD_DIR   <build> for the two defaults below; default
#                       build/windows32 or build/windows (by the program's
#                       kind) next to this script's folder
#   MSGLIFT_WINE_VERSION the Windows version the prefix tells programs, as
#                       winecfg names it (winxp, win7, win10); default
#                       Wine's own
#   MSGLIFT_WINEPREFIX  the prefix; default <build>/wineprefix, or
#                       <build>/wineprefix-<version> with a version
#   MSGLIFT_RECORDER    recorder.exe, the ".eml" open handler; default
#                       <build>/tests/tools/recorder.exe
#   MSGLIFT_WINE        the Wine loader to run, instead of the one the
#                       program's kind picks
#   MSGLIFT_WINESERVER  the wineserver binary (not a wrapper that adds -p0)
#   MSGLIFT_WINE_LINGER seconds the server and Wine's own services stay up
#                       after the last program ends; default 10
#   WINEDEBUG           kept when set (empty: Wine's own default), else -all
#
# The prefix is made on first use, one caller at a time (flock), and then
# holds: a desktop with no display (Wine's null driver), the relay filter, so that WINEDEBUG=+relay traces only the calls
# whose arguments the tests check (on standard error, for example
# "Call user32.MessageBeep(ffffffff)"), and ".eml" files opened with
# recorder.exe. The prefix keeps a note of what made it (the loader and the
# Wine that was installed); when that has changed, or when the prefix no
# longer starts a program, it is deleted and made anew, once. Needs no
# terminal and no X display; works as root.
set -eu

say() { echo "wine-run.sh: $*" >&2; }

[ $# -ge 1 ] || {
  say "usage: wine-run.sh PROGRAM.exe [ARGUMENT...]"
  exit 2
}

# The bytes of a file from an offset, as decimals with one space between.
bytes_at() {
  od -An -tu1 -v -j"$2" -N"$3" "$1" 2>/dev/null | tr -s ' \n' '  ' |
    sed 's/^ //; s/ $//'
}

# "win32" for a PE32 program, "win64" for PE32+, nothing for anything else.
program_kind() {
  # shellcheck disable=SC2046
  set -- "$1" $(bytes_at "$1" 60 4)
  [ $# -eq 5 ] || return 0
  header=$(($2 + $3 * 256 + $4 * 65536 + $5 * 16777216))
  [ "$(bytes_at "$1" "$header" 4)" = "80 69 0 0" ] || return 0
  # The optional header's magic, 0x10b or 0x20b.
  case $(bytes_at "$1" $((header + 24)) 2) in
    "11 1") echo win32 ;;
    "11 2") echo win64 ;;
  esac
}

kind=$(program_kind "$1")
if [ -z "$kind" ]; then
  say "$1 is no Windows program (no PE32 or PE32+ header)"
  exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
case $kind in
  win32) default_build=$(dirname "$here")/build/windows32 ;;
  *) default_build=$(dirname "$here")/build/windows ;;
esac
build=${MSGLIFT_BUILD_DIR:-$default_build}
version=${MSGLIFT_WINE_VERSION:-}
prefix=${MSGLIFT_WINEPREFIX:-$build/wineprefix${version:+-$version}}
recorder=${MSGLIFT_RECORDER:-$build/tests/tools/recorder.exe}
case $recorder in
  /*) ;;
  *) recorder=$PWD/$recorder ;;
esac
relay_calls="user32.MessageBeep;shell32.ShellExecuteA;shell32.ShellExecuteExA"
relay_calls="$relay_calls;kernel32.SetConsoleMode"
relay_calls="$relay_calls;kernel32.Sleep;ole32.CoInitializeEx;ole32.CoUninitialize"
relay_calls="$relay_calls;kernel32.GetStdHandle;ntdll.__wine_unix_spawnvp"
# Wine's ole32 forwards these two to combase, under whose name they show.
relay_calls="$relay_calls;combase.CoInitializeEx;combase.CoUninitialize"

# The loaders themselves, not Debian's wine wrapper: it prints a hint about
# wine32 on standard error, which a relay trace must not carry, and it
# prefers the 32-bit loader for every program once that is installed.
first_program() {
  for candidate in "$@"; do
    case $candidate in
      /*) [ -x "$candidate" ] && echo "$candidate" && return ;;
      *) command -v "$candidate" && return ;;
    esac
  done
  return 0
}
# Debian keeps them in /usr/lib/wine, where `wine` on the PATH is the
# wrapper; elsewhere `wine` and `wine64` on the PATH are the loaders.
if [ -x /usr/lib/wine/wine64 ] || [ -x /usr/lib/wine/wine ]; then
  loader32=/usr/lib/wine/wine loader64=/usr/lib/wine/wine64
else
  loader32=wine loader64=wine64
fi
case $kind in
  win32) wine=${MSGLIFT_WINE:-$(first_program "$loader32")} ;;
  *) wine=${MSGLIFT_WINE:-$(first_program "$loader64")} ;;
esac
if [ -z "$wine" ] && [ "$kind" = win32 ]; then
  say "$1 is a 32-bit program, and Wine's 32-bit loader is not installed:"
  say "  dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386"
  exit 2
elif [ -z "$wine" ]; then
  say "no wine64 found; install it (apt-get install wine64)"
  exit 2
fi
wineserver=${MSGLIFT_WINESERVER:-$(first_program /usr/lib/wine/wineserver64 \
  /usr/lib/wine/wineserver32 wineserver)}
[ -n "$wineserver" ] || {
  say "no wineserver found"
  exit 2
}
# The loader starts this same server, and starts child programs of the
# prefix's kind with this same loader.
export WINESERVER="$wineserver"
export WINELOADER="$wine"
linger=${MSGLIFT_WINE_LINGER:-10}

# Every loader runs with the address space laid out without randomness.
# wine64 is a program at a fixed address (0x7d000000) and this kernel
# places its heap anywhere in the GiB above it; Debian's Wine has no
# preloader to hold the areas Wine needs there, so a start whose heap
# fell on its shared user data (0x7ffe0000) ended before the program ran
# ("failed to map the shared user data", exit status 1, nothing written):
# one run of a crowd, once in a suite or two. Without randomness the heap
# lies right above the loader. The programs Wine starts inherit the
# layout.
no_random="setarch $(uname -m) -R"

# Wine wants an absolute prefix.
mkdir -p "$prefix"
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG--all}"

# A Unix path as Wine's drive Z: shows it.
windows_path() {
  printf 'Z:%s' "$1" | sed 's|/|\\|g'
}

# Set-up steps log next to the prefix, and run with the lock's descriptor
# closed, so that no process started here keeps holding the lock.
log="$WINEPREFIX.log"
quiet_wine() {
  WINEDEBUG=-all $no_random "$wine" "$@" </dev/null >>"$log" 2>&1 9>&-
}

# What a prefix made now would be made by: its kind, the loader and server,
# each Wine loader that is installed, and the installed Wine packages. Any
# change here (wine32 installed or removed, an upgrade) may leave an older
# prefix unable to start programs, so it is made anew.
made_by() {
  echo "kind $kind"
  echo "loader $wine"
  echo "server $wineserver"
  for loader in /usr/lib/wine/wine /usr/lib/wine/wine64 \
    "$(command -v wine 2>/dev/null || true)" \
    "$(command -v wine64 2>/dev/null || true)"; do
    [ -n "$loader" ] && [ -e "$loader" ] &&
      echo "installed $(stat -L -c '%s %Y' "$loader" 2>/dev/null ||
        wc -c <"$loader" | tr -d ' ') $loader"
  done
  if command -v dpkg-query >/dev/null; then
    dpkg-query -W -f='${db:Status-Status} ${binary:Package} ${Version}\n' \
      'wine*' 'libwine*' 2>/dev/null | sed -n 's/^installed /package /p' | sort
  fi
  return 0
}
made_by_file="$WINEPREFIX/.msglift-made-by"

# Stops the prefix's server and whatever runs in it.
stop_server() {
  "$wineserver" -k </dev/null >>"$log" 2>&1 9>&- || true
  "$wineserver" -w </dev/null >>"$log" 2>&1 9>&- || true
}

make_prefix() {
  stop_server
  # The folder stays (it may be a mount point or a given path); its
  # contents go.
  find "$WINEPREFIX" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  echo "== making the prefix: $(date)" >>"$log"
  made_by >>"$log"
  # No Mono or Gecko installer: nothing here needs them, and without a
  # display their prompts would only stall the first run.
  WINEARCH=$kind WINEDLLOVERRIDES='mscoree,mshtml=' quiet_wine wineboot -i ||
    true
  "$wineserver" -w 9>&- || true
  made_by >"$made_by_file"
}

# A cold start brings up Wine's own services, which inherit the standard
# handles of the program that started them and keep them open as long as
# they run: a caller reading that program's output to its end would wait
# for them. Started here, they hold /dev/null instead, and the server keeps
# them for the next run. The server refuses (exit 2) when one is running;
# then the prefix has just served a program, and needs no probe.
start_server() {
  "$wineserver" -p"$linger" </dev/null >>"$log" 2>&1 9>&- || return 0
  probe
}

# Whether the prefix starts a program of its kind: its own cmd.exe.
probe() {
  echo "== probe: $(date)" >>"$log"
  output=$(WINEDEBUG=-all $no_random "$wine" cmd.exe /c echo msglift-probe \
    </dev/null 2>>"$log" 9>&-) || true
  printf '%s\n' "$output" >>"$log"
  case $output in
    *msglift-probe*) return 0 ;;
    *) return 1 ;;
  esac
}

# The settings, and a server stopped afterwards, so that the next start
# brings up Wine's services with them.
register() {
  quiet_wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude \
    /t REG_SZ /d "$relay_calls" /f
  # A desktop without a display: started once with the services, it stays
  # up, where the default driver fails with no X display and every program
  # that touches user32 tries (and fails) to start another one.
  quiet_wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ \
    /d null /f
  quiet_wine reg add 'HKCR\.eml' /ve /t REG_SZ /d msglift.record /f
  # What winecfg /v sets: the version that GetVersionEx and the loader's
  # checks see.
  if [ -n "$version" ]; then
    quiet_wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d "$version" /f
  fi
  quiet_wine reg add 'HKCR\msglift.record\shell\open\command' /ve /t REG_SZ \
    /d "\"$(windows_path "$recorder")\" \"%1\"" /f
  stop_server
  printf '%s' "$settings" >"$ready"
}

# What the registry was last given; another recorder (another build tree)
# or another relay filter is registered anew.
ready="$WINEPREFIX/.msglift-ready"
settings="$recorder|$relay_calls|null|$version"
registered() {
  [ "$(cat "$ready" 2>/dev/null)" = "$settings" ]
}

# A prefix that is whole, up to date and running, or a failure that says
# where to look.
bring_up() {
  if [ ! -f "$WINEPREFIX/system.reg" ] ||
    [ "$(made_by)" != "$(cat "$made_by_file" 2>/dev/null)" ]; then
    make_prefix
  fi
  registered || register
  start_server && return 0
  say "the prefix $WINEPREFIX does not start programs; making it anew"
  make_prefix
  register
  start_server && return 0
  say "the prefix $WINEPREFIX, made anew, still starts no program; its log:"
  tail -n 40 "$log" >&2
  return 1
}

{
  flock 9
  bring_up || exit 1
} 9>"$WINEPREFIX.lock"

# shellcheck disable=SC2086 # the words of a command
exec $no_random "$wine" "$@"
