#include "gre_gso.h"

#include "gre_packet.h"

#include <cstring>

constexpr std::size_t tcpseqoff = 4;
constexpr std::size_t tcpackoff = 8;
constexpr std::size_t tcpdoffoff = 12;
constexpr std::size_t tcpwinoff = 14;
constexpr std::size_t tcpurgoff = 18;
constexpr std::uint8_t tcpfin = 0x01;
constexpr std::uint8_t tcprst = 0x04;
constexpr std::uint8_t tcppsh = 0x08;
constexpr std::uint8_t tcpurg = 0x20;
constexpr std::size_t ip6plenoff = 4;

static std::uint32_t get32(const std::uint8_t *p)
{
	return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}

static void put32(std::uint8_t *p, std::uint32_t v)
{
	put16(p, static_cast<std::uint16_t>(v >> 16));
	put16(p + 2, static_cast<std::uint16_t>(v));
}

static std::size_t getle16(const std::uint8_t *p)
{
	return p[0] | static_cast<std::size_t>(p[1]) << 8;
}

static void putle16(std::uint8_t *p, std::size_t v)
{
	p[0] = static_cast<std::uint8_t>(v);
	p[1] = static_cast<std::uint8_t>(v >> 8);
}

// A super-packet as its header describes it: where its IP packet, its
// transport header and its payload start.
struct superpkt {
	located at;
	std::size_t l4off;
	std::size_t hlen;
	bool tcp;
	std::size_t gso;
};

static std::optional<superpkt> superof(std::span<const std::uint8_t, vnethdrlen> hdr,
				       std::span<const std::uint8_t> pkt, const shape &t)
{
	std::uint8_t type = hdr[vnetgsooff] & static_cast<std::uint8_t>(~gsoecn);
	std::size_t gso = getle16(&hdr[vnetgsosizeoff]);
	if ((type != gsotcpv4 && type != gsotcpv6 && type != gsoudpl4) || gso == 0)
		return std::nullopt;
	auto at = locate(pkt, t);
	if (!at)
		return std::nullopt;
	bool tcp = type != gsoudpl4;
	std::size_t l4off = at->ipoff + at->tp.off;
	std::size_t hlen;
	if (tcp) {
		if (at->tp.proto != ipprototcp || at->six != (type == gsotcpv6) || pkt.size() < l4off + tcphdrlen)
			return std::nullopt;
		std::size_t doff = (pkt[l4off + tcpdoffoff] >> 4) * 4u;
		if (doff < tcphdrlen)
			return std::nullopt;
		hlen = l4off + doff;
	} else {
		if (at->tp.proto != ipprotoudp)
			return std::nullopt;
		hlen = l4off + udphdrlen;
	}
	if (hlen > pkt.size() || hlen > gsohdrmax)
		return std::nullopt;
	// The sender's stack left the pseudo-header's sum over the whole
	// length in the checksum field, as for any packet whose checksum a
	// device completes; the segments' sums come from it, less that
	// length, as the kernel's own segmentation takes them.  It holds the
	// final destination, which an IPv6 routing header puts in place of
	// the header's.
	if ((hdr[vnetflagsoff] & vnetneedscsum) != 0) {
		std::size_t l4len = pkt.size() - l4off;
		std::uint16_t carried = get16(&pkt[l4off + (tcp ? tcpsumoff : udpsumoff)]);
		at->tp.pseudo = carried + static_cast<std::uint16_t>(~l4len);
	}
	return superpkt{*at, l4off, hlen, tcp, gso};
}

