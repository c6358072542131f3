#!/usr/bin/env python3
"""Writes src/app/window_icon.cpp: the windows' 16 by 16 RGBA icon, the tray
picture (src/tray/tray_icon.png, 8-bit RGBA) scaled down by averaging each
block of its pixels (colours weighted by their alpha).

usage: scripts/make_window_icon.py   (from the repository's root)
"""
import struct
import zlib

SOURCE, TARGET, SIZE = "src/tray/tray_icon.png", "src/app/window_icon.cpp", 16


def rgba_rows(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour == 6 and interlace == 0, header
    raw, stride, prev, rows, at = zlib.decompress(idat), width * 4, bytearray(width * 4), [], 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        prev = line
    return width, height, rows


def main():
    width, height, rows = rgba_rows(SOURCE)
    bw, bh = width // SIZE, height // SIZE
    out = []
    for y in range(SIZE):
        for x in range(SIZE):
            sums, alpha = [0, 0, 0], 0
            for yy in range(y * bh, (y + 1) * bh):
                row = rows[yy]
                for xx in range(x * bw, (x + 1) * bw):
                    r, g, b, a = row[xx * 4:xx * 4 + 4]
                    sums[0] += r * a
                    sums[1] += g * a
                    sums[2] += b * a
                    alpha += a
            n = bw * bh
            px = [round(s / alpha) if alpha else 0 for s in sums] + [round(alpha / n)]
            out.extend(px)
    lines = [", ".join("0x%02x" % v for v in out[i:i + 16]) for i in range(0, len(out), 16)]
    body = ",\n    ".join(lines)
    with open(TARGET, "w") as f:
        f.write("// Made by scripts/make_window_icon.py from src/tray/tray_icon.png; do not edit.\n"
                "#include \"app/app_context.h\"\n\nnamespace pexora::app {\n\n"
                "const std::array<unsigned char, kWindowIconBytes> kWindowIconRgba{\n    %s,\n};\n\n"
                "}  // namespace pexora::app\n" % body)


if __name__ == "__main__":
    main()
