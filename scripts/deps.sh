# Sourced by scripts/test, scripts/demo and .ci/run: installs what the build
# and the tests need on Debian 12, skipping packages already present.
MAILVET_PACKAGES="build-essential cmake ninja-build pkg-config python3 clang
  libgtest-dev libgmock-dev libbenchmark-dev libpcre2-dev libclamav-dev clamav libsystemd-dev
  nsd dnsmasq-base ripmime mpack sharutils tnef ytnef-tools zip unzip macutils spamassassin
  python3-dnslib python3-spf
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64"

mailvet_install_deps() {
    local missing=""
    for p in $MAILVET_PACKAGES; do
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
