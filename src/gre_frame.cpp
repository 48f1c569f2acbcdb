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
	if (get16(&dgram[h]) != 0)
		return std::nullopt;
	std::uint16_t type = get16(&dgram[h + 2]);
	if (type != ethipv4 && type != ethipv6)
		return std::nullopt;
	return inner{h + grehdrlen, dgram.size() - h - grehdrlen};
}

std::array<sock_filter, filterlen> gre_filter(std::uint32_t peer)
{
	// The kernel runs the program over the datagram from its outer IPv4
	// header on, and drops it when a load reaches past its end: that is
	// what refuses a datagram too short for its GRE header.  Loads are
	// big-endian, so the peer's address is compared in host order.
	std::uint32_t src = ntohl(peer);
	// An accepting filter returns how much of the datagram to keep.
	constexpr std::uint32_t whole = 0xFFFFFFFF;
	constexpr std::uint32_t refuse = 0;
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
