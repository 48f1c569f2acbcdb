#include "gre_frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

// The type field carries the payload's EtherType, so it follows the IP
// version of the packet; a peer would misread IPv6 framed as IPv4.
static std::optional<std::uint16_t> ethertype(std::uint8_t first)
{
	switch (first >> 4) {
	case 4:
		return ethipv4;
	case 6:
		return ethipv6;
	default:
		return std::nullopt;
	}
}

std::optional<std::size_t> gre_encap(std::span<std::uint8_t> frame, std::size_t n)
{
	if (n == 0 || frame.size() < grehdrlen || n > frame.size() - grehdrlen)
		return std::nullopt;
	auto type = ethertype(frame[grehdrlen]);
	if (!type)
		return std::nullopt;
	put16(&frame[0], 0);
	put16(&frame[2], *type);
	return n + grehdrlen;
}

// No flag or version bit set, and a type this tunnel carries; or, with
// nothing behind it, type 0, the bare header that answers a keepalive.
static bool plainheader(std::span<const std::uint8_t> frame)
{
	if (get16(&frame[0]) != 0)
		return false;
	std::uint16_t type = get16(&frame[2]);
	return type == ethipv4 || type == ethipv6 || (type == 0 && frame.size() == grehdrlen);
}

std::optional<inner> gre_decap(std::span<const std::uint8_t> dgram, std::uint32_t peer)
{
	if (dgram.empty())
		return std::nullopt;
	std::size_t h = (dgram[0] & 0x0F) * 4u;
	// Four bits times four never exceed the longest header, 60 bytes.
	if (h < minouter) {
		puts("IPv4 header too long");
		return std::nullopt;
	}
	if (dgram.size() < h + grehdrlen)
		return std::nullopt;
	if (memcmp(&dgram[srcoff], &peer, sizeof peer) != 0)
		return std::nullopt;
	if (!plainheader(dgram.subspan(h)))
		return std::nullopt;
	return inner{h + grehdrlen, dgram.size() - h - grehdrlen};
}

// What the socket filters return: an accepting filter gives how much of
// the datagram to keep.
constexpr std::uint32_t whole = 0xFFFFFFFF;
constexpr std::uint32_t refuse = 0;

std::array<sock_filter, filterlen> gre_filter(std::uint32_t peer)
{
	// The kernel runs the program over the datagram from its outer IPv4
	// header on, and drops it when a load reaches past its end: that is
	// what refuses a datagram too short for its GRE header.  Loads are
	// big-endian, so the peer's address is compared in host order.
	std::uint32_t src = ntohl(peer);
	auto prog = std::to_array<sock_filter>({
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, srcoff),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, src, 0, 11),
		// X = (byte 0 & 0x0F) * 4, the outer header's length
		BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
		BPF_STMT(BPF_MISC | BPF_TXA, 0),
		BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, minouter, 0, 8),
		// Flags and version are the high half of the GRE header's
		// word, so only a word equal to a type has them all zero.
		BPF_STMT(BPF_LD | BPF_W | BPF_IND, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ethipv4, 5, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ethipv6, 4, 0),
		// Type 0 only as a bare header: the datagram ends right
		// behind it.
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4),
		BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
		BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, grehdrlen, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, whole),
		BPF_STMT(BPF_RET | BPF_K, refuse),
	});
	// A shorter list would be padded with zeros, which are loads, and the
	// jumps above count the instructions between them.
	static_assert(std::tuple_size_v<decltype(prog)> == filterlen);
	return prog;
}

std::optional<inner> gre_decap6(std::span<const std::uint8_t> dgram, ip6addr from, ip6addr peer)
{
	if (dgram.size() < grehdrlen)
		return std::nullopt;
	if (memcmp(from.data(), peer.data(), ip6addrlen) != 0)
		return std::nullopt;
	if (!plainheader(dgram))
		return std::nullopt;
	return inner{grehdrlen, dgram.size() - grehdrlen};
}

