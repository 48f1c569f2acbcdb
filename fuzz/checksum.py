"""The Internet checksum's pieces (RFC 1071) that the seed writers build
their packets with."""
import struct


def fold(total):
    """A sum of 16-bit words folded into 16 bits."""
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def words(b):
    """The sum of b as 16-bit words in network order, an odd last byte its
    word's high half."""
    b = b + bytes(len(b) % 2)
    return sum(struct.unpack(f">{len(b) // 2}H", b))
