#include "gre_frame.h"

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

// No flag or version bit set, and a type this tunnel carries.
static bool plainheader(const std::uint8_t *gre)
{
	if (get16(gre) != 0)
		return false;
	std::uint16_t type = get16(gre + 2);
	return type == ethipv4 || type == ethipv6;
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
	if (!plainheader(&dgram[h]))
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
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, src, 0, 7),
		// X = (byte 0 & 0x0F) * 4, the outer header's length
		BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
		BPF_STMT(BPF_MISC | BPF_TXA, 0),
		BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, minouter, 0, 4),
		// Flags and version are the high half of the GRE header's
		// word, so only a word equal to a type has them all zero.
		BPF_STMT(BPF_LD | BPF_W | BPF_IND, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ethipv4, 1, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ethipv6, 0, 1),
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
	if (!plainheader(dgram.data()))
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
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(peer, 0), 0, 10),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, src + 4),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(peer, 1), 0, 8),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, src + 8),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(peer, 2), 0, 6),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, src + 12),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(peer, 3), 0, 4),
		// Flags, version and type in one word, as in gre_filter.
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ethipv4, 1, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ethipv6, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, whole),
		BPF_STMT(BPF_RET | BPF_K, refuse),
	});
	static_assert(std::tuple_size_v<decltype(prog)> == filter6len);
	return prog;
}
