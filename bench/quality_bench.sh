#!/usr/bin/env bash
# Quality per byte of a conversion against the usual tools.
#
#   bench/quality_bench.sh [BUILD_DIR] [FRAMES]
#
# Generates a detailed, moving 5760x2880 clip (FRAMES frames, default 24), converts it with
# convertomv at 6 tiles per face edge for each quality class (0 low, 1 standard, 2 high),
# unpacks each container to equirectangular (lossless) and measures PSNR and SSIM against the
# source with FFmpeg's filters. Beside it, ffmpeg's v360 turns the source into an equi-angular
# cube of the same face size (1536), libx264 encodes it in two passes at the rate that gives the
# same number of bytes (within 3 %) as the container's tile streams, and v360 turns it back for the same
# measurement. Prints bytes, PSNR (luma) and SSIM (all planes) of both and the differences; a
# reference size marked * missed the 3 % after six tries, so that row is not like for like.
#
# The mapping tables are kept in $CONVERTOMV_WORK_DIR (default BUILD_DIR/bench-cache); the first
# run at this size builds them, which takes minutes.
set -euo pipefail

build=${1:-build}
frames=${2:-24}
tool=$build/tools/convertomv/convertomv
[ -x "$tool" ] || { echo "no convertomv in $build" >&2; exit 2; }
cache=${CONVERTOMV_WORK_DIR:-$build/bench-cache}
mkdir -p "$cache"
work=$(mktemp -d "${TMPDIR:-/tmp}/quality_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

face=1536
src=$work/source.mkv
# Zooming fractal detail, doubled in size and given a fine moving grain, as a high-rate
# motion-JPEG source (full range, as cameras and editors often deliver).
ff -f lavfi -i "mandelbrot=s=2880x1440:rate=30:maxiter=300:start_scale=1.5:end_scale=0.05:end_pts=40" \
   -vf "trim=end_frame=$frames,scale=5760:2880:flags=bicubic,noise=alls=8:allf=t,format=yuvj420p" \
   -c:v mjpeg -q:v 2 "$src"

# The source in the limited range the container keeps, as the reference of every measurement.
reference="scale=in_range=full:out_range=tv,format=yuv420p"

# PSNR (luma) and SSIM (all) of video $1 (after filter $2) against the source.
measure() {
    local log
    log=$(ffmpeg -nostdin -hide_banner -i "$1" -i "$src" -filter_complex \
        "[0:v]$2,format=yuv420p,split[a][b];[1:v]$reference,split[c][d];[a][c]psnr;[b][d]ssim" -f null - 2>&1)
    local psnr ssim
    psnr=$(sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' <<<"$log" | tail -1)
    ssim=$(sed -n 's/.*SSIM .*All:\([0-9.]*\).*/\1/p' <<<"$log" | tail -1)
    echo "$psnr $ssim"
}

u64() { od -An -t u8 -j "$2" -N 8 "$1" | tr -d ' '; }

printf '%-8s %12s %8s %8s | %12s %8s %8s | %7s %8s\n' class bytes PSNR SSIM "x264 bytes" PSNR SSIM dPSNR dSSIM
for quality in 0 1 2; do
    omb=$work/q$quality.omb
    "$tool" convert "$src" "$omb" --faces 6 --quality "$quality" --speed 2 --work-dir "$cache" </dev/null >"$work/convert.log" 2>&1 ||
        { cat "$work/convert.log" >&2; exit 1; }
    # The tile streams alone: the header, records, sound and preview pictures are not video.
    bytes=$(u64 "$omb" 88)
    "$tool" unpack "$omb" "$work/q$quality.mkv" --width 5760 --lossless >/dev/null
    read -r psnr ssim < <(measure "$work/q$quality.mkv" "null")

    # The usual way: v360 to an equi-angular cube of the same face size, libx264 at the same size.
    seconds=$(awk -v f="$frames" 'BEGIN { print f / 30 }')
    rate=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%d", b * 8 / s }')
    cube="$reference,v360=input=e:output=eac:w=$((3 * face)):h=$((2 * face)):interp=cubic"
    (cd "$work" && ff -i "$src" -vf "$cube" -c:v libx264 -preset medium -b:v "$rate" -pass 1 -f null -)
    # On short clips the rate control misses the target and the size does not follow the rate in
    # proportion: the second pass is repeated, first with the rate corrected by the miss, then by
    # bisecting between the closest rates below and above, until the sizes agree within 3 %.
    low=0; high=0; matched="*"
    for attempt in 1 2 3 4 5 6; do
        (cd "$work" && ff -i "$src" -vf "$cube" -c:v libx264 -preset medium -b:v "$rate" -pass 2 "$work/x264.mkv")
        xbytes=$(ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$work/x264.mkv" |
            awk '{ s += $1 } END { print s }')
        if awk -v a="$xbytes" -v b="$bytes" 'BEGIN { exit !(a >= 0.97 * b && a <= 1.03 * b) }'; then
            matched=""; break
        fi
        if [ "$xbytes" -lt "$bytes" ]; then low=$rate; else high=$rate; fi
        if [ "$low" -gt 0 ] && [ "$high" -gt 0 ]; then
            rate=$(awk -v l="$low" -v h="$high" 'BEGIN { printf "%d", sqrt(l * h) }')
        else
            rate=$(awk -v r="$rate" -v a="$xbytes" -v b="$bytes" 'BEGIN { printf "%d", r * b / a }')
        fi
    done
    read -r xpsnr xssim < <(measure "$work/x264.mkv" "v360=input=eac:output=e:w=5760:h=2880:interp=cubic")

    printf '%-8s %12s %8.3f %8.5f | %12s %8.3f %8.5f | %+7.3f %+8.5f\n' "$quality" "$bytes" "$psnr" "$ssim" \
        "$xbytes$matched" "$xpsnr" "$xssim" "$(awk -v a="$psnr" -v b="$xpsnr" 'BEGIN { print a - b }')" \
        "$(awk -v a="$ssim" -v b="$xssim" 'BEGIN { print a - b }')"
done
