#!/usr/bin/env bash
# Builds the options JSON reader fuzz target (libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs it in one process. Not part of
# `make test`.
#   scripts/fuzz_options.sh [seconds]     default 300
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
out=build-fuzz
mkdir -p "$out/corpus-options"
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Isrc \
  fuzz/options_fuzz.cpp src/options.cpp src/options_json.cpp src/diagnostics.cpp src/error.cpp \
  -o "$out/options_fuzz"
# New inputs go to the first corpus directory; the checked-in seeds stay as they are.
exec "$out/options_fuzz" -max_total_time="$seconds" -dict=fuzz/options.dict -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus-options" fuzz/corpus/options
