#!/usr/bin/python3
"""Writes colour_layers.ttf, the test fixture for colour emoji drawn from
coloured outline layers (COLR/CPAL, as Segoe UI Emoji draws them).

One glyph, for U+1F4E1, on a 1000-unit em (ascender 800, descender -200,
advance 1000): a red layer over the upper half of its box (x 100..900,
y 300..800) and a blue one under it (y -200..300). Nothing else. Made with
Debian's python3-fonttools, which the tests themselves do not need: run this
again only to change the fixture.
"""
import os

from fontTools.colorLib.builder import buildCOLR, buildCPAL
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen


def box(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    if x1 > x0:
        pen.moveTo((x0, y0))
        pen.lineTo((x0, y1))
        pen.lineTo((x1, y1))
        pen.lineTo((x1, y0))
        pen.closePath()
    return pen.glyph()


builder = FontBuilder(1000, isTTF=True)
builder.setupGlyphOrder(['.notdef', 'dish', 'upper', 'lower'])
builder.setupCharacterMap({0x1F4E1: 'dish'})
builder.setupGlyf({'.notdef': box(0, 0, 0, 0), 'dish': box(100, -200, 900, 800), 'upper': box(100, 300, 900, 800),
                   'lower': box(100, -200, 900, 300)})
builder.setupHorizontalMetrics({name: (1000, 100) for name in ['dish', 'upper', 'lower']} | {'.notdef': (1000, 0)})
builder.setupHorizontalHeader(ascent=800, descent=-200)
builder.setupNameTable({'familyName': 'Orbisk Test Layers', 'styleName': 'Regular'})
builder.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
builder.setupPost()
builder.font['COLR'] = buildCOLR({'dish': [('upper', 0), ('lower', 1)]})
builder.font['CPAL'] = buildCPAL([[(1.0, 0.0, 0.0, 1.0), (0.0, 0.0, 1.0, 1.0)]])
builder.save(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'colour_layers.ttf'))
