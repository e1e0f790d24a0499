#!/bin/sh
# A mixed corpus like the crawler meets: large camera JPEGs, alpha PNGs, animated GIFs.
# Usage: make_corpus.sh <dir> [count per kind]
set -eu
dir=$1
n=${2:-8}
mkdir -p "$dir"
i=0
while [ "$i" -lt "$n" ]; do
  # Noise plus a gradient, so the encoders meet real detail.
  vips gaussnoise "$dir/n.v" 4000 3000 --mean 128 --sigma $((30 + i * 5))
  vips xyz "$dir/xy.v" 4000 3000
  vips extract_band "$dir/xy.v" "$dir/x.v" 0
  vips linear "$dir/x.v" "$dir/g.v" 0.05 20
  vips add "$dir/n.v" "$dir/g.v" "$dir/s.v"
  vips bandjoin "$dir/s.v $dir/n.v $dir/g.v" "$dir/rgb.v"
  vips cast "$dir/rgb.v" "$dir/u.v" uchar
  vips copy "$dir/u.v" "$dir/u2.v" --interpretation srgb
  vips jpegsave "$dir/u2.v" "$dir/photo_$i.jpg" --Q 90
  vips crop "$dir/u2.v" "$dir/c.v" 0 0 1500 1200
  vips bandjoin_const "$dir/c.v" "$dir/a.v" 180
  vips pngsave "$dir/a.v" "$dir/alpha_$i.png"
  vips crop "$dir/u2.v" "$dir/f.v" 0 0 480 2880
  vips copy "$dir/f.v" "$dir/anim_$i.gif[page-height=360]"
  i=$((i + 1))
done
rm -f "$dir"/*.v
ls "$dir" | wc -l
