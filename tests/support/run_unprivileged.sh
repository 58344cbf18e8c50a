#!/usr/bin/env bash
# Runs one case of a gtest binary as an unprivileged user, for checks that
# root passes whatever the code does (a folder without read or list rights).
#   run_unprivileged.sh <test binary> <Suite.Case>
# As root it drops to `nobody` (no groups, no capabilities). That user may not
# reach the build tree (a clone under /root, say), so the binary is copied to
# a fresh folder under /tmp when it cannot run it in place; the case gets its
# own HOME and TMPDIR there, and the shared libraries it cannot read are
# copied there too. As any other user the case runs as it is.
# Either way the case must run and pass: a skip is a failure.
set -euo pipefail

binary=$(realpath "$1")
case_name=$2
user=nobody

work=$(mktemp -d /tmp/zirn-unprivileged-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/home"

command=()
if [ "$(id -u)" -eq 0 ]; then
  drop=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups --no-new-privs)
  if ! "${drop[@]}" test -x "$binary"; then
    cp "$binary" "$work/"
    binary="$work/$(basename "$binary")"
  fi
  # Shared libraries out of that user's reach (llama.cpp's, cached under
  # root's home) are copied beside it and found through LD_LIBRARY_PATH.
  mkdir "$work/lib"
  while read -r library; do
    if ! "${drop[@]}" test -r "$library"; then cp "$library" "$work/lib/"; fi
  done < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')
  chown "$user:$(id -gn "$user")" "$work/home"
  command=("${drop[@]}" env LD_LIBRARY_PATH="$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
fi
command+=(env HOME="$work/home" TMPDIR="$work/home" "$binary" --gtest_filter="$case_name")

cd "$work/home"
status=0
output=$("${command[@]}" 2>&1) || status=$?
printf '%s\n' "$output"
if [ "$status" -ne 0 ]; then exit "$status"; fi
if ! grep -q '^\[  PASSED  \] 1 test' <<<"$output" || grep -q '^\[  SKIPPED \]' <<<"$output"; then
  echo "run_unprivileged: $case_name did not run as $(id -un) / $user and pass" >&2
  exit 1
fi
