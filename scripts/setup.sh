#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: Debian packages from packages.txt,
# then the front end's npm packages. Safe to run again; it does nothing when all is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

wanted=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  wanted+=("$pkg")
done < "$here/packages.txt"
# One dpkg-query for the whole list (one call per package made every start take seconds). It
# prints a line per installed architecture of each package it knows; a name without ":arch" is
# there when any of its lines is installed, name:arch when that architecture's line is.
missing=()
if ((${#wanted[@]})); then
  mapfile -t missing < <(
    { dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' "${wanted[@]}" 2>/dev/null || true; } |
      awk -v list="${wanted[*]}" '
        $2 " " $3 " " $4 == "install ok installed" { split($1, p, ":"); have[$1] = 1; have[p[1]] = 1 }
        END { n = split(list, w, " "); for (i = 1; i <= n; ++i) if (!(w[i] in have)) print w[i] }')
fi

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
    # Offline first: the lock file fixes every version and its checksum, so packages already in
    # npm's cache are taken from it without asking the registry about each (a third of the time).
    (cd "$top/ui" && npm ci --no-audit --no-fund --prefer-offline)
    cp "$top/ui/package-lock.json" "$stamp"
  fi
fi
