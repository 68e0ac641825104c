#!/usr/bin/env bash
# Installs what the project needs to build and test, from Debian's packages. Idempotent: packages
# already present are not touched, and nothing is fetched when all are there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  nlohmann-json3-dev
  srecord
  binutils-arm-none-eabi
  qt6-base-dev
  fonts-dejavu-core fonts-wqy-microhei
  tango-icon-theme
  clang libclang-rt-14-dev
  libsqlite3-dev sqlite3
  libpq-dev postgresql
  libudev-dev                        # units plugged in and out, from udev's device events
  umockdev libumockdev-dev           # the tests' fake devices and their events
  libboost-dev libssl-dev             # the station's HTTP server (Beast, Asio) and its TLS
  libcpp-httplib-dev                 # the tests' HTTP client
  curl openssl                       # the TLS tests: a client that verifies, certificates made there
  prometheus                         # promtool, which checks the station's metrics
  systemd                            # systemd-analyze, which checks the station's service unit
  chromium
  scdoc gzip                         # the man pages
  bash-completion desktop-file-utils # the install test: the completion, the desktop entry
  dpkg-dev file                      # cpack's Debian package: dpkg-shlibdeps finds its Depends
)
# The station page's browser test runs on Node with npm. Debian's only where there is none: a Node
# installed from elsewhere brings its own npm, and Debian's would conflict with it.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# The tests start PostgreSQL servers of their own in temporary directories: the package must not make and
# start a cluster of its own.
if [[ " ${missing[*]} " == *" postgresql "* ]] && [ ! -e /etc/postgresql-common/createcluster.conf ]; then
  $sudo mkdir -p /etc/postgresql-common
  echo "create_main_cluster = false" | $sudo tee /etc/postgresql-common/createcluster.conf >/dev/null
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-confdef \
  -o Dpkg::Options::=--force-confold "${missing[@]}"
