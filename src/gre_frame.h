// GRE framing (RFC 2784, over IPv6 RFC 7676, in UDP RFC 8086): the header
// with no checksum or sequence number, with a key (RFC 2890) when the
// tunnel's shape has one, over IP packets or Ethernet frames, and the
// inbound acceptance test.  Pure functions over bytes; the only output is the one message of
// the IPv4 acceptance test.
#pragma once

#include "gre_shape.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <linux/filter.h>

constexpr std::size_t bufsize = 65535;            // the one packet buffer: the longest IP datagram
constexpr std::size_t minouter = 20;              // shortest outer IPv4 header
constexpr std::size_t maxip4hdr = 60;             // longest IPv4 header
constexpr std::size_t ttloff = 8;                 // IPv4 header fields
constexpr std::size_t protooff = 9;
constexpr std::size_t sumoff = 10;
constexpr std::size_t srcoff = 12;
constexpr std::size_t dstoff = 16;
constexpr std::uint16_t ethipv4 = 0x0800;         // GRE protocol types
constexpr std::uint16_t ethipv6 = 0x86DD;
constexpr std::uint16_t ethteb = 0x6558;          // an Ethernet frame
constexpr std::uint16_t ethvlan = 0x8100;         // 802.1Q tag
constexpr std::uint16_t ethqinq = 0x88A8;         // 802.1ad service tag

constexpr std::size_t ethtypeoff = 12;            // Ethernet header fields
constexpr std::size_t ethhdrlen = 14;
constexpr std::size_t vlantaglen = 4;
constexpr std::size_t maxtags = 2;                // a VLAN in a VLAN

constexpr std::size_t ip6lenoff = 4;              // IPv6 header fields
constexpr std::size_t ip6nextoff = 6;
constexpr std::size_t ip6hopoff = 7;
constexpr std::size_t ip6srcoff = 8;
constexpr std::size_t ip6addrlen = 16;

constexpr std::size_t ip6hdrlen = 40;             // the fixed IPv6 header
constexpr std::uint8_t ipprotogre = 47;
constexpr std::uint8_t ipprotoudp = 17;
constexpr std::size_t udphdrlen = 8;              // UDP header fields
constexpr std::size_t udplenoff = 4;
constexpr std::size_t udpsumoff = 6;
constexpr std::uint8_t kattl = 255;               // a keepalive's inner TTL

// A keepalive: a GRE packet carrying an IP packet of protocol 47 from its
// receiver back to its sender, with a bare GRE header and nothing else; in
// UDP, a UDP datagram to the sender's port holding that header.  The
// receiver answers with that inner header.  Both GRE headers may carry a
// key.
constexpr std::size_t kamaxlen = keyhdrlen + ip6hdrlen + udphdrlen + keyhdrlen;

// The longest inner packet of a keepalive, keyed and with IPv4 options and
// a UDP header: in a tunnel of Ethernet frames the filter lets through a
// datagram of an IP type only up to this, for the inbound test to look at
// closer.
constexpr std::size_t kamaxinner = maxip4hdr + udphdrlen + keyhdrlen;

// The socket filters at their longest: gre_filter6 in UDP with a key, in a
// tunnel of Ethernet frames.
constexpr std::size_t maxfilter = 24;

struct filterprog {
	std::array<sock_filter, maxfilter> code;
	std::size_t len;
};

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

// Writes the GRE header of t in front of the n-byte packet stored from
// byte t.outlen of frame on.  Gives the frame's length, or nothing when
// the packet does not fit the frame or is not what t carries: neither
// IPv4 nor IPv6, or in a tunnel of Ethernet frames, shorter than an
// Ethernet header.
std::optional<std::size_t> gre_encap(std::span<std::uint8_t> frame, std::size_t n, const shape &t);

