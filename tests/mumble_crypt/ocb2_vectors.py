#!/usr/bin/env python3
"""Derives the OCB2-AES128 voice datagram known answers used by voice_crypt_known_answer_test.cpp.

This is a second, deliberately plain implementation of the voice crypt, written from the
algorithm's description rather than from our C++ code: blocks are Python integers read
big-endian, IVs are integers whose little-endian bytes are the nonce, and the block cipher
is the openssl command line (aes-128-ecb, no padding). It prints the C++ table that the test
embeds; run it from anywhere and paste the output over the table:

    python3 tests/mumble_crypt/ocb2_vectors.py

Standard library only; needs the `openssl` program on PATH.
"""

import subprocess

KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
# Byte 0 is 0xFE so that the second datagram's IV carries from byte 0 into byte 1.
CLIENT_NONCE = bytes.fromhex("fe00112233445566778899aabbccddee")
SERVER_NONCE = bytes.fromhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0")
PLAIN_LENGTHS = [0, 1, 15, 16, 17, 32, 33, 60]

MASK128 = (1 << 128) - 1


def aes(key: bytes, block: bytes, decrypt: bool = False) -> bytes:
    args = ["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key.hex()]
    if decrypt:
        args.append("-d")
    out = subprocess.run(args, input=block, capture_output=True, check=True).stdout
    assert len(out) == 16, out
    return out


def to_int(block: bytes) -> int:
    return int.from_bytes(block, "big")


def to_block(value: int) -> bytes:
    return value.to_bytes(16, "big")


def times2(v: int) -> int:
    carry = v >> 127
    v = (v << 1) & MASK128
    return v ^ 0x87 if carry else v


def times3(v: int) -> int:
    return v ^ times2(v)


def length_block(r: int) -> int:
    return r * 8


def enc_block(v: int) -> int:
    return to_int(aes(KEY, to_block(v)))


def dec_block(v: int) -> int:
    return to_int(aes(KEY, to_block(v), decrypt=True))


def ocb2_encrypt(nonce: bytes, plain: bytes):
    delta = enc_block(to_int(nonce))
    checksum = 0
    out = b""
    rest = plain
    while len(rest) > 16:
        p = to_int(rest[:16])
        delta = times2(delta)
        out += to_block(delta ^ enc_block(p ^ delta))
        checksum ^= p
        rest = rest[16:]
    r = len(rest)
    delta = times2(delta)
    pad = to_block(enc_block(delta ^ length_block(r)))
    t = rest + pad[r:]
    out += bytes(a ^ b for a, b in zip(t[:r], pad[:r]))
    checksum ^= to_int(t)
    tag = to_block(enc_block(times3(delta) ^ checksum))
    return out, tag


def ocb2_decrypt(nonce: bytes, cipher: bytes):
    delta = enc_block(to_int(nonce))
    checksum = 0
    out = b""
    rest = cipher
    while len(rest) > 16:
        c = to_int(rest[:16])
        delta = times2(delta)
        p = delta ^ dec_block(c ^ delta)
        out += to_block(p)
        checksum ^= p
        rest = rest[16:]
    r = len(rest)
    delta = times2(delta)
    pad = to_block(enc_block(delta ^ length_block(r)))
    t = bytes(a ^ b for a, b in zip(rest + bytes(16 - r), pad))
    out += t[:r]
    checksum ^= to_int(t)
    tag = to_block(enc_block(times3(delta) ^ checksum))
    return out, tag


def plain_text(length: int) -> bytes:
    return bytes((31 * i + length) & 0xFF for i in range(length))


def main() -> None:
    encrypt_iv = int.from_bytes(CLIENT_NONCE, "little")
    print(f"// key {KEY.hex()}, client nonce {CLIENT_NONCE.hex()}, server nonce {SERVER_NONCE.hex()}")
    print("// plain text byte i = (31 * i + length) mod 256; datagrams in the order sent.")
    for length in PLAIN_LENGTHS:
        encrypt_iv = (encrypt_iv + 1) & MASK128
        nonce = encrypt_iv.to_bytes(16, "little")
        plain = plain_text(length)
        cipher, tag = ocb2_encrypt(nonce, plain)
        back, tag_again = ocb2_decrypt(nonce, cipher)
        assert back == plain and tag_again == tag, "the reference disagrees with itself"
        datagram = bytes([nonce[0]]) + tag[:3] + cipher
        print(f'    {{{length}, "{datagram.hex()}"}},')


if __name__ == "__main__":
    main()
