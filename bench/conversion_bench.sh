#!/usr/bin/env bash
# Whole-conversion benchmark: a generated 5760 x 2880 clip (60 frames, a scene change, stereo
# sound) converted at N = 6 by convertomv, without and with the mapping cache, next to the
# ffmpeg command doing the nearest equivalent job (v360 to an equi-angular cube of the same
# face size, libx264 at the same preset, one reference, no B-frames, FLAC sound).
# Usage: bench/conversion_bench.sh [build-dir] [speed 0..4]   Prints wall and CPU times, CPU use,
# peak memory and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
speed=${2:-2}
tool="$build/tools/convertomv/convertomv"
work=$(mktemp -d "${TMPDIR:-/tmp}/omv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

case "$speed" in 0) preset=medium ;; 1) preset=slow ;; *) preset=slower ;; esac
crf=21   # what the engine picks for an ordinary tile at N = 6 and quality class 2

echo "Generating the clip..."
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=5760x2880:rate=30" -f lavfi -i "smptehdbars=size=5760x2880:rate=30" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -filter_complex "[0:v]trim=end_frame=30[a];[1:v]trim=end_frame=30,setpts=PTS-STARTPTS[b];[a][b]concat=n=2:v=1[v];[2:a]aformat=channel_layouts=stereo,atrim=end=2[s]" \
  -map "[v]" -map "[s]" -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le "$work/clip.mkv"

# Runs a command under /usr/bin/time; prints "wall cpu peak_kib".
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
  read -r wall user sys peak <"$work/time.txt"
  echo "$wall $(echo "$user + $sys" | bc) $peak"
}

report() {
  local name=$1 wall=$2 cpu=$3 peak=$4
  printf "%-28s wall %7.1f s   cpu %7.1f s   cpu use %5.0f%%   peak %6.0f MiB\n" \
    "$name" "$wall" "$cpu" "$(echo "100 * $cpu / $wall" | bc -l)" "$(echo "$peak / 1024" | bc -l)"
}

echo "convertomv, no mapping cache..."
read -r w1 c1 m1 < <(measure "$tool" convert "$work/clip.mkv" "$work/out.omb" --faces 6 --speed "$speed" --work-dir "$work/cache")
echo "convertomv, with the mapping cache..."
read -r w2 c2 m2 < <(measure "$tool" convert "$work/clip.mkv" "$work/out.omb" --faces 6 --speed "$speed" --work-dir "$work/cache")
"$tool" verify "$work/out.omb" | tail -1
echo "ffmpeg v360 + libx264 ($preset, crf $crf, refs 1, no B-frames) + FLAC..."
read -r w3 c3 m3 < <(measure ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/clip.mkv" \
  -vf "v360=input=e:output=eac:w=4608:h=3072" -c:v libx264 -preset "$preset" -crf "$crf" -refs 1 -bf 0 \
  -c:a flac -sample_fmt s16 "$work/ffmpeg.mkv")

echo
report "convertomv (no cache)" "$w1" "$c1" "$m1"
report "convertomv (cached tables)" "$w2" "$c2" "$m2"
report "ffmpeg" "$w3" "$c3" "$m3"
printf "ratio convertomv / ffmpeg: %.2f without the cache, %.2f with it\n" \
  "$(echo "$w1 / $w3" | bc -l)" "$(echo "$w2 / $w3" | bc -l)"