// Makes the copy of the headers in front of a segment's payload, seg, the
// segment's own: segment number i of the super-packet s, its payload
// starting at byte p of the super-packet's, the last one or not.
static void makesegment(std::span<std::uint8_t> seg, const superpkt &s, std::size_t i, std::size_t p, bool last)
{
	auto ip = seg.subspan(s.at.ipoff);
	if (s.at.six) {
		put16(&ip[ip6plenoff], static_cast<std::uint16_t>(ip.size() - ip6hdrlen));
	} else {
		put16(&ip[ip4lenoff], static_cast<std::uint16_t>(ip.size()));
		put16(&ip[ip4idoff], static_cast<std::uint16_t>(get16(&ip[ip4idoff]) + i));
		ip4sum(ip, s.at.tp.off);
	}
	auto l4 = seg.subspan(s.l4off);
	if (!s.tcp) {
		put16(&l4[udplenoff], static_cast<std::uint16_t>(l4.size()));
		fillsum(l4, s.at.tp, udpsumoff);
		return;
	}
	put32(&l4[tcpseqoff], get32(&l4[tcpseqoff]) + static_cast<std::uint32_t>(p));
	if (!last)
		l4[tcpflagsoff] &= static_cast<std::uint8_t>(~(tcpfin | tcppsh));
	if (i > 0)
		l4[tcpflagsoff] &= static_cast<std::uint8_t>(~tcpcwr);
	fillsum(l4, s.at.tp, tcpsumoff);
}

std::optional<cuts> gso_cut(std::span<const std::uint8_t, vnethdrlen> hdr, std::span<const std::uint8_t> pkt,
			    const shape &t, std::size_t from, std::span<std::uint8_t> out, std::size_t headroom)
{
	auto s = superof(hdr, pkt, t);
	if (!s)
		return std::nullopt;
	std::size_t payload = pkt.size() - s->hlen;
	if (from % s->gso != 0 || (from >= payload && from != 0))
		return std::nullopt;
	cuts c{};
	std::size_t pos = 0, p = from;
	do {
		std::size_t n = std::min(s->gso, payload - p);
		std::size_t seglen = s->hlen + n;
		if (c.count == gsobatch || out.size() - pos < headroom + seglen)
			break;
		auto seg = out.subspan(pos + headroom, seglen);
		memcpy(seg.data(), pkt.data(), s->hlen);
		memcpy(seg.data() + s->hlen, pkt.data() + s->hlen + p, n);
		makesegment(seg, *s, p / s->gso, p, p + n == payload);
		c.off[c.count] = pos + headroom;
		c.len[c.count] = seglen;
		c.count++;
		pos += headroom + seglen;
		p += n;
	} while (p < payload);
	if (c.count == 0)
		return std::nullopt;
	c.next = p < payload ? p : 0;
	return c;
}

// The fields of an IPv4 header that every segment of a train shares:
// version, header length and TOS; flags, TTL and protocol; addresses.
// Of IPv6's: version, traffic class and flow label; next header, hop
// limit and addresses.
static bool sameip(const std::uint8_t *a, const std::uint8_t *b, bool six)
{
	if (six)
		return memcmp(a, b, 4) == 0 && memcmp(a + ip6nextoff, b + ip6nextoff, ip6hdrlen - ip6nextoff) == 0;
	return memcmp(a, b, 2) == 0 && memcmp(a + ip4fragoff, b + ip4fragoff, 4) == 0 &&
	       memcmp(a + srcoff, b + srcoff, 8) == 0;
}

// The fields of a TCP header that every segment of a train shares: ports,
// acknowledgement, data offset, the flags but PSH and FIN, window, urgent
// pointer and every option.
static bool sametcp(const std::uint8_t *a, const std::uint8_t *b, std::size_t len)
{
	constexpr auto mask = static_cast<std::uint8_t>(~(tcppsh | tcpfin));
	return memcmp(a, b, 4) == 0 && memcmp(a + tcpackoff, b + tcpackoff, 5) == 0 &&
	       (a[tcpflagsoff] & mask) == (b[tcpflagsoff] & mask) && memcmp(a + tcpwinoff, b + tcpwinoff, 2) == 0 &&
	       memcmp(a + tcpurgoff, b + tcpurgoff, len - tcpurgoff) == 0;
}

