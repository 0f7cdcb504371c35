#!/usr/bin/env python3
"""Checks every deliverable of a build: no debug sections in the shipped file, a .gnu_debuglink naming a
debug file beside it whose checksum matches and which holds the debug information, and a signature that
still verifies (signing came after stripping).

Usage: check_split_debug.py <build folder> <objdump> <objcopy> <osslsigncode> <root certificate>
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def sections(objdump, path):
    out = subprocess.run([objdump, "-h", path], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[0].isdigit():
            names.append(fields[1])
    return names


def debuglink(objcopy, path):
    with tempfile.TemporaryDirectory() as scratch:
        dump = os.path.join(scratch, "link")
        copy = os.path.join(scratch, "copy")
        subprocess.run([objcopy, "--dump-section", ".gnu_debuglink=" + dump, path, copy], check=True,
                       capture_output=True)
        data = open(dump, "rb").read()
    name = data.split(b"\0", 1)[0].decode()
    crc = struct.unpack("<I", data[-4:])[0]
    return name, crc


def check(build, objdump, objcopy, signer, root, name, relative):
    path = os.path.join(build, relative)
    faults = []
    names = sections(objdump, path)
    debug = [n for n in names if n.startswith(".debug")]
    if debug:
        faults.append("debug sections left in the shipped file: " + " ".join(debug))
    if ".gnu_debuglink" not in names:
        return faults + ["no .gnu_debuglink"]
    linked, crc = debuglink(objcopy, path)
    debug_path = os.path.join(os.path.dirname(path), linked)
    if linked != name + ".debug":
        faults.append("the link names %s, not %s.debug" % (linked, name))
    if not os.path.isfile(debug_path):
        return faults + ["the linked debug file %s is missing" % debug_path]
    if zlib.crc32(open(debug_path, "rb").read()) & 0xFFFFFFFF != crc:
        faults.append("the debug file's checksum does not match the link")
    if ".debug_info" not in sections(objdump, debug_path):
        faults.append("the debug file holds no .debug_info")
    verify = subprocess.run([signer, "verify", "-CAfile", root, "-TSA-CAfile", root, "-in", path],
                            capture_output=True, text=True)
    if verify.returncode != 0 or "Signature verification: ok" not in verify.stdout:
        faults.append("the signature does not verify:\n" + verify.stdout + verify.stderr)
    return faults


def main():
    build, objdump, objcopy, signer, root = sys.argv[1:6]
    listed = [line.split() for line in open(os.path.join(build, "deliverables.txt")) if line.strip()]
    if not listed:
        print("no deliverables listed")
        return 1
    failed = 0
    for name, relative in listed:
        faults = check(build, objdump, objcopy, signer, root, name, relative)
        print("%-16s %s" % (name, "ok" if not faults else "FAILED"))
        for fault in faults:
            print("    " + fault)
        failed += bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
