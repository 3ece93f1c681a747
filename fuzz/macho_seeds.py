#!/usr/bin/env python3
"""Writes the hand-made seeds of the Mach-O loader's fuzz target into
fuzz/corpus/macho/: a small x86_64 bundle slice that the loader accepts
whole (a header, __TEXT with one section, __DATA, __LINKEDIT holding a
rebase, a bind to libSystem's memset, an export trie naming _ext_main and an
ad-hoc code signature whose hashes are right), the same inside a universal
file, and a few of its near misses. Each stays under the
2048 bytes that tools/check.d/30-fuzz lets an input grow to.
"""
import hashlib
import os
import struct

PAGE = 0x1000


def uleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def segment(name, vmaddr, vmsize, fileoff, filesize, prot, sections=()):
    body = struct.pack("<II16sQQQQiiII", 0x19, 72 + 80 * len(sections), name.encode(),
                       vmaddr, vmsize, fileoff, filesize, prot, prot, len(sections), 0)
    for sect, addr, size, offset in sections:
        body += struct.pack("<16s16sQQIIIIIIII", sect.encode(), name.encode(), addr, size,
                            offset, 4, 0, 0, 0x80000400, 0, 0, 0)
    return body


def signature(code, identifier=b"seed"):
    pages = [code[k:k + PAGE] for k in range(0, len(code), PAGE)]
    ident_at = 88
    hash_at = ident_at + len(identifier) + 1
    cd_len = hash_at + 32 * len(pages)
    cd = struct.pack(">9I4B4I4Q", 0xFADE0C02, cd_len, 0x20400, 0x2, hash_at, ident_at,
                     0, len(pages), len(code), 32, 2, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0)
    cd += identifier + b"\0" + b"".join(hashlib.sha256(p).digest() for p in pages)
    blob = struct.pack(">IIIII", 0xFADE0CC0, 20 + len(cd), 1, 0, 20) + cd
    return blob + b"\0" * (-len(blob) % 16)


def slice_x86_64():
    text_at, text_size, data_at = 0x240, 0x10, 0x250
    linkedit_at = 0x260
    rebase = bytes([0x11, 0x21]) + uleb(0) + bytes([0x51, 0x00])
    bind = bytes([0x11, 0x40]) + b"_memset\0" + bytes([0x51, 0x71]) + uleb(8) + bytes([0x90, 0x00])
    child = bytes([0x03, 0x00]) + uleb(text_at) + bytes([0x00])
    root = bytes([0x00, 0x01]) + b"_ext_main\0"
    trie = root + bytes([len(root) + 1]) + child
    streams = rebase + bind + trie
    offsets = (linkedit_at, linkedit_at + len(rebase), linkedit_at + len(rebase) + len(bind))
    sig_at = (linkedit_at + len(streams) + 15) // 16 * 16
    name = b"/usr/lib/libSystem.B.dylib\0"
    name += b"\0" * (-(24 + len(name)) % 8)
    def commands(sig_size):
        return (segment("__TEXT", 0, PAGE, 0, text_at + text_size, 5,
                        [("__text", text_at, text_size, text_at)]) +
                segment("__DATA", PAGE, PAGE, data_at, 0x10, 3) +
                segment("__LINKEDIT", 2 * PAGE, PAGE, linkedit_at, sig_at - linkedit_at + sig_size, 1) +
                struct.pack("<12I", 0x80000022, 48, offsets[0], len(rebase), offsets[1], len(bind),
                            0, 0, 0, 0, offsets[2], len(trie)) +
                struct.pack("<6I", 0xC, 24 + len(name), 24, 2, 0x10000, 0x10000) + name +
                struct.pack("<IIII", 0x1D, 16, sig_at, sig_size))
    def build(sig_size):
        cmds = commands(sig_size)
        header = struct.pack("<IiiIIIII", 0xFEEDFACF, 0x01000007, 3, 8, 6, len(cmds), 0x85, 0)
        body = header + cmds
        assert len(body) <= text_at, len(body)
        body += b"\0" * (text_at - len(body)) + b"\xc3" * text_size  # ret
        body += b"\0" * (linkedit_at - len(body)) + streams
        return body + b"\0" * (sig_at - len(body))
    size = len(signature(build(0)))
    code = build(size)
    return code + signature(code)


def universal(thin):
    """The slice in a universal file, aligned to 16 bytes right after the list."""
    at = 32
    header = struct.pack(">IIIIIII", 0xCAFEBABE, 1, 0x01000007, 3, at, len(thin), 4)
    return header + b"\0" * (at - len(header)) + thin


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "macho")
    os.makedirs(folder, exist_ok=True)
    thin = slice_x86_64()
    seeds = {
        "thin": thin,
        "universal": universal(thin),
        "cut-short": thin[: len(thin) // 2],
        "no-commands": thin[:16] + struct.pack("<I", 0) + thin[20:],
    }
    for name, data in seeds.items():
        assert len(data) <= 2048, (name, len(data))
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
