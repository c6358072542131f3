"""Frames of an Xvfb screen kept in a file (Xvfb -fbdir DIR writes
DIR/Xvfb_screen0 as an XWD image and keeps it current), sampled from outside
the program, and PNG output for the saved sequence."""
import hashlib
import struct
import zlib

XWD_FIELDS = 25


class Frame:
    """One screen's pixels as the XWD file held them: 32 bits a pixel, the
    least significant byte first (blue, green, red, unused)."""

    def __init__(self, width, height, stride, pixels, at):
        self.width, self.height, self.stride, self.pixels, self.at = width, height, stride, pixels, at

    def rgb(self, x, y):
        i = y * self.stride + x * 4
        p = self.pixels
        return p[i + 2], p[i + 1], p[i]

    def grid(self, step=4):
        """Every step-th pixel of every step-th row, as (x, y, (r, g, b))."""
        p = self.pixels
        for y in range(0, self.height, step):
            row = y * self.stride
            for x in range(0, self.width, step):
                i = row + x * 4
                yield x, y, (p[i + 2], p[i + 1], p[i])

    def digest(self):
        return hashlib.blake2b(self.pixels, digest_size=16).digest()


def read_frame(path, at=0.0):
    with open(path, "rb") as f:
        data = f.read()
    head = struct.unpack(">%dI" % XWD_FIELDS, data[:4 * XWD_FIELDS])
    header_size, version = head[0], head[1]
    width, height, byte_order, bpp, stride, ncolors = head[4], head[5], head[7], head[11], head[12], head[19]
    if version != 7 or bpp != 32 or byte_order != 0:
        raise ValueError("unexpected XWD layout: version %d, %d bits, byte order %d" % (version, bpp, byte_order))
    start = header_size + ncolors * 12
    pixels = data[start:start + stride * height]
    if len(pixels) != stride * height:
        raise ValueError("short XWD image")
    return Frame(width, height, stride, pixels, at)


def luma(rgb):
    r, g, b = rgb
    return (299 * r + 587 * g + 114 * b) // 1000


def _png(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def _scaled_rows(frame, scale):
    w, h = frame.width // scale, frame.height // scale
    rows = []
    for y in range(h):
        row = bytearray(w * 3)
        base = y * scale * frame.stride
        p = frame.pixels
        for x in range(w):
            i = base + x * scale * 4
            row[x * 3:x * 3 + 3] = (p[i + 2], p[i + 1], p[i])
        rows.append(row)
    return w, h, rows


def write_png(path, frame, scale=1):
    w, h, rows = _scaled_rows(frame, scale)
    with open(path, "wb") as f:
        f.write(_png(w, h, rows))


def write_contact_sheet(path, frames, columns=4, scale=4, gap=4):
    """The frames side by side, scaled down, on a mid-grey sheet."""
    if not frames:
        return
    tiles = [_scaled_rows(f, scale) for f in frames]
    tw, th = tiles[0][0], tiles[0][1]
    cols = min(columns, len(tiles))
    lines = (len(tiles) + cols - 1) // cols
    width, height = cols * tw + (cols + 1) * gap, lines * th + (lines + 1) * gap
    sheet = [bytearray(b"\x80" * (width * 3)) for _ in range(height)]
    for n, (_, _, rows) in enumerate(tiles):
        ox = gap + (n % cols) * (tw + gap)
        oy = gap + (n // cols) * (th + gap)
        for y, row in enumerate(rows):
            sheet[oy + y][ox * 3:ox * 3 + len(row)] = row
    with open(path, "wb") as f:
        f.write(_png(width, height, sheet))
