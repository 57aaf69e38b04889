#!/usr/bin/env bash
# Checks the dynamic symbols of a shared library: the names given after
# --absent must not be defined there, those after --present must be.
set -euo pipefail
lib=$1; shift
nm_tool=${NM:-nm}
symbols=$("$nm_tool" -D --defined-only "$lib" | awk '{print $NF}')
mode=absent
status=0
for arg in "$@"; do
  case "$arg" in
    --absent) mode=absent ;;
    --present) mode=present ;;
    *)
      if grep -qx -- "$arg" <<<"$symbols"; then found=1; else found=0; fi
      if [ "$mode" = absent ] && [ $found = 1 ]; then echo "exported but must not be: $arg"; status=1; fi
      if [ "$mode" = present ] && [ $found = 0 ]; then echo "not exported: $arg"; status=1; fi
      ;;
  esac
done
[ $status = 0 ] && echo "exports of $(basename "$lib") as expected"
exit $status
