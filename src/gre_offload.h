// The interface's side of the kernel's offloads: the virtio-net header
// that a TUN or TAP interface opened with IFF_VNET_HDR puts in front of
// every packet, and what the kernel's GRO leaves in a datagram before any
// socket sees it.  GRO merges a train of GRE datagrams whose inner TCP
// segments are in sequence into one datagram of up to 64 KB: its inner
// packet is the first segment's headers with the lengths of the whole,
// and its TCP checksum field holds only the pseudo-header's sum, as for a
// packet whose checksum a device is still to fill in.  Written to the
// interface with a header that says so, the kernel completes the checksum
// and, for a train longer than the interface's MTU, cuts it into segments
// where it must (forwarding it on).  Pure functions over bytes.
#pragma once

#include "gre_shape.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// struct virtio_net_hdr, the interface's default header, with its fields
// little-endian on every host (TUNSETVNETLE).
constexpr std::size_t vnethdrlen = 10;
constexpr std::size_t vnetflagsoff = 0;
constexpr std::size_t vnetgsooff = 1;
constexpr std::size_t vnethdrlenoff = 2;
constexpr std::size_t vnetgsosizeoff = 4;
constexpr std::size_t vnetcsumstartoff = 6;
constexpr std::size_t vnetcsumoffoff = 8;
constexpr std::uint8_t vnetneedscsum = 0x01;   // flags: the checksum is to be filled in
constexpr std::uint8_t gsonone = 0;            // gso_type
constexpr std::uint8_t gsotcpv4 = 1;
constexpr std::uint8_t gsotcpv6 = 4;
constexpr std::uint8_t gsoecn = 0x80;          // the first segment carries CWR

constexpr std::uint8_t ipprototcp = 6;
constexpr std::size_t tcphdrlen = 20;          // without options
constexpr std::size_t tcpsumoff = 16;
constexpr std::size_t tcpflagsoff = 13;
constexpr std::uint8_t tcpcwr = 0x80;

using vnethdr = std::array<std::uint8_t, vnethdrlen>;

// What an inner packet that arrived from the peer holds: a packet as it
// was sent, a train of TCP segments that GRO merged, or a train of UDP
// datagrams, which GRO merges for a local socket that asked for it (or
// for a device set to forward them so): their boundaries are gone, and no
// header can bring them back.  For a TCP train, where its headers end and
// what its checksum and segments need.
enum class merged { none, tcp, udp };

struct held {
	merged kind;
	bool six;            // the train's IP packet is IPv6
	bool cwr;            // its first segment carries CWR
	std::size_t ipoff;   // where its IP packet starts in the inner packet
	std::size_t iplen;   // that IP packet's length
	std::size_t tcpoff;  // where its TCP header starts in the inner packet
	std::size_t tcplen;  // that header's length, options included
};

held gro_held(std::span<const std::uint8_t> pkt, const shape &t);

// The header to write in front of the inner packet that h describes, to an
// interface of MTU mtu: all zero for a packet as it was sent; for a TCP
// train, the checksum to complete and, when its IP packet is longer than
// mtu, segments of TCP over its family, each an IP packet of at most mtu
// bytes.  mtu is looked at only for a TCP train.  Gives nothing for a UDP
// train, and for a TCP train longer than mtu whose headers leave no room
// under it.
std::optional<vnethdr> vnet_header(const held &h, std::size_t mtu);

// Takes hdr, read from the interface in front of pkt: completes a checksum
// the kernel left to the device.  Gives false for a packet to drop: one
// the kernel would have the device cut into segments, which it does only
// where segmentation was offered, or whose checksum lies outside it.
bool vnet_outbound(std::span<const std::uint8_t, vnethdrlen> hdr, std::span<std::uint8_t> pkt);

// The segments the kernel cuts a train written behind hdr into: its TCP
// payload over the header's segment size, rounded up, or 1 when the
// header asks for no segmentation.  h describes the train.  The original
// count is not known: GRO does not say it to a raw socket.
std::uint64_t train_segments(const held &h, const vnethdr &hdr);

// What a raw socket does not say of a train is the size of the segments
// it was made of, and a train forwarded on must leave in segments no
// longer than those, or a link narrower than the tunnel drops it.  The
// size a flow's sender keeps to is the MSS its receiver offered in its
// SYN, which leaves through the interface when the receiver lies on this
// side of the tunnel: the table keeps it by flow, as the peer's trains
// name the flow.  Fixed in size; a flow that finds another's place takes
// it, and one that has none is cut to the interface's MTU as before.
constexpr std::size_t mssflows = 256;
constexpr std::uint8_t tcpsyn = 0x02;

struct msstable {
	std::array<std::uint64_t, mssflows> flow; // 0 for none
	std::array<std::uint16_t, mssflows> mss;
};

// Takes note of the MSS that pkt, a packet of t read from the interface,
// offers when it is a TCP SYN (or SYN-ACK) with an MSS option.
void mss_learn(msstable &m, std::span<const std::uint8_t> pkt, const shape &t);

// The longest IP packet a segment of the train h in pkt may be: as long
// as its flow's sender could make one under the MSS its receiver offered,
// or nothing when the table knows no MSS for the flow.
std::optional<std::size_t> mss_bound(const msstable &m, std::span<const std::uint8_t> pkt, const held &h);
