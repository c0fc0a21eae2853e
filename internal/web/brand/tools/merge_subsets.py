"""Joins subset files of one variable font into a single WOFF2 font.

The web font packages split Plus Jakarta Sans into per-script subsets cut
from the same variable font; the public pages load one file, and Turkish
names need the Latin Extended letters (ğ, ş, İ) beside Basic Latin. Glyphs of
the later files that the first lacks are added with their outlines, their
variations, their metrics and their character mappings. HVAR is dropped: the
advance widths then vary through the glyphs' own phantom points, which the
glyph variations carry. Layout tables (kerning, marks) stay those of the
first file.

usage: merge_subsets.py OUT.woff2 FIRST.woff2 MORE.woff2...
"""
import sys

from fontTools.ttLib import TTFont


def main(out, first, *more):
    base = TTFont(first)
    order = list(base.getGlyphOrder())
    have = set(order)
    for path in more:
        extra = TTFont(path)
        for name in extra.getGlyphOrder():
            if name in have:
                continue
            base["glyf"].glyphs[name] = extra["glyf"][name]
            base["hmtx"].metrics[name] = extra["hmtx"].metrics[name]
            base["gvar"].variations[name] = extra["gvar"].variations.get(name, [])
            order.append(name)
            have.add(name)
        for table in base["cmap"].tables:
            if not table.isUnicode():
                continue
            for other in extra["cmap"].tables:
                if other.isUnicode() and other.format == table.format:
                    for cp, name in other.cmap.items():
                        table.cmap.setdefault(cp, name)
    base.setGlyphOrder(order)
    base["glyf"].glyphOrder = order
    base["maxp"].numGlyphs = len(order)
    if "HVAR" in base:
        del base["HVAR"]
    base.flavor = "woff2"
    base.save(out)


if __name__ == "__main__":
    main(*sys.argv[1:])
