#!/usr/bin/env bash
# Linker launcher for the shipped executable: runs the link command it is given with -static, and
# with every shared library named on the command replaced by the static archive beside it, so the
# result needs nothing of the machine it runs on but the kernel. All libraries form one group, so
# the archives' order on the command does not matter. Fails when a library has no archive.
set -euo pipefail

out=()
in_libs=0
want_out=0
for arg in "$@"; do
  case "$arg" in
    *.so | *.so.[0-9]*)
      if [[ -f "$arg" ]]; then
        archive="${arg%%.so*}.a"
        if [[ ! -f "$archive" ]]; then
          echo "static-link: $arg has no static archive ($archive)" >&2
          exit 1
        fi
        arg=$archive
      fi
      ;;
  esac
  out+=("$arg")
  if ((want_out)); then
    # Everything after "-o <file>" is libraries and library options.
    out+=("-Wl,--start-group")
    in_libs=1
    want_out=0
  elif [[ "$arg" == "-o" ]] && ((!in_libs)); then
    want_out=1
  fi
done
if ((!in_libs)); then
  echo "static-link: no -o <file> in the link command" >&2
  exit 1
fi
out+=("-Wl,--end-group" "-static")
exec "${out[@]}"
