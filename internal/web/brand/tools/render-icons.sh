#!/bin/sh
# Regenerates the drawn assets in ../assets from the artwork in ../art:
#   tarnwick-logo.svg, tarnwick-logo-dark.svg  (tools/make_logos.py)
#   icon-48.png, icon-128.png, icon-512.png    (art/icon.svg, with alpha)
#   favicon-32.png                             (assets/tarnwick-favicon.svg)
#   apple-touch-icon.png                       (art/touch-icon.svg, 180 x 180, no alpha)
# Needs: librsvg2-bin (rsvg-convert), optipng, python3-fonttools with
# python3-brotli. The PNGs are committed, so the build itself needs none.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-/usr/bin/python3}
a="$here/assets"

"$py" "$here/tools/make_logos.py" "$a/PlusJakartaSans-VF.woff2" "$a"

for s in 48 128 512; do
  rsvg-convert -w "$s" -h "$s" "$here/art/icon.svg" -o "$a/icon-$s.png"
done
rsvg-convert -w 32 -h 32 "$a/tarnwick-favicon.svg" -o "$a/favicon-32.png"
rsvg-convert -w 180 -h 180 "$here/art/touch-icon.svg" -o "$a/apple-touch-icon.png"

# optipng keeps the pixels and drops an alpha channel that is fully opaque,
# which is what the touch icon must be; the other icons keep RGBA (-nc).
optipng -quiet -o5 -strip all -nc "$a"/icon-*.png "$a/favicon-32.png"
optipng -quiet -o5 -strip all "$a/apple-touch-icon.png"
echo "icons written to $a"
