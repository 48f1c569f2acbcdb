#include "gre_offload.h"

#include "gre_frame.h"
#include "gre_packet.h"

held gro_held(std::span<const std::uint8_t> pkt, const shape &t)
{
	held h{};
	auto at = locate(pkt, t);
	if (!at)
		return h;
	auto ip = pkt.subspan(at->ipoff);
	bool six = at->six;
	auto tp = &at->tp;
	auto l4 = ip.subspan(tp->off);
	if (tp->proto == ipprototcp) {
		if (l4.size() < tcphdrlen)
			return h;
		std::size_t doff = (l4[12] >> 4) * 4u;
		if (doff < tcphdrlen || l4.size() < doff || !partial(l4, *tp, tcpsumoff))
			return h;
		return held{merged::tcp, six, (l4[tcpflagsoff] & tcpcwr) != 0, at->ipoff, ip.size(), at->ipoff + tp->off,
			    doff};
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

constexpr std::size_t tcpsportoff = 0;
constexpr std::size_t tcpdportoff = 2;
constexpr std::uint8_t tcpoptend = 0;
constexpr std::uint8_t tcpoptnop = 1;
constexpr std::uint8_t tcpoptmss = 2;
constexpr std::size_t tcpoptmsslen = 4;

// A flow as the peer's trains name it: its addresses, source first, and
// its ports, hashed (FNV-1a); src and dst are the IP header's fields.  A
// flow whose hash is another's shares its place, and the smaller bound of
// the two never makes a segment longer than the interface's MTU allows.
static std::uint64_t flowof(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
			    std::span<const std::uint8_t> sport, std::span<const std::uint8_t> dport)
{
	std::uint64_t h = 14695981039346656037ull;
	for (auto part : {src, dst, sport, dport})
		for (std::uint8_t b : part)
			h = (h ^ b) * 1099511628211ull;
	return h == 0 ? 1 : h;
}

// The addresses of the IP header ip, each of its family's length.
static std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> addrs(std::span<const std::uint8_t> ip,
										  bool six)
{
	std::size_t len = six ? ip6addrlen : 4, at = six ? ip6srcoff : srcoff;
	return {ip.subspan(at, len), ip.subspan(at + len, len)};
}

// The MSS option among a SYN's options, as they stand behind its 20-byte
// header up to its data offset.
static std::optional<std::uint16_t> mssoption(std::span<const std::uint8_t> opts)
{
	for (std::size_t i = 0; i < opts.size();) {
		if (opts[i] == tcpoptend)
			return std::nullopt;
		if (opts[i] == tcpoptnop) {
			i++;
			continue;
		}
		if (i + 1 >= opts.size() || opts[i + 1] < 2 || i + opts[i + 1] > opts.size())
			return std::nullopt;
		if (opts[i] == tcpoptmss && opts[i + 1] == tcpoptmsslen)
			return get16(&opts[i + 2]);
		i += opts[i + 1];
	}
	return std::nullopt;
}

void mss_learn(msstable &m, std::span<const std::uint8_t> pkt, const shape &t)
{
	auto at = locate(pkt, t);
	if (!at || at->tp.proto != ipprototcp)
		return;
	auto ip = pkt.subspan(at->ipoff);
	auto l4 = ip.subspan(at->tp.off);
	if (l4.size() < tcphdrlen || (l4[tcpflagsoff] & tcpsyn) == 0)
		return;
	std::size_t doff = (l4[12] >> 4) * 4u;
	if (doff < tcphdrlen || l4.size() < doff)
		return;
	auto mss = mssoption(l4.subspan(tcphdrlen, doff - tcphdrlen));
	if (!mss || *mss == 0)
		return;
	// The peer's trains of this flow come the other way.
	auto [src, dst] = addrs(ip, at->six);
	std::uint64_t flow = flowof(dst, src, l4.subspan(tcpdportoff, 2), l4.subspan(tcpsportoff, 2));
	m.flow[flow % mssflows] = flow;
	m.mss[flow % mssflows] = *mss;
}

std::optional<std::size_t> mss_bound(const msstable &m, std::span<const std::uint8_t> pkt, const held &h)
{
	if (h.kind != merged::tcp)
		return std::nullopt;
	auto ip = pkt.subspan(h.ipoff);
	auto l4 = pkt.subspan(h.tcpoff);
	auto [src, dst] = addrs(ip, h.six);
	std::uint64_t flow = flowof(src, dst, l4.subspan(tcpsportoff, 2), l4.subspan(tcpdportoff, 2));
	if (m.flow[flow % mssflows] != flow)
		return std::nullopt;
	// The MSS counts the data behind IP and TCP headers without options
	// or extensions, whose lengths the sender takes out of it.
	return m.mss[flow % mssflows] + (h.six ? ip6hdrlen : minouter) + tcphdrlen;
}
