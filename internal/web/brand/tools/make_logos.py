"""Writes the two logo SVGs: the paper dart mark with its trail of dots, and
the word Tarnwick drawn as outlines from Plus Jakarta Sans (weight 750), so
that the logo looks the same wherever it is shown, fonts or not.

usage: make_logos.py FONT.woff2 OUT-DIR
"""
import sys

from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

# The word fills the logo from x 76 to 304.1 of its 306.1 x 64 box.
WORD, X0, X1, BASELINE = "Tarnwick", 76.0, 304.1, 46.5

VARIANTS = {
    # name: (ink, green, fold)
    "tarnwick-logo.svg": ("#111418", "#1A853B", "#156F31"),
    "tarnwick-logo-dark.svg": ("#FFFFFF", "#43C565", "#1A853B"),
}


def word_path(font_path):
    font = instancer.instantiateVariableFont(TTFont(font_path), {"wght": 750})
    glyphs = font.getGlyphSet()
    cmap = font.getBestCmap()
    names = [cmap[ord(c)] for c in WORD]
    advance = sum(glyphs[n].width for n in names)
    scale = (X1 - X0) / advance
    pen = SVGPathPen(glyphs, ntos=lambda v: ("%.2f" % v).rstrip("0").rstrip("."))
    x = 0
    for n in names:
        glyphs[n].draw(TransformPen(pen, (scale, 0, 0, -scale, X0 + x * scale, BASELINE)))
        x += glyphs[n].width
    return pen.getCommands()


def main(font_path, out_dir):
    word = word_path(font_path)
    for name, (ink, green, fold) in VARIANTS.items():
        svg = (
            '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 306.1 64" width="306.1" '
            'height="64" role="img" aria-labelledby="t">\n'
            '<title id="t">Tarnwick</title>\n'
            f'<g transform="translate(0 2)"><path d="M54 10 L6 30 L24 37 Z" fill="{ink}"/>'
            f'<path d="M54 10 L24 37 L31 55 Z" fill="{green}"/>'
            f'<path d="M24 37 L26.5 48 L31 43 Z" fill="{fold}"/></g>\n'
            f'<g fill="{green}"><circle cx="19" cy="48" r="3.1"/>'
            '<circle cx="11.2" cy="54.5" r="2.6"/><circle cx="4.6" cy="59.8" r="2.1"/></g>\n'
            f'<path fill="{ink}" d="{word}"/>\n'
            "</svg>\n"
        )
        with open(f"{out_dir}/{name}", "w", encoding="utf-8") as f:
            f.write(svg)


if __name__ == "__main__":
    main(*sys.argv[1:])