// A word of an address as a load gives it: big-endian.
static std::uint32_t loaded(ip6addr a, std::size_t word)
{
	const std::uint8_t *p = &a[4 * word];
	return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

std::array<sock_filter, filter6len> gre_filter6(ip6addr peer)
{
	// The kernel runs the program over the datagram from its GRE header
	// on; the IPv6 header, whose extension headers may push the GRE
	// header anywhere, is reached through SKF_NET_OFF.  A load past the
	// end drops the datagram, which refuses one too short for its GRE
	// header.
	constexpr auto src = static_cast<std::uint32_t>(SKF_NET_OFF + ip6srcoff);
	auto prog = std::to_array<sock_filter>({
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, src),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(peer, 0), 0, 13),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, src + 4),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(peer, 1), 0, 11),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, src + 8),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(peer, 2), 0, 9),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, src + 12),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(peer, 3), 0, 7),
		// Flags, version and type in one word, as in gre_filter.
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ethipv4, 4, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ethipv6, 3, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
		BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, grehdrlen, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, whole),
		BPF_STMT(BPF_RET | BPF_K, refuse),
	});
	static_assert(std::tuple_size_v<decltype(prog)> == filter6len);
	return prog;
}

// An IPv4 packet whose length fields agree that it holds a GRE header and
// nothing more: the inner header's length, the total length, protocol 47,
// and no fragment.
static std::optional<std::size_t> keepalive4(std::span<const std::uint8_t> pkt)
{
	if (pkt.size() < minouter || pkt[0] >> 4 != 4)
		return std::nullopt;
	std::size_t h = (pkt[0] & 0x0F) * 4u;
	constexpr std::uint16_t fragbits = 0x3FFF; // more fragments, offset
	if (h < minouter || pkt.size() != h + grehdrlen || get16(&pkt[2]) != pkt.size() ||
	    (get16(&pkt[6]) & fragbits) != 0 || pkt[protooff] != ipprotogre)
		return std::nullopt;
	return h;
}

// The same for IPv6: a payload of exactly a GRE header, next header 47,
// no extension header.
static std::optional<std::size_t> keepalive6(std::span<const std::uint8_t> pkt)
{
	if (pkt.size() != ip6hdrlen + grehdrlen || pkt[0] >> 4 != 6 || get16(&pkt[ip6lenoff]) != grehdrlen ||
	    pkt[ip6nextoff] != ipprotogre)
		return std::nullopt;
	return ip6hdrlen;
}

std::optional<std::size_t> gre_keepalive(std::span<const std::uint8_t> frame)
{
	if (frame.size() < grehdrlen)
		return std::nullopt;
	auto pkt = frame.subspan(grehdrlen);
	std::uint16_t type = get16(&frame[2]);
	std::optional<std::size_t> h = type == ethipv4 ? keepalive4(pkt)
				       : type == ethipv6 ? keepalive6(pkt)
							 : std::nullopt;
	// The inner header is bare: no flag, and so no field, follows it.
	if (!h || get16(&pkt[*h]) != 0)
		return std::nullopt;
	return grehdrlen + *h;
}

// The IPv4 header checksum (RFC 791): the ones' complement of the ones'
// complement sum of the header's 16-bit words.
static std::uint16_t ipsum(std::span<const std::uint8_t> hdr)
{
	std::uint32_t sum = 0;
	for (std::size_t i = 0; i + 1 < hdr.size(); i += 2)
		sum += get16(&hdr[i]);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<std::uint16_t>(~sum);
}

void gre_keepalive4(std::span<std::uint8_t, ka4len> frame, std::uint32_t peer, std::uint32_t local)
{
	std::fill(frame.begin(), frame.end(), 0);
	put16(&frame[2], ethipv4);
	std::uint8_t *ip = &frame[grehdrlen];
	ip[0] = 0x45;
	put16(&ip[2], minouter + grehdrlen);
	ip[ttloff] = kattl;
	ip[protooff] = ipprotogre;
	memcpy(&ip[srcoff], &peer, sizeof peer);
	memcpy(&ip[dstoff], &local, sizeof local);
	put16(&ip[sumoff], ipsum(std::span(ip, minouter)));
	// The inner GRE header, type 0, is all zeros already.
}

void gre_keepalive6(std::span<std::uint8_t, ka6len> frame, ip6addr peer, ip6addr local)
{
	std::fill(frame.begin(), frame.end(), 0);
	put16(&frame[2], ethipv6);
	std::uint8_t *ip = &frame[grehdrlen];
	ip[0] = 0x60;
	put16(&ip[ip6lenoff], grehdrlen);
	ip[ip6nextoff] = ipprotogre;
	ip[ip6hopoff] = kattl;
	memcpy(&ip[ip6srcoff], peer.data(), ip6addrlen);
	memcpy(&ip[ip6srcoff + ip6addrlen], local.data(), ip6addrlen);
	put16(&frame[grehdrlen + ip6hdrlen + 2], ethipv6);
}
