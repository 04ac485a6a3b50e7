#!/usr/bin/env bash
# Sets up and builds ConvertOmv, generates a short 5760 x 2880 360-degree sample with sound,
# converts it into a container with the command-line tool and verifies the result.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

out=${DEMO_DIR:-out/demo}
mkdir -p "$out"
sample="$out/sample-360.mkv"
if [ ! -s "$sample" ]; then
  echo "Generating $sample (5760 x 2880, 1 s, stereo sound)..."
  # Both streams are trimmed by filters, so the muxer keeps the whole second of sound.
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=5760x2880:rate=30" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000,aformat=channel_layouts=stereo" \
    -filter_complex "[0:v]trim=end_frame=30[v];[1:a]atrim=end=1[a]" -map "[v]" -map "[a]" \
    -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le "$sample"
fi

tool=build/tools/convertomv/convertomv
"$tool" --version
"$tool" convert "$sample" "$out/sample-360.omb" --faces 6 --work-dir "$out/cache"
"$tool" info "$out/sample-360.omb"
"$tool" verify "$out/sample-360.omb"
"$tool" preview "$out/sample-360.omb" "$out/sample-360.png"
