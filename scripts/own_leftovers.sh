#!/usr/bin/env bash
# What a test run may leave of ours in the user's HOME and in /tmp: the names the programs and
# tests of this tree make there (web-view stores named after a program, the accessibility
# and session buses' sockets, temporary folders). `list` writes what is there now; `compare`
# prints what is new and fails when something is.
#   own_leftovers.sh list FILE
#   own_leftovers.sh compare BEFORE AFTER
set -u
home=${QUARLO_USER_HOME:-$HOME}
tmp=${QUARLO_USER_TMP:-/tmp}

ours() {
  case "${1##*/}" in
    *[Qq]uarlo*|qv_*|qv-*|*_tests|*_tests_2x|*_bench|fuzz_*|scm_test.*|at-spi|session-bus|.dbus|dbus-*) return 0 ;;
  esac
  return 1
}

list() {
  local dir entry
  for dir in "$home" "$home/.cache" "$home/.local/share" "$home/.local/state" "$home/.config" \
             "$home/.dbus" "$tmp"; do
    [ -d "$dir" ] || continue
    for entry in "$dir"/* "$dir"/.[!.]*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      ours "$entry" && printf '%s\n' "$entry"
    done
  done | sort
}

case "${1:-}" in
  list) list > "${2:?}" ;;
  compare)
    new=$(comm -13 "${2:?}" "${3:?}")
    [ -z "$new" ] && exit 0
    echo "The test run left files of ours in HOME or $tmp:"
    printf '%s\n' "$new" | sed 's/^/  /'
    exit 1 ;;
  *) echo "usage: own_leftovers.sh list FILE | compare BEFORE AFTER" >&2; exit 2 ;;
esac
