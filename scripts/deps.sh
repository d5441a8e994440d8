# Sourced by scripts/demo and scripts/test: the Debian 12 packages they need,
# and an installer that skips the packages already present.

# Building and running the programs, and the demo: the compiler and build
# tools, the libraries the programs link, and python3 for the demo's DNS
# server (scripts/refusing_dns.py).
MAILVET_BUILD_PACKAGES="build-essential cmake ninja-build pkg-config python3
  libpcre2-dev libclamav-dev libsystemd-dev"

# The tests on top of that: GoogleTest and Google Benchmark, clang for the
# fuzz targets, the DNS servers, clamscan, the reference decoders and
# spamassassin's sample messages, the python3 modules of the test helpers,
# and mingw-w64 and Wine for the Windows build.
MAILVET_TEST_PACKAGES="libgtest-dev libgmock-dev libbenchmark-dev clang
  nsd dnsmasq-base clamav ripmime mpack sharutils tnef ytnef-tools zip unzip macutils spamassassin
  python3-dnslib python3-spf
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64"

mailvet_install_deps() {  # package names...
    local missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    echo "Installing:$missing"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
}
