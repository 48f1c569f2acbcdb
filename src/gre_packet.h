// Inner packets as the offloads read them: where an IP packet's transport
// header lies, and the Internet checksum over it (RFC 1071).  Pure
// functions over bytes, shared by the GRO side and the segmentation side.
#pragma once

#include "gre_shape.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

constexpr std::uint16_t fragbits = 0x3FFF;  // IPv4: more fragments, offset
constexpr std::size_t ip4lenoff = 2;
constexpr std::size_t ip4idoff = 4;
constexpr std::size_t ip4fragoff = 6;

// The ones' complement sum of bytes as 16-bit words in network order,
// added to sum and not yet folded; an odd last byte counts as its word's
// high half.
std::uint32_t addsum(std::uint32_t sum, std::span<const std::uint8_t> bytes);

// Runs of 64 KB of 0xFFFF words stay far below the carry's reach of a
// 32-bit sum, so folding at the end is enough.
std::uint16_t fold(std::uint32_t sum);

// An IP packet and where its transport header starts: past IPv4's header,
// or past IPv6's and the extension headers that GRO looks past too; none
// for a fragment, whose transport header is elsewhere or whose data is
// only part of its datagram, nor for lengths that are not the packet's.
struct transport {
	std::size_t off;
	std::uint8_t proto;
	std::uint32_t pseudo; // the pseudo-header's sum, the length left out
};

// Where the IP packet and its transport header lie in pkt, an inner
// packet of t.
struct located {
	std::size_t ipoff;
	bool six;
	transport tp;
};

std::optional<located> locate(std::span<const std::uint8_t> pkt, const shape &t);

// The pseudo-header's sum of tp with the transport length len added.
std::uint32_t pseudosum(const transport &tp, std::size_t len);

// Whether the checksum field at sumoffset of the transport header l4
// holds the pseudo-header's sum over its length, as GRO leaves a train's
// and a device is handed one to fill in: the sum itself, not its
// complement.
bool partial(std::span<const std::uint8_t> l4, const transport &tp, std::size_t sumoffset);

// Whether the transport header and data l4 carry a checksum that verifies.
bool verifies(std::span<const std::uint8_t> l4, const transport &tp);

// Writes the checksum of l4 at sumoffset, over the pseudo-header of tp, as
// the kernel's segmentation writes it; in UDP a result of 0 goes as
// 0xFFFF, its other form, since 0 there says there is none.
void fillsum(std::span<std::uint8_t> l4, const transport &tp, std::size_t sumoffset);

// Writes the header checksum of the IPv4 header ip of hlen bytes.
void ip4sum(std::span<std::uint8_t> ip, std::size_t hlen);
