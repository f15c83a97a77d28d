#!/usr/bin/env python3
"""Writes corpus/probe_steps_fuzz/: scripts and chunk sequences for the
probes' step machines (the input layout is described in probe_steps_fuzz.cpp).

Byte 0 picks the script, byte 1 the flags (1 TCP, 2 skip first expect,
4 no initial send, 8 no first send, 16 no third send, 32 reject patterns); then events: a
length byte and that many bytes, 255 for the transport's failure.
Run again after changing a case; the files are committed.
"""
import os

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "probe_steps_fuzz")
TCP = 1
SKIP = 2
NO_INITIAL = 4
REJECT = 32
FAIL = b"\xff"


def ev(*chunks):
    out = b""
    for c in chunks:
        out += FAIL if c is None else bytes([len(c)]) + c
    return out


CASES = {
    # script 0: the first pattern comes from the input
    "own_pattern_tcp": bytes([0, TCP]) + bytes([5]) + b"^SSH-" + ev(b"SSH-2.0-x\r\n"),
    "own_pattern_invalid": bytes([0, 0]) + bytes([3]) + b"a**" + ev(b"a"),
    "no_patterns_tcp": bytes([1, TCP]) + ev(),
    "no_patterns_udp": bytes([1, 0]) + ev(b""),
    "banner_split": bytes([2, TCP]) + ev(b"2", b"20", b" ready\r\n"),
    "banner_never": bytes([2, TCP]) + ev(b"500 no\r\n", None),
    "two_steps_one_chunk": bytes([3, TCP]) + ev(b"+OK\r\n+PONG\r\n", b"+PONG\r\n"),
    "anchored_udp": bytes([3, 0]) + ev(b"x+OK", b"+OK", b"+PO", b"NG\r\n"),
    "nul_bytes": bytes([4, TCP]) + ev(b"a\x00b", b"\x00", b"\x00", b"x"),
    "nul_bytes_udp": bytes([4, 0]) + ev(b"a\x00", b"b", b"\x00\x00", b"zx"),
    "alternation_skip": bytes([5, TCP | SKIP]) + ev(b"bazbar", b"end"),
    "empty_first": bytes([6, TCP | NO_INITIAL]) + ev(b"HELLO\r\n", b"line\r\n"),
    "invalid_first": bytes([7, TCP]) + ev(b"abc"),
    "invalid_first_skipped": bytes([7, TCP | SKIP]) + ev(b"abc"),
    "invalid_second_udp": bytes([8, 0]) + ev(b"ok"),
    "expect3_unused": bytes([9, 0]) + ev(b"", b""),
    "empty_matches": bytes([10, TCP | 8 | 16]) + ev(b"", b"x"),
    "failed_receive_udp": bytes([11, 0]) + ev(b"\x00\xff", None),
    "byte_classes": bytes([11, TCP]) + ev(b"\x00\xff", b"abc", b"\x00\x00\x00\x00"),
    "rejected_first_tcp": bytes([3, TCP | REJECT]) + ev(b"-ERR no\r\n"),
    "rejected_second_udp": bytes([3, REJECT]) + ev(b"+OK", b"\x00\x00"),
    "bad_reject_third": bytes([4, TCP | REJECT]) + ev(b"a\x00b", b"\x00\x00"),
    "reject_passed": bytes([6, TCP | REJECT]) + ev(b"HELLO\r\n", b"line\r\n"),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in CASES.items():
        with open(os.path.join(OUT, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
