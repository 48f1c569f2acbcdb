// Fuzz target for the interface's segmentation offloads: super-packets
// read behind a virtio-net header cut into segments (gso_cut), and the
// peer's segments joined into trains (train_take, train_close).  The
// first byte picks the tunnel and what to do:
//   bit 0: the tunnel carries Ethernet frames; bits 1-2: that many VLAN
//   tags (3 as 2), bit 3: the outer one 802.1ad; bit 4: the frame's type
//   from the input rather than from the IP version;
//   bit 7 clear: cut.  Then the virtio-net header (10 bytes), the
//     headroom, the buffer's size (0: gsoroom, else 300 bytes a step),
//     where to start (below 128: that many segments in; else that less
//     128 as a payload offset), a control byte (bit 0: the IP length made
//     the packet's; bit 1: two bytes follow, the length of a payload made
//     and put after the input's bytes), each tag's two bytes, the type if
//     bit 4, and the IP packet.  The cut is accepted exactly when the
//     header and packet are what segmentation takes; every batch writes
//     its segments alone in its buffer, headroom left free and untouched;
//     every segment is the super-packet's headers with the fields the
//     kernel changes changed, its sums verifying, and its payload the next
//     of the super-packet's; and the segments of a TCP super-packet with
//     no flag that ends a train, taken in order, join back into it.
//   bit 7 set: trains.  Then each tag's two bytes and the type as above,
//     and records: two bytes of length, a control byte, what it says
//     follows and the bytes.  Control bit 0: the IP length made the
//     packet's; bit 1: its sums made right; bit 2: the packet the one
//     after the previous one, its headers with the sequence number and id
//     advanced, the bytes its payload; bit 3: the bytes the whole frame,
//     no Ethernet header put in front; bit 4: two bytes follow, the length
//     of a payload made and put after the bytes; bits 5-7: that many
//     edits of two bytes follow, an offset into the first 256 bytes of the
//     packet and a value it is xored with, made before the length and
//     sums.  Each packet is offered to the train as the relay offers it,
//     and a model of GRO's rules, as gre_gso.h gives them, says whether it
//     joins; every train closed keeps to its packets and its headers, and
//     its virtio-net header to the train.
// Every buffer is a heap block of exactly its size, so AddressSanitizer
// reports any access past it.
#include "gre_frame.h"
#include "gre_gso.h"
#include "gre_shape.h"

#include "packets.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

void check(bool ok)
{
	if (!ok)
		abort();
}

constexpr std::uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, urg = 0x20, cwr = 0x80;

struct reader {
	const std::uint8_t *p;
	std::size_t n;

	std::uint8_t byte()
	{
		if (n == 0)
			return 0;
		n--;
		return *p++;
	}

	std::size_t u16()
	{
		std::size_t hi = byte();
		return hi << 8 | byte();
	}
};

std::uint32_t get32(const std::uint8_t *p)
{
	return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}

void put32(std::uint8_t *p, std::uint32_t v)
{
	put16(p, static_cast<std::uint16_t>(v >> 16));
	put16(p + 2, static_cast<std::uint16_t>(v));
}

// The Ethernet header the selector asks for: addresses, tags and a type,
// the type 0 when it is to follow the IP version.
bytes framehead(std::uint8_t sel, reader &in)
{
	bytes h = macs;
	std::size_t tags = std::min<std::size_t>((sel >> 1) & 3, 2);
	for (std::size_t k = 0; k < tags; k++) {
		std::uint16_t tpid = k == 0 && tags == 2 && (sel & 0x08) ? ethqinq : ethvlan;
		h.push_back(static_cast<std::uint8_t>(tpid >> 8));
		h.push_back(static_cast<std::uint8_t>(tpid));
		h.push_back(in.byte());
		h.push_back(in.byte());
	}
	h.push_back(0);
	h.push_back(0);
	if (sel & 0x10) {
		h[h.size() - 2] = in.byte();
		h[h.size() - 1] = in.byte();
	}
	return h;
}

