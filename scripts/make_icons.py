#!/usr/bin/env python3
"""Draws the four status images into agent/icons/ (64 x 64 RGBA PNG), and the
app's icon, agent/icons/AppIcon.icns, from the normal badge.

One shield-shaped badge on a transparent background, anti-aliased from signed
distances; a near-black keyhole on the normal, paused and error badges, and two
curved arrows that close into a circle on the active one. normal, paused and
error are written at 16 bits per channel, active at 8. The app icon holds the
normal badge drawn afresh at each size from 16 to 512 pixels (8 bits per
channel), so that no size is a blurred copy of another. The Linux desktop's
copies of the app icon, one PNG per size of the hicolor icon theme, are drawn
the same way into agent/icons/hicolor/<size>.png.

Standard library only, no randomness and no time stamps: running it again gives
the same pixels, and the same files with the same zlib. The build does not run
it; it embeds the committed PNGs. After changing a shape or a colour, run it and
commit the images with it:

    python3 scripts/make_icons.py
"""

import math
import os
import struct
import sys
import zlib

SIZE = 64

GOLD = (198, 160, 90)
GREY = (154, 160, 166)
RED = (198, 90, 90)
INK = (34, 30, 26)  # near-black glyphs

# The shield: a flat top with rounded corners, straight sides down to MID_Y,
# then two circular arcs that meet in a point at TIP_Y.
LEFT, RIGHT, TOP = 7.0, 57.0, 5.0
MID_Y, TIP_Y = 27.0, 60.0
CORNER = 9.0
CENTRE_X = (LEFT + RIGHT) / 2

# Radius of the two lower arcs: each passes through its side at MID_Y and
# through the tip.
_half = CENTRE_X - LEFT
_drop = TIP_Y - MID_Y
ARC_R = (_half * _half + _drop * _drop) / (2 * _half)

# The activity ring, a little above the shield's middle where it is widest.
RING_C = (CENTRE_X, 30.0)
RING_R = 13.0
RING_HALF = 2.6  # half the stroke width
HEAD_HALF = 6.2  # half the arrowhead's base
HEAD_LEN = 9.0  # along the ring, base to tip


def circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def rounded_box(px, py, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def convex(px, py, pts):
    """Distance to a convex polygon, vertices in either order; exact inside
    and along the edges, which is all an anti-aliased border needs."""
    n = len(pts)
    area = sum(pts[i][0] * pts[(i + 1) % n][1] - pts[(i + 1) % n][0] * pts[i][1]
               for i in range(n))
    turn = 1.0 if area > 0 else -1.0
    d = -math.inf
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        nx, ny = turn * ey / length, -turn * ex / length  # outward
        d = max(d, (px - ax) * nx + (py - ay) * ny)
    return d


def shield(px, py):
    box = rounded_box(px, py, LEFT, TOP, RIGHT, TIP_Y + CORNER, CORNER)
    qy = max(py, MID_Y)  # above MID_Y the arcs continue as straight sides
    left_arc = circle(px, qy, LEFT + ARC_R, MID_Y, ARC_R)
    right_arc = circle(px, qy, RIGHT - ARC_R, MID_Y, ARC_R)
    return max(box, left_arc, right_arc)


def keyhole(px, py):
    head = circle(px, py, CENTRE_X, 26.0, 7.5)
    stem = convex(px, py, [(CENTRE_X - 3.0, 29.0), (CENTRE_X - 5.0, 45.0),
                           (CENTRE_X + 5.0, 45.0), (CENTRE_X + 3.0, 29.0)])
    return min(head, stem)


def on_ring(angle_deg, radius):
    a = math.radians(angle_deg)
    return RING_C[0] + radius * math.cos(a), RING_C[1] + radius * math.sin(a)


def arrow(px, py, tail_deg, head_deg):
    """One arrow along the ring from tail_deg to head_deg (degrees grow
    clockwise on screen), with a round tail and a triangular head."""
    dx, dy = px - RING_C[0], py - RING_C[1]
    angle = math.degrees(math.atan2(dy, dx)) % 360.0
    if (angle - tail_deg) % 360.0 <= (head_deg - tail_deg) % 360.0:
        body = abs(math.hypot(dx, dy) - RING_R) - RING_HALF
    else:
        tx, ty = on_ring(tail_deg, RING_R)
        hx, hy = on_ring(head_deg, RING_R)
        body = min(circle(px, py, tx, ty, RING_HALF), circle(px, py, hx, hy, RING_HALF))
    tip_deg = head_deg + math.degrees(HEAD_LEN / RING_R)
    head = convex(px, py, [on_ring(head_deg, RING_R + HEAD_HALF), on_ring(tip_deg, RING_R),
                           on_ring(head_deg, RING_R - HEAD_HALF)])
    return min(body, head)


def arrows(px, py):
    return min(arrow(px, py, 200.0, 318.0), arrow(px, py, 20.0, 138.0))


def coverage(distance):
    return min(1.0, max(0.0, 0.5 - distance))


def draw(badge_rgb, glyph, size=SIZE):
    """Rows of (r, g, b, a) floats in 0..1, straight (not premultiplied)
    alpha: the glyph mixes into the badge colour, the badge's edge only in
    alpha. The shapes are laid out on a 64-unit grid; `size` pixels span it,
    and distances are measured in pixels so edges stay one pixel soft."""
    unit = SIZE / size
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            px, py = (x + 0.5) * unit, (y + 0.5) * unit
            a = coverage(shield(px, py) / unit)
            if a == 0.0:
                row.append((0.0, 0.0, 0.0, 0.0))
                continue
            g = coverage(glyph(px, py) / unit)
            rgb = tuple((b * (1.0 - g) + i * g) / 255.0 for b, i in zip(badge_rgb, INK))
            row.append(rgb + (a,))
        rows.append(row)
    return rows


def pack_rows(rows, depth):
    top = (1 << depth) - 1
    fmt = ">H" if depth == 16 else ">B"
    out = []
    for row in rows:
        line = bytearray()
        for pixel in row:
            for v in pixel:
                line += struct.pack(fmt, int(math.floor(v * top + 0.5)))
        out.append(bytes(line))
    return out


def filtered(lines, bpp, kind):
    """The image data with one filter type on every row (0 None, 1 Sub, 2 Up)."""
    data = bytearray()
    prev = bytes(len(lines[0]))
    for line in lines:
        data.append(kind)
        if kind == 0:
            data += line
        elif kind == 1:
            data += bytes((line[i] - (line[i - bpp] if i >= bpp else 0)) & 0xFF
                          for i in range(len(line)))
        else:
            data += bytes((line[i] - prev[i]) & 0xFF for i in range(len(line)))
        prev = line
    return bytes(data)


def chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body +
            struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))


