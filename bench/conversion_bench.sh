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
#       over the time of the video stage alone), the engine's CPU seconds per stage, and beside
#       them three ffmpeg runs:
#         - the nearest single-stream job (v360 to one cube picture, x264, FLAC) and the
#           wall-time ratio against it;
#         - decoding alone and decoding with v360 alone, whose difference is the re-projection's
#           CPU time, the yardstick for our own per-frame work;
#         - the same shape of output as ours scripted with ffmpeg (see tile_command below): one
#           run that re-projects to the cube, crops the 6 N^2 overlapping 256 x 256 tiles and
#           encodes each as its own x264 stream with the engine's settings; ratios against it.
#       CONVERTOMV_BENCH_TILES=0 leaves the tile script out (it takes minutes).
#   bench/conversion_bench.sh --memory [build-dir] [frames] [N ...]
#       Peak memory of a short mono conversion (default 8 frames) at N = 6, 8 and 12 (or the
#       N given), from sources 960 N pixels wide (at least 5760).
#   bench/conversion_bench.sh --cold [build-dir] [N ...]
#       First use of a size: a 2-frame mono conversion with no cached tables at N = 6 and 12
#       (or the N given), sources as for --memory. Prints wall and CPU time, peak memory and
#       when the tables were ready (the first report of the video stage; reports come once a
#       second).
#
# CONVERTOMV_BENCH_CACHE names a folder that keeps the mapping tables between runs (building
# them takes minutes per size; the first conversion of each size builds them and is not
# measured). CONVERTOMV_TOOL runs another build of the tool (e.g. an older one, for a
# before-and-after comparison). CONVERTOMV_BENCH_LAYOUTS picks the runs of the timing mode
# (default "mono stereo").
set -euo pipefail
cd "$(dirname "$0")/.."
mode=time
case "${1:-}" in
  --memory) mode=memory; shift ;;
  --cold) mode=cold; shift ;;
esac
build=${1:-build}
tool=${CONVERTOMV_TOOL:-$build/tools/convertomv/convertomv}
work=$(mktemp -d "${TMPDIR:-/tmp}/omv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cache=${CONVERTOMV_BENCH_CACHE:-$work/cache}
mkdir -p "$cache"
crf=21   # what the engine picks for an ordinary mono tile at N = 6 and quality class 2
faces=6

# Runs a command under /usr/bin/time; prints "wall cpu peak_kib".
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/run.log" 2>"$work/err.log" ||
    { cat "$work/run.log" "$work/err.log" >&2; exit 1; }
  read -r wall user sys peak <"$work/time.txt"
  echo "$wall $(echo "$user + $sys" | bc) $peak"
}

# Seconds of the first and of the last report of the video stage, from the tool's --json
# progress lines; "n/a n/a" when there is none.
video_reports() {
  python3 - "$1" <<'EOF'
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
print("n/a n/a" if first is None else "%s %s" % (first, last))
EOF
}