// head, then body, then gen bytes of a pattern that repeats only past
// 64 KB, in a block of exactly their size.  Payloads made rather than read
// keep inputs short, so that mutations fall on the headers.
bytes joined(const bytes &head, const std::uint8_t *body, std::size_t n, std::size_t gen = 0)
{
	bytes b(head.size() + n + gen);
	if (!head.empty())
		memcpy(b.data(), head.data(), head.size());
	if (n != 0)
		memcpy(b.data() + head.size(), body, n);
	for (std::size_t i = 0; i < gen; i++)
		b[head.size() + n + i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
	return b;
}

// The same behind an Ethernet header from framehead: a type of 0 becomes
// the one of body's IP version.
bytes framed(const bytes &head, const std::uint8_t *body, std::size_t n, std::size_t gen = 0)
{
	bytes b = joined(head, body, n, gen);
	if (head.size() >= 2 && get16(&head[head.size() - 2]) == 0)
		put16(&b[head.size() - 2], n != 0 && body[0] >> 4 == 4 ? ethipv4 : ethipv6);
	return b;
}

// Where the IP packet of a frame of t starts, as gre_frame.h describes it.
std::optional<std::size_t> ipstart(const bytes &pkt, const shape &t)
{
	if (!t.ether)
		return 0;
	std::size_t off = ethtypeoff;
	for (std::size_t tags = 0;; tags++) {
		if (pkt.size() < off + 2)
			return std::nullopt;
		std::uint16_t type = get16(&pkt[off]);
		if (type == ethipv4 || type == ethipv6)
			return off + 2;
		if ((type != ethvlan && type != ethqinq) || tags == maxtags)
			return std::nullopt;
		off += vlantaglen;
	}
}

// A packet of t as the offloads take it, read with every bound checked:
// an unfragmented IPv4 packet or an IPv6 one past its hop-by-hop, routing
// and destination options headers, each length the packet's.
struct parsed {
	std::size_t ip;
	std::size_t l4;
	bool six;
	std::uint8_t proto;
	bool extended; // IPv4 options or IPv6 extension headers
};

std::optional<parsed> parse(const bytes &pkt, const shape &t)
{
	auto ip = ipstart(pkt, t);
	if (!ip || pkt.size() <= *ip)
		return std::nullopt;
	const std::uint8_t *p = &pkt[*ip];
	std::size_t n = pkt.size() - *ip;
	if (p[0] >> 4 == 4) {
		if (n < 20)
			return std::nullopt;
		std::size_t h = (p[0] & 0x0Fu) * 4;
		if (h < 20 || n < h || get16(p + 2) != n || (get16(p + 6) & 0x3FFF) != 0)
			return std::nullopt;
		return parsed{*ip, *ip + h, false, p[9], h != 20};
	}
	if (p[0] >> 4 != 6 || n < 40 || get16(p + 4) != n - 40)
		return std::nullopt;
	std::size_t off = 40;
	std::uint8_t next = p[6];
	while (next == 0 || next == 43 || next == 60) {
		if (n < off + 8 || n < off + (p[off + 1] + 1u) * 8)
			return std::nullopt;
		next = p[off];
		off += (p[off + 1] + 1u) * 8;
	}
	return parsed{*ip, *ip + off, true, next, off != 40};
}

// Whether the transport checksum of pkt, parsed as p, verifies.
bool sumverifies(const bytes &pkt, const parsed &p)
{
	std::size_t len = pkt.size() - p.l4;
	return folded(sumof(&pkt[p.l4], len, pseudo(&pkt[p.ip], len, p.proto))) == 0xFFFF;
}

bool ipsumverifies(const bytes &pkt, const parsed &p)
{
	return p.six || folded(sumof(&pkt[p.ip], p.l4 - p.ip)) == 0xFFFF;
}

void fixlength(bytes &pkt, const shape &t)
{
	auto ip = ipstart(pkt, t);
	if (!ip || pkt.size() <= *ip)
		return;
	std::size_t n = pkt.size() - *ip;
	if (pkt[*ip] >> 4 == 4 && n >= 20 && n <= 0xFFFF)
		put16(&pkt[*ip + 2], static_cast<std::uint16_t>(n));
	else if (pkt[*ip] >> 4 == 6 && n >= 40 && n - 40 <= 0xFFFF)
		put16(&pkt[*ip + 4], static_cast<std::uint16_t>(n - 40));
}

void fixsums(bytes &pkt, const shape &t)
{
	auto p = parse(pkt, t);
	if (!p)
		return;
	if (!p->six) {
		put16(&pkt[p->ip + 10], 0);
		put16(&pkt[p->ip + 10], static_cast<std::uint16_t>(~folded(sumof(&pkt[p->ip], p->l4 - p->ip))));
	}
	std::size_t at = p->l4 + (p->proto == tcp ? 16 : 6);
	if ((p->proto != tcp && p->proto != udp) || pkt.size() < at + 2)
		return;
	put16(&pkt[at], 0);
	std::size_t len = pkt.size() - p->l4;
	put16(&pkt[at], static_cast<std::uint16_t>(
				~folded(sumof(&pkt[p->l4], len, pseudo(&pkt[p->ip], len, p->proto)))));
}

// What gso_cut must take, by the rules of gre_gso.h: a segmentation of
// TCP over the packet's own family or of UDP, of a segment size above 0,
// whose headers hold together and are no longer than gsohdrmax.
struct superinfo {
	parsed p;
	std::size_t hlen;
	std::size_t gso;
	bool tcp;
};

std::optional<superinfo> takes(const vnethdr &hdr, const bytes &pkt, const shape &t)
{
	std::uint8_t type = hdr[vnetgsooff] & static_cast<std::uint8_t>(~gsoecn);
	std::size_t gso = le16(hdr, vnetgsosizeoff);
	if ((type != gsotcpv4 && type != gsotcpv6 && type != gsoudpl4) || gso == 0)
		return std::nullopt;
	auto p = parse(pkt, t);
	if (!p)
		return std::nullopt;
	bool istcp = type != gsoudpl4;
	std::size_t hlen;
	if (istcp) {
		if (p->proto != tcp || p->six != (type == gsotcpv6) || pkt.size() < p->l4 + 20)
			return std::nullopt;
		std::size_t doff = (pkt[p->l4 + 12] >> 4) * 4u;
		if (doff < 20)
			return std::nullopt;
		hlen = p->l4 + doff;
	} else {
		if (p->proto != udp)
			return std::nullopt;
		hlen = p->l4 + 8;
	}
	if (hlen > pkt.size() || hlen > gsohdrmax)
		return std::nullopt;
	return superinfo{*p, hlen, gso, istcp};
}

// Segment i of s, payload from pos on, as the kernel cuts it, sums left as
// they are in seg, which is checked against it.
void checksegment(const bytes &pkt, const superinfo &s, const bytes &seg, std::size_t i, std::size_t pos)
{
	const parsed &p = s.p;
	std::size_t payload = pkt.size() - s.hlen;
	std::size_t n = seg.size() - s.hlen;
	check(n == std::min(s.gso, payload - pos));
	bool last = pos + n == payload;
	bytes want(seg.size());
	memcpy(want.data(), pkt.data(), s.hlen);
	if (n != 0)
		memcpy(want.data() + s.hlen, pkt.data() + s.hlen + pos, n);
	if (p.six) {
		put16(&want[p.ip + 4], static_cast<std::uint16_t>(want.size() - p.ip - 40));
	} else {
		put16(&want[p.ip + 2], static_cast<std::uint16_t>(want.size() - p.ip));
		put16(&want[p.ip + 4], static_cast<std::uint16_t>(get16(&want[p.ip + 4]) + i));
		want[p.ip + 10] = seg[p.ip + 10];
		want[p.ip + 11] = seg[p.ip + 11];
	}
	std::size_t sumat = p.l4 + (s.tcp ? 16 : 6);
	want[sumat] = seg[sumat];
	want[sumat + 1] = seg[sumat + 1];
	if (s.tcp) {
		put32(&want[p.l4 + 4], get32(&want[p.l4 + 4]) + static_cast<std::uint32_t>(pos));
		if (!last)
			want[p.l4 + 13] &= static_cast<std::uint8_t>(~(psh | fin));
		if (i > 0)
			want[p.l4 + 13] &= static_cast<std::uint8_t>(~cwr);
	} else {
		put16(&want[p.l4 + 4], static_cast<std::uint16_t>(want.size() - p.l4));
		check(get16(&seg[sumat]) != 0);
	}
	check(seg == want);
	check(ipsumverifies(seg, p));
	check(sumverifies(seg, p));
}

// The segments of a TCP super-packet that has no flag ending a train,
// taken one by one, give it back with the sums a train carries.
void rejoin(const bytes &pkt, const superinfo &s, const std::vector<bytes> &segs, const shape &t)
{
	const parsed &p = s.p;
	if (!s.tcp || p.extended || pkt.size() == s.hlen || segs.size() > trainmax ||
	    (pkt[p.l4 + 13] & (fin | syn | rst | psh | urg | cwr)) != 0)
		return;
	train tr{};
	for (const bytes &seg : segs)
		check(train_take(tr, seg, t));
	vnethdr h = train_close(tr);
	check(tr.headlen == s.hlen);
	bytes w(tr.headlen + (pkt.size() - s.hlen));
	memcpy(w.data(), tr.head.data(), tr.headlen);
	std::size_t at = tr.headlen;
	for (std::size_t k = 0; k < tr.segs; k++) {
		check(tr.data[k].data() == segs[k].data() + s.hlen && at + tr.data[k].size() <= w.size());
		memcpy(w.data() + at, tr.data[k].data(), tr.data[k].size());
		at += tr.data[k].size();
	}
	check(at == w.size());
	if (segs.size() == 1) {
		check(h == vnethdr{} && w == segs[0]);
		return;
	}
	check(ipsumverifies(w, p));
	check(get16(&w[p.l4 + 16]) == folded(pseudo(&w[p.ip], w.size() - p.l4, tcp)));
	// the rest is the super-packet's, its IPv4 header sum (which the
	// input need not have right) aside
	bytes orig = pkt;
	orig[p.l4 + 16] = w[p.l4 + 16];
	orig[p.l4 + 17] = w[p.l4 + 17];
	if (!p.six) {
		orig[p.ip + 10] = w[p.ip + 10];
		orig[p.ip + 11] = w[p.ip + 11];
	}
	check(w == orig);
	check(h[vnetflagsoff] == vnetneedscsum && h[vnetgsooff] == (p.six ? gsotcpv6 : gsotcpv4));
	check(le16(h, vnethdrlenoff) == s.hlen && le16(h, vnetgsosizeoff) == segs[0].size() - s.hlen);
	check(le16(h, vnetcsumstartoff) == p.l4 && le16(h, vnetcsumoffoff) == tcpsumoff);
}

// A super-packet whose checksum the device is to complete carries the
// pseudo-header's sum over its whole length in the field, as the sending
// stack leaves it, and its segments' sums are made from it.
void leavepartial(bytes &pkt, const shape &t)
{
	auto p = parse(pkt, t);
	if (!p || (p->proto != 6 && p->proto != 17))
		return;
	std::size_t at = p->l4 + (p->proto == 6 ? 16 : 6);
	if (at + 2 > pkt.size())
		return;
	put16(&pkt[at], folded(pseudo(&pkt[p->ip], pkt.size() - p->l4, p->proto)));
}

void cutmode(std::uint8_t sel, reader in, const shape &t)
{
	vnethdr hdr;
	for (auto &b : hdr)
		b = in.byte();
	std::size_t headroom = in.byte() & 0x3F;
	std::uint8_t r = in.byte();
	std::size_t room = r == 0 ? gsoroom : r * 300u;
	std::uint8_t start = in.byte();
	std::uint8_t ctl = in.byte();
	std::size_t gen = (ctl & 2) ? in.u16() : 0;
	bytes head = t.ether ? framehead(sel, in) : bytes{};
	bytes pkt = framed(head, in.p, in.n, gen);
	if (ctl & 1)
		fixlength(pkt, t);
	if (hdr[vnetflagsoff] & vnetneedscsum)
		leavepartial(pkt, t);
	std::size_t gso = le16(hdr, vnetgsosizeoff);
	std::size_t from = start < 128 ? start * gso : start - 128u;

	auto s = takes(hdr, pkt, t);
	std::size_t payload = s ? pkt.size() - s->hlen : 0;
	bool fits = s && from % gso == 0 && (from < payload || from == 0) &&
		    room >= headroom + s->hlen + std::min(gso, payload - from);
	bytes unwritten(room);
	for (std::size_t i = 0; i < room; i++)
		unwritten[i] = static_cast<std::uint8_t>(i * 131 + 7);
	std::vector<bytes> segs;
	std::size_t pos = from;
	bool first = true;
	do {
		bytes out = unwritten;
		auto c = gso_cut(hdr, std::span<const std::uint8_t>(pkt), t, pos, out, headroom);
		check(c.has_value() == (first ? fits : true));
		if (!c)
			return;
		first = false;
		check(c->count >= 1 && c->count <= gsobatch);
		std::size_t end = 0;
		for (std::size_t k = 0; k < c->count; k++) {
			check(c->off[k] >= end + headroom && c->len[k] >= s->hlen && c->off[k] + c->len[k] <= room);
			// what lies between the segments, headroom included, is untouched
			check(memcmp(out.data() + end, unwritten.data() + end, c->off[k] - end) == 0);
			end = c->off[k] + c->len[k];
			bytes seg(out.begin() + static_cast<long>(c->off[k]), out.begin() + static_cast<long>(end));
			checksegment(pkt, *s, seg, pos / gso, pos);
			pos += seg.size() - s->hlen;
			segs.push_back(std::move(seg));
		}
		check(memcmp(out.data() + end, unwritten.data() + end, room - end) == 0);
		check(c->next == (pos < payload ? pos : 0));
		if (c->next == 0)
			break;
	} while (true);
	check(pos == payload);
	if (from == 0)
		rejoin(pkt, *s, segs, t);
}

// GRO's rules as gre_gso.h gives them, kept apart from train_take: the
// train a model takes, and what it took.
struct model {
	std::vector<const bytes *> taken;
	parsed p;
	std::size_t hlen;
	std::size_t gso;
	std::size_t payload;
	std::uint32_t nextseq;
	std::uint16_t nextid;
	bool ended;
	std::uint8_t endflags; // PSH and FIN of the last

	// Whether byte i of the headers may differ from the first segment's:
	// lengths, ids, sums, sequence numbers, PSH and FIN.
	bool mayvary(std::size_t i) const
	{
		if (p.six ? i == p.ip + 4 || i == p.ip + 5
			  : i == p.ip + 2 || i == p.ip + 3 || i == p.ip + 4 || i == p.ip + 5 || i == p.ip + 10 ||
				    i == p.ip + 11)
			return true;
		return (i >= p.l4 + 4 && i < p.l4 + 8) || i == p.l4 + 16 || i == p.l4 + 17;
	}

	bool take(const bytes &pkt, const shape &t)
	{
		auto q = parse(pkt, t);
		if (!q || q->proto != tcp || q->extended || pkt.size() < q->l4 + 20)
			return false;
		std::size_t doff = (pkt[q->l4 + 12] >> 4) * 4u;
		std::size_t h = q->l4 + doff;
		if (doff < 20 || pkt.size() <= h || h > gsohdrmax)
			return false;
		std::uint8_t flags = pkt[q->l4 + 13];
		if ((flags & (syn | rst | urg | cwr)) != 0 || !sumverifies(pkt, *q))
			return false;
		std::size_t n = pkt.size() - h;
		std::uint32_t seq = get32(&pkt[q->l4 + 4]);
		std::uint16_t id = q->six ? 0 : get16(&pkt[q->ip + 4]);
		if (taken.empty()) {
			if ((flags & (psh | fin)) != 0)
				return false;
			p = *q;
			hlen = h;
			gso = n;
			payload = 0;
			ended = false;
			endflags = 0;
		} else {
			const bytes &first = *taken[0];
			if (ended || taken.size() == trainmax || h != hlen)
				return false;
			for (std::size_t i = 0; i < hlen; i++) {
				std::uint8_t diff = first[i] ^ pkt[i];
				if (i == p.l4 + 13)
					diff &= static_cast<std::uint8_t>(~(psh | fin));
				if (diff != 0 && !mayvary(i))
					return false;
			}
			std::size_t iplen = hlen - p.ip + payload + n - (p.six ? 40 : 0);
			if (seq != nextseq || (!p.six && id != nextid) || n > gso || iplen > 0xFFFF)
				return false;
			ended = n < gso || (flags & (psh | fin)) != 0;
			endflags = flags & (psh | fin);
		}
		taken.push_back(&pkt);
		payload += n;
		nextseq = seq + static_cast<std::uint32_t>(n);
		nextid = static_cast<std::uint16_t>(id + 1);
		return true;
	}
};

// The train the model says was taken, closed: its payloads where they
// were received, its headers the first's with the train's lengths, sums
// and flags, and a header that describes it within it.
void close(train &tr, model &m)
{
	check(tr.segs == m.taken.size());
	vnethdr h = train_close(tr);
	check(tr.headlen == m.hlen && tr.headlen <= gsohdrmax);
	bytes w(m.hlen + m.payload);
	memcpy(w.data(), tr.head.data(), m.hlen);
	std::size_t at = m.hlen;
	for (std::size_t k = 0; k < tr.segs; k++) {
		const bytes &seg = *m.taken[k];
		check(tr.data[k].data() == seg.data() + m.hlen && tr.data[k].size() == seg.size() - m.hlen);
		memcpy(w.data() + at, tr.data[k].data(), tr.data[k].size());
		at += tr.data[k].size();
	}
	check(at == w.size());
	const bytes &first = *m.taken[0];
	const parsed &p = m.p;
	if (tr.segs == 1) {
		check(h == vnethdr{} && w == first);
		return;
	}
	check(h[vnetflagsoff] == vnetneedscsum && h[vnetgsooff] == (p.six ? gsotcpv6 : gsotcpv4));
	check(le16(h, vnethdrlenoff) == m.hlen && le16(h, vnetgsosizeoff) == m.gso);
	check(le16(h, vnetcsumstartoff) == p.l4 && le16(h, vnetcsumoffoff) == tcpsumoff);
	check(le16(h, vnetcsumstartoff) + le16(h, vnetcsumoffoff) + 2 <= m.hlen);
	check(std::size_t{get16(&w[p.ip + (p.six ? 4 : 2)])} == w.size() - p.ip - (p.six ? 40 : 0));
	check(ipsumverifies(w, p));
	check(get16(&w[p.l4 + 16]) == folded(pseudo(&w[p.ip], w.size() - p.l4, tcp)));
	check(w[p.l4 + 13] == (first[p.l4 + 13] | m.endflags));
	for (std::size_t i = 0; i < m.hlen; i++)
		check(w[i] == first[i] || m.mayvary(i) || i == p.l4 + 13);
}

void trainmode(std::uint8_t sel, reader in, const shape &t)
{
	bytes head = t.ether ? framehead(sel, in) : bytes{};
	std::vector<bytes> pkts;
	pkts.reserve(256);
	train tr{};
	model m{};
	while (in.n != 0 && pkts.size() < pkts.capacity()) {
		std::size_t len = std::min(in.u16(), bufsize);
		std::uint8_t ctl = in.byte();
		std::size_t gen = (ctl & 0x10) ? std::min(in.u16(), bufsize) : 0;
		std::array<std::uint8_t, 14> edits{};
		std::size_t nedits = ctl >> 5;
		for (std::size_t k = 0; k < 2 * nedits; k++)
			edits[k] = in.byte();
		len = std::min(len, in.n);
		const std::uint8_t *body = in.p;
		in.p += len;
		in.n -= len;
		std::optional<parsed> prev;
		std::size_t prevhlen = 0;
		if ((ctl & 4) && !pkts.empty() && (prev = parse(pkts.back(), t)) && prev->proto == tcp &&
		    pkts.back().size() >= prev->l4 + 20) {
			std::size_t doff = (pkts.back()[prev->l4 + 12] >> 4) * 4u;
			if (doff >= 20 && prev->l4 + doff <= pkts.back().size())
				prevhlen = prev->l4 + doff;
		}
		bytes pkt;
		if (prevhlen != 0) {
			const bytes &last = pkts.back();
			bytes hdrs(last.begin(), last.begin() + static_cast<long>(prevhlen));
			pkt = joined(hdrs, body, len, gen);
			put32(&pkt[prev->l4 + 4],
			      get32(&last[prev->l4 + 4]) + static_cast<std::uint32_t>(last.size() - prevhlen));
			if (!prev->six)
				put16(&pkt[prev->ip + 4], static_cast<std::uint16_t>(get16(&last[prev->ip + 4]) + 1));
		} else {
			pkt = framed((ctl & 8) ? bytes{} : head, body, len, gen);
		}
		for (std::size_t k = 0; k < nedits && !pkt.empty(); k++)
			pkt[edits[2 * k] % std::min<std::size_t>(pkt.size(), 256)] ^= edits[2 * k + 1];
		if (ctl & 1)
			fixlength(pkt, t);
		if (ctl & 2)
			fixsums(pkt, t);
		pkts.push_back(std::move(pkt));
		const bytes &cur = pkts.back();
		bool took = train_take(tr, cur, t);
		check(took == m.take(cur, t));
		if (!took && tr.segs != 0) {
			close(tr, m);
			tr.segs = 0;
			m = model{};
			check(train_take(tr, cur, t) == m.take(cur, t));
		}
	}
	if (tr.segs != 0)
		close(tr, m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	std::uint8_t sel = data[0];
	shape t = makeshape(false, std::nullopt, std::nullopt, (sel & 0x01) != 0 ? carries::ethernet : carries::ip);
	reader in{data + 1, size - 1};
	if (sel & 0x80)
		trainmode(sel, in, t);
	else
		cutmode(sel, in, t);
	return 0;
}
