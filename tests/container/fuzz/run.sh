#!/bin/sh
# Builds the container reader fuzzer with clang's libFuzzer and runs it for a while.
# Usage: tests/container/fuzz/run.sh [seconds] [seed container files...]
set -e
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${FUZZ_OUT:-/tmp/container_reader_fuzz}
seconds=${1:-60}
[ $# -gt 0 ] && shift
mkdir -p "$out/corpus"
for seed in "$@"; do cp "$seed" "$out/corpus/"; done
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/engine" -I"$root/include" \
  "$root/tests/container/fuzz/ContainerReaderFuzz.cpp" "$root/engine/container/ContainerReader.cpp" \
  "$root/engine/container/ContainerFormat.cpp" "$root/engine/container/FilePaths.cpp" \
  "$root/engine/frame/ByteStreams.cpp" $(pkg-config --cflags --libs libavutil) -o "$out/fuzz_container_reader"
"$out/fuzz_container_reader" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=65536 "$out/corpus"
