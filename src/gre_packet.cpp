#include "gre_packet.h"

#include "gre_frame.h"

#include <bit>
#include <cstring>

constexpr std::uint8_t ip6hopopts = 0;      // extension headers GRO looks past
constexpr std::uint8_t ip6routing = 43;
constexpr std::uint8_t ip6dstopts = 60;
constexpr std::size_t exthdrunit = 8;

// Eight bytes at a time as the host loads them: the ones' complement sum
// of a run of words is the same in either byte order but for the order of
// its own two bytes (RFC 1071), so a sum of words as the host reads them
// needs only its bytes swapped on a little-endian host.  A 64-bit sum of
// 32-bit halves does not carry out of 64 KB.
std::uint32_t addsum(std::uint32_t sum, std::span<const std::uint8_t> bytes)
{
	std::uint64_t wide = 0;
	std::size_t i = 0;
	for (; i + 8 <= bytes.size(); i += 8) {
		std::uint64_t w;
		memcpy(&w, &bytes[i], sizeof w);
		wide += (w & 0xFFFFFFFF) + (w >> 32);
	}
	wide = (wide & 0xFFFFFFFF) + (wide >> 32);
	wide = (wide & 0xFFFF) + (wide >> 16);
	auto native = fold(static_cast<std::uint32_t>((wide & 0xFFFF) + (wide >> 16)));
	if constexpr (std::endian::native == std::endian::little)
		native = static_cast<std::uint16_t>(native >> 8 | native << 8);
	sum += native;
	for (; i + 1 < bytes.size(); i += 2)
		sum += get16(&bytes[i]);
	if (i < bytes.size())
		sum += static_cast<std::uint32_t>(bytes[i]) << 8;
	return sum;
}

std::uint16_t fold(std::uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
}

static std::optional<transport> transport4(std::span<const std::uint8_t> ip)
{
	if (ip.size() < minouter)
		return std::nullopt;
	std::size_t h = (ip[0] & 0x0F) * 4u;
	if (h < minouter || ip.size() < h || get16(&ip[ip4lenoff]) != ip.size() ||
	    (get16(&ip[ip4fragoff]) & fragbits) != 0)
		return std::nullopt;
	return transport{h, ip[protooff], addsum(ip[protooff], ip.subspan(srcoff, 8))};
}

static std::optional<transport> transport6(std::span<const std::uint8_t> ip)
{
	if (ip.size() < ip6hdrlen || get16(&ip[ip6lenoff]) != ip.size() - ip6hdrlen)
		return std::nullopt;
	std::size_t off = ip6hdrlen;
	std::uint8_t next = ip[ip6nextoff];
	while (next == ip6hopopts || next == ip6routing || next == ip6dstopts) {
		if (ip.size() < off + exthdrunit)
			return std::nullopt;
		std::size_t len = (ip[off + 1] + 1u) * exthdrunit;
		if (ip.size() < off + len)
			return std::nullopt;
		next = ip[off];
		off += len;
	}
	std::uint32_t pseudo = addsum(next, ip.subspan(ip6srcoff, 2 * ip6addrlen));
	return transport{off, next, pseudo};
}

std::optional<located> locate(std::span<const std::uint8_t> pkt, const shape &t)
{
	auto ipoff = gre_ipoff(pkt, t);
	if (!ipoff || pkt.size() <= *ipoff)
		return std::nullopt;
	auto ip = pkt.subspan(*ipoff);
	bool six = ip[0] >> 4 == 6;
	auto tp = ip[0] >> 4 == 4 ? transport4(ip) : six ? transport6(ip) : std::nullopt;
	if (!tp)
		return std::nullopt;
	return located{*ipoff, six, *tp};
}

std::uint32_t pseudosum(const transport &tp, std::size_t len)
{
	return tp.pseudo + static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xFFFF);
}

// A packet sent whole whose checksum happens to be the pseudo-header's
// sum comes out of a completion unchanged, since the completion writes
// the complement of the sum of the pseudo-header and the data, which is
// that checksum.
bool partial(std::span<const std::uint8_t> l4, const transport &tp, std::size_t sumoffset)
{
	return get16(&l4[sumoffset]) == fold(pseudosum(tp, l4.size()));
}

bool verifies(std::span<const std::uint8_t> l4, const transport &tp)
{
	return fold(addsum(pseudosum(tp, l4.size()), l4)) == 0xFFFF;
}

void fillsum(std::span<std::uint8_t> l4, const transport &tp, std::size_t sumoffset)
{
	put16(&l4[sumoffset], 0);
	auto sum = static_cast<std::uint16_t>(~fold(addsum(pseudosum(tp, l4.size()), l4)));
	put16(&l4[sumoffset], sum == 0 && tp.proto == ipprotoudp ? 0xFFFF : sum);
}

void ip4sum(std::span<std::uint8_t> ip, std::size_t hlen)
{
	put16(&ip[sumoff], 0);
	put16(&ip[sumoff], static_cast<std::uint16_t>(~fold(addsum(0, ip.first(hlen)))));
}
