#!/usr/bin/env bash
# Makes sure the Debian packages in scripts/packages.txt are installed.  As
# root on Debian it installs the missing ones with apt-get (a NAME:ARCH line
# is another architecture's package, which multiarch installs beside the
# machine's own once dpkg knows the architecture); anywhere else it names
# them and fails, so that nothing runs half-equipped.
# Usage: scripts/ensure-packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' scripts/packages.txt)

missing=()
if command -v dpkg-query >/dev/null 2>&1; then
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
else
  echo "not a Debian system: install the equivalents of these packages, then run again:" >&2
  printf '  %s\n' "${wanted[@]}" >&2
  exit 1
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing: ${missing[*]}"
  for p in "${missing[@]}"; do
    case $p in
      *:*)
        arch=${p##*:}
        if ! dpkg --print-foreign-architectures | grep -qx "$arch" && [ "$arch" != "$(dpkg --print-architecture)" ]; then
          echo "adding the architecture $arch"
          dpkg --add-architecture "$arch"
        fi
        ;;
    esac
  done
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