# Frames over the time between the first and the last report of the video stage.
video_fps() {
  local first last
  read -r first last < <(video_reports "$1")
  awk -v f="$first" -v l="$last" -v n="$2" \
    'BEGIN { if (f == "n/a" || l + 0 <= f + 0) print "n/a"; else printf "%.2f\n", n / (l - f) }'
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

# Seconds from the start to the first report of the video stage.
tables_ready() {
  local first last
  read -r first last < <(video_reports "$1")
  [ "$first" = n/a ] && echo n/a || printf '%.0f\n' "$first"
}

if [ "$mode" = cold ]; then
  sizes=("${@:2}")
  ((${#sizes[@]})) || sizes=(6 12)
  echo "First use of a size, no cached tables: a 2-frame mono conversion ($tool):"
  for faces in "${sizes[@]}"; do
    w=$((faces * 960)); ((w >= 5760)) || w=5760
    h=$((w / 2))
    make_clip "$work/clip.mkv" "$w" "$h" 2
    rm -rf "$work/cold" && mkdir "$work/cold"
    read -r wall cpu peak < <(measure "$tool" convert "$work/clip.mkv" "$work/out.omb" --faces "$faces" \
      --work-dir "$work/cold" --json)
    report "convertomv N = $faces (${w}x${h})" "$wall" "$cpu" "$peak" "   tables ready after $(tables_ready "$work/err.log") s"
    rm -rf "$work/cold" "$work/clip.mkv" "$work/out.omb"
  done
  exit 0
fi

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

# The engine's batch starts for a source whose every picture is a key picture (the clip's
# MJPEG): the job's one key range cut into equal pieces of at most 31 frames (SplitLongRanges
# in engine/source/SourceReader.cpp), plus the clip's two scene changes, where the tiles' own
# segments begin. Prints an ffmpeg -force_key_frames expression.
segment_starts() {
  local frames=$1 third=$(( ($1 + 2) / 3 ))
  python3 - "$frames" "$third" <<'EOF'
import sys
frames, third = int(sys.argv[1]), int(sys.argv[2])
pieces = -(-frames // 31)
starts = {int(k * frames / pieces + 1e-8) for k in range(pieces)} | {third, 2 * third}
print("expr:" + "+".join("eq(n,%d)" % n for n in sorted(s for s in starts if s < frames)))
EOF
}

# tile_command CLIP STEREO(0/1) PRESET OUT_DIR FRAMES sets the array tile_command to what a
# user would script for the same shape of output as ours (and keeps it in tile-command.txt of
# the work folder). v360 makes a 6 x 1 cube whose faces carry b pixels of their neighbours on
# every side (fout_pad), so each face cell holds exactly the pixels of the engine's tiles (tile
# pixel k of column c lies at face position c (256 - 2b) + k - b). Each tile is cropped from it
# (stereo: the two eyes one above the other, the second upside down, as in our tile pictures)
# and encoded as its own stream with the engine's encoder settings (EncoderWorker.cpp in
# engine/encoding: the speed class's preset, crf, one reference, no B-frames, key pictures at
# most 31 apart and at the segment starts, baseline profile, level 5.0, one thread per encoder;
# the clip's full-range pictures stay full range, as ours are). The sound goes to FLAC as ours.
tile_command() {
  local clip=$1 stereo=$2 preset=$3 out=$4 frames=$5
  # The tile border b at N = 6 (TileBorderFor in engine/projection/Projection.cpp): neighbouring
  # tiles share 2b columns or rows.
  local border=$((stereo == 1 ? 2 : 1))
  local step=$((256 - 2 * border)) face=$((faces * (256 - 2 * border)))
  local cell=$((face + 2 * border)) tiles=$((6 * faces * faces)) eyes=1 keys graph outputs=() f r c x y t
  keys=$(segment_starts "$frames")
  [ "$stereo" = 1 ] && eyes=2
  graph="[0:v]v360=input=e:output=c6x1:w=$((6 * cell)):h=$((eyes * cell)):fout_pad=$((2 * border))"
  [ "$stereo" = 1 ] && graph="$graph:in_stereo=tb:out_stereo=tb"
  graph="$graph,split=$tiles"
  for ((t = 0; t < tiles; ++t)); do graph="$graph[s$t]"; done
  t=0
  for ((f = 0; f < 6; ++f)); do
    for ((r = 0; r < faces; ++r)); do
      for ((c = 0; c < faces; ++c)); do
        x=$((f * cell + c * step)) y=$((r * step))
        if [ "$stereo" = 1 ]; then
          graph="$graph;[s$t]split[a$t][b$t];[a$t]crop=256:256:$x:$y[e$t]"
          graph="$graph;[b$t]crop=256:256:$x:$((cell + y)),vflip[f$t];[e$t][f$t]vstack[t$t]"
        else
          graph="$graph;[s$t]crop=256:256:$x:$y[t$t]"
        fi
        outputs+=(-map "[t$t]" -c:v libx264 -preset "$preset" -crf "$crf" -refs 1 -bf 0 -g 31 -keyint_min 2
          -force_key_frames "$keys" -profile:v baseline -level:v 5.0 -threads 1 "$out/tile-$f-$r-$c.h264")
        t=$((t + 1))
      done
    done
  done
  tile_command=(ffmpeg -nostdin -hide_banner -loglevel error -y -i "$clip" -filter_complex "$graph"
    "${outputs[@]}" -map 0:a -c:a flac -sample_fmt s16 "$out/sound.flac")
  printf '%q ' "${tile_command[@]}" >"$work/tile-command.txt"
}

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
  read -r w1 c1 m1 < <(CONVERTOMV_STAGE_TIMES="$work/stages.txt" measure "$tool" convert "$work/clip.mkv" \
    "$work/out.omb" --faces 6 --speed "$speed" --work-dir "$cache" --json "${stereo[@]}")
  fps=$(video_fps "$work/err.log" "$frames")
  # The engine's own counters (an older tool writes none).
  stages="(none from this tool)" own=""
  if [ -s "$work/stages.txt" ]; then
    stages=$(awk '{printf "%s%s %.1f", (NR > 1 ? ", " : ""), $1, $2}' "$work/stages.txt")
    own=$(awk '$1 == "sampling" || $1 == "exposure" || $1 == "tone_mapping" || $1 == "other" {s += $2}
               END {printf "%.1f", s}' "$work/stages.txt")
  fi
  rm -f "$work/stages.txt"
  "$tool" verify "$work/out.omb" | tail -1
  echo "[$layout] ffmpeg v360 + libx264 ($preset, crf $crf, refs 1, no B-frames) + FLAC..."
  read -r w2 c2 m2 < <(measure ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/clip.mkv" \
    -vf "v360=input=e:output=eac:w=4608:h=$ffh$vf_stereo" -c:v libx264 -preset "$preset" -crf "$crf" \
    -refs 1 -bf 0 -c:a flac -sample_fmt s16 "$work/ffmpeg.mkv")
  echo "[$layout] ffmpeg decoding alone, and decoding with v360..."
  read -r _ c3 _ < <(measure ffmpeg -nostdin -hide_banner -loglevel error -i "$work/clip.mkv" -an -f null -)
  read -r _ c4 _ < <(measure ffmpeg -nostdin -hide_banner -loglevel error -i "$work/clip.mkv" -an \
    -vf "v360=input=e:output=eac:w=4608:h=$ffh$vf_stereo" -f null -)
  tiles=${CONVERTOMV_BENCH_TILES:-1}
  if [ "$tiles" != 0 ]; then
    echo "[$layout] ffmpeg tile script (v360, $((6 * faces * faces)) cropped tiles, one x264 stream each)..."
    mkdir -p "$work/tiles"
    tile_command "$work/clip.mkv" "$([ "$layout" = stereo ] && echo 1 || echo 0)" "$preset" "$work/tiles" "$frames"
    read -r w5 c5 m5 < <(measure "${tile_command[@]}")
  fi
  echo
  report "convertomv $layout" "$w1" "$c1" "$m1" "   video stage $fps frames/s"
  echo "  CPU seconds per stage: $stages"
  report "ffmpeg $layout" "$w2" "$c2" "$m2"
  printf "ratio convertomv / ffmpeg (wall): %.2f\n" "$(echo "$w1 / $w2" | bc -l)"
  printf "ffmpeg decoding %.1f CPU-s, v360 %.1f CPU-s" "$c3" "$(echo "$c4 - $c3" | bc -l)"
  [ -n "$own" ] && printf "; our own work (sampling, exposure, tone mapping, other) %.1f CPU-s" "$own"
  echo
  if [ "$tiles" != 0 ]; then
    report "ffmpeg tile script $layout" "$w5" "$c5" "$m5"
    printf "ratio convertomv / ffmpeg tile script: wall %.2f, cpu %.2f\n" \
      "$(echo "$w1 / $w5" | bc -l)" "$(echo "$c1 / $c5" | bc -l)"
  fi
  echo
  rm -rf "$work/clip.mkv" "$work/out.omb" "$work/ffmpeg.mkv" "$work/tiles"
done
