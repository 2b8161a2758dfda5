#!/usr/bin/env bash
# Benchmark of compress_image against `vips thumbnail` on a 12-megapixel,
# photo-like picture, once as JPEG and once as PNG input.
#
#   bench/compress/run.sh            # builds tovik_bench_compress, then runs
#
# Environment:
#   BUILD_DIR   build directory to use (default: build-bench in the repo)
#   BENCH_BIN   a ready tovik_bench_compress binary (skips the build)
#   BENCH_DATA  where the generated pictures are kept (default: /tmp/tovik-bench-compress)
#   RUNS        timed runs per case (default: 7); the median is reported
#
# Goals: our output within 30 dB PSNR of vips' 768-pixel, quality-65 JPEG,
# and no slower than vips.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
data=${BENCH_DATA:-/tmp/tovik-bench-compress}
runs=${RUNS:-7}

need() { command -v "$1" >/dev/null 2>&1; }
if ! need vips || ! need convert || ! need compare; then
    echo "installing imagemagick and libvips-tools" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq imagemagick libvips-tools >/dev/null
fi

if [[ -n ${BENCH_BIN:-} ]]; then
    bench=$BENCH_BIN
else
    # The include is a no-op when CMakeLists.txt includes cmake/bench.cmake itself.
    log=$(mktemp)
    if ! { cmake -S "$root" -B "$build" -G Ninja -DTOVIK_BUILD_TESTS=OFF \
               -DCMAKE_PROJECT_INCLUDE="$root/cmake/bench.cmake" &&
           cmake --build "$build" --target tovik_bench_compress; } >"$log" 2>&1; then
        tail -40 "$log" >&2
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
    bench=$build/tovik_bench_compress
fi

mkdir -p "$data"
photo_jpg=$data/photo-4000x3000.jpg
photo_png=$data/photo-4000x3000.png
if [[ ! -s $photo_jpg ]]; then
    echo "generating $photo_jpg" >&2
    # Soft colour clouds, a little sensor-like noise, and a few hard edges.
    convert -size 4000x3000 -seed 7 plasma:fractal -blur 0x3 \
        -attenuate 0.15 +noise Gaussian \
        -fill none -stroke '#f0f0e0' -strokewidth 9 -draw 'circle 1400,1200 1400,1900' \
        -stroke '#202830' -strokewidth 5 -draw 'line 200,2800 3800,300' \
        -stroke none -fill '#c04020' -draw 'rectangle 2600,1800 3500,2600' \
        -fill '#2050c0' -draw 'polygon 300,300 1200,500 700,1300' \
        -quality 92 "$photo_jpg"
fi
if [[ ! -s $photo_png ]]; then
    echo "generating $photo_png" >&2
    convert "$photo_jpg" "$photo_png"
fi
# The same photo under heavy sensor noise: a big JPEG whose every attempt
# comes out above the size goal.
photo_noisy=$data/photo-4000x3000.noisy
if [[ ! -s $photo_noisy ]]; then
    echo "generating $photo_noisy (JPEG)" >&2
    convert "$photo_jpg" -attenuate 2.5 +noise Gaussian -quality 95 "jpg:$photo_noisy"
fi

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }

# Wall time of a whole `vips thumbnail` process, in ms, median of $runs.
time_vips() {
    local in=$1 out=$2; shift 2
    local t0 t1 i
    for ((i = 0; i < runs; i++)); do
        t0=$(now_ns)
        vips thumbnail "$in" "$out[Q=65,optimize_coding,strip]" 768 --height 768 "$@"
        t1=$(now_ns)
        echo $(((t1 - t0) / 1000)) | awk '{printf "%.1f\n", $1 / 1000}'
    done | median
}

# What a vips process costs before it touches a big picture: the same command
# on a 16x16 JPEG. Subtracted in the *_net columns.
tiny=$data/tiny-16x16.jpg
[[ -s $tiny ]] || convert -size 16x16 xc:gray "$tiny"
vips_start_ms=$(time_vips "$tiny" "$data/vips-tiny.jpg")

printf '%s\n' "vips: $(vips --version); process start-up with a 16x16 picture: ${vips_start_ms} ms"
printf '%-5s %8s %8s %10s %8s %10s %10s %8s %8s %8s\n' \
    input ours_ms vips_ms vips_1t_ms ratio vips_net ratio_net ours_KB vips_KB psnr_dB
