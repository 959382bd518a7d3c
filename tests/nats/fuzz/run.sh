#!/usr/bin/env bash
# Builds the NATS bridge's libFuzzer targets with clang and runs each for a
# while on a copy of its seed corpus: what the bridge reads from the network
# (a delivery's reply subject, the server's answer to a publish, a payload)
# must never crash it or make it read past the bytes it got.
#
#   tests/nats/fuzz/run.sh SOURCE_DIR WORK_DIR [SECONDS]
#
# SECONDS per target (default 5; TAVRIN_FUZZ_SECONDS overrides it, for a
# longer run on request). Exits 77 (skipped) when clang++ or its fuzzer
# runtime is missing; a crash leaves its input in WORK_DIR.
set -euo pipefail
src="$1"
work="$2"
seconds="${TAVRIN_FUZZ_SECONDS:-${3:-5}}"
cxx="${TAVRIN_FUZZ_CXX:-clang++}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found: skipped" >&2
  exit 77
fi
mkdir -p "$work"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$src" -pthread)
probe="$work/probe.cpp"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe"
if ! "$cxx" "${flags[@]}" "$probe" -o "$work/probe" 2>"$work/probe.err"; then
  echo "fuzz: $cxx cannot build a fuzzer here (libclang-rt-dev?): skipped" >&2
  exit 77
fi
status=0
for target in ack_reply stored_ack codec; do
  exe="$work/fuzz_$target"
  "$cxx" "${flags[@]}" "$src/tests/nats/fuzz/fuzz_$target.cpp" -o "$exe" -lnats
  corpus="$work/corpus_$target"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s"
  if ! (cd "$work" && "$exe" -max_total_time="$seconds" -print_final_stats=1 \
          -artifact_prefix="$work/crash_${target}_" "$corpus" "$src/tests/nats/fuzz/corpus/$target" \
          2>"$work/fuzz_$target.log"); then
    echo "fuzz: $target FAILED; see $work/fuzz_$target.log" >&2
    tail -n 40 "$work/fuzz_$target.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$work/fuzz_$target.log" | tail -n 1 || true
  fi
done
exit "$status"
