// The tunnel's shape as the options make it: the underlay, raw or in UDP
// (RFC 8086) and whom it follows, what the tunnel carries (IP packets, or
// Ethernet frames of type 0x6558) and the GRE header each way, with the
// keys of RFC 2890.  main builds it once; the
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
constexpr std::uint16_t greudpport = 4754;        // GRE in UDP's own port

// A key as it stands on the wire, first byte first.
using grekey = std::array<std::uint8_t, keylen>;

// What the tunnel carries: IP packets through a TUN interface, each of the
// type its version gives, or Ethernet frames through a TAP interface, all
// of type 0x6558 (Transparent Ethernet Bridging), as the kernel's gretap.
enum class carries { ip, ethernet };

// Whom a tunnel in UDP sends to: the peer's address and the port given,
// always; or, following a peer behind NAT, the address and port that the
// last accepted datagram came from, the peer's address alone or with an
// input key any address.
enum class follows { none, port, any };

struct shape {
	bool six;              // the underlay is IPv6
	bool ether;            // the tunnel carries Ethernet frames
	bool udp;              // GRE in UDP, on port, rather than protocol 47
	std::uint16_t port;
	follows follow;
	std::size_t inlen;     // the GRE header accepted: 4, or 8 with a key
	std::size_t outlen;    // the GRE header sent: 4, or 8 with a key
	std::uint16_t inflags; // the flags word accepted: 0, or the key bit
	std::uint16_t outflags;
	grekey ikey;           // looked at only with the key bit
	grekey okey;
};

// The shape of a tunnel over the given underlay, with an input key (the
// key every accepted datagram must carry) and an output key (the one every
// datagram sent carries), each when given, carrying what is given, in UDP
// on udpport when given, following as given.
shape makeshape(bool six, std::optional<grekey> ikey, std::optional<grekey> okey, carries what = carries::ip,
		std::optional<std::uint16_t> udpport = std::nullopt, follows follow = follows::none);

// Reads a key as ip-link takes it: a decimal number 0 to 4294967295, the
// key's bytes in network order, or a dotted quad of them.  Gives nothing
// for anything else.
std::optional<grekey> readkey(const char *text);

// Reads a UDP port as -p takes it: a decimal number 1 to 65535 without a
// leading zero.  Gives nothing for anything else.
std::optional<std::uint16_t> readport(const char *text);
