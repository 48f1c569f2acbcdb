#include "gre_ecn.h"

#include "gre_frame.h"

#include <array>
#include <optional>

constexpr std::size_t ipv4hdrlen = 20;
constexpr std::size_t ipv6hdrlen = 40;
constexpr std::size_t checkoff = 10; // IPv4 header checksum
constexpr int tcshift = 4;           // IPv6 Traffic Class's ECN bits in byte 1
constexpr std::uint8_t drop = 0xFF;

// RFC 6040, figure 4: the inner ECN field that leaves the decapsulator, by
// arriving inner field (row) and outer field (column), both indexed by
// codepoint: Not-ECT, ECT(1), ECT(0), CE.
constexpr std::array<std::array<std::uint8_t, 4>, 4> decaptable{{
	{notect, notect, notect, drop}, // inner Not-ECT
	{ect1, ect1, ect1, ce},         // inner ECT(1)
	{ect0, ect1, ect0, ce},         // inner ECT(0)
	{ce, ce, ce, ce},               // inner CE
}};

// Whatever the version nibble claims, a packet too short for its header
// is no IP packet the receiver takes, so it carries no ECN field.
static std::optional<std::uint8_t> ecnfield(std::span<const std::uint8_t> pkt)
{
	if (pkt.empty())
		return std::nullopt;
	switch (pkt[0] >> 4) {
	case 4:
		if (pkt.size() < ipv4hdrlen)
			return std::nullopt;
		return pkt[1] & ecnmask;
	case 6:
		if (pkt.size() < ipv6hdrlen)
			return std::nullopt;
		return (pkt[1] >> tcshift) & ecnmask;
	default:
		return std::nullopt;
	}
}

// The checksum is updated for the changed word alone (RFC 1624, eqn. 3)
// rather than recomputed, so that a header that arrived corrupt stays
// corrupt and is still refused by the receiver.
static void setecn4(std::span<std::uint8_t> pkt, std::uint8_t ecn)
{
	std::uint16_t old = get16(&pkt[0]);
	pkt[1] = static_cast<std::uint8_t>((pkt[1] & ~ecnmask) | ecn);
	std::uint32_t sum = static_cast<std::uint16_t>(~get16(&pkt[checkoff]));
	sum += static_cast<std::uint16_t>(~old);
	sum += get16(&pkt[0]);
	sum = (sum & 0xFFFF) + (sum >> 16);
	sum = (sum & 0xFFFF) + (sum >> 16);
	put16(&pkt[checkoff], static_cast<std::uint16_t>(~sum));
}

static void setecn6(std::span<std::uint8_t> pkt, std::uint8_t ecn)
{
	pkt[1] = static_cast<std::uint8_t>((pkt[1] & ~(ecnmask << tcshift)) | ecn << tcshift);
}

std::uint8_t ecn_encap(std::span<const std::uint8_t> pkt)
{
	return ecnfield(pkt).value_or(notect);
}

bool ecn_decap(std::uint8_t outer, std::span<std::uint8_t> pkt)
{
	auto in = ecnfield(pkt);
	std::uint8_t out = decaptable[in.value_or(notect)][outer & ecnmask];
	if (out == drop)
		return false;
	if (!in || out == *in)
		return true;
	if (pkt[0] >> 4 == 4)
		setecn4(pkt, out);
	else
		setecn6(pkt, out);
	return true;
}
