#!/usr/bin/env bash
# Each library of src/ sees its own headers and those of the libraries beneath
# it, never one above: compiling an include of a lower header with the
# library's include path must work, and an include of a higher one must fail
# for want of the file.
# Usage: layers_test.sh CXX LIBRARY "INCLUDE_DIRS;..." SEEN_HEADER UNSEEN_HEADER...
set -euo pipefail
cxx=$1 library=$2 dirs=$3 seen=$4
shift 4
flags=(-std=c++20 -fsyntax-only -x c++ -)
IFS=';' read -ra list <<<"$dirs"
for d in "${list[@]}"; do flags+=("-I$d"); done
if ! out=$(echo "#include \"$seen\"" | "$cxx" "${flags[@]}" 2>&1); then
  echo "$library cannot include $seen, a header of its own or beneath it:"
  echo "$out"
  exit 1
fi
for unseen in "$@"; do
  if out=$(echo "#include \"$unseen\"" | "$cxx" "${flags[@]}" 2>&1); then
    echo "$library includes $unseen, a header above it, and compiles"
    exit 1
  fi
  if ! grep -q "No such file" <<<"$out"; then
    echo "$library: including $unseen failed, but not for want of the file:"
    echo "$out"
    exit 1
  fi
done
echo "$library: sees $seen, not $*"
