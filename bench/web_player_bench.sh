#!/usr/bin/env bash
# Web player benchmark: decode frames per second of the tiles a 90-degree view needs (N = 6,
# software decoding in headless chromium), frames shown per second while playing at 1280x720 and
# 640x360 and with both eyes side by side (stereo), where a frame's milliseconds go (a run with
# the GPU waited for after each phase; BENCH_PROFILE=0 leaves it out), and the bytes fetched per
# second of video against the whole container's rate.
# Usage: bench/web_player_bench.sh [build-dir] [container.omb] [stereo-container.omb]
# Without containers, a 5760 x 2880 clip of 62 frames at 30 per second is made and converted with
# 6 tiles per face edge into out/web-bench/, and a stereo one (eyes one above the other, 31
# frames); the first run builds the mapping tables for those sizes, which takes minutes. Needs
# scripts/setup.sh (chromium, node, tests/web/node_modules).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool="$build/tools/convertomv/convertomv"
container=${2:-}
stereo=${3:-}
if [ -z "$container" ]; then
  mkdir -p out/web-bench
  container=out/web-bench/bench6.omb
  if [ ! -f "$container" ]; then
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
      -i "gradients=s=5760x2880:c0=0x283048:c1=0x906028:x0=0:y0=0:x1=5760:y1=2880:speed=0.05:rate=30,format=yuv420p,drawbox=x=1400:y=1000:w=300:h=200:color=white:t=fill,drawgrid=w=240:h=240:t=6:c=0x80c080" \
      -f lavfi -i "sine=frequency=440:sample_rate=48000" \
      -filter_complex "[0:v]trim=end_frame=62[v];[1:a]aformat=channel_layouts=stereo,atrim=end=2.1[a]" \
      -map '[v]' -map '[a]' -c:a pcm_s16le -c:v libx264 -preset ultrafast -crf 18 out/web-bench/source.mkv
    "$tool" convert out/web-bench/source.mkv "$container" --faces 6 </dev/null
  fi
  stereo=out/web-bench/bench6-stereo.omb
  if [ ! -f "$stereo" ]; then
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
      -i "gradients=s=5760x5760:c0=0x283048:c1=0x906028:x0=0:y0=0:x1=5760:y1=5760:speed=0.05:rate=30,format=yuv420p,drawgrid=w=240:h=240:t=6:c=0x80c080" \
      -frames:v 31 -c:v libx264 -preset ultrafast -crf 18 out/web-bench/stereo.mkv
    "$tool" convert out/web-bench/stereo.mkv "$stereo" --faces 6 --stereo </dev/null
  fi
fi
"$tool" cdn "$container" --suffix zip >/dev/null
stereo_index=
if [ -n "$stereo" ]; then
  "$tool" cdn "$stereo" --suffix zip >/dev/null
  stereo_index="${stereo%.*}.zip"
fi
# Each phase stops at its time limit and reports what it got (BENCH_PHASE_SECONDS, 120 by
# default); should chromium itself stop answering, the whole run ends after all phases' time.
phase=${BENCH_PHASE_SECONDS:-120}
timeout --kill-after=30 $((6 * phase + 120)) node bench/web_player_bench.mjs "$build/web" "$container" "${container%.*}.zip" $stereo_index
