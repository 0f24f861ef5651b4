#!/usr/bin/env bash
# Fails unless the shared library given as $1 defines exactly the C entry
# points in its dynamic symbol table.
set -euo pipefail
got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
want="polygonize_ffi polygonize_result_free polygonize_with_options_ffi "
if [ "$got" != "$want" ]; then
  echo "exported: $got"
  echo "expected: $want"
  exit 1
fi
