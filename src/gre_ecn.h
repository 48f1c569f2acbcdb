// Explicit Congestion Notification across the tunnel (RFC 6040, normal
// mode): the inner packet's ECN field is copied to the outer header, and
// a mark the underlay set on the outer header is folded back into the
// inner packet.  Pure functions over bytes; DSCP is left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// ECN codepoints, the low two bits of IPv4's TOS and IPv6's Traffic Class
// (RFC 3168).
constexpr std::uint8_t ecnmask = 0x03;
constexpr std::uint8_t notect = 0x00;
constexpr std::uint8_t ect1 = 0x01;
constexpr std::uint8_t ect0 = 0x02;
constexpr std::uint8_t ce = 0x03;

constexpr std::size_t tosoff = 1; // outer IPv4 TOS, whose low bits are ECN

// The ECN field for the outer header of the IP packet pkt: its own, or
// Not-ECT when pkt holds no whole IPv4 or IPv6 header.
std::uint8_t ecn_encap(std::span<const std::uint8_t> pkt);

// Applies RFC 6040's decapsulation table to the inner packet pkt, which
// arrived under the outer ECN field outer: a Congestion Experienced mark
// goes on to the inner header (with the IPv4 checksum kept valid), an
// ECT(1) outer field turns an ECT(0) inner one into ECT(1), and the rest
// leaves pkt as it came.  Gives false when pkt must be dropped: the outer
// field is CE and pkt cannot carry the mark, being Not-ECT or no whole
// IPv4 or IPv6 header.
bool ecn_decap(std::uint8_t outer, std::span<std::uint8_t> pkt);
