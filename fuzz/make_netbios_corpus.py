#!/usr/bin/env python3
"""Writes the crafted node-status packets of corpus/netbios_packet_fuzz/.

They seed the decoder's fuzz target and serve as the decoder tests' fixtures
(tests/netbios_packet_test.cpp names each file and its expected outcome).
Run again after changing a case; the files are committed.
"""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "netbios_packet_fuzz")
NAME = b" CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\x00"
RESPONSE = 0x8400  # R and AA


def header(flags=RESPONSE, qd=0, an=1, tid=0x1234):
    return struct.pack(">HHHHHH", tid, flags, qd, an, 0, 0)


def entry(raw, group=False):
    assert len(raw) == 16
    return raw + struct.pack(">H", 0x8400 if group else 0x0400)


def padded(text, suffix=b"\x00"):
    return text.ljust(15, b" ") + suffix


def answer(entries, flags=RESPONSE, name=NAME, rtype=0x21, rclass=1, rdlength=None,
           num=None, stats=b"\x00" * 46, tid=0x1234):
    rdata = bytes([len(entries) if num is None else num]) + b"".join(entries) + stats
    if rdlength is None:
        rdlength = len(rdata)
    return (header(flags, tid=tid) + name + struct.pack(">HHIH", rtype, rclass, 0, rdlength)
            + rdata)


def main():
    two = [entry(padded(b"WKST1")), entry(b"\x01" + b"\x02__MSBROWSE__\x02\x01", True),
           entry(padded(b"WGRP"), True)]
    cases = {
        "too_small_1": b"\x84",
        "too_small_11": header()[:11],
        "not_response": header(flags=0x0400),
        "opcode_5": header(flags=0x8000 | (5 << 11)),
        "rcode_3": header(flags=0x8403),
        "rcode_15": header(flags=0x840F),
        "question_count": header(qd=1),
        "no_answer": header(an=0),
        "header_only": header(),
        "short_45": header() + NAME[:33],
        "compressed_name": header() + b"\xc0\x0c" + struct.pack(">HHIH", 0x21, 1, 0, 37)
        + bytes([2]) + two[0] + two[2],
        "bad_name": header() + b"!" + NAME[1:] + struct.pack(">HHIH", 0x21, 1, 0, 1) + b"\x00",
        "short_55": answer([])[:55],
        "bad_type": answer([], rtype=0x20),
        "bad_class": answer([], rclass=3),
        "rdlength_0": answer([], rdlength=0),
        "rdlength_beyond": answer([two[0]], stats=b"", rdlength=20),
        "minimal": answer([], stats=b""),
        "two_entries_rdlength_19": answer([two[0], two[2]], stats=b"", rdlength=19),
        "count_255_rdlength_19": answer([two[0]], stats=b"", num=255),
        "two_names": answer(two),
        "recursion_desired": answer(two, flags=0x8500),
        "unique_only": answer([entry(padded(b"HOSTA")), entry(padded(b"HOSTB", b"\x20"))]),
        "empty_names_skipped": answer([entry(b"\x00" * 16), entry(b" " * 16),
                                       entry(b"\x00" * 16, True), entry(padded(b"LATER")),
                                       entry(padded(b"GRP"), True)]),
        "suffix_03": answer([entry(padded(b"FILES", b"\x03"))]),
        # The unit id (MAC) opens the statistics; kept only when RDLENGTH holds it.
        "with_mac": answer(two, stats=b"\x00\x1b\x21\xab\xcd\xef" + b"\x00" * 40),
        "mac_cut_short": answer(two, stats=b"\x00\x1b\x21"),
        "oversized": answer([entry(padded(b"N%03d" % i)) for i in range(255)])[:4096],
    }
    os.makedirs(OUT, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(OUT, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