declare -A ours_of ratio_of psnr_of
for kind in jpg png noisy; do
    in=$data/photo-4000x3000.$kind
    ours=$data/ours-$kind.jpg
    ref=$data/vips-$kind.jpg
    line=$("$bench" --runs "$runs" --out "$ours" --breakdown "$in")
    echo "$line" >&2
    ours_ms=$(sed -n 's/.* median_ms=\([0-9.]*\).*/\1/p' <<<"$line" | head -1)
    vips_ms=$(time_vips "$in" "$ref")
    vips1_ms=$(VIPS_CONCURRENCY=1 time_vips "$in" "$data/vips1-$kind.jpg")
    # compare exits 1 when the pictures differ, which they do.
    psnr=$(compare -metric PSNR "$ours" "$ref" null: 2>&1 || true)
    vips_net=$(awk -v a="$vips_ms" -v b="$vips_start_ms" 'BEGIN {printf "%.1f", a - b}')
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
    kib() { awk -v s="$(stat -c %s "$1")" 'BEGIN {printf "%.1f", s / 1024}'; }
    ours_of[$kind]=$ours_ms; ratio_of[$kind]=$(ratio "$ours_ms" "$vips_ms"); psnr_of[$kind]=${psnr%% *}
    printf '%-5s %8s %8s %10s %8s %10s %10s %8s %8s %8s\n' "$kind" "$ours_ms" "$vips_ms" "$vips1_ms" \
        "$(ratio "$ours_ms" "$vips_ms")" "$vips_net" "$(ratio "$ours_ms" "$vips_net")" \
        "$(kib "$ours")" "$(kib "$ref")" "$psnr"
    identify "$ours" "$ref" >&2
done
echo "ratio = ours / vips (below 1 is faster). vips times are whole processes (vips_1t: one thread);" \
     "vips_net takes the start-up away. Ours is in-process, Base64 in and out included." \
     "Goals: PSNR >= 30 dB, ratio <= 1; PNG ratio <= 1.2; noisy JPEG within 2x of the clean one."
goal() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }' && echo met || echo "NOT met"; }
noisy_ratio=$(awk -v a="${ours_of[noisy]}" -v b="${ours_of[jpg]}" 'BEGIN {printf "%.2f", a / b}')
echo "png: ${ratio_of[png]}x of vips (goal <= 1.2: $(goal "${ratio_of[png]}" 1.2)); noisy jpeg: ${noisy_ratio}x of the clean one (goal <= 2: $(goal "$noisy_ratio" 2)); PSNR jpg/png/noisy: ${psnr_of[jpg]}/${psnr_of[png]}/${psnr_of[noisy]} dB (goal >= 30)"

# The answer path against libjpeg-turbo's own djpeg decoding the same file
# whole (to /dev/null), in interleaved rounds: one run of ours (in-process,
# Base64 in and out included), then one djpeg process, $runs times. djpeg
# comes with libjpeg-turbo-progs (scripts/install-deps.sh --bench).
if need djpeg; then
    # Between the two: moderate noise (a file of about 10 MB).
    photo_mid=$data/photo-4000x3000.mid
    if [[ ! -s $photo_mid ]]; then
        echo "generating $photo_mid (JPEG)" >&2
        convert "$photo_jpg" -attenuate 0.7 +noise Gaussian -quality 92 "jpg:$photo_mid"
    fi
    echo
    echo "answer path against djpeg decoding the file whole ($runs interleaved rounds, load average $(cut -d' ' -f1-3 /proc/loadavg))"
    printf '%-6s %10s %10s %10s %8s %6s\n' input MB ours_ms djpeg_ms ratio goal
    for kind in jpg mid noisy; do
        in=$data/photo-4000x3000.$kind
        ours_t=(); djpeg_t=()
        for ((i = 0; i < runs; i++)); do
            ours_t+=("$("$bench" --runs 1 "$in" | sed -n 's/.* median_ms=\([0-9.]*\).*/\1/p')")
            t0=$(now_ns)
            djpeg -outfile /dev/null "$in"
            t1=$(now_ns)
            djpeg_t+=("$(awk -v d=$((t1 - t0)) 'BEGIN {printf "%.1f", d / 1e6}')")
        done
        o=$(printf '%s\n' "${ours_t[@]}" | median)
        d=$(printf '%s\n' "${djpeg_t[@]}" | median)
        r=$(awk -v a="$o" -v b="$d" 'BEGIN {printf "%.2f", a / b}')
        printf '%-6s %10s %10s %10s %8s %6s\n' "$kind" "$(awk -v s="$(stat -c %s "$in")" 'BEGIN {printf "%.1f", s / 1048576}')" \
            "$o" "$d" "$r" "$(goal "$r" 1.15)"
    done
    echo "goal: the answer path within 1.15x of djpeg's whole decode for every picture"
fi
