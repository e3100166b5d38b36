#!/usr/bin/python3
"""Checks on screenshots of the window, for the end-to-end scripts.

  text-matches SHOT TOP BOTTOM COLOUR TEXT [FONT]
      The text drawn in COLOUR (rrggbb) between rows TOP and BOTTOM reads TEXT:
      its ink compared with TEXT rendered by ImageMagick in FONT, a fontconfig
      pattern (default DejaVu Sans; "DejaVu Sans:bold" for the strong style)
      (normalised cross-correlation after a light blur, and the ink's aspect
      ratio), and scoring clearly better than the same length of U+FFFD boxes.
  field-frames SHOT TOP FIELDS BOXES
      Below row TOP, at least FIELDS wide and BOXES narrow horizontal frame
      edges: grey lines along a white inside (two per text field, two per
      checkbox), as drawn on a light background.
  header-row WIDE NARROW TOP BOTTOM PADDING SPACING
      Rows TOP..BOTTOM of two screenshots of the header at different window
      widths: the title and tab labels are unchanged, and the buttons keep
      their distance to the right edge when the row fits, or follow the last
      label at SPACING when it does not; nothing is drawn over the labels.
  colour-emoji SHOT TOP BOTTOM
      Rows TOP..BOTTOM (the header) hold emoji drawn in their own colours:
      at least 20 red pixels (the red cross of the quit button) and 20
      yellow ones (the sun of the theme button, the scroll of the journal
      tab). Neither colour is in either theme's palette, and emoji drawn in
      one colour take the text's.

Exit status 0 when the check holds, 1 with the reason on stderr otherwise.
Only ImageMagick's command line and the standard library are used.
"""
import math
import subprocess
import sys


def load(path):
    width, height = map(int, subprocess.check_output(['identify', '-format', '%w %h', path]).split())
    raw = subprocess.check_output(['convert', path, '-depth', '8', 'rgb:-'])
    return width, height, raw


def pixel(image, x, y):
    width, _, raw = image
    i = (y * width + x) * 3
    return raw[i], raw[i + 1], raw[i + 2]


def luminance(rgb):
    r, g, b = rgb
    return (r * 299 + g * 587 + b * 114) // 1000


def fail(reason):
    print('FAIL: ' + reason, file=sys.stderr)
    sys.exit(1)


def blur(rows):
    height, width = len(rows), len(rows[0])
    out = []
    for y in range(height):
        ys = range(max(0, y - 1), min(height, y + 2))
        line = []
        for x in range(width):
            xs = range(max(0, x - 1), min(width, x + 2))
            line.append(sum(rows[yy][xx] for yy in ys for xx in xs) / (len(ys) * len(xs)))
        out.append(line)
    return out


def correlation(a, b):
    fa = [v for row in a for v in row]
    fb = [v for row in b for v in row]
    ma, mb = sum(fa) / len(fa), sum(fb) / len(fb)
    num = sum((x - ma) * (y - mb) for x, y in zip(fa, fb))
    den = math.sqrt(sum((x - ma) ** 2 for x in fa) * sum((y - mb) ** 2 for y in fb))
    return num / den if den else 0.0


def render(text, font, width, height, scratch):
    """TEXT in white on black, trimmed to its ink; returns (aspect, grey rows resized to width x height)."""
    big = scratch + '.big.png'
    small = scratch + '.small.png'
    subprocess.check_call(['convert', '-background', 'black', '-fill', 'white', '-font', font, '-pointsize', '60',
                           'label:' + text, '-trim', '+repage', big])
    big_w, big_h, _ = load(big)
    subprocess.check_call(['convert', big, '-resize', f'{width}x{height}!', small])
    image = load(small)
    rows = [[pixel(image, x, y)[0] for x in range(width)] for y in range(height)]
    return big_w / big_h, rows


def text_matches(shot, top, bottom, colour, text, font_pattern='DejaVu Sans'):
    image = load(shot)
    width = image[0]
    want = [int(colour[i:i + 2], 16) for i in (0, 2, 4)]
    near = lambda rgb: all(abs(c - w) <= 60 for c, w in zip(rgb, want))
    xs, ys = [], []
    for y in range(top, bottom):
        for x in range(width):
            if near(pixel(image, x, y)):
                xs.append(x)
                ys.append(y)
    if not xs:
        fail(f'no text in #{colour} between rows {top} and {bottom}')
    left, right, upper, lower = min(xs), max(xs) + 1, min(ys), max(ys) + 1
    # Ink intensity: the distance from the background towards the text colour.
    background = pixel(image, left, upper - 2)
    ink = [[sum(abs(c - b) for c, b in zip(pixel(image, x, y), background)) for x in range(left, right)]
           for y in range(upper, lower)]
    box_w, box_h = right - left, lower - upper
    font = subprocess.check_output(['fc-match', '-f', '%{file}', font_pattern]).decode()
    aspect, expected = render(text, font, box_w, box_h, shot + '.expected')
    boxes = ''.join(c if c == ' ' else '\ufffd' for c in text)
    _, replaced = render(boxes, font, box_w, box_h, shot + '.replaced')
    score = correlation(blur(ink), blur(expected))
    score_boxes = correlation(blur(ink), blur(replaced))
    print(f'ink {box_w}x{box_h} at ({left},{upper}); aspect {box_w / box_h:.2f} (render {aspect:.2f}); '
          f'correlation {score:.3f} with the text, {score_boxes:.3f} with replacement boxes')
    if abs(box_w / box_h - aspect) > 0.08 * aspect:
        fail('the drawn text is not as wide as the text rendered')
    if score < 0.9 or score - score_boxes < 0.2:
        fail('the drawn text does not look like the text rendered')


