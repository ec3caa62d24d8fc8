#!/bin/sh
# Runs a Windows program under Wine in the tests' own Wine prefix:
#   wine-run.sh PROGRAM.exe [ARGUMENT...]
#
# Environment (all optional):
#   MSGLIFT_WINEPREFIX  the prefix; default <build>/wineprefix
#   MSGLIFT_RECORDER    recorder.exe, the ".msgtest" open handler; default
#                       <build>/tests/tools/recorder.exe
#   MSGLIFT_BUILD_DIR   <build> for the two defaults; default build/windows
#                       next to this script's folder
#   MSGLIFT_WINE        the Wine loader to run
#   MSGLIFT_WINESERVER  the wineserver binary (not a wrapper that adds -p0)
#   MSGLIFT_WINE_LINGER seconds the server and Wine's own services stay up
#                       after the last program ends; default 10
#   WINEDEBUG           kept when set, else -all
#
# The prefix is made on first use, one test at a time (flock), and then
# holds: the relay filter, so that WINEDEBUG=+relay traces only the calls
# whose arguments the tests check (on standard error, for example
# "Call user32.MessageBeep(ffffffff)"), and ".msgtest" files opened with
# recorder.exe. Needs no terminal and no X display; works as root.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${MSGLIFT_BUILD_DIR:-$(dirname "$here")/build/windows}
prefix=${MSGLIFT_WINEPREFIX:-$build/wineprefix}
recorder=${MSGLIFT_RECORDER:-$build/tests/tools/recorder.exe}
case $recorder in
  /*) ;;
  *) recorder=$PWD/$recorder ;;
esac
relay_calls="user32.MessageBeep;shell32.ShellExecuteA;kernel32.SetConsoleMode"
relay_calls="$relay_calls;kernel32.Sleep"

# Wine wants an absolute prefix.
mkdir -p "$prefix"
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"

# Debian's wine wrapper prints a hint about wine32 on standard error unless
# WINEDEBUG silences it; a relay trace must not carry that noise.
if [ -n "${MSGLIFT_WINE:-}" ]; then
  wine=$MSGLIFT_WINE
elif [ ! -x /usr/lib/wine/wine ] && [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64
  export WINELOADER="${WINELOADER:-$wine}"
else
  wine=wine
fi
if [ -n "${MSGLIFT_WINESERVER:-}" ]; then
  wineserver=$MSGLIFT_WINESERVER
elif [ -x /usr/lib/wine/wineserver64 ]; then
  wineserver=/usr/lib/wine/wineserver64
else
  wineserver=wineserver
fi
linger=${MSGLIFT_WINE_LINGER:-10}

# A Unix path as Wine's drive Z: shows it.
windows_path() {
  printf 'Z:%s' "$1" | sed 's|/|\\|g'
}

# Set-up steps log next to the prefix, and run with the lock's descriptor
# closed, so that no process started here keeps holding the lock.
log="$WINEPREFIX.log"
quiet_wine() {
  WINEDEBUG=-all "$wine" "$@" </dev/null >>"$log" 2>&1 9>&-
}

make_prefix() {
  # No Mono or Gecko installer: nothing here needs them, and without a
  # display their prompts would only stall the first run.
  WINEDLLOVERRIDES='mscoree,mshtml=' quiet_wine wineboot -i
  "$wineserver" -w 9>&-
}

# A cold start brings up Wine's own services, which inherit the standard
# handles of the program that started them and keep them open as long as
# they run: a caller reading that program's output to its end would wait
# for them. Started here, they hold /dev/null instead, and the server keeps
# them for the next run. The server refuses (exit 2) when one is running.
start_server() {
  "$wineserver" -p"$linger" </dev/null >>"$log" 2>&1 9>&- || return 0
  quiet_wine cmd.exe /c exit || true
}

register() {
  quiet_wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude \
    /t REG_SZ /d "$relay_calls" /f
  quiet_wine reg add 'HKCR\.msgtest' /ve /t REG_SZ /d msglift.record /f
  quiet_wine reg add 'HKCR\msglift.record\shell\open\command' /ve /t REG_SZ \
    /d "\"$(windows_path "$recorder")\" \"%1\"" /f
}

# What the registry was last given; another recorder (another build tree)
# or another relay filter is registered anew.
ready="$WINEPREFIX/.msglift-ready"
settings="$recorder|$relay_calls"
{
  flock 9
  [ -f "$WINEPREFIX/system.reg" ] || make_prefix
  start_server
  if [ "$(cat "$ready" 2>/dev/null)" != "$settings" ]; then
    register
    printf '%s' "$settings" >"$ready"
  fi
} 9>"$WINEPREFIX.lock"

exec "$wine" "$@"
