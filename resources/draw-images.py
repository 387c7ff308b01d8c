#!/usr/bin/env python3
"""Draws the icons, bitmaps and the waiting animation of the resource library.

Usage: draw-images.py OUTPUT_FOLDER
Writes icons/<id>.png (and icons/<id>-16.png where a small image is carried), bitmaps/<id>.png
and GIF/<id>. Every picture is drawn here from shapes, so the output is the same on every build.
"""
import math
import os
import sys

from PIL import Image, ImageDraw

SCALE = 4  # drawn large, then reduced: smooth edges without a font or a brush library

GREEN = (46, 150, 60)
AMBER = (230, 160, 20)
RED = (200, 40, 40)
BLUE = (40, 90, 170)
GREY = (120, 120, 120)
PAPER = (250, 250, 245)
INK = (40, 40, 40)
GOLD = (210, 170, 40)
MAGENTA = (255, 0, 255)


class Pen:
    """Coordinates in a 32-unit box, whatever the picture's real size."""

    def __init__(self, image, size):
        self.d = ImageDraw.Draw(image)
        self.k = size * SCALE / 32.0

    def p(self, *xy):
        return [v * self.k for v in xy]

    def rect(self, x0, y0, x1, y1, fill, outline=INK, width=1.0):
        self.d.rectangle(self.p(x0, y0, x1, y1), fill=fill, outline=outline, width=max(1, int(width * self.k)))

    def rrect(self, x0, y0, x1, y1, r, fill, outline=INK, width=1.0):
        self.d.rounded_rectangle(self.p(x0, y0, x1, y1), radius=r * self.k, fill=fill, outline=outline,
                                 width=max(1, int(width * self.k)))

    def ellipse(self, x0, y0, x1, y1, fill, outline=INK, width=1.0):
        self.d.ellipse(self.p(x0, y0, x1, y1), fill=fill, outline=outline, width=max(1, int(width * self.k)))

    def poly(self, points, fill, outline=INK):
        flat = [v * self.k for pt in points for v in pt]
        self.d.polygon(flat, fill=fill, outline=outline)

    def line(self, points, fill=INK, width=1.0):
        flat = [v * self.k for pt in points for v in pt]
        self.d.line(flat, fill=fill, width=max(1, int(width * self.k)), joint="curve")


# Glyphs, each filling most of the 32-unit box.

def document(pen, fill=PAPER, lines=True):
    pen.poly([(7, 3), (20, 3), (26, 9), (26, 29), (7, 29)], fill)
    pen.poly([(20, 3), (20, 9), (26, 9)], (220, 220, 210))
    if lines:
        for y in (13, 17, 21):
            pen.line([(10, y), (23, y)], GREY, 1)


def envelope(pen, fill=(235, 225, 190)):
    pen.rect(3, 8, 29, 26, fill)
    pen.line([(3, 8), (16, 19), (29, 8)], INK, 1.2)


def person(pen, colour, x=16, scale=1.0):
    r = 4.5 * scale
    pen.ellipse(x - r, 5, x + r, 5 + 2 * r, (240, 205, 170))
    pen.poly([(x - 8 * scale, 27), (x - 7 * scale, 17), (x + 7 * scale, 17), (x + 8 * scale, 27)], colour)


def people(pen, colour):
    person(pen, tuple(min(255, c + 60) for c in colour), 11, 0.8)
    person(pen, colour, 20, 1.0)


def chain(pen):
    for x, y in ((4, 10), (12, 14), (20, 10)):
        pen.ellipse(x, y, x + 10, y + 8, None, GREY, 2.2)


def stamp(pen):
    pen.ellipse(5, 4, 27, 26, (240, 240, 255), BLUE, 1.5)
    pen.line([(16, 8), (16, 15), (21, 18)], INK, 1.6)


def certificate(pen):
    pen.rect(3, 6, 29, 24, (255, 252, 235), GOLD, 1.5)
    for y in (10, 14):
        pen.line([(6, y), (20, y)], GREY, 1)
    pen.ellipse(19, 15, 27, 23, GOLD)


def xml_doc(pen, colour):
    document(pen, lines=False)
    pen.line([(12, 14), (9, 18), (12, 22)], colour, 1.6)
    pen.line([(21, 14), (24, 18), (21, 22)], colour, 1.6)
    pen.line([(18, 13), (15, 23)], colour, 1.4)