bool train_take(train &tr, std::span<const std::uint8_t> pkt, const shape &t)
{
	auto at = locate(pkt, t);
	if (!at || at->tp.proto != ipprototcp || at->tp.off != (at->six ? ip6hdrlen : minouter))
		return false;
	std::size_t tcpoff = at->ipoff + at->tp.off;
	auto l4 = pkt.subspan(tcpoff);
	if (l4.size() < tcphdrlen)
		return false;
	std::size_t doff = (l4[tcpdoffoff] >> 4) * 4u;
	std::size_t hlen = tcpoff + doff;
	if (doff < tcphdrlen || l4.size() <= doff || hlen > gsohdrmax)
		return false;
	std::uint8_t flags = l4[tcpflagsoff];
	if ((flags & (tcpsyn | tcprst | tcpurg | tcpcwr)) != 0 || !verifies(l4, at->tp))
		return false;
	std::size_t n = pkt.size() - hlen;
	auto ip = pkt.subspan(at->ipoff);
	std::uint32_t seq = get32(&l4[tcpseqoff]);
	std::uint16_t id = at->six ? 0 : get16(&ip[ip4idoff]);
	if (tr.segs == 0) {
		if ((flags & (tcppsh | tcpfin)) != 0)
			return false;
		memcpy(tr.head.data(), pkt.data(), hlen);
		tr.headlen = hlen;
		tr.ipoff = at->ipoff;
		tr.tcpoff = tcpoff;
		tr.six = at->six;
		tr.ended = false;
		tr.gso = n;
		tr.payload = 0;
	} else {
		const std::uint8_t *head = tr.head.data();
		std::size_t iplen = tr.headlen - tr.ipoff + tr.payload + n - (tr.six ? ip6hdrlen : 0);
		if (tr.ended || tr.segs == trainmax || hlen != tr.headlen || at->ipoff != tr.ipoff ||
		    at->six != tr.six || memcmp(head, pkt.data(), tr.ipoff) != 0 ||
		    !sameip(head + tr.ipoff, ip.data(), tr.six) || !sametcp(head + tr.tcpoff, l4.data(), doff) ||
		    seq != tr.nextseq || (!tr.six && id != tr.nextid) || n > tr.gso || iplen > 0xFFFF)
			return false;
		tr.head[tr.tcpoff + tcpflagsoff] |= flags & (tcppsh | tcpfin);
		tr.ended = n < tr.gso || (flags & (tcppsh | tcpfin)) != 0;
	}
	tr.data[tr.segs++] = pkt.subspan(hlen);
	tr.payload += n;
	tr.nextseq = seq + static_cast<std::uint32_t>(n);
	tr.nextid = static_cast<std::uint16_t>(id + 1);
	return true;
}

vnethdr train_close(train &tr)
{
	vnethdr hdr{};
	if (tr.segs < 2)
		return hdr;
	auto head = std::span(tr.head).first(tr.headlen);
	auto ip = head.subspan(tr.ipoff);
	std::size_t iplen = tr.headlen - tr.ipoff + tr.payload;
	std::uint32_t pseudo;
	if (tr.six) {
		put16(&ip[ip6plenoff], static_cast<std::uint16_t>(iplen - ip6hdrlen));
		pseudo = addsum(ipprototcp, ip.subspan(ip6srcoff, 2 * ip6addrlen));
	} else {
		put16(&ip[ip4lenoff], static_cast<std::uint16_t>(iplen));
		ip4sum(ip, minouter);
		pseudo = addsum(ipprototcp, ip.subspan(srcoff, 8));
	}
	transport tp{0, ipprototcp, pseudo};
	put16(&head[tr.tcpoff + tcpsumoff], fold(pseudosum(tp, tr.headlen - tr.tcpoff + tr.payload)));
	hdr[vnetflagsoff] = vnetneedscsum;
	hdr[vnetgsooff] = tr.six ? gsotcpv6 : gsotcpv4;
	putle16(&hdr[vnethdrlenoff], tr.headlen);
	putle16(&hdr[vnetgsosizeoff], tr.gso);
	putle16(&hdr[vnetcsumstartoff], tr.tcpoff);
	putle16(&hdr[vnetcsumoffoff], tcpsumoff);
	return hdr;
}
