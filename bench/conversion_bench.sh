#!/usr/bin/env bash
# Whole-conversion benchmark with cached mapping tables, next to the ffmpeg command doing the
# nearest equivalent job (v360 to an equi-angular cube of the same face size, libx264 at the
# matching preset and crf, one reference, no B-frames, FLAC sound).
#
#   bench/conversion_bench.sh [build-dir] [speed 0..4] [frames]
#       A generated clip of `frames` frames (default 300: ten seconds at 30 fps; testsrc2, then
#       mandelbrot, then colour bars, so two scene changes; stereo sound), converted at N = 6 as a
#       mono 5760 x 2880 source and as a top-bottom stereo 5760 x 5760 source. Prints, for each,
#       our wall and CPU time, CPU use, peak memory and steady-state frames per second (frames
#       over the time of the video stage alone), ffmpeg's figures and the wall-time ratio.
#   bench/conversion_bench.sh --memory [build-dir] [frames] [N ...]
#       Peak memory of a short mono conversion (default 8 frames) at N = 6, 8 and 12 (or the
#       N given), from sources 960 N pixels wide (at least 5760).
#
# CONVERTOMV_BENCH_CACHE names a folder that keeps the mapping tables between runs (building
# them takes minutes per size; the first conversion of each size builds them and is not
# measured). CONVERTOMV_TOOL runs another build of the tool (e.g. an older one, for a
# before-and-after comparison). CONVERTOMV_BENCH_LAYOUTS picks the runs of the timing mode
# (default "mono stereo").
set -euo pipefail
cd "$(dirname "$0")/.."
mode=time
if [ "${1:-}" = "--memory" ]; then mode=memory; shift; fi
build=${1:-build}
tool=${CONVERTOMV_TOOL:-$build/tools/convertomv/convertomv}
work=$(mktemp -d "${TMPDIR:-/tmp}/omv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cache=${CONVERTOMV_BENCH_CACHE:-$work/cache}
mkdir -p "$cache"
crf=21   # what the engine picks for an ordinary mono tile at N = 6 and quality class 2

# Runs a command under /usr/bin/time; prints "wall cpu peak_kib".
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/run.log" 2>"$work/err.log" ||
    { cat "$work/run.log" "$work/err.log" >&2; exit 1; }
  read -r wall user sys peak <"$work/time.txt"
  echo "$wall $(echo "$user + $sys" | bc) $peak"
}

# Frames over the time between the first and the last report of the video stage, from the
# tool's --json progress lines.
video_fps() {
  python3 - "$1" "$2" <<'EOF'
import json, sys
first = last = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        o = json.loads(line)
    except ValueError:
        continue
    if o.get("event") == "progress" and o.get("stage") == "video":
        first = o["elapsed_s"] if first is None else first
        last = o["elapsed_s"]
print("%.2f" % (int(sys.argv[2]) / (last - first)) if first is not None and last > first else "n/a")
EOF
}

report() {
  local name=$1 wall=$2 cpu=$3 peak=$4 extra=${5:-}
  printf "%-30s wall %7.1f s   cpu %7.1f s   cpu use %4.0f%%   peak %6.0f MiB%s\n" \
    "$name" "$wall" "$cpu" "$(echo "100 * $cpu / $wall" | bc -l)" "$(echo "$peak / 1024" | bc -l)" "$extra"
}

# make_clip OUT WIDTH HEIGHT FRAMES [tb]: three scenes of equal length, stereo sound; with tb
# each picture is two copies of a half-height picture, one above the other.
make_clip() {
  local out=$1 w=$2 h=$3 frames=$4 stack=${5:-}
  local third=$(( (frames + 2) / 3 )) ph=$h
  [ "$stack" = tb ] && ph=$((h / 2))
  # Sources wider than lavfi's generators manage (mandelbrot stops above 7680 pixels) are drawn
  # at a whole fraction of their size and scaled up.
  local s="size=${w}x${ph}:rate=30" up="" div=$(( (w + 7679) / 7680 ))
  if [ "$div" -gt 1 ]; then
    s="size=$((w / div / 2 * 2))x$((ph / div / 2 * 2)):rate=30" up=",scale=${w}:${ph}"
  fi
  local scenes="[0:v]trim=end_frame=$third,setpts=PTS-STARTPTS[a];[1:v]trim=end_frame=$third,setpts=PTS-STARTPTS[b];[2:v]trim=end_frame=$third,setpts=PTS-STARTPTS[c];[a][b][c]concat=n=3:v=1,trim=end_frame=$frames$up"
  if [ "$stack" = tb ]; then scenes="$scenes,split[t][u];[t][u]vstack"; fi
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=$s" -f lavfi -i "mandelbrot=$s" -f lavfi -i "smptehdbars=$s" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -filter_complex "$scenes[v];[3:a]aformat=channel_layouts=stereo,atrim=end_sample=$((frames * 1600))[s]" \
    -map "[v]" -map "[s]" -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le "$out"
}

