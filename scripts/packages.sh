# shellcheck shell=sh
# The Debian packages the scripts need, and install_missing, which installs
# those of them that are not there yet. Sourced by the scripts beside it
# (and fuzz/run, bench/run); the lists are used there.
# shellcheck disable=SC2034

# install_missing PACKAGE...: installs those not installed, as root or with
# sudo (naming them first, in case sudo asks for a password). Without root
# and sudo it names them and the one command that installs them, and
# returns 1.
install_missing() {
  missing=""
  foreign=""
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q 'install ok installed' && continue
    missing="$missing $package"
    # A package of another architecture (wine32:i386) needs that
    # architecture known to dpkg before the package lists are read.
    case $package in
      *:*)
        arch=${package##*:}
        [ "$arch" = "$(dpkg --print-architecture)" ] ||
          dpkg --print-foreign-architectures | grep -qx "$arch" ||
          foreign="$foreign $arch"
        ;;
    esac
  done
  [ -z "$missing" ] && return 0
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "Missing packages:$missing" >&2
      echo "Neither root nor sudo is here to install them; as root, run:" >&2
      echo "  $(install_command "$foreign" "$missing")" >&2
      return 1
    fi
    sudo=sudo
    sudo -n true 2>/dev/null ||
      echo "sudo may ask for your password to install:$missing"
  fi
  echo "Installing:$missing"
  for arch in $foreign; do
    $sudo dpkg --add-architecture "$arch"
  done
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends $missing
}

# install_command FOREIGN_ARCHITECTURES PACKAGES: the one command line.
install_command() {
  line=""
  for arch in $1; do
    line="${line}dpkg --add-architecture $arch && "
  done
  [ -n "$line" ] && line="${line}apt-get update && "
  echo "${line}apt-get install --no-install-recommends$2"
}

# xxHash's header for the journal's checksums, in every build.
BUILD_PACKAGES="cmake ninja-build g++ make liblockfile-dev libxxhash-dev"
# The win32 thread model of mingw-w64 (no winpthreads), for both Windows
# builds; Wine's 64-bit and 32-bit loaders to run them; the multilib
# compilers of the 32-bit POSIX build (native32); xmllint, which reads the
# Windows programs' manifests back.
TEST_PACKAGES="googletest libgtest-dev g++-mingw-w64-x86-64-win32"
TEST_PACKAGES="$TEST_PACKAGES g++-mingw-w64-i686-win32 wine wine64 wine32:i386"
TEST_PACKAGES="$TEST_PACKAGES gcc-multilib g++-multilib libxml2-utils"
# The desktop's own chain for the POSIX black-box tests: xdg-open, and
# xdg-mime telling a file's type by its name (mimetype, shared-mime-info),
# as Debian installs xdg-utils with its recommendations.
TEST_PACKAGES="$TEST_PACKAGES xdg-utils libfile-mimeinfo-perl shared-mime-info"
# A display for msglift.exe run as on a Linux desktop, in a terminal.
TEST_PACKAGES="$TEST_PACKAGES xvfb"
# Other mail programs on the same mailbox: procmail delivering, dotlockfile
# holding its lock; strace ends a run on entering any chosen system call;
# liblockfile for the 32-bit POSIX build.
TEST_PACKAGES="$TEST_PACKAGES procmail liblockfile-bin strace liblockfile-dev:i386"
# The readers of a Maildir the tests deliver into, and of a mailbox that
# they rewrite: mutt, and Python's mailbox module; an ext3 image with
# whole-second time stamps, mounted where the tests run as root.
TEST_PACKAGES="$TEST_PACKAGES mutt python3 e2fsprogs mount"
# A reader that keeps the mailbox open all day: Dovecot's imap, which the
# tests start themselves for one client on its standard input, no port.
# They never use the system's Dovecot service, which the package starts
# where systemd runs (systemctl disable --now dovecot stops it). The
# dovecot-core it brings holds Dovecot's LDA, which the tests have deliver
# after a killed run.
TEST_PACKAGES="$TEST_PACKAGES dovecot-imapd"
# nmh, whose rcvstore delivers into the MH folders the tests deliver into
# and whose scan, show and mark read them back; dosfstools for a vfat
# image, which has no hard links, mounted where the tests run as root.
TEST_PACKAGES="$TEST_PACKAGES nmh dosfstools"
# Packaging: the .deb's dependencies and checks, the zips' texts (pandoc,
# groff), and the report on two builds that differ (diffoscope).
PACKAGING_PACKAGES="dpkg-dev file man-db groff-base pandoc unzip lintian"
PACKAGING_PACKAGES="$PACKAGING_PACKAGES diffoscope-minimal"
# The fuzz targets: clang with its runtime of the same (default) version.
FUZZ_PACKAGES="clang libclang-rt-dev"
GATE_PACKAGES="$FUZZ_PACKAGES clang-tidy shellcheck"
