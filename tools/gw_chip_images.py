#!/usr/bin/env python3
"""Writes the placeholder line-chip images as one C++ source file.

The chip makers' firmware, patch and coefficient images are not part of
this source tree. This generator stands in for them: it makes images of the
exact sizes and structures the card drivers expect, filled with bytes drawn
deterministically from each image's name (so the same name gives the same
bytes on every run and host, and no two images, sets or tables are alike).
Every entry of the table it writes is flagged as a placeholder.

usage: gw_chip_images.py OUTPUT.cpp
"""
import hashlib
import struct
import sys


def stream(name, n):
    """n bytes drawn from the image's name."""
    out = bytearray()
    i = 0
    while len(out) < n:
        out += hashlib.sha256(("%s:%d" % (name, i)).encode()).digest()
        i += 1
    return bytes(out[:n])


BBD_END = struct.pack(">HHI", 0, 0, 0)
VARIANTS = ["KOR/USA", "COMPLEX", "AUS", "SOUTH AFRICA"]


def bbd_image(device, name, blocks):
    """A BBD container: the magic block, the data blocks, the end block.
    blocks: (tag, version, payload bytes, or a length to draw)."""
    img = struct.pack(">HHI", 0x000A, 1, 12) + b"!bbd" + device + b"\0\0\0\0"
    for tag, version, payload in blocks:
        if isinstance(payload, int):
            payload = stream("%s %04X" % (name, tag), payload)
        img += struct.pack(">HHI", tag, version, len(payload)) + payload
    return img + BBD_END


def cadence_word(variant, n):
    # on and off times in 25 ms units (on in the high byte)
    return ((0x28 + 4 * variant + n) << 8) | (0x50 + 8 * variant + n)


def dxt_bbd(variant):
    name = "DxtBbd " + VARIANTS[variant]
    # one complete message each: 1/0/6 (the message-waiting ring set-up), LENGTH 8
    raw = [struct.pack(">HHHHHH", 0x0100, (0 << 13) | (6 << 8) | 8, 0x6FFF, 0x3333, 0x001B, cadence_word(variant, n))
           for n in range(2)]
    img = bbd_image(b"DXT!", name, [
        (0x1001, 1, struct.pack(">H", 0x0100 + 0x20 * variant) + stream(name + " 1001", 256)),
        (0x1002, 1, 2), (0x1003, 1, 18), (0x1005, 3, 24), (0x1200, 1, raw[0]), (0x1200, 1, raw[1])])
    assert len(img) == 402
    return img


def vxt_bbd(variant):
    name = "VxtBbd " + VARIANTS[variant]
    # one command: 1/0/6 (ring cadence), LENGTH 8, its words 1 and 2
    cadence = struct.pack(">III", (1 << 24) | (0 << 13) | (6 << 8) | 8, 0, cadence_word(variant, 0))
    img = bbd_image(b"Vxt!", name, [
        (0x1001, 1, struct.pack(">H", 0x0200 + 0x40 * variant) + stream(name + " 1001", 262)),
        (0x1003, 1, 20), (0x1005, 1, 24), (0x1200, 1, cadence), (0x1006, 1, 12)])
    assert len(img) == 400
    return img


def dxt_patch():
    # two unused bytes, 80 records (count, type, big-endian start address,
    # then the elements: type 0 three bytes, type 1 two, type 2 none), a 0 byte
    recs = [(0, 25)] * 15 + [(0, 24)] * 35 + [(1, 1)] * 6 + [(2, 32)] * 19 + [(2, 31)] * 5
    order = sorted(range(len(recs)), key=lambda i: hashlib.sha256(b"DxtPatch order %d" % i).digest())
    body = bytearray(stream("DxtPatch lead", 2))
    addr = 0x0400
    for k, i in enumerate(order):
        kind, count = recs[i]
        body += struct.pack(">BBH", count, kind, addr)
        body += stream("DxtPatch record %d" % k, {0: 3, 1: 2, 2: 0}[kind] * count)
        addr += count + 8
    body += b"\0"
    assert len(body) == 3980 and sum(c for _, c in recs) == 1984
    return bytes(body)


# The SLAC's coefficient registers with their lengths, in the order of the
# console's default set; a set moves 65 data bytes. The lengths are those of
# the trunk driver's command set (TrkSlacCommands), which the chip model
# frames by and the tests hold these tables to. The I/O register 0x54
# keeps the value the driver gives it (0x04, compared on its low 5 bits).
TRK_CMDS = [0x80, 0x82, 0x84, 0x88, 0x8A, 0x86, 0x96, 0xC8, 0x50, 0x54, 0x60]
TRK_LENS = [2, 2, 15, 12, 14, 14, 2, 1, 1, 1, 1]
assert sum(TRK_LENS) == 65


def trk_table(name):
    out = bytearray()
    for s in range(243):
        for r in range(11):
            data = stream("%s set %d rec %d" % (name, s, r), 16)
            n = TRK_LENS[r]
            if TRK_CMDS[r] == 0x54:
                data = bytes([0x1F, 0x04])
            out += bytes([TRK_CMDS[r], n, data[0]]) + data[1:1 + n] + bytes(15 - n)
        out += bytes(18)  # the terminating record (length 0)
    assert len(out) == 243 * 216
    return bytes(out)


# (symbol, kind, bytes) in table order; the order is the ChipImageId order.
def images():
    imgs = [
        ("DxtFwImageRev3", "DxtFirmware", stream("DxtFwImageRev3", 2288)),
        ("DxtFwImage", "DxtFirmware", stream("DxtFwImage", 33776)),
        ("DxtPatchImage", "DxtPatch", dxt_patch()),
    ]
    for v, tag in enumerate(["KorUsa", "Complex", "Aus", "SouthAfrica"]):
        imgs.append(("DxtBbd" + tag, "DxtBbd", dxt_bbd(v)))
    for v, tag in enumerate(["KorUsa", "Complex", "Aus", "SouthAfrica"]):
        imgs.append(("VxtBbd" + tag, "VxtBbd", vxt_bbd(v)))
    imgs.append(("VxtFwImage", "VxtFirmware", stream("VxtFwImage", 81364)))
    for tag in ["1And82", "61", "Other"]:
        imgs.append(("TrkCoef" + tag, "TrkCoefTable", trk_table("TrkCoef" + tag)))
    return imgs


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    lines = [
        "// Placeholder line-chip images, written by tools/gw_chip_images.py.",
        "// Not the chip makers' data: every entry is flagged as a placeholder.",
        '#include "data/ChipImages.h"',
        "",
        "namespace {",
    ]
    for sym, _, data in images():
        lines.append("alignas(4) const uint8_t k%s[%d] = {" % (sym, len(data)))
        for i in range(0, len(data), 24):
            lines.append("".join("0x%02X," % b for b in data[i:i + 24]))
        lines.append("};")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const ChipImage ChipImages[kChipImageCount] = {")
    for sym, kind, data in images():
        lines.append('    {"%s", ChipImageKind::%s, k%s, %d, 1},' % (sym, kind, sym, len(data)))
    lines.append("};")
    text = "\n".join(lines) + "\n"
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(text)
    import os
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])


if __name__ == "__main__":
    main()
