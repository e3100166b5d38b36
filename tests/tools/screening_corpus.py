#!/usr/bin/python3
"""Builds the picture screening's corpus: real photographs at the common SSTV
sizes, saved as JPEG as a receiving program saves them, each undamaged, a
little noisy, and damaged the ways a receiver damages a picture.

    screening_corpus.py OUTPUT_FOLDER [--seed N]

Writes OUTPUT_FOLDER/<kind>/<photo>_<W>x<H>.jpg, one folder per kind (see
KINDS), and OUTPUT_FOLDER/sources.txt naming the photographs used. The same
seed gives the same files byte for byte. The photographs are the sample
pictures packaged with python3-skimage, read straight from its data folder
(none of them is fetched from the network).
"""

import argparse
import io
import os
import sys

import numpy as np
from PIL import Image

import skimage

SIZES = [(320, 256), (320, 240), (640, 496)]

# The photographs of skimage's data folder (its synthetic pictures, such as
# the colour wheel, the logo or the chessboards, are left out).
PHOTOS = [
    "astronaut.png", "brick.png", "camera.png", "cell.png", "chelsea.png", "clock_motion.png", "coffee.png",
    "coins.png", "grass.png", "gravel.png", "hubble_deep_field.jpg", "ihc.png", "microaneurysms.png", "moon.png",
    "motorcycle_left.png", "page.png", "retina.jpg", "rocket.jpg", "text.png",
]

# More pictures from the larger photographs, cut at other places: each is a
# different picture at the SSTV sizes, though not a different photograph.
# (file, left, top, right, bottom) in the source's pixels.
CROPS = [
    ("hubble_deep_field.jpg", 500, 436, 1000, 872),
    ("retina.jpg", 300, 350, 1000, 900),
    ("motorcycle_right.png", 0, 100, 500, 500),
    ("coffee.png", 250, 0, 600, 280),
    ("astronaut.png", 100, 0, 400, 240),
    ("rocket.jpg", 200, 0, 520, 300),
]

KINDS = [
    "undamaged",
    "slightly_noisy",
    "all_noise",
    "noise_bands",
    "bottom_quarter_empty",
    "bottom_half_empty",
    "bottom_two_thirds_empty",
    "cut_short",
]

# What a receiver leaves in the rows it never received.
EMPTY_COLOURS = [(0, 0, 0), (128, 128, 128), (0, 0, 96), (255, 255, 255)]


def fitted(picture, size):
    """The picture cut to the size's proportions around its centre, then scaled."""
    width, height = size
    source_width, source_height = picture.size
    if source_width * height > source_height * width:
        cut = source_height * width // height
        left = (source_width - cut) // 2
        picture = picture.crop((left, 0, left + cut, source_height))
    else:
        cut = source_width * height // width
        top = (source_height - cut) // 2
        picture = picture.crop((0, top, source_width, top + cut))
    return picture.resize(size, Image.LANCZOS)


def noise_rows(rng, count, width):
    """Colour noise as a receiver draws it on a quiet band: each line a random
    tone per pixel and channel, smoothed a little along the line by the
    demodulator's filter (by one to three pixels)."""
    noise = rng.integers(0, 256, size=(count, width + 2, 3)).astype(np.float64)
    span = int(rng.integers(1, 4))
    kernel = np.ones(span) / span
    smoothed = np.apply_along_axis(lambda line: np.convolve(line, kernel, mode="same"), 1, noise)
    return smoothed[:, 1:width + 1, :]


def noise_bands(rng, height):
    """Which rows fall in two to four bands that cover 30 to 60 % of them."""
    share = rng.uniform(0.30, 0.60)
    bands = int(rng.integers(2, 5))
    lengths = rng.dirichlet(np.ones(bands)) * share * height
    gaps = rng.dirichlet(np.ones(bands + 1)) * (1 - share) * height
    rows = np.zeros(height, dtype=bool)
    position = 0.0
    for band in range(bands):
        position += gaps[band]
        start = int(round(position))
        position += lengths[band]
        rows[start:int(round(position))] = True
    return rows


def jpeg_bytes(pixels, quality):
    out = io.BytesIO()
    Image.fromarray(np.clip(np.rint(pixels), 0, 255).astype(np.uint8), "RGB").save(out, "JPEG", quality=quality)
    return out.getvalue()


def damaged(kind, pixels, rng, picture_index):
    height, width, _ = pixels.shape
    pixels = pixels.astype(np.float64)
    if kind == "slightly_noisy":
        # A weak signal a viewer would still keep: a light grain over the
        # whole picture and a few lines lost to a crash of static.
        pixels += rng.normal(0.0, rng.uniform(3.0, 8.0), size=pixels.shape)
        lost = rng.choice(height, size=int(rng.integers(1, max(2, height // 40))), replace=False)
        pixels[lost] = noise_rows(rng, len(lost), width)
    elif kind == "all_noise":
        pixels = noise_rows(rng, height, width)
    elif kind == "noise_bands":
        rows = noise_bands(rng, height)
        pixels[rows] = noise_rows(rng, int(rows.sum()), width)
    elif kind.startswith("bottom_"):
        share = {"bottom_quarter_empty": 1 / 4, "bottom_half_empty": 1 / 2, "bottom_two_thirds_empty": 2 / 3}[kind]
        pixels[height - int(round(height * share)):] = EMPTY_COLOURS[picture_index % len(EMPTY_COLOURS)]
    return pixels


def sources(data):
    for name in PHOTOS:
        yield os.path.splitext(name)[0], Image.open(os.path.join(data, name)).convert("RGB")
    for name, left, top, right, bottom in CROPS:
        label = f"{os.path.splitext(name)[0]}_at_{left}_{top}"
        yield label, Image.open(os.path.join(data, name)).convert("RGB").crop((left, top, right, bottom))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    data = os.path.join(os.path.dirname(skimage.__file__), "data")
    rng = np.random.default_rng(arguments.seed)
    for kind in KINDS:
        os.makedirs(os.path.join(arguments.output, kind), exist_ok=True)
    names = []
    picture_index = 0
    for label, photo in sources(data):
        names.append(label)
        for size in SIZES:
            pixels = np.asarray(fitted(photo, size))
            quality = int(rng.integers(80, 91))
            for kind in KINDS:
                if kind == "cut_short":
                    whole = jpeg_bytes(pixels, quality)
                    data_bytes = whole[:int(len(whole) * rng.uniform(0.40, 0.75))]
                else:
                    data_bytes = jpeg_bytes(damaged(kind, pixels, rng, picture_index), quality)
                with open(os.path.join(arguments.output, kind, f"{label}_{size[0]}x{size[1]}.jpg"), "wb") as out:
                    out.write(data_bytes)
            picture_index += 1
    with open(os.path.join(arguments.output, "sources.txt"), "w") as out:
        out.write("\n".join(names) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
