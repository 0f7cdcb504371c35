#!/usr/bin/env python3
"""Writes a language map file (langmap.dat) from a plain XML file.

Layout: a 32-byte header ("LMXM", a reserved word, the payload length, a reserved word, the MD5 digest of
the payload), then the XML enciphered with the suite's stream cipher (one round) under the language-map key,
a deployment setting of the build (CMake cache variable OV_LANGMAP_KEY); the key is used with its
terminating zero byte.

usage: make-langmap.py --key "{GUID}" INPUT.xml OUTPUT.dat
"""
import argparse
import hashlib
import re
import struct
import sys


class StreamCipher:
    """RC4 keystream with plaintext feedback: each byte takes two keystream bytes (one round)."""

    def __init__(self, key):
        self.s = list(range(256))
        j = 0
        for k in range(256):
            j = (j + self.s[k] + key[k % len(key)]) & 0xFF
            self.s[k], self.s[j] = self.s[j], self.s[k]
        self.i = self.j = 0
        self.feedback = self.next_byte()

    def next_byte(self):
        self.i = (self.i + 1) & 0xFF
        self.j = (self.j + self.s[self.i]) & 0xFF
        self.s[self.i], self.s[self.j] = self.s[self.j], self.s[self.i]
        return self.s[(self.s[self.i] + self.s[self.j]) & 0xFF]

    def encipher(self, data):
        out = bytearray()
        for p in data:
            self.feedback ^= p
            a = self.next_byte()
            b = self.next_byte()
            out.append((b + (a ^ self.feedback)) & 0xFF)
        return bytes(out)


def build(xml, key_text):
    if not re.fullmatch(r"\{[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}\}", key_text):
        raise ValueError("the key must be a GUID text in braces (38 characters)")
    if not xml:
        raise ValueError("the XML document is empty")
    payload = StreamCipher(key_text.encode("ascii") + b"\0").encipher(xml)
    header = b"LMXM" + struct.pack("<III", 1, len(payload), 0) + hashlib.md5(payload).digest()
    return header + payload


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--key", required=True, help="the language-map key, a GUID text in braces")
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args()
    with open(args.input, "rb") as f:
        xml = f.read()
    try:
        data = build(xml, args.key)
    except ValueError as error:
        print(f"make-langmap: {error}", file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
