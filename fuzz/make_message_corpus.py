#!/usr/bin/env python3
"""Writes the seed corpora of the message fuzz targets:

corpus/cbor_message_fuzz/: single CBOR messages, accepted and refused ones.
corpus/unix_frame_fuzz/: byte streams of length-prefixed frames as a client
writes them to the unix socket. The first two bytes of each stream steer how
the fuzz target cuts it into pieces (see unix_frame_fuzz.cpp).
corpus/unix_server_fuzz/: the same streams without the two steering bytes,
written to a live server.

Run again after changing a case; the files are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

FLD_SEQ = 0xFF0004
FLD_CMD = 0xFF0007


def head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for extra, fmt in ((24, ">B"), (25, ">H"), (26, ">I"), (27, ">Q")):
        if n < 1 << (8 * struct.calcsize(fmt)):
            return bytes([major << 5 | extra]) + struct.pack(fmt, n)
    raise ValueError(n)


def uint(n):
    return head(0, n)


def bstr(b):
    return head(2, len(b)) + b


def tstr(t):
    return head(3, len(t)) + t


def ipv4(a, b, c, d):
    return head(6, 52) + bstr(bytes([a, b, c, d]))


def true():
    return b"\xf5"


def cmap(pairs):
    return head(5, len(pairs)) + b"".join(k + v for k, v in pairs)


def frame(body):
    return struct.pack(">I", len(body)) + body


TCP = cmap([(uint(FLD_CMD), uint(1)), (uint(FLD_SEQ), uint(7)), (uint(3), ipv4(127, 0, 0, 1)),
            (uint(4), uint(80)), (uint(7), bstr(b"GET / HTTP/1.0\r\n\r\n")),
            (uint(8), tstr(b"^HTTP/1\\.[01] [0-9]+")), (uint(5), true()), (uint(1), uint(2500))])
UDP = cmap([(uint(FLD_CMD), uint(2)), (uint(FLD_SEQ), uint(0xFFFFFFFF)),
            (uint(3), ipv4(10, 0, 0, 1)), (uint(4), uint(53)), (uint(7), bstr(b"\x00\x01\x00")),
            (uint(8), bstr(b"\x00.\x00"))])
LOOKUP = cmap([(uint(FLD_CMD), uint(3)), (uint(FLD_SEQ), uint(1)), (uint(3), ipv4(127, 0, 0, 2))])

MESSAGES = {
    "empty_map": cmap([]),
    "tcp_probe": TCP,
    "udp_probe": UDP,
    "lookup": LOOKUP,
    "send_datagram": cmap([(uint(FLD_CMD), uint(4)), (uint(3), ipv4(127, 0, 0, 3)),
                           (uint(4), uint(9)), (uint(15), bstr(b"ping"))]),
    "undeclared_fields": cmap([(uint(0xFFFFFFFF), bstr(b"")), (uint(99), true()),
                               (uint(100), ipv4(0, 0, 0, 0))]),
    "wrong_type": cmap([(uint(FLD_CMD), bstr(b"1"))]),
    "duplicate_key": cmap([(uint(4), uint(1)), (uint(4), uint(2))]),
    "uint64_value": cmap([(uint(4), uint(1 << 40))]),
    "negative": cmap([(uint(4), b"\x20")]),
    "other_tag": cmap([(uint(3), head(6, 1) + uint(0))]),
    "ipv4_5_bytes": cmap([(uint(3), head(6, 52) + bstr(b"\x7f\x00\x00\x01\x00"))]),
    "indefinite_string": cmap([(uint(7), b"\x5f" + bstr(b"ab") + b"\xff")]),
    "nested_map": cmap([(uint(7), cmap([(uint(1), uint(1))]))]),
    "float": cmap([(uint(1), b"\xfa\x3f\x80\x00\x00")]),
    "count_lies": head(5, 1000) + uint(1) + uint(1),
    "truncated": TCP[:-3],
    "trailing": LOOKUP + b"\x00",
    "array": head(4, 1) + uint(1),
}


def many_fields(size, then=b"", then_count=0):
    """As many fields as a body of about size bytes holds: ids from 16 (past
    the service's typed ones) in their shortest heads, each with the value 0;
    at 1 MiB, some 190,000. then: more entries, then_count of them."""
    entries = bytearray()
    count = 0
    while len(entries) + len(then) + 16 < size:
        entries += uint(16 + count) + b"\x00"
        count += 1
    return head(5, count + then_count) + bytes(entries) + then


def many_strings(size):
    """As many_fields, each value a one-byte string."""
    entries = bytearray()
    count = 0
    while len(entries) + 16 < size:
        entries += uint(16 + count) + bstr(b"x")
        count += 1
    return head(5, count) + bytes(entries)


def odd_values(size):
    """A map whose values take every shape a scanner must read past (nesting
    3000 deep, open-ended strings of one-byte chunks, tag chains), refused at
    its first value by the decoder, with FLD_SEQ last."""
    shapes = [b"\x81" * 3000 + b"\x00", b"\xa1\x00" * 1500 + b"\x00",
              b"\x5f" + b"\x41x" * 1500 + b"\xff", b"\xc1" * 3000 + b"\x00"]
    entries = bytearray()
    count = 0
    while len(entries) + len(shapes[count % 4]) + 16 < size:
        entries += uint(count + 1) + shapes[count % 4]
        count += 1
    return head(5, count + 1) + bytes(entries) + uint(FLD_SEQ) + uint(42)


MAX_FRAME = 1 << 20

# The worst bodies a frame may carry, at full size (scripts/fuzz cuts inputs
# to -max_len; a run with -max_len=1048582 takes them whole).
LARGE_MESSAGES = {
    "many_fields_1mib": many_fields(MAX_FRAME),
}
# The same shapes small enough to be taken whole at scripts/fuzz's
# -max_len=4096, so the fuzzer mutates them rather than a cut-off head: past
# the few fields checked by a scan, into the hashed index of ids.
SMALL_MANY = {
    "many_fields_4kib": many_fields(4000, uint(FLD_CMD) + uint(99), 1),
    "many_fields_then_duplicate_4kib": many_fields(
        4000, uint(FLD_SEQ) + uint(42) + uint(16) + uint(1), 2),
    "many_strings_4kib": many_strings(4000),
}
LARGE_STREAMS = {
    # Refused only at its last entry, a repeated id; FLD_SEQ just before it.
    "many_fields_then_duplicate_1mib": b"\x3f\x05" + frame(many_fields(
        MAX_FRAME, uint(FLD_SEQ) + uint(42) + uint(16) + uint(1), 2)),
    "odd_values_then_seq_64kib": b"\x3f\x05" + frame(odd_values(64 << 10)),
}


def main():
    out = os.path.join(HERE, "corpus", "cbor_message_fuzz")
    os.makedirs(out, exist_ok=True)
    for name, data in {**MESSAGES, **LARGE_MESSAGES, **SMALL_MANY}.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)

    # Streams: two steering bytes, then frames.
    streams = {
        "one_frame": b"\x00\x00" + frame(TCP),
        "three_frames_cut": b"\x05\x11" + frame(TCP) + frame(UDP) + frame(LOOKUP),
        "empty_frame": b"\x01\x01" + frame(b"") + frame(LOOKUP),
        "bad_body_with_seq": b"\x03\x02" + frame(cmap([(uint(FLD_SEQ), uint(42)),
                                                        (uint(FLD_CMD), bstr(b"x"))])),
        "garbage_body": b"\x02\x07" + frame(b"\xff\xfe\xfd") + frame(TCP),
        "half_frame": b"\x04\x03" + frame(TCP)[:20],
        "too_large": b"\x00\x09" + struct.pack(">I", (1 << 20) + 1) + b"x" * 16,
        "header_split": b"\x09\x01" + frame(LOOKUP) * 4,
        "max_seq_in_broken": b"\x07\x05" + frame(TCP[:-1] + b"\x00"),
        # A value nested deeper than a tree loader takes, then FLD_SEQ: the
        # error reply must still carry the sequence number.
        "seq_after_deep_nesting": b"\x3f\x00" + frame(
            head(5, 2) + uint(1) + b"\x81" * 3000 + uint(0) + uint(FLD_SEQ) + uint(42)),
        # Many fields, then a plain request on the same connection.
        "many_fields_then_lookup": b"\x13\x04" + frame(SMALL_MANY["many_fields_4kib"])
        + frame(LOOKUP),
        "many_fields_then_duplicate": b"\x00\x00" + frame(
            SMALL_MANY["many_fields_then_duplicate_4kib"]),
    }
    for target, skip in (("unix_frame_fuzz", 2), ("unix_server_fuzz", 0)):
        out = os.path.join(HERE, "corpus", target)
        os.makedirs(out, exist_ok=True)
        for name, data in streams.items():
            with open(os.path.join(out, name + ".bin"), "wb") as f:
                f.write(data[2:] if target == "unix_server_fuzz" else data)
    out = os.path.join(HERE, "corpus", "unix_frame_fuzz")
    for name, data in LARGE_STREAMS.items():
        assert len(data) <= 2 + 4 + MAX_FRAME
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