// Checks a whole received IPv4 datagram of protocol 47.  peer is the peer's
// address in network byte order, as inet_addr gives it.  Gives the inner
// packet, or nothing when the datagram is refused.  An empty inner packet
// is a bare GRE header, the answer to a keepalive; only as that is the
// protocol type 0 accepted.  A tunnel of Ethernet frames takes type
// 0x6558, and an IP type only in a keepalive (gre_keepalive), which
// another gre sends in either mode, or in a bare header.
std::optional<inner> gre_decap(std::span<const std::uint8_t> dgram, std::uint32_t peer, const shape &t);

// A classic BPF socket filter that lets through exactly the datagrams
// gre_decap accepts from peer (in network byte order, as inet_addr gives
// it), so that the kernel drops the others before the daemon wakes.  In a
// tunnel of Ethernet frames it lets through too the datagrams of an IP
// type whose inner packet is no longer than a keepalive's.  In UDP it is
// the filter of a UDP socket, which sees the datagram from its UDP header
// on, and lets through what gre_decapat accepts from the peer's address,
// from any address when t follows any.
filterprog gre_filter(std::uint32_t peer, const shape &t);

// Checks a datagram that starts at its GRE header, as a UDP socket and an
// IPv6 raw socket give it, whoever sent it.  Gives the inner packet, or
// nothing when the datagram is refused.
std::optional<inner> gre_decapat(std::span<const std::uint8_t> dgram, const shape &t);

// Checks a datagram that an IPv6 raw socket of protocol 47 received: it
// starts at the GRE header, and the socket gives the sender apart, as from.
// Gives the inner packet, or nothing when the datagram is refused.
std::optional<inner> gre_decap6(std::span<const std::uint8_t> dgram, ip6addr from, ip6addr peer, const shape &t);

// The socket filter of an IPv6 socket: it lets through exactly the
// datagrams gre_decap6 accepts from peer, or in UDP those gre_filter's
// would.
filterprog gre_filter6(ip6addr peer, const shape &t);

// Where the IP packet lies in payload, an inner packet of t: the whole of
// it in a tunnel of IP packets; in one of Ethernet frames, behind the
// Ethernet header and up to two VLAN tags (802.1Q, 802.1ad) of a frame of
// type IPv4 or IPv6.  Gives nothing for a frame of any other type, which
// has no ECN field and crosses untouched.
std::optional<std::span<std::uint8_t>> gre_ippacket(std::span<std::uint8_t> payload, const shape &t);

// Where gre_ippacket finds the IP packet in payload: its offset.
std::optional<std::size_t> gre_ipoff(std::span<const std::uint8_t> payload, const shape &t);

// Whether frame, an accepted GRE header of t and its inner packet, is a
// keepalive: an IPv4 packet (type 0x0800) or IPv6 packet (type 0x86DD) of
// protocol 47, unfragmented, whose length says it holds a bare GRE header,
// keyed or not, and nothing after it; in UDP, of protocol 17, holding a
// UDP datagram whose length says it holds that.  Gives where in frame that
// inner header lies: the answer.
std::optional<inner> gre_keepalive(std::span<const std::uint8_t> frame, const shape &t);

// Writes into frame the keepalive this end sends over IPv4, in the shape
// routers send it: the inner packet goes from the peer to local, protocol
// 47, time to live 255, and carries the GRE header of type 0.  The outer
// GRE header carries t's output key, the peer's; the inner one its input
// key, since the peer sends it back as it is, to this end's acceptance
// test.  In UDP the inner packet is of protocol 17, a UDP datagram from
// and to t's port that holds that header, checksummed.  Addresses in
// network byte order.  Gives the keepalive's length.
std::size_t gre_keepalive4(std::span<std::uint8_t, kamaxlen> frame, const shape &t, std::uint32_t peer,
			   std::uint32_t local);

// The same over IPv6: hop limit 255, and an inner GRE header of type
// 0x86DD, as routers write it there.
std::size_t gre_keepalive6(std::span<std::uint8_t, kamaxlen> frame, const shape &t, ip6addr peer, ip6addr local);