def png(rows, depth):
    lines = pack_rows(rows, depth)
    bpp = 4 * depth // 8
    # The smallest of three whole-image filter choices: deterministic, and
    # small enough for data linked into the program.
    idat = min((zlib.compress(filtered(lines, bpp, k), 9) for k in (0, 1, 2)), key=len)
    ihdr = struct.pack(">IIBBBBB", len(rows[0]), len(rows), depth, 6, 0, 0, 0)  # type 6: RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


IMAGES = [
    ("normal", GOLD, keyhole, 16),
    ("paused", GREY, keyhole, 16),
    ("error", RED, keyhole, 16),
    ("active", GOLD, arrows, 8),
]


# The app icon's entries: icns type and pixel size. Every type here holds PNG
# data (macOS 10.7 and later); the @2x types reuse the drawing of their size.
ICNS_ENTRIES = [
    (b"icp4", 16),
    (b"ic11", 32),  # 16 points @2x
    (b"icp5", 32),
    (b"ic12", 64),  # 32 points @2x
    (b"ic07", 128),
    (b"ic13", 256),  # 128 points @2x
    (b"ic08", 256),
    (b"ic14", 512),  # 256 points @2x
    (b"ic09", 512),
]


def icns(badge_rgb, glyph):
    """An .icns container: "icns" and the whole length, then for each entry
    its type, its length (header included) and its PNG bytes; lengths are
    32-bit big-endian."""
    drawn = {}
    body = b""
    for kind, size in ICNS_ENTRIES:
        if size not in drawn:
            drawn[size] = png(draw(badge_rgb, glyph, size), 8)
        body += kind + struct.pack(">I", 8 + len(drawn[size])) + drawn[size]
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


# The sizes of the hicolor icon theme that desktops look up for an app's icon.
HICOLOR_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = os.path.join(root, "agent", "icons")
    os.makedirs(out_dir, exist_ok=True)
    for name, colour, glyph, depth in IMAGES:
        path = os.path.join(out_dir, name + ".png")
        with open(path, "wb") as f:
            f.write(png(draw(colour, glyph), depth))
        print(path)
    path = os.path.join(out_dir, "AppIcon.icns")
    with open(path, "wb") as f:
        f.write(icns(GOLD, keyhole))
    print(path)
    hicolor_dir = os.path.join(out_dir, "hicolor")
    os.makedirs(hicolor_dir, exist_ok=True)
    for size in HICOLOR_SIZES:
        path = os.path.join(hicolor_dir, "%d.png" % size)
        with open(path, "wb") as f:
            f.write(png(draw(GOLD, keyhole, size), 8))
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
