#!/usr/bin/env python3
"""Draws the program's own artwork into resources/png/.

Standard library only: a tiny supersampling rasterizer (shapes are inside
tests, colours are functions of the position) and a PNG writer built on zlib.

    python3 tools/artwork/make_artwork.py [OUTDIR]

Images (resource id: size, use):
    135: 22 x 27, no alpha   texture of the download page's button strip
    136: 16 x 16             pause icon
    137: 16 x 16             play icon
    138: 16 x 16             stop icon
    139: 43 x 330            small button states (5 x 43 x 66)
    147: 72 x 135            wide button states (5 x 72 x 27), white text on the dark band
    148: 65 x 35             logo, drawn for the dark band behind it
"""

import math
import os
import struct
import sys
import zlib

SUPERSAMPLE = 4


# ---------------------------------------------------------------------------
# PNG writing

def write_png(path, width, height, pixels, alpha=True):
    """pixels: rows of (r, g, b, a) floats 0..1, not premultiplied."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter: none
        for r, g, b, a in row:
            raw += bytes(to_byte(v) for v in ((r, g, b, a) if alpha else (r, g, b)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def to_byte(v):
    return max(0, min(255, int(round(v * 255))))


# ---------------------------------------------------------------------------
# Canvas with "over" compositing of antialiased shapes

class Canvas:
    def __init__(self, width, height, background=(0, 0, 0, 0)):
        self.width = width
        self.height = height
        self.px = [[tuple(background) for _ in range(width)] for _ in range(height)]

    def draw(self, inside, color, bbox=None, opacity=1.0):
        """inside(x, y) -> bool at sub-pixel centres; color(x, y) -> rgba."""
        x0, y0, x1, y1 = bbox or (0, 0, self.width, self.height)
        x0, y0 = max(0, int(math.floor(x0))), max(0, int(math.floor(y0)))
        x1, y1 = min(self.width, int(math.ceil(x1))), min(self.height, int(math.ceil(y1)))
        n = SUPERSAMPLE
        for py in range(y0, y1):
            for px in range(x0, x1):
                acc = [0.0, 0.0, 0.0, 0.0]
                hits = 0
                for sy in range(n):
                    for sx in range(n):
                        x = px + (sx + 0.5) / n
                        y = py + (sy + 0.5) / n
                        if inside(x, y):
                            r, g, b, a = color(x, y)
                            acc[0] += r * a
                            acc[1] += g * a
                            acc[2] += b * a
                            acc[3] += a
                            hits += 1
                if not hits:
                    continue
                total = n * n
                sa = acc[3] / total * opacity
                if sa <= 0:
                    continue
                sr, sg, sb = (acc[i] / acc[3] for i in range(3))
                dr, dg, db, da = self.px[py][px]
                oa = sa + da * (1 - sa)
                if oa <= 0:
                    continue
                self.px[py][px] = (
                    (sr * sa + dr * da * (1 - sa)) / oa,
                    (sg * sa + dg * da * (1 - sa)) / oa,
                    (sb * sa + db * da * (1 - sa)) / oa,
                    oa,
                )

    def blit(self, other, ox, oy):
        for y in range(other.height):
            for x in range(other.width):
                self.px[oy + y][ox + x] = other.px[y][x]

    def save(self, path, alpha=True):
        write_png(path, self.width, self.height, self.px, alpha)


# ---------------------------------------------------------------------------
# Shapes and paints

def rgb(r, g, b, a=255):
    return (r / 255.0, g / 255.0, b / 255.0, a / 255.0)


def solid(c):
    return lambda x, y: c


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(4))


def vgradient(y0, y1, stops):
    """stops: [(offset, rgba)], offsets 0..1 along y0..y1."""
    def paint(x, y):
        t = 0.0 if y1 == y0 else (y - y0) / (y1 - y0)
        t = max(0.0, min(1.0, t))
        for i in range(len(stops) - 1):
            o0, c0 = stops[i]
            o1, c1 = stops[i + 1]
            if t <= o1:
                return mix(c0, c1, 0.0 if o1 == o0 else (t - o0) / (o1 - o0))
        return stops[-1][1]
    return paint


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def ring(outer, inner):
    return lambda x, y: outer(x, y) and not inner(x, y)


def polygon(points):
    def inside(x, y):
        c = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y):
                xi = xa + (y - ya) * (xb - xa) / (yb - ya)
                if x < xi:
                    c = not c
        return c
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def segment_distance(x, y, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
    px, py = ax + t * dx, ay + t * dy
    return math.hypot(x - px, y - py)


def stroke(polylines, width):
    """Round-capped strokes along polylines."""
    half = width / 2.0
    segments = []
    for line in polylines:
        for i in range(len(line) - 1):
            segments.append((line[i], line[i + 1]))

    def inside(x, y):
        return any(segment_distance(x, y, a, b) <= half for a, b in segments)
    return inside


def arc(cx, cy, rx, ry, start_deg, end_deg, steps=16):
    pts = []
    for i in range(steps + 1):
        t = math.radians(start_deg + (end_deg - start_deg) * i / steps)
        pts.append((cx + rx * math.cos(t), cy + ry * math.sin(t)))
    return pts


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


# ---------------------------------------------------------------------------
# The images

def strip_texture():
    """135: light brushed-metal toolbar texture, no alpha."""
    c = Canvas(22, 27, rgb(236, 237, 239))
    c.draw(lambda x, y: True, vgradient(0, 27, [
        (0.0, rgb(252, 252, 253)),
        (0.45, rgb(240, 241, 243)),
        (0.5, rgb(231, 233, 236)),
        (1.0, rgb(218, 221, 225)),
    ]))
    c.draw(lambda x, y: y < 1, solid(rgb(255, 255, 255)))
    return c


def play_icon():
    c = Canvas(16, 16)
    tri = polygon([(4.0, 2.0), (14.0, 8.0), (4.0, 14.0)])
    outline = polygon([(3.0, 0.6), (15.6, 8.0), (3.0, 15.4)])
    c.draw(outline, solid(rgb(26, 102, 38)))
    c.draw(tri, vgradient(2, 14, [(0, rgb(134, 226, 120)), (0.5, rgb(72, 186, 74)), (1, rgb(36, 140, 46))]))
    c.draw(polygon([(4.6, 3.2), (11.5, 7.2), (4.6, 7.2)]), solid(rgb(255, 255, 255, 70)))
    return c


def pause_icon():
    c = Canvas(16, 16)
    for x0 in (3.0, 9.0):
        c.draw(rounded_rect(x0 - 0.8, 1.2, x0 + 4.8, 14.8, 1.4), solid(rgb(32, 78, 122)))
        c.draw(rounded_rect(x0, 2.0, x0 + 4.0, 14.0, 0.9),
               vgradient(2, 14, [(0, rgb(146, 205, 240)), (0.5, rgb(79, 155, 213)), (1, rgb(44, 108, 168))]))
        c.draw(rounded_rect(x0 + 0.6, 2.6, x0 + 1.8, 13.0, 0.5), solid(rgb(255, 255, 255, 80)))
    return c


def stop_icon():
    c = Canvas(16, 16)
    c.draw(rounded_rect(1.8, 1.8, 14.2, 14.2, 2.4), solid(rgb(120, 30, 24)))
    c.draw(rounded_rect(2.8, 2.8, 13.2, 13.2, 1.6),
           vgradient(3, 13, [(0, rgb(246, 128, 110)), (0.5, rgb(222, 72, 56)), (1, rgb(170, 38, 28))]))
    c.draw(rounded_rect(3.6, 3.4, 12.4, 7.4, 1.2), solid(rgb(255, 255, 255, 60)))
    return c


def button_state(width, height, face_stops, border, inner_highlight, glow=None, opacity=1.0):
    """One state image: rounded 3-pixel corners so the sizing margins hold them."""
    c = Canvas(width, height)
    outer = rounded_rect(0.0, 0.0, width, height, 3.0)
    inner = rounded_rect(1.0, 1.0, width - 1.0, height - 1.0, 2.2)
    c.draw(outer, solid(border), opacity=opacity)
    c.draw(inner, vgradient(1, height - 1, face_stops), opacity=opacity)
    if inner_highlight:
        c.draw(ring(inner, rounded_rect(2.0, 2.0, width - 2.0, height - 2.0, 1.6)), solid(inner_highlight),
               opacity=opacity)
    if glow:
        c.draw(ring(inner, rounded_rect(2.0, 2.0, width - 2.0, height - 2.0, 1.6)), solid(glow), opacity=opacity)
    return c


def small_button_strip():
    """139: toolbar buttons over the light strip texture."""
    w, h = 43, 66
    states = [
        # 1 normal: a quiet raised face
        button_state(w, h, [(0, rgb(255, 255, 255)), (0.48, rgb(244, 245, 247)), (0.52, rgb(232, 234, 237)),
                            (1, rgb(220, 223, 227))],
                     rgb(150, 154, 160), rgb(255, 255, 255, 200)),
        # 2 hot: the skin's highlight blue
        button_state(w, h, [(0, rgb(237, 247, 254)), (0.48, rgb(207, 234, 252)), (0.52, rgb(180, 221, 250)),
                            (1, rgb(155, 206, 243))],
                     rgb(60, 127, 177), rgb(255, 255, 255, 190)),
        # 3 pressed: deeper, light from below
        button_state(w, h, [(0, rgb(120, 178, 222)), (0.5, rgb(146, 199, 238)), (1, rgb(177, 219, 248))],
                     rgb(44, 98, 139), rgb(70, 120, 160, 120)),
        # 4 disabled: flat and faint
        button_state(w, h, [(0, rgb(246, 246, 247)), (1, rgb(236, 237, 239))],
                     rgb(190, 192, 196), None, opacity=0.85),
        # 5 default: normal face, blue rim
        button_state(w, h, [(0, rgb(255, 255, 255)), (0.48, rgb(244, 245, 247)), (0.52, rgb(232, 234, 237)),
                            (1, rgb(220, 223, 227))],
                     rgb(60, 127, 177), None, glow=rgb(155, 206, 243, 220)),
    ]
    strip = Canvas(w, h * 5)
    for i, s in enumerate(states):
        strip.blit(s, 0, i * h)
    return strip


def wide_button_strip():
    """147: buttons on the dark band with white text."""
    w, h = 72, 27
    states = [
        # 1 normal: graphite with a glossy top half
        button_state(w, h, [(0, rgb(128, 133, 137)), (0.48, rgb(96, 101, 104)), (0.52, rgb(76, 80, 83)),
                            (1, rgb(62, 66, 68))],
                     rgb(28, 30, 31), rgb(255, 255, 255, 55)),
        # 2 hot: blue
        button_state(w, h, [(0, rgb(118, 186, 232)), (0.48, rgb(76, 152, 210)), (0.52, rgb(52, 128, 190)),
                            (1, rgb(40, 106, 166))],
                     rgb(20, 52, 82), rgb(255, 255, 255, 70)),
        # 3 pressed: dark blue, shaded from the top
        button_state(w, h, [(0, rgb(26, 70, 112)), (0.5, rgb(40, 98, 150)), (1, rgb(56, 122, 178))],
                     rgb(14, 36, 58), rgb(0, 0, 0, 60)),
        # 4 disabled: flat, sinks into the band
        button_state(w, h, [(0, rgb(98, 101, 103)), (1, rgb(84, 87, 89))],
                     rgb(60, 62, 63), None, opacity=0.8),
        # 5 default: graphite with a blue rim
        button_state(w, h, [(0, rgb(128, 133, 137)), (0.48, rgb(96, 101, 104)), (0.52, rgb(76, 80, 83)),
                            (1, rgb(62, 66, 68))],
                     rgb(30, 84, 130), None, glow=rgb(102, 170, 224, 200)),
    ]
    strip = Canvas(w, h * 5)
    for i, s in enumerate(states):
        strip.blit(s, 0, i * h)
    return strip


def logo():
    """148: a round badge with a download arrow and the word "zumi"."""
    c = Canvas(65, 35)
    cx, cy, r = 14.0, 17.5, 12.8
    c.draw(circle(cx, cy, r + 1.0), solid(rgb(18, 46, 74, 230)))
    c.draw(circle(cx, cy, r), vgradient(cy - r, cy + r, [(0, rgb(120, 196, 246)), (0.5, rgb(56, 140, 210)),
                                                          (1, rgb(28, 92, 160))]))
    # gloss on the upper half
    c.draw(lambda x, y: circle(cx, cy - 5.5, r - 3.0)(x, y) and y < cy - 1.0, solid(rgb(255, 255, 255, 60)))
    # arrow down into a tray
    arrow = polygon([(cx - 2.6, 8.5), (cx + 2.6, 8.5), (cx + 2.6, 15.5), (cx + 6.2, 15.5), (cx, 22.0),
                     (cx - 6.2, 15.5), (cx - 2.6, 15.5)])
    c.draw(arrow, solid(rgb(255, 255, 255)))
    tray = stroke([[(cx - 7.0, 21.0), (cx - 7.0, 24.5), (cx + 7.0, 24.5), (cx + 7.0, 21.0)]], 1.8)
    c.draw(tray, solid(rgb(255, 255, 255, 235)))

    # the word, drawn with round strokes: x-height 12, baseline 24
    base, top = 24.5, 13.0
    w = 2.1
    letters = []
    x = 31.5
    # z
    letters.append([(x, top), (x + 6.0, top), (x, base), (x + 6.0, base)])
    x += 8.4
    # u
    letters.append([(x, top), (x, base - 3.0)] + arc(x + 3.0, base - 3.0, 3.0, 3.0, 180, 0, 10) + [(x + 6.0, top)])
    u_right = [(x + 6.0, top), (x + 6.0, base)]
    x += 8.4
    # m
    m_left = [(x, base), (x, top)]
    m_arch1 = [(x, top + 3.0)] + arc(x + 2.6, top + 3.0, 2.6, 3.0, 180, 360, 10) + [(x + 5.2, base)]
    m_arch2 = [(x + 5.2, top + 3.0)] + arc(x + 7.8, top + 3.0, 2.6, 3.0, 180, 360, 10) + [(x + 10.4, base)]
    x += 13.0
    # i
    i_stem = [(x, top), (x, base)]
    word = stroke(letters + [u_right, m_left, m_arch1, m_arch2, i_stem], w)
    dot = circle(x, top - 4.2, 1.5)
    # soft shadow for contrast on the band, then the letters
    c.draw(lambda px, py: word(px - 0.6, py - 0.8) or dot(px - 0.6, py - 0.8), solid(rgb(0, 0, 0, 90)))
    c.draw(word, vgradient(top, base, [(0, rgb(255, 255, 255)), (1, rgb(214, 226, 236))]))
    c.draw(dot, solid(rgb(120, 196, 246)))
    return c


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "png")
    os.makedirs(out, exist_ok=True)
    strip_texture().save(os.path.join(out, "135.png"), alpha=False)
    pause_icon().save(os.path.join(out, "136.png"))
    play_icon().save(os.path.join(out, "137.png"))
    stop_icon().save(os.path.join(out, "138.png"))
    small_button_strip().save(os.path.join(out, "139.png"))
    wide_button_strip().save(os.path.join(out, "147.png"))
    logo().save(os.path.join(out, "148.png"))


if __name__ == "__main__":
    main()