def field_frames(shot, top, fields, boxes):
    image = load(shot)
    width, height, _ = image
    lum = [[luminance(pixel(image, x, y)) for x in range(width)] for y in range(height)]
    wide = narrow = 0
    for y in range(max(top, 1), height - 1):
        run = 0
        for x in range(width + 1):
            edge = x < width and 120 <= lum[y][x] <= 220 and (lum[y + 1][x] >= 250 or lum[y - 1][x] >= 250)
            if edge:
                run += 1
                continue
            if run >= 150:
                wide += 1
            elif run >= 12:
                narrow += 1
            run = 0
    print(f'{wide} wide and {narrow} narrow frame edges')
    if wide < fields or narrow < boxes:
        fail(f'expected at least {fields} wide and {boxes} narrow frame edges')


def header_row(wide_shot, narrow_shot, top, bottom, padding, spacing):
    wide, narrow = load(wide_shot), load(narrow_shot)
    wide_w, narrow_w = wide[0], narrow[0]
    background = pixel(wide, 0, top)

    def blank_column(image, x):
        return all(pixel(image, x, y) == background for y in range(top, bottom))

    # In the wide shot the widest blank gap (away from the edges) separates
    # the tab labels from the buttons.
    best, gap_start, run = (0, 0), 0, 0
    for x in range(padding, wide_w - padding):
        if blank_column(wide, x):
            run += 1
            if run > best[0]:
                best = (run, x - run + 1)
        else:
            run = 0
    labels_end, buttons_start = best[1], best[1] + best[0]
    buttons_width = wide_w - padding - buttons_start

    def same(x_wide, x_narrow, count):
        return all(pixel(wide, x_wide + i, y) == pixel(narrow, x_narrow + i, y)
                   for i in range(count) for y in range(top, bottom))

    if not same(0, 0, labels_end):
        fail('the title or the tab labels changed at the narrower width')
    fits = narrow_w - padding - buttons_width >= labels_end + spacing
    if fits:
        where = narrow_w - padding - buttons_width
        if not same(buttons_start, where, buttons_width):
            fail(f'the buttons are not {padding} px from the right edge')
    else:
        # Ink, not item edges, is visible: the buttons start a glyph's
        # bearing or so more than SPACING after the last label's ink.
        where = next((x for x in range(labels_end, narrow_w) if not blank_column(narrow, x)), narrow_w)
        if not spacing <= where - labels_end <= spacing + 6:
            fail(f'the buttons start {where - labels_end} px after the last label, not about {spacing}')
        # ImGui clips a panel's content half its padding from the edge.
        visible = max(0, narrow_w - padding // 2 - where)
        if not same(buttons_start, where, min(visible, buttons_width)):
            fail('the buttons do not follow the last label')
    print(f'labels end at {labels_end}, buttons {buttons_width} px wide start at {where} of {narrow_w} '
          f'({"right-aligned" if fits else "after the labels"})')


def colour_emoji(path, top, bottom):
    image = load(path)
    width = image[0]
    red = yellow = 0
    for y in range(top, bottom + 1):
        for x in range(width):
            r, g, b = pixel(image, x, y)
            red += r >= 170 and g <= 90 and b <= 90
            yellow += r >= 200 and g >= 140 and b <= 90
    if red < 20 or yellow < 20:
        fail(f'the header has {red} red and {yellow} yellow pixels: its emoji are not in colour')
    print(f'header emoji in colour: {red} red and {yellow} yellow pixels')


def main(argv):
    command, args = argv[1], argv[2:]
    if command == 'text-matches':
        text_matches(args[0], int(args[1]), int(args[2]), args[3], args[4], *args[5:6])
    elif command == 'field-frames':
        field_frames(args[0], int(args[1]), int(args[2]), int(args[3]))
    elif command == 'header-row':
        header_row(args[0], args[1], int(args[2]), int(args[3]), int(args[4]), int(args[5]))
    elif command == 'colour-emoji':
        colour_emoji(args[0], int(args[1]), int(args[2]))
    else:
        fail('unknown check ' + command)


if __name__ == '__main__':
    main(sys.argv)
