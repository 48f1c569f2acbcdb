// The tunnel's shape as the options make it: the underlay, what the
// tunnel carries (IP packets, or Ethernet frames of type 0x6558) and the
// GRE header each way, with the keys of RFC 2890.  main builds it once; the
// framing, both socket filters and the keepalive read it, so that the
// relay never asks about an option itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

constexpr std::size_t grehdrlen = 4;              // flags/version + protocol type
constexpr std::size_t keyoff = 4;                 // the key, right behind them
constexpr std::size_t keylen = 4;
constexpr std::size_t keyhdrlen = grehdrlen + keylen;
constexpr std::uint16_t keybit = 0x2000;          // K, in the flags word

// A key as it stands on the wire, first byte first.
using grekey = std::array<std::uint8_t, keylen>;

// What the tunnel carries: IP packets through a TUN interface, each of the
// type its version gives, or Ethernet frames through a TAP interface, all
// of type 0x6558 (Transparent Ethernet Bridging), as the kernel's gretap.
enum class carries { ip, ethernet };

struct shape {
	bool six;              // the underlay is IPv6
	bool ether;            // the tunnel carries Ethernet frames
	std::size_t inlen;     // the GRE header accepted: 4, or 8 with a key
	std::size_t outlen;    // the GRE header sent: 4, or 8 with a key
	std::uint16_t inflags; // the flags word accepted: 0, or the key bit
	std::uint16_t outflags;
	grekey ikey;           // looked at only with the key bit
	grekey okey;
};

// The shape of a tunnel over the given underlay, with an input key (the
// key every accepted datagram must carry) and an output key (the one every
// datagram sent carries), each when given, carrying what is given.
shape makeshape(bool six, std::optional<grekey> ikey, std::optional<grekey> okey, carries what = carries::ip);

// Reads a key as ip-link takes it: a decimal number 0 to 4294967295, the
// key's bytes in network order, or a dotted quad of them.  Gives nothing
// for anything else.
std::optional<grekey> readkey(const char *text);