# Builds the tables of one layout and size once, from a two-frame clip of the same size.
warm_cache() {
  local w=$1 h=$2 faces=$3 stack=${4:-}
  shift 4 || true
  make_clip "$work/warm.mkv" "$w" "$h" 2 "$stack"
  "$tool" convert "$work/warm.mkv" "$work/warm.omb" --faces "$faces" --work-dir "$cache" "$@" >/dev/null 2>&1
  rm -f "$work/warm.mkv" "$work/warm.omb"
}

if [ "$mode" = memory ]; then
  frames=${2:-8}
  sizes=("${@:3}")
  ((${#sizes[@]})) || sizes=(6 8 12)
  echo "Peak memory of a $frames-frame mono conversion, cached tables ($tool):"
  for faces in "${sizes[@]}"; do
    w=$((faces * 960)); ((w >= 5760)) || w=5760
    h=$((w / 2))
    echo "N = $faces: building the tables if needed..."
    warm_cache "$w" "$h" "$faces" ""
    make_clip "$work/clip.mkv" "$w" "$h" "$frames"
    read -r wall cpu peak < <(measure "$tool" convert "$work/clip.mkv" "$work/out.omb" --faces "$faces" --work-dir "$cache")
    report "convertomv N = $faces (${w}x${h})" "$wall" "$cpu" "$peak"
    rm -f "$work/clip.mkv" "$work/out.omb"
  done
  exit 0
fi

speed=${2:-2}
frames=${3:-300}
case "$speed" in 0) preset=medium ;; 1) preset=slow ;; *) preset=slower ;; esac
echo "$frames frames, speed class $speed against x264 \"$preset\", N = 6, cached tables ($tool)"

for layout in ${CONVERTOMV_BENCH_LAYOUTS:-mono stereo}; do
  case "$layout" in mono | stereo) ;; *) echo "unknown layout: $layout (mono or stereo)" >&2; exit 2 ;; esac
  if [ "$layout" = mono ]; then w=5760 h=2880 stack= stereo=() ffh=3072 vf_stereo=
  else w=5760 h=5760 stack=tb stereo=(--stereo) ffh=6144 vf_stereo=":in_stereo=tb:out_stereo=tb"
  fi
  echo "[$layout] generating the clip and the tables..."
  warm_cache "$w" "$h" 6 "$stack" "${stereo[@]}"
  make_clip "$work/clip.mkv" "$w" "$h" "$frames" "$stack"
  echo "[$layout] convertomv..."
  read -r w1 c1 m1 < <(measure "$tool" convert "$work/clip.mkv" "$work/out.omb" --faces 6 --speed "$speed" \
    --work-dir "$cache" --json "${stereo[@]}")
  fps=$(video_fps "$work/err.log" "$frames")
  "$tool" verify "$work/out.omb" | tail -1
  echo "[$layout] ffmpeg v360 + libx264 ($preset, crf $crf, refs 1, no B-frames) + FLAC..."
  read -r w2 c2 m2 < <(measure ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/clip.mkv" \
    -vf "v360=input=e:output=eac:w=4608:h=$ffh$vf_stereo" -c:v libx264 -preset "$preset" -crf "$crf" \
    -refs 1 -bf 0 -c:a flac -sample_fmt s16 "$work/ffmpeg.mkv")
  echo
  report "convertomv $layout" "$w1" "$c1" "$m1" "   video stage $fps frames/s"
  report "ffmpeg $layout" "$w2" "$c2" "$m2"
  printf "ratio convertomv / ffmpeg (wall): %.2f\n\n" "$(echo "$w1 / $w2" | bc -l)"
  rm -f "$work/clip.mkv" "$work/out.omb" "$work/ffmpeg.mkv"
done
