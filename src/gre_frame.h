// GRE framing (RFC 2784, over IPv6 RFC 7676): the 4-byte header with no
// checksum, key or sequence number, and the inbound acceptance test.  Pure
// functions over bytes; the only output is the one message of the IPv4
// acceptance test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <linux/filter.h>

constexpr std::size_t bufsize = 4096;             // the one packet buffer
constexpr std::size_t grehdrlen = 4;              // flags/version + protocol type
constexpr std::size_t room = bufsize - grehdrlen; // largest packet behind the header
constexpr std::size_t minouter = 20;              // shortest outer IPv4 header
constexpr std::size_t srcoff = 12;                // outer source address
constexpr std::uint16_t ethipv4 = 0x0800;         // GRE protocol types
constexpr std::uint16_t ethipv6 = 0x86DD;

constexpr std::size_t ip6srcoff = 8;              // source address in the IPv6 header
constexpr std::size_t ip6addrlen = 16;

constexpr std::size_t filterlen = 10;             // instructions of gre_filter
constexpr std::size_t filter6len = 13;            // instructions of gre_filter6

using ip6addr = std::span<const std::uint8_t, ip6addrlen>;

// Wire fields are read and written byte by byte in network order, so the
// result never depends on the host's byte order.
inline std::uint16_t get16(const std::uint8_t *p)
{
	return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline void put16(std::uint8_t *p, std::uint16_t v)
{
	p[0] = static_cast<std::uint8_t>(v >> 8);
	p[1] = static_cast<std::uint8_t>(v);
}

// Where the inner packet lies in a received datagram.
struct inner {
	std::size_t off;
	std::size_t len;
};

// Writes the GRE header in front of the n-byte packet stored from byte
// grehdrlen of frame on.  Gives the frame's length, or nothing when the
// packet is neither IPv4 nor IPv6 or does not fit the frame.
std::optional<std::size_t> gre_encap(std::span<std::uint8_t> frame, std::size_t n);

// Checks a whole received IPv4 datagram of protocol 47.  peer is the peer's
// address in network byte order, as inet_addr gives it.  Gives the inner
// packet, or nothing when the datagram is refused.
std::optional<inner> gre_decap(std::span<const std::uint8_t> dgram, std::uint32_t peer);

// A classic BPF socket filter that lets through exactly the datagrams
// gre_decap accepts from peer (in network byte order, as inet_addr gives
// it), so that the kernel drops the others before the daemon wakes.
std::array<sock_filter, filterlen> gre_filter(std::uint32_t peer);

// Checks a datagram that an IPv6 raw socket of protocol 47 received: it
// starts at the GRE header, and the socket gives the sender apart, as from.
// Gives the inner packet, or nothing when the datagram is refused.
std::optional<inner> gre_decap6(std::span<const std::uint8_t> dgram, ip6addr from, ip6addr peer);

// The socket filter of an IPv6 socket: it lets through exactly the
// datagrams gre_decap6 accepts from peer.
std::array<sock_filter, filter6len> gre_filter6(ip6addr peer);
