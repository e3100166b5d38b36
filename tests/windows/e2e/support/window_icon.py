#!/usr/bin/python3
"""window_icon.py WINDOW ICON_DIR: the icon the window shows is Orbisk's.

Reads the window's _NET_WM_ICON (what Wine sets from the program's icon
resource) and compares each size it holds with ICON_DIR/orbisk-<size>.png,
the same icon as rendered by the build: mean difference per channel under
12 (of 255) on every size both have, and at least one such size. Wine's
default program icon, or none, fails. Exit status 0 when it holds.
"""
import os
import subprocess
import sys

from Xlib import display


def png_argb(path, size):
    raw = subprocess.check_output(['convert', path, '-depth', '8', 'rgba:-'])
    return [tuple(raw[i:i + 4]) for i in range(0, size * size * 4, 4)]


def main(window_id, icon_dir):
    d = display.Display()
    window = d.create_resource_object('window', int(window_id, 0))
    prop = window.get_full_property(d.intern_atom('_NET_WM_ICON'), 0)
    if prop is None or len(prop.value) < 2:
        print('FAIL: the window has no icon', file=sys.stderr)
        return 1
    values, at, compared = list(prop.value), 0, []
    while at + 2 <= len(values):
        width, height = values[at], values[at + 1]
        pixels = values[at + 2:at + 2 + width * height]
        at += 2 + width * height
        png = os.path.join(icon_dir, f'orbisk-{width}.png')
        if width != height or not os.path.exists(png):
            continue
        expected = png_argb(png, width)
        total = 0
        for argb, (r, g, b, a) in zip(pixels, expected):
            shown = ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, (argb >> 24) & 255)
            # Colours under a transparent pixel are anyone's guess.
            weight = max(shown[3], a) / 255
            total += weight * sum(abs(x - y) for x, y in zip(shown[:3], (r, g, b))) / 3 + abs(shown[3] - a)
        mean = total / (width * height)
        compared.append(f'{width}x{height}: {mean:.1f}')
        if mean >= 12:
            print(f'FAIL: the {width}x{height} icon differs from Orbisk\'s (mean difference {mean:.1f})',
                  file=sys.stderr)
            return 1
    if not compared:
        print('FAIL: the window icon has no size the build rendered', file=sys.stderr)
        return 1
    print('window icon is Orbisk\'s (' + ', '.join(compared) + ')')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