def xsl_list(pen, colour):
    for i, x in enumerate((4, 9, 14)):
        pen.rect(x, 4 + i * 3, x + 14, 22 + i * 3, PAPER)
    pen.line([(18, 18), (25, 18)], colour, 1.4)
    pen.line([(18, 22), (25, 22)], colour, 1.4)


def mark(pen):
    pen.poly([(16, 3), (19.5, 12), (29, 12), (21.5, 18), (24.5, 28), (16, 22), (7.5, 28), (10.5, 18), (3, 12),
              (12.5, 12)], GOLD)


def pen_nib(pen, colour=BLUE, dx=0.0, dy=0.0, s=1.0):
    pts = [(22, 4), (28, 10), (13, 25), (6, 27), (8, 20)]
    pen.poly([(dx + x * s, dy + y * s) for x, y in pts], colour)
    pen.line([(dx + 8 * s, dy + 20 * s), (dx + 13 * s, dy + 25 * s)], INK, 1)


def padlock(pen, open_=False, dx=0.0, dy=0.0, s=1.0):
    body = [dx + 8 * s, dy + 15 * s, dx + 24 * s, dy + 28 * s]
    if open_:
        pen.line([(dx + 11 * s, dy + 15 * s), (dx + 11 * s, dy + 9 * s), (dx + 16 * s, dy + 5 * s),
                  (dx + 21 * s, dy + 7 * s)], GREY, 2.4 * s)
    else:
        pen.line([(dx + 11 * s, dy + 15 * s), (dx + 11 * s, dy + 9 * s), (dx + 16 * s, dy + 5 * s),
                  (dx + 21 * s, dy + 9 * s), (dx + 21 * s, dy + 15 * s)], GREY, 2.4 * s)
    pen.rect(*body, GOLD)


def badge(pen, status):
    """Small state sign in the lower right, by a report node's status: 0 good, 1 error, 2 warning.
    The tree picks the second and third image of a triple for statuses 1 and 2."""
    colour = {0: GREEN, 1: RED, 2: AMBER}[status]
    pen.ellipse(18, 18, 31, 31, colour, (255, 255, 255), 1)
    if status == 0:
        pen.line([(21, 24.5), (23.8, 27.5), (28, 21.5)], (255, 255, 255), 1.8)
    elif status == 2:
        pen.line([(24.5, 20.5), (24.5, 25.5)], (255, 255, 255), 1.8)
        pen.ellipse(23.6, 27, 25.4, 28.8, (255, 255, 255), (255, 255, 255))
    else:
        pen.line([(21.5, 21.5), (27.5, 27.5)], (255, 255, 255), 1.8)
        pen.line([(27.5, 21.5), (21.5, 27.5)], (255, 255, 255), 1.8)


def ribbon(pen):
    """Accreditation sign in the upper left."""
    pen.ellipse(1, 1, 11, 11, GOLD)
    pen.poly([(3, 9), (2, 15), (6, 12), (10, 15), (9, 9)], RED)


def app_icon(pen):
    document(pen)
    pen_nib(pen, BLUE, 4, 4, 0.8)


def basket(pen):
    pen.poly([(4, 13), (28, 13), (25, 28), (7, 28)], (200, 150, 80))
    pen.line([(9, 13), (14, 4), (18, 4), (23, 13)], INK, 1.6)
    for x in (11, 16, 21):
        pen.line([(x, 16), (x, 25)], (150, 100, 50), 1.2)


def with_status(glyph, status):
    return lambda pen: (glyph(pen), badge(pen, status))


def accredited(glyph, status):
    return lambda pen: (glyph(pen), badge(pen, status), ribbon(pen))


signed_doc = lambda pen: (document(pen), pen_nib(pen, BLUE, 10, 8, 0.6))
signers = lambda pen: people(pen, BLUE)
signer = lambda pen: person(pen, BLUE)
countersigner = lambda pen: (person(pen, (120, 60, 160)), pen_nib(pen, INK, 0, 10, 0.5))
countersigners = lambda pen: people(pen, (120, 60, 160))
timestamp_doc = lambda pen: (document(pen), stamp_small(pen))


def stamp_small(pen):
    pen.ellipse(14, 14, 28, 28, (240, 240, 255), BLUE, 1.2)
    pen.line([(21, 17), (21, 21), (24, 23)], INK, 1.2)


def unknown(pen):
    document(pen, (235, 235, 235))


