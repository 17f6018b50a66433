#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: Debian packages from packages.txt,
# then the front end's npm packages. Safe to run again; it does nothing when all is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  # One line per installed architecture of a package that is on the machine for several.
  dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -x "install ok installed" >/dev/null || missing+=("$pkg")
done < "$here/packages.txt"

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  # Packages of another processor (name:arch) need that architecture known to dpkg first.
  for pkg in "${missing[@]}"; do
    arch=${pkg#*:}
    [[ "$arch" == "$pkg" ]] && continue
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  done
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# npm ci only when the lock file changed since the last install.
if [[ -f "$top/ui/package-lock.json" ]]; then
  stamp="$top/ui/node_modules/.uvo-lock-stamp"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$top/ui/package-lock.json" "$stamp"; then
    (cd "$top/ui" && npm ci --no-audit --no-fund)
    cp "$top/ui/package-lock.json" "$stamp"
  fi
fi
