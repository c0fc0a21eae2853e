#!/bin/sh
# Rebuilds the web fonts and their licence texts in ../assets from the
# published npm font packages (SIL Open Font License 1.1):
#   PlusJakartaSans-VF.woff2       the variable font (weights 200 to 800),
#                                  Basic Latin and Latin Extended subsets joined
#   ScheherazadeNew-Regular.woff2  the 400 and 700 TTFs compressed to WOFF2
#   ScheherazadeNew-Bold.woff2
#   OFL.txt, OFL-PlusJakartaSans.txt  the licence texts published with them
# Needs: npm, woff2 (woff2_compress) and python3-fonttools with python3-brotli.
# Run tools/render-icons.sh afterwards: the logos' lettering is drawn from
# the variable font.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-/usr/bin/python3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

npm pack --silent @fontsource-variable/plus-jakarta-sans@5.3.0 \
  @expo-google-fonts/plus-jakarta-sans@0.4.2 @expo-google-fonts/scheherazade-new@0.4.3 >/dev/null
for t in *.tgz; do
  mkdir "${t%.tgz}"
  tar xzf "$t" -C "${t%.tgz}"
done

vf=fontsource-variable-plus-jakarta-sans-5.3.0/package/files
"$py" "$here/tools/merge_subsets.py" "$here/assets/PlusJakartaSans-VF.woff2" \
  "$vf/plus-jakarta-sans-latin-wght-normal.woff2" "$vf/plus-jakarta-sans-latin-ext-wght-normal.woff2"
cp expo-google-fonts-plus-jakarta-sans-0.4.2/package/LICENSE_FONT "$here/assets/OFL-PlusJakartaSans.txt"

sch=expo-google-fonts-scheherazade-new-0.4.3/package
cp "$sch/400Regular/ScheherazadeNew_400Regular.ttf" ScheherazadeNew-Regular.ttf
cp "$sch/700Bold/ScheherazadeNew_700Bold.ttf" ScheherazadeNew-Bold.ttf
for f in ScheherazadeNew-Regular ScheherazadeNew-Bold; do
  woff2_compress "$f.ttf" >/dev/null
  cp "$f.woff2" "$here/assets/$f.woff2"
done
cp "$sch/LICENSE_FONT" "$here/assets/OFL.txt"
echo "fonts written to $here/assets"
