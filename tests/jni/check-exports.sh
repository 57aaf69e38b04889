#!/usr/bin/env bash
# Checks the dynamic symbols of a shared library: the names given after
# --absent must not be defined there, those after --present must be, and
# with --exactly the defined symbols must be those names and no others.
set -euo pipefail
lib=$1; shift
nm_tool=${NM:-nm}
symbols=$("$nm_tool" -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
mode=absent
status=0
exact=()
for arg in "$@"; do
  case "$arg" in
    --absent) mode=absent ;;
    --present) mode=present ;;
    --exactly) mode=exactly ;;
    *)
      if grep -qx -- "$arg" <<<"$symbols"; then found=1; else found=0; fi
      if [ "$mode" = absent ] && [ $found = 1 ]; then echo "exported but must not be: $arg"; status=1; fi
      if [ "$mode" != absent ] && [ $found = 0 ]; then echo "not exported: $arg"; status=1; fi
      [ "$mode" = exactly ] && exact+=("$arg")
      ;;
  esac
done
if [ ${#exact[@]} -gt 0 ]; then
  # A here-string, not a pipe: grep -q stops reading at its first match, and
  # a writer still writing into the pipe would fail the test under pipefail.
  listed=$(printf '%s\n' "${exact[@]}")
  while read -r sym; do
    [ -z "$sym" ] && continue
    grep -qx -- "$sym" <<<"$listed" || { echo "exported but not in the list: $sym"; status=1; }
  done <<<"$symbols"
fi
[ $status = 0 ] && echo "exports of $(basename "$lib") as expected"
exit $status
