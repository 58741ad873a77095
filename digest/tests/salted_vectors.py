#!/usr/bin/env python3
"""Computes the salted digest vectors used by salted_test.cc.

An independent model of the digest context (state, bit count, 64-byte
buffer), written from the algorithm's description rather than from the C++
code: the data is digested, the finished context keeps its count and buffer
with the first chaining value cleared, the 16 salt bytes are fed into it and
it is finished again. The plain digests are checked against hashlib.

Run: python3 digest/tests/salted_vectors.py
"""
import hashlib
import math
import struct

S = [7, 12, 17, 22] * 4 + [5, 9, 14, 20] * 4 + [4, 11, 16, 23] * 4 + [6, 10, 15, 21] * 4
K = [int(abs(math.sin(i + 1)) * 2**32) & 0xFFFFFFFF for i in range(64)]
M = 0xFFFFFFFF


def rotl(x, c):
    return ((x << c) | (x >> (32 - c))) & M


def compress(state, block):
    x = struct.unpack("<16I", bytes(block))
    a, b, c, d = state
    for i in range(64):
        if i < 16:
            f, g = (b & c) | (~b & d), i
        elif i < 32:
            f, g = (d & b) | (~d & c), (5 * i + 1) % 16
        elif i < 48:
            f, g = b ^ c ^ d, (3 * i + 5) % 16
        else:
            f, g = c ^ (b | (~d & M)), (7 * i) % 16
        a, b, c, d = d, (b + rotl((a + f + K[i] + x[g]) & M, S[i])) & M, b, c
    return [(s + v) & M for s, v in zip(state, (a, b, c, d))]


class Ctx:
    def __init__(self):
        self.state = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
        self.count = 0  # bits, 64-bit
        self.buffer = bytearray(64)

    def update(self, data):
        index = (self.count >> 3) % 64
        self.count = (self.count + 8 * len(data)) % 2**64
        for byte in data:  # one byte at a time: the plainest reading
            self.buffer[index] = byte
            index += 1
            if index == 64:
                self.state = compress(self.state, self.buffer)
                index = 0

    def final(self):
        index = (self.count >> 3) % 64
        self.buffer[index] = 0x80
        if index >= 56:
            for i in range(index + 1, 64):
                self.buffer[i] = 0
            self.state = compress(self.state, self.buffer)
            for i in range(56):
                self.buffer[i] = 0
        else:
            for i in range(index + 1, 56):
                self.buffer[i] = 0
        self.buffer[56:64] = struct.pack("<Q", self.count)
        self.state = compress(self.state, self.buffer)
        digest = struct.pack("<4I", *self.state)
        self.state[0] = 0
        return digest


def plain(data):
    c = Ctx()
    c.update(data)
    return c.final()


def salted(data, salt16):
    c = Ctx()
    c.update(data)
    c.final()
    c.update(salt16)
    return c.final().hex().upper()


if __name__ == "__main__":
    for sample in [b"", b"a", b"abc", bytes(range(256)) * 3]:
        assert plain(sample) == hashlib.md5(sample).digest()
    salt = b"Tq7#kP2$vW9!mZ4\0"
    cases = [
        ("", b""),
        ("abc", b"abc"),
        ("password123", b"password123"),
        ("48 x 'a'", b"a" * 48),
        ("55 x 'b'", b"b" * 55),
        ("56 x 'c'", b"c" * 56),
        ("63 x 'd'", b"d" * 63),
        ("64 x 'e'", b"e" * 64),
        ("100 bytes 0..99", bytes(range(100))),
    ]
    for name, data in cases:
        print(f"{name:18} {salted(data, salt)}")
    print("other salt, 'abc':", salted(b"abc", b"ABCDEFGHIJKLMNO\0"))
