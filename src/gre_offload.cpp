#include "gre_offload.h"

#include "gre_frame.h"

constexpr std::uint16_t fragbits = 0x3FFF;  // IPv4: more fragments, offset
constexpr std::size_t ip4lenoff = 2;
constexpr std::size_t ip4fragoff = 6;
constexpr std::uint8_t ip6hopopts = 0;      // extension headers GRO looks past
constexpr std::uint8_t ip6routing = 43;
constexpr std::uint8_t ip6dstopts = 60;
constexpr std::size_t exthdrunit = 8;

// The ones' complement sum of bytes as 16-bit words in network order,
// added to sum and not yet folded; an odd last byte counts as its word's
// high half.
static std::uint32_t addsum(std::uint32_t sum, std::span<const std::uint8_t> bytes)
{
	std::size_t i = 0;
	for (; i + 1 < bytes.size(); i += 2)
		sum += get16(&bytes[i]);
	if (i < bytes.size())
		sum += static_cast<std::uint32_t>(bytes[i]) << 8;
	return sum;
}

// Runs of 64 KB of 0xFFFF words stay far below the carry's reach of a
// 32-bit sum, so folding at the end is enough.
static std::uint16_t fold(std::uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
}

// An IP packet and where its transport header starts: past IPv4's header,
// or past IPv6's and the extension headers that GRO looks past too; none
// for a fragment, whose transport header is elsewhere or whose data is
// only part of its datagram, nor for lengths that are not the packet's.
struct transport {
	std::size_t off;
	std::uint8_t proto;
	std::uint32_t pseudo; // the pseudo-header's sum, the length left out
};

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

// Whether the checksum field of a transport header holds the
// pseudo-header's sum over its length, as GRO leaves a train's: the sum
// itself, not its complement.  A packet sent whole whose checksum happens
// to be that value comes out of the completion unchanged, since the
// completion writes the complement of the sum of the pseudo-header and
// the data, which is that checksum.
static bool partial(std::span<const std::uint8_t> l4, const transport &tp, std::size_t sumoffset)
{
	std::uint32_t len = static_cast<std::uint32_t>(l4.size());
	return get16(&l4[sumoffset]) == fold(tp.pseudo + (len >> 16) + (len & 0xFFFF));
}

static bool verifies(std::span<const std::uint8_t> l4, const transport &tp)
{
	std::uint32_t len = static_cast<std::uint32_t>(l4.size());
	return fold(addsum(tp.pseudo + (len >> 16) + (len & 0xFFFF), l4)) == 0xFFFF;
}

held gro_held(std::span<const std::uint8_t> pkt, const shape &t)
{
	held h{};
	auto ipoff = gre_ipoff(pkt, t);
	if (!ipoff || pkt.size() <= *ipoff)
		return h;
	auto ip = pkt.subspan(*ipoff);
	bool six = ip[0] >> 4 == 6;
	auto tp = ip[0] >> 4 == 4 ? transport4(ip) : six ? transport6(ip) : std::nullopt;
	if (!tp)
		return h;
	auto l4 = ip.subspan(tp->off);
	if (tp->proto == ipprototcp) {
		if (l4.size() < tcphdrlen)
			return h;
		std::size_t doff = (l4[12] >> 4) * 4u;
		if (doff < tcphdrlen || l4.size() < doff || !partial(l4, *tp, tcpsumoff))
			return h;
		return held{merged::tcp, six, (l4[tcpflagsoff] & tcpcwr) != 0, *ipoff, ip.size(), *ipoff + tp->off, doff};
	}
	// GRO merges no datagram without a checksum, and one whose checksum
	// verifies was sent as it is.
	if (tp->proto == ipprotoudp && l4.size() >= udphdrlen && get16(&l4[udplenoff]) == l4.size() &&
	    get16(&l4[udpsumoff]) != 0 && partial(l4, *tp, udpsumoff) && !verifies(l4, *tp))
		h.kind = merged::udp;
	return h;
}

static void putle16(std::uint8_t *p, std::size_t v)
{
	p[0] = static_cast<std::uint8_t>(v);
	p[1] = static_cast<std::uint8_t>(v >> 8);
}

static std::size_t getle16(const std::uint8_t *p)
{
	return p[0] | static_cast<std::size_t>(p[1]) << 8;
}

std::optional<vnethdr> vnet_header(const held &h, std::size_t mtu)
{
	vnethdr hdr{};
	if (h.kind == merged::none)
		return hdr;
	if (h.kind == merged::udp)
		return std::nullopt;
	hdr[vnetflagsoff] = vnetneedscsum;
	putle16(&hdr[vnethdrlenoff], h.tcpoff + h.tcplen);
	putle16(&hdr[vnetcsumstartoff], h.tcpoff);
	putle16(&hdr[vnetcsumoffoff], tcpsumoff);
	if (h.iplen <= mtu)
		return hdr;
	std::size_t headers = h.tcpoff + h.tcplen - h.ipoff;
	if (mtu <= headers)
		return std::nullopt;
	hdr[vnetgsooff] = static_cast<std::uint8_t>((h.six ? gsotcpv6 : gsotcpv4) | (h.cwr ? gsoecn : 0));
	putle16(&hdr[vnetgsosizeoff], mtu - headers);
	return hdr;
}

bool vnet_outbound(std::span<const std::uint8_t, vnethdrlen> hdr, std::span<std::uint8_t> pkt)
{
	if (hdr[vnetgsooff] != gsonone)
		return false;
	if ((hdr[vnetflagsoff] & vnetneedscsum) == 0)
		return true;
	std::size_t start = getle16(&hdr[vnetcsumstartoff]);
	std::size_t at = start + getle16(&hdr[vnetcsumoffoff]);
	if (start > pkt.size() || at + 2 > pkt.size())
		return false;
	// The field holds the pseudo-header's sum, which the sum takes in; a
	// result of 0 is sent as 0xFFFF, its other form, as the kernel does.
	auto sum = static_cast<std::uint16_t>(~fold(addsum(0, pkt.subspan(start))));
	put16(&pkt[at], sum == 0 ? 0xFFFF : sum);
	return true;
}

std::uint64_t train_segments(const held &h, const vnethdr &hdr)
{
	std::size_t size = getle16(&hdr[vnetgsosizeoff]);
	if (hdr[vnetgsooff] == gsonone || size == 0)
		return 1;
	std::size_t payload = h.ipoff + h.iplen - (h.tcpoff + h.tcplen);
	return (payload + size - 1) / size;
}
