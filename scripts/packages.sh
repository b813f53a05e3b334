# The Debian packages the project needs, in one place for scripts/run and
# .ci/run. Sourced, not run; it brings scripts/logged.sh with it.
source "$(dirname "${BASH_SOURCE[0]}")/logged.sh"

# What the main job (scripts/run) needs on a minimal Debian root, each for
# a use of its own: the build tools (python3 generates the Win32 drift
# check and draws the command's icon), the command-line parser of
# quvaro-host and the XML reader it reads the package manifest with
# (pugixml), windres for the module's resources with the cross C
# preprocessor it runs and the headers behind winres.h, SQLite and ICU
# for the stand-in's registry, and libcrypto (libssl-dev) for the SHA-256
# of a package's publisher id. Proven by scripts/fresh-machine-check, not
# by reading.
QV_MAIN_PACKAGES=(
  cmake ninja-build g++ python3
  libcli11-dev libpugixml-dev
  binutils-mingw-w64-x86-64 gcc-mingw-w64-x86-64-win32 mingw-w64-x86-64-dev
  libsqlite3-dev libicu-dev libssl-dev
)

# What every test needs, on top of the main job's: GoogleTest and Google
# Benchmark, the tools the tests call (setpriv from util-linux to run as an
# ordinary user, script from bsdutils to give the host tool a terminal, the
# sqlite3 program to damage registry databases, git to see that the
# scripts' --help leaves the clone as it was), the Windows cross build
# (clang, lld and LLVM 19, with the C++ library headers and support library
# of mingw-w64's GCC) with its signing and the readers that judge the DLL
# (llvm-readobj and llvm-pdbutil of LLVM 19, Debian's python3-pefile), clang
# 14 with its sanitizer runtime for the fuzzing run, and lld, with which
# clang builds the loader's native TLS fixtures.
QV_TEST_PACKAGES=(
  "${QV_MAIN_PACKAGES[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev
  util-linux bsdutils sqlite3 git
  g++-mingw-w64-x86-64-win32 clang-19 lld-19 llvm-19 python3-pefile
  osslsigncode openssl
  clang libclang-rt-14-dev lld
)

# The packages of the list that are not installed, one a line.
qv_missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# Installs the packages of the list that are missing, as one logged step
# (scripts/logged.sh): one line that names them, counts what dpkg set up,
# says how long it took and where its log is; the log's tail only when it
# fails. With sudo when not root (sudo asks on the terminal, not in the
# log). Nothing happens, and sudo is never asked, when all are there.
qv_install_packages() {
  local missing
  mapfile -t missing < <(qv_missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "error: these packages are missing and sudo is not available; install them as root: ${missing[*]}" >&2
      return 1
    fi
    sudo=sudo
  fi
  qv_logged packages "the missing packages (${missing[*]})" packages.log qv_apt_install "$sudo" "${missing[@]}"
}

# qv_apt_install SUDO PACKAGE...: apt-get's update and install, through
# SUDO when it is not empty.
qv_apt_install() {
  local -a run=()
  [ -n "$1" ] && run=("$1")
  shift
  "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}
