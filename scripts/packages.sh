# Installs the Debian packages named as arguments that are not there yet.
# Sourced by the scripts beside it.
install_missing() {
  missing=""
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q 'install ok installed' || missing="$missing $package"
  done
  [ -z "$missing" ] && return 0
  echo "Installing:$missing"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  # A package of another architecture (wine32:i386) needs that
  # architecture known to dpkg before the package lists are read.
  for package in $missing; do
    case $package in
      *:*)
        foreign=${package##*:}
        [ "$foreign" = "$(dpkg --print-architecture)" ] ||
          dpkg --print-foreign-architectures | grep -qx "$foreign" ||
          $sudo dpkg --add-architecture "$foreign"
        ;;
    esac
  done
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends $missing
}

BUILD_PACKAGES="cmake ninja-build g++ make liblockfile-dev"
# The win32 thread model of mingw-w64 (no winpthreads), for both Windows
# builds; Wine's 64-bit and 32-bit loaders to run them.
TEST_PACKAGES="googletest libgtest-dev g++-mingw-w64-x86-64-win32"
TEST_PACKAGES="$TEST_PACKAGES g++-mingw-w64-i686-win32 wine wine64 wine32:i386"
# The desktop's own chain for the POSIX black-box tests: xdg-open, and
# xdg-mime telling a file's type by its name (mimetype, shared-mime-info),
# as Debian installs xdg-utils with its recommendations.
TEST_PACKAGES="$TEST_PACKAGES xdg-utils libfile-mimeinfo-perl shared-mime-info"
# Other mail programs on the same mailbox: procmail delivering, dotlockfile
# holding its lock; strace ends a run on entering any chosen system call.
TEST_PACKAGES="$TEST_PACKAGES procmail liblockfile-bin strace"
PACKAGING_PACKAGES="dpkg-dev file man-db groff-base unzip lintian"
GATE_PACKAGES="clang clang-tidy libclang-rt-dev"