def question_mark(pen):
    unknown(pen)
    pen.line([(13, 12), (16, 10), (19, 12), (16, 16), (16, 19)], BLUE, 1.8)
    pen.ellipse(15, 21, 17, 23, BLUE, BLUE)


# Icons by number. Status 0, 1, 2 of a node: verified, failed, a warning.
ICONS = {
    201: lambda pen: (padlock(pen, False), badge(pen, 2)),  # login timed out
    202: lambda pen: (padlock(pen, False), badge(pen, 0)),  # logged in
    203: lambda pen: padlock(pen, True),  # logged out
    10006: app_icon,
    10019: with_status(signed_doc, 0), 10020: with_status(signed_doc, 1), 10021: with_status(signed_doc, 2),
    10022: unknown,
    10023: with_status(signers, 0), 10024: with_status(signers, 1), 10025: with_status(signers, 2),
    10026: with_status(signer, 0), 10027: with_status(signer, 1), 10028: with_status(signer, 2),
    10029: envelope, 10030: lambda pen: (envelope(pen), ribbon(pen)), 10035: timestamp_doc,
    10031: with_status(chain, 0),
    10032: accredited(signed_doc, 0), 10033: accredited(signed_doc, 1), 10034: accredited(signed_doc, 2),
    10036: with_status(stamp, 0), 10037: with_status(stamp, 1), 10038: with_status(stamp, 2),
    10039: with_status(chain, 1),
    10041: document, 10043: with_status(envelope, 1), 10045: with_status(envelope, 2),
    10050: question_mark,
    10131: with_status(countersigner, 0), 10132: with_status(countersigner, 1),
    10133: with_status(countersigner, 2), 10134: certificate,
    10135: with_status(countersigners, 1), 10136: with_status(countersigners, 0),
    10137: with_status(countersigners, 2), 10138: mark,
    10162: basket,
    10189: with_status(chain, 2),
    10208: with_status(lambda pen: xml_doc(pen, BLUE), 0), 10209: with_status(lambda pen: xml_doc(pen, BLUE), 1),
    10210: with_status(lambda pen: xml_doc(pen, BLUE), 2),
    10211: with_status(lambda pen: xml_doc(pen, GREEN), 0), 10212: with_status(lambda pen: xml_doc(pen, GREEN), 1),
    10213: with_status(lambda pen: xml_doc(pen, GREEN), 2),
    10215: with_status(lambda pen: xsl_list(pen, GREEN), 1), 10216: with_status(lambda pen: xsl_list(pen, GREEN), 2),
    10214: with_status(lambda pen: xsl_list(pen, GREEN), 0),
}
# Row images of the document list of the multi-document frame: excluded, accepted, pending.
SMALL_ONLY = {
    10163: lambda pen: badge_full(pen, RED, "x"),
    10164: lambda pen: badge_full(pen, GREEN, "v"),
    10165: lambda pen: badge_full(pen, AMBER, "?"),
}
LARGE_SIZE = {10041: 48}
WITH_SMALL = {201, 202, 203, 10006, 10162}


def badge_full(pen, colour, sign):
    pen.ellipse(2, 2, 30, 30, colour, (255, 255, 255), 1)
    white = (255, 255, 255)
    if sign == "v":
        pen.line([(8, 16), (14, 22), (24, 10)], white, 4)
    elif sign == "x":
        pen.line([(10, 10), (22, 22)], white, 4)
        pen.line([(22, 10), (10, 22)], white, 4)
    else:
        pen.line([(16, 8), (16, 18)], white, 4)
        pen.ellipse(14, 21, 18, 25, white, white)


def render(glyph, size, background=(0, 0, 0, 0)):
    big = Image.new("RGBA", (size * SCALE, size * SCALE), background)
    glyph(Pen(big, size))
    return big.resize((size, size), Image.LANCZOS)


# Toolbar images, in the order of the toolbar's buttons.
def tool_icons(pen):
    for x, y in ((5, 5), (18, 5), (5, 18), (18, 18)):
        pen.rect(x, y, x + 9, y + 9, (180, 200, 240), BLUE)


def tool_list(pen):
    for y in (7, 14, 21):
        pen.rect(4, y, 8, y + 4, (180, 200, 240), BLUE)
        pen.line([(11, y + 2), (28, y + 2)], INK, 1.5)


