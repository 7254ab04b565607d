#!/usr/bin/python3
"""Draws the demo skin's pictures and its bitmap font into skins/demo/.

The generated files are committed, so the program needs no Python to run; run this
again (with Pillow) only to change them. The font is DejaVu Sans from
fonts-dejavu-core, rendered white on black: the program reads a glyph's coverage
from the grey level of its pixels in the sheet.
"""
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

DEJAVU = "/usr/share/fonts/truetype/dejavu/"
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "skins", "demo")

WIDTH, HEIGHT = 360, 250
BAR_WIDTH = 328


def write_font(path, size):
    """A glyph sheet of the printable ASCII characters and its ".info" text."""
    font = ImageFont.truetype(DEJAVU + "DejaVuSans.ttf", size)
    ascent, descent = font.getmetrics()
    glyphs, x, row_height = [], 0, ascent + descent + 2
    sheet_width = 512
    y = 0
    boxes = []
    for code in range(32, 127):
        ch = chr(code)
        left, top, right, bottom = font.getbbox(ch, anchor="ls")
        w, h = max(right - left, 1), max(bottom - top, 1)
        if x + w + 1 > sheet_width:
            x, y = 0, y + row_height
        boxes.append((code, x, y, w, h, left, -top, round(font.getlength(ch))))
        x += w + 1
    sheet = Image.new("RGB", (sheet_width, y + row_height), (0, 0, 0))
    draw = ImageDraw.Draw(sheet)
    for code, gx, gy, w, h, left, up, _ in boxes:
        if code != 32:
            draw.text((gx - left, gy + up), chr(code), font=font, fill=(255, 255, 255), anchor="ls")
    sheet.save(path, "BMP")
    average = round(sum(b[7] for b in boxes) / len(boxes))
    lines = ["%d %d %d %d 0" % (ascent, descent, average, len(boxes))]
    lines += ["%d %d %d %d %d %d %d %d 0" % b for b in boxes]
    with open(path + ".info", "w") as info:
        info.write("\n".join(lines) + "\n")


def write_background(path):
    image = Image.new("RGB", (WIDTH, HEIGHT), (32, 38, 48))
    draw = ImageDraw.Draw(image)
    for row in range(30):
        shade = 70 - row
        draw.line([(0, row), (WIDTH, row)], fill=(shade, shade + 20, shade + 60))
    draw.rectangle([0, 0, WIDTH - 1, HEIGHT - 1], outline=(110, 130, 170))
    title = ImageFont.truetype(DEJAVU + "DejaVuSans-Bold.ttf", 15)
    draw.text((14, 7), "Quenbry demo download", font=title, fill=(235, 240, 250))
    image.save(path, "BMP")


def write_bar(path, top, bottom):
    image = Image.new("RGB", (BAR_WIDTH, 14))
    draw = ImageDraw.Draw(image)
    for row in range(14):
        t = row / 13
        draw.line([(0, row), (BAR_WIDTH, row)], fill=tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)))
    image.save(path, "BMP")


def write_flow(path):
    """The progress bar's flow map: grey levels rising left to right, so the bar
    fills from the left."""
    image = Image.new("RGB", (BAR_WIDTH, 14))
    draw = ImageDraw.Draw(image)
    for column in range(BAR_WIDTH):
        grey = round(255 * column / (BAR_WIDTH - 1))
        draw.line([(column, 0), (column, 13)], fill=(grey, grey, grey))
    image.save(path, "BMP")


def write_button(path, face, text_colour):
    image = Image.new("RGB", (84, 26), face)
    draw = ImageDraw.Draw(image)
    draw.rectangle([0, 0, 83, 25], outline=(150, 170, 210))
    font = ImageFont.truetype(DEJAVU + "DejaVuSans.ttf", 13)
    draw.text((42, 13), "Close", font=font, fill=text_colour, anchor="mm")
    image.save(path, "BMP")


def icon_entry(size):
    """One 32-bit DIB image of the icon (colour rows bottom-up, then the AND mask)."""
    image = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.ellipse([1, 1, size - 2, size - 2], fill=(70, 110, 190, 255), outline=(230, 240, 255, 255))
    draw.polygon([(size * 0.3, size * 0.35), (size * 0.7, size * 0.35), (size * 0.5, size * 0.72)],
                 fill=(240, 245, 255, 255))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for y in reversed(range(size)) for x in range(size)
                      for r, g, b, a in [image.getpixel((x, y))])
    mask = bytes(((size + 31) // 32) * 4 * size)
    return header + pixels + mask


def write_icon(path, sizes=(32, 16)):
    entries = [icon_entry(size) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for size, data in zip(sizes, entries):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as icon:
        icon.write(out + b"".join(entries))


def main():
    os.makedirs(OUT, exist_ok=True)
    write_font(os.path.join(OUT, "sans12.bmp"), 12)
    write_icon(os.path.join(OUT, "logo.ico"))
    write_background(os.path.join(OUT, "background.bmp"))
    write_bar(os.path.join(OUT, "progress_empty.bmp"), (60, 64, 72), (44, 48, 56))
    write_bar(os.path.join(OUT, "progress_full.bmp"), (110, 200, 120), (40, 140, 60))
    write_flow(os.path.join(OUT, "progress_flow.bmp"))
    write_button(os.path.join(OUT, "close_normal.bmp"), (58, 70, 96), (230, 235, 245))
    write_button(os.path.join(OUT, "close_hover.bmp"), (78, 96, 132), (255, 255, 255))
    write_button(os.path.join(OUT, "close_pressed.bmp"), (40, 48, 66), (200, 205, 215))


if __name__ == "__main__":
    main()