def tool_details(pen):
    pen.rect(4, 5, 28, 27, PAPER)
    pen.rect(4, 5, 28, 10, (180, 200, 240))
    for y in (14, 18, 22):
        pen.line([(6, y), (26, y)], GREY, 1)
    pen.line([(14, 5), (14, 27)], GREY, 1)


TOOLBAR = [
    tool_icons,                                                             # 10072 Icone
    tool_list,                                                              # 10073 Elenco
    tool_details,                                                           # 59410 dettagli
    lambda pen: (document(pen), pen_nib(pen, BLUE, 8, 6, 0.7)),            # 10085 Firma
    lambda pen: (document(pen), pen_nib(pen, BLUE, 8, 6, 0.7), ribbon(pen)),  # 10086 Firma Qualificata
    lambda pen: (document(pen), padlock(pen, False, 10, 10, 0.65)),        # 10087 Cifra
    lambda pen: (document(pen), pen_nib(pen, BLUE, 0, 8, 0.6), padlock(pen, False, 12, 10, 0.6)),  # 10088
    lambda pen: (document(pen), pen_nib(pen, BLUE, 0, 8, 0.6), padlock(pen, False, 12, 10, 0.6),
                 ribbon(pen)),                                              # 10089
    lambda pen: (document(pen), stamp_small(pen)),                          # 10090 Marcatura Temporale
    lambda pen: (document(pen), padlock(pen, True, 10, 10, 0.65), badge(pen, 0)),  # 10091 Decifra/Verifica
]
TOOL_SIZE = 48


def toolbar_strip():
    strip = Image.new("RGB", (TOOL_SIZE * len(TOOLBAR), TOOL_SIZE), MAGENTA)
    for i, glyph in enumerate(TOOLBAR):
        tile = render(glyph, TOOL_SIZE)
        # Hard edges against the mask colour: a half-transparent pixel would blend into magenta.
        alpha = tile.getchannel("A").point(lambda a: 255 if a >= 128 else 0)
        strip.paste(tile.convert("RGB"), (i * TOOL_SIZE, 0), alpha)
    return strip


def toolbar_background(width=640, height=64):
    """Soft vertical gradient with a fine diagonal weave, wide enough for every button position."""
    image = Image.new("RGB", (width, height))
    px = image.load()
    for y in range(height):
        base = 236 - int(24 * y / (height - 1))
        for x in range(width):
            weave = 6 if (x + y) % 8 == 0 or (x - y) % 8 == 0 else 0
            px[x, y] = (base - weave, base - weave + 2, min(255, base - weave + 10))
    return image


def waiting_animation(size=32, frames=12):
    """A ring of dots turning, one bright dot per frame: a real animated GIF."""
    images = []
    for f in range(frames):
        big = Image.new("RGB", (size * SCALE, size * SCALE), (255, 255, 255))
        d = ImageDraw.Draw(big)
        c = size * SCALE / 2
        for i in range(frames):
            angle = 2 * math.pi * i / frames
            age = (f - i) % frames
            shade = min(220, 40 + age * 18)
            r = size * SCALE * (0.09 if age == 0 else 0.07)
            x = c + math.cos(angle) * size * SCALE * 0.36
            y = c + math.sin(angle) * size * SCALE * 0.36
            d.ellipse([x - r, y - r, x + r, y + r], fill=(shade, shade, min(255, shade + 40)))
        images.append(big.resize((size, size), Image.LANCZOS).convert("P", palette=Image.ADAPTIVE, colors=32))
    return images


def main():
    out = sys.argv[1]
    for sub in ("icons", "bitmaps", "GIF"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    for number, glyph in ICONS.items():
        size = LARGE_SIZE.get(number, 32)
        render(glyph, size).save(os.path.join(out, "icons", "%d.png" % number))
        if number in WITH_SMALL:
            render(glyph, 16).save(os.path.join(out, "icons", "%d-16.png" % number))
    for number, glyph in SMALL_ONLY.items():
        render(glyph, 16).save(os.path.join(out, "icons", "%d.png" % number))
    strip = toolbar_strip()
    strip.save(os.path.join(out, "bitmaps", "10113.png"))
    strip.save(os.path.join(out, "bitmaps", "10006.png"))
    toolbar_background().save(os.path.join(out, "bitmaps", "10227.png"))
    frames = waiting_animation()
    with open(os.path.join(out, "GIF", "10153"), "wb") as f:
        frames[0].save(f, format="GIF", save_all=True, append_images=frames[1:], duration=80, loop=0)


if __name__ == "__main__":
    main()
