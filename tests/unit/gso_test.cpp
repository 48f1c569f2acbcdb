// The interface's segmentation offloads in userspace: a super-packet read
// behind its virtio-net header is cut into the segments the kernel's own
// segmentation would make of it, TCP and UDP over both inner families, in
// IP and Ethernet tunnels, batch after batch; a read to drop gives nothing;
// and the peer's segments are joined back into one train by GRO's rules,
// each rule that ends a train a row of its own.
#include "gre_gso.h"

#include "datagrams.h"
#include "packets.h"

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const shape iptun = makeshape(false, std::nullopt, std::nullopt);
const shape ethtun = makeshape(false, std::nullopt, std::nullopt, carries::ethernet);
const bytes qinq{0x88, 0xA8, 0x00, 0x64}; // an 802.1ad service tag of VLAN 100

constexpr std::uint8_t udpl4 = 5; // gso_type: UDP segmentation
constexpr std::uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, urg = 0x20, cwr = 0x80;

std::uint32_t get32(const bytes &b, std::size_t at)
{
	return static_cast<std::uint32_t>(get16(&b[at])) << 16 | get16(&b[at + 2]);
}

void set32(bytes &b, std::size_t at, std::uint32_t v)
{
	set16(b, at, v >> 16);
	set16(b, at + 2, v & 0xFFFF);
}

void setle16(vnethdr &h, std::size_t at, std::size_t v)
{
	h[at] = static_cast<std::uint8_t>(v);
	h[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A super-packet as the interface hands it over: the packet read, where
// its IP packet starts, the tunnel it came through and the segmentation
// its virtio-net header asks for.
struct superpacket {
	bytes pkt;
	std::size_t ipoff;
	shape t;
	std::uint8_t type;
	std::size_t gso;
};

superpacket tso(const packet &p, std::size_t gso, std::uint8_t ecn = 0)
{
	std::uint8_t type = p.proto == udp ? udpl4 : p.version == 6 ? gsotcpv6 : gsotcpv4;
	return {p.build(), 0, iptun, static_cast<std::uint8_t>(type | ecn), gso};
}

// The same in a tunnel of Ethernet frames, behind types: the tags, if
// any, and the frame's type.
superpacket framed(const bytes &types, const packet &p, std::size_t gso, std::uint8_t ecn = 0)
{
	superpacket s = tso(p, gso, ecn);
	s.pkt = ether(types, s.pkt);
	s.ipoff = macs.size() + types.size();
	s.t = ethtun;
	return s;
}

// Where a well-formed packet's headers lie, found apart from the product's
// own parsing.
struct where {
	std::size_t ip;   // the IP header
	std::size_t l4;   // the transport header
	std::size_t hlen; // all headers, up to the payload
	bool six;
	std::uint8_t proto;
};

where whereof(const bytes &pkt, std::size_t ipoff)
{
	layout l = layoutof(&pkt[ipoff]);
	std::size_t l4 = ipoff + l.iph;
	std::size_t hlen = l4 + (l.proto == tcp ? (pkt[l4 + 12] >> 4) * 4u : 8u);
	return {ipoff, l4, hlen, pkt[ipoff] >> 4 == 6, l.proto};
}

// The header the kernel puts in front of s when it reads it out.
vnethdr headerof(const superpacket &s)
{
	where w = whereof(s.pkt, s.ipoff);
	vnethdr h{};
	h[vnetflagsoff] = vnetneedscsum;
	h[vnetgsooff] = s.type;
	setle16(h, vnethdrlenoff, w.hlen);
	setle16(h, vnetgsosizeoff, s.gso);
	setle16(h, vnetcsumstartoff, w.l4);
	setle16(h, vnetcsumoffoff, w.proto == tcp ? tcpsumoff : udpsumoff);
	return h;
}

// pkt with its IPv4 header checksum and transport checksum as 0, for
// comparing fields apart from sums that are checked on their own.
bytes unsummed(bytes pkt, const where &w)
{
	if (!w.six)
		set16(pkt, w.ip + 10, 0);
	set16(pkt, w.l4 + (w.proto == tcp ? 16 : 6), 0);
	return pkt;
}

// Segment i of s, of n bytes of payload, as the kernel would cut it: the
// super-packet's headers with its own lengths, IPv4 id and sequence
// number, PSH and FIN only if last, CWR only if first; sums left as 0.
bytes model(const superpacket &s, const where &w, std::size_t i, std::size_t n)
{
	std::size_t p = i * s.gso;
	bool last = p + n == s.pkt.size() - w.hlen;
	bytes seg(s.pkt.begin(), s.pkt.begin() + static_cast<long>(w.hlen));
	auto from = s.pkt.begin() + static_cast<long>(w.hlen + p);
	seg.insert(seg.end(), from, from + static_cast<long>(n));
	if (w.six) {
		set16(seg, w.ip + 4, seg.size() - w.ip - 40);
	} else {
		set16(seg, w.ip + 2, seg.size() - w.ip);
		set16(seg, w.ip + 4, static_cast<std::uint16_t>(get16(&seg[w.ip + 4]) + i));
	}
	if (w.proto == udp) {
		set16(seg, w.l4 + 4, seg.size() - w.l4);
	} else {
		set32(seg, w.l4 + 4, get32(seg, w.l4 + 4) + static_cast<std::uint32_t>(p));
		if (!last)
			seg[w.l4 + 13] &= static_cast<std::uint8_t>(~(psh | fin));
		if (i > 0)
			seg[w.l4 + 13] &= static_cast<std::uint8_t>(~cwr);
	}
	return unsummed(seg, w);
}

// The segments of a super-packet, asked for batch after batch as the
// relay asks for them, and where each batch started.
struct batches {
	std::vector<bytes> segs;
	std::vector<std::size_t> from;
	bool whole = true; // every batch was cut and kept to its buffer
};

constexpr std::uint8_t unwritten = 0xEE;

// Cuts all of s, each batch into a buffer of room bytes with headroom in
// front of each segment; whatever a batch leaves of its buffer around its
// segments, headroom included, must be as it was.
batches cutall(const superpacket &s, std::size_t headroom = keyhdrlen, std::size_t room = gsoroom)
{
	batches b;
	vnethdr hdr = headerof(s);
	std::size_t hlen = whereof(s.pkt, s.ipoff).hlen;
	std::size_t payload = s.pkt.size() - hlen;
	std::size_t from = 0;
	do {
		bytes out(room, unwritten);
		auto c = gso_cut(hdr, s.pkt, s.t, from, out, headroom);
		if (!c) {
			ADD_FAILURE() << "the batch from " << from << " gave nothing";
			b.whole = false;
			return b;
		}
		b.from.push_back(from);
		EXPECT_GE(c->count, 1u);
		EXPECT_LE(c->count, gsobatch);
		std::vector<bool> ours(room, false);
		std::size_t end = 0, taken = 0;
		for (std::size_t k = 0; k < c->count; k++) {
			EXPECT_GE(c->off[k], end + headroom) << "segment " << k << " eats into the headroom";
			end = c->off[k] + c->len[k];
			if (end > room || c->len[k] < hlen) {
				ADD_FAILURE() << "segment " << k << " at " << c->off[k] << " of " << c->len[k];
				b.whole = false;
				return b;
			}
			std::fill(ours.begin() + static_cast<long>(c->off[k]), ours.begin() + static_cast<long>(end), true);
			b.segs.emplace_back(out.begin() + static_cast<long>(c->off[k]), out.begin() + static_cast<long>(end));
			taken += c->len[k] - hlen;
		}
		for (std::size_t i = 0; i < room; i++) {
			if (!ours[i] && out[i] != unwritten) {
				ADD_FAILURE() << "byte " << i << " written outside every segment";
				b.whole = false;
				break;
			}
		}
		EXPECT_EQ(c->next, from + taken < payload ? from + taken : 0);
		from = c->next;
	} while (from != 0 && b.from.size() < bufsize);
	return b;
}

struct cutcase {
	std::string name;
	superpacket s;
	std::size_t segments;
};

void PrintTo(const cutcase &c, std::ostream *os)
{
	*os << c.name;
}

class Cut : public testing::TestWithParam<cutcase> {};

// Each segment is the model's, field for field; its sums verify, computed
// here over its bytes; a UDP sum of 0 would say there is none; and the
// payloads put together again are the super-packet's.
TEST_P(Cut, AsTheKernelCutsIt)
{
	const cutcase &c = GetParam();
	const superpacket &s = c.s;
	where w = whereof(s.pkt, s.ipoff);
	batches b = cutall(s);
	ASSERT_TRUE(b.whole);
	ASSERT_EQ(b.segs.size(), c.segments);
	ASSERT_EQ(b.from.size(), (c.segments + gsobatch - 1) / gsobatch);
	for (std::size_t k = 0; k < b.from.size(); k++)
		EXPECT_EQ(b.from[k], k * gsobatch * s.gso);
	std::size_t payload = s.pkt.size() - w.hlen;
	bytes joined;
	for (std::size_t i = 0; i < b.segs.size(); i++) {
		const bytes &seg = b.segs[i];
		std::size_t n = std::min(s.gso, payload - i * s.gso);
		EXPECT_EQ(unsummed(seg, w), model(s, w, i, n)) << "segment " << i;
		EXPECT_TRUE(headersumvalid(seg, w.ip)) << "segment " << i;
		EXPECT_TRUE(checksumvalid(seg, w.ip)) << "segment " << i;
		if (w.proto == udp) {
			EXPECT_NE(get16(&seg[w.l4 + 6]), 0) << "segment " << i;
		}
		joined.insert(joined.end(), seg.begin() + static_cast<long>(w.hlen), seg.end());
	}
	EXPECT_EQ(joined, bytes(s.pkt.begin() + static_cast<long>(w.hlen), s.pkt.end()));
}

const bytes vlan4 = join(dot1q, typeip4), qinq6 = join(join(qinq, dot1q), typeip6);

INSTANTIATE_TEST_SUITE_P(Shapes, Cut, testing::Values(
	cutcase{"tcp4", tso(packet{.payload = 4000, .counted = true}, 1448), 3},
	cutcase{"tcp4exactmultiple", tso(packet{.payload = 3 * 1448, .counted = true}, 1448), 3},
	cutcase{"tcp4onesegment", tso(packet{.payload = 1000}, 1448), 1},
	cutcase{"tcp4exactlyonesegment", tso(packet{.payload = 1448}, 1448), 1},
	cutcase{"tcp4withoutoptions", tso(packet{.payload = 4000, .tcpopts = 0, .counted = true}, 1460), 3},
	cutcase{"tcp4ipoptions", tso(packet{.payload = 4000, .ipopts = 8, .counted = true}, 1440), 3},
	cutcase{"tcp4ecncwr", tso(packet{.payload = 4000, .cwr = true, .counted = true}, 1448, gsoecn), 3},
	cutcase{"tcp4pshfin", tso(packet{.payload = 4000, .tcpflags = 0x10 | psh | fin, .counted = true}, 1448), 3},
	cutcase{"tcp4idsacrossthewrap", tso(packet{.payload = 4000, .id = 0xFFFE, .counted = true}, 1000), 4},
	cutcase{"tcp4seqacrossthewrap", tso(packet{.payload = 4000, .seq = 0xFFFFF800, .counted = true}, 1000), 4},
	cutcase{"tcp4ecnmarked", tso(packet{.payload = 4000, .tos = 0x02, .counted = true}, 1448), 3},
	cutcase{"tcp6", tso(packet{.version = 6, .payload = 5000, .counted = true}, 1428), 4},
	cutcase{"tcp6ecncwr",
		tso(packet{.version = 6, .payload = 5000, .cwr = true, .tcpflags = 0x10 | psh, .counted = true}, 1428,
		    gsoecn),
		4},
	cutcase{"tcp6hopbyhop", tso(packet{.version = 6, .payload = 5000, .hopbyhop = 8, .counted = true}, 1420), 4},
	cutcase{"tcp6headersatthelimit",
		tso(packet{.version = 6, .payload = 3000, .tcpopts = 20, .hopbyhop = 176, .counted = true}, 1200), 3},
	cutcase{"tcp4ethernet", framed(typeip4, packet{.payload = 4000, .counted = true}, 1448), 3},
	cutcase{"tcp4vlan", framed(vlan4, packet{.payload = 4000, .counted = true}, 1448), 3},
	cutcase{"tcp6twotags", framed(qinq6, packet{.version = 6, .payload = 5000, .counted = true}, 1428), 4},
	cutcase{"udp4", tso(packet{.proto = udp, .payload = 4000, .counted = true}, 1472), 3},
	cutcase{"udp4exactmultiple", tso(packet{.proto = udp, .payload = 2944, .counted = true}, 1472), 2},
	cutcase{"udp6", tso(packet{.version = 6, .proto = udp, .payload = 4000, .counted = true}, 1452), 3},
	cutcase{"udp4vlan", framed(vlan4, packet{.proto = udp, .payload = 4000, .counted = true}, 1472), 3},
	cutcase{"udp6twotags", framed(qinq6, packet{.version = 6, .proto = udp, .payload = 4000, .counted = true}, 1000), 4},
	cutcase{"tcp4manybatches", tso(packet{.payload = 20000, .id = 0xFFF0, .counted = true}, 100), 200},
	cutcase{"tcp6onebatchexactly", tso(packet{.version = 6, .payload = 64 * 50, .counted = true}, 50), 64},
	cutcase{"tcp4onebatchandone", tso(packet{.payload = 64 * 50 + 1, .counted = true}, 50), 65},
	cutcase{"udp6manybatches", tso(packet{.version = 6, .proto = udp, .payload = 9000, .counted = true}, 64), 141},
	cutcase{"tcp4longest", tso(packet{.payload = 65535 - 52, .counted = true}, 536), 123},
	cutcase{"tcp4onebytesegments", tso(packet{.payload = 300, .counted = true}, 1), 300}),
	[](const auto &info) { return info.param.name; });

// Some fields spelt out segment by segment, so that they do not rest on
// the model alone.
TEST(Gso, FieldsSegmentBySegment)
{
	struct row {
		std::string name;
		superpacket s;
		std::size_t at;  // in the packet
		std::size_t width;
		std::vector<std::uint32_t> want;
	};
	const row rows[] = {
		{"cwronlyonthefirst", tso(packet{.payload = 3000, .cwr = true}, 1000, gsoecn), 20 + 13, 1,
		 {0x90, 0x10, 0x10}},
		{"pshfinonlyonthelast", tso(packet{.payload = 3000, .tcpflags = 0x19}, 1000), 20 + 13, 1,
		 {0x10, 0x10, 0x19}},
		{"ids", tso(packet{.payload = 4000, .id = 0xFFFE}, 1000), 4, 2, {0xFFFE, 0xFFFF, 0x0000, 0x0001}},
		{"seq", tso(packet{.payload = 4000, .seq = 0xFFFFF800}, 1000), 20 + 4, 4,
		 {0xFFFFF800, 0xFFFFFBE8, 0xFFFFFFD0, 0x000003B8}},
		{"ip4lengths", tso(packet{.payload = 2500}, 1000), 2, 2, {1052, 1052, 552}},
		{"ip6lengths", tso(packet{.version = 6, .payload = 2500}, 1000), 4, 2, {1032, 1032, 532}},
		{"udp4lengths", tso(packet{.proto = udp, .payload = 2500}, 1000), 20 + 4, 2, {1008, 1008, 508}},
		{"udp6lengths", tso(packet{.version = 6, .proto = udp, .payload = 2500}, 1000), 40 + 4, 2,
		 {1008, 1008, 508}},
		{"vlanip4lengths", framed(vlan4, packet{.payload = 2500}, 1000), 18 + 2, 2, {1052, 1052, 552}},
	};
	for (const row &r : rows) {
		batches b = cutall(r.s);
		ASSERT_EQ(b.segs.size(), r.want.size()) << r.name;
		for (std::size_t i = 0; i < r.want.size(); i++) {
			const bytes &seg = b.segs[i];
			std::uint32_t got = r.width == 1 ? seg[r.at] : r.width == 2 ? get16(&seg[r.at]) : get32(seg, r.at);
			EXPECT_EQ(got, r.want[i]) << r.name << " segment " << i;
		}
	}
}

// A UDP checksum that computes to 0 goes as 0xFFFF: 0 would say the
// datagram has none, which over IPv6 is no datagram at all.
TEST(Gso, UdpChecksumOfZeroGoesAsAllOnes)
{
	for (int version : {4, 6}) {
		superpacket s = tso(packet{.version = version, .proto = udp, .payload = 2000}, 1000);
		where w = whereof(s.pkt, s.ipoff);
		// the first segment's last payload word makes its sum with the
		// pseudo-header's all ones
		std::size_t at = w.hlen + 998;
		set16(s.pkt, at, 0);
		bytes seg = model(s, w, 0, 1000);
		std::size_t len = seg.size() - w.l4;
		std::uint16_t rest = folded(sumof(&seg[w.l4], len, pseudo(&seg[w.ip], len, udp)));
		set16(s.pkt, at, static_cast<std::uint16_t>(~rest));
		batches b = cutall(s);
		ASSERT_EQ(b.segs.size(), 2u) << version;
		EXPECT_EQ(get16(&b.segs[0][w.l4 + 6]), 0xFFFF) << version;
		EXPECT_TRUE(checksumvalid(b.segs[0], w.ip)) << version;
	}
}

// from names where the payload goes on: the segments from there carry the
// sequence numbers and ids of their place in the whole.
TEST(Gso, StartsWhereFromSays)
{
	superpacket s = tso(packet{.payload = 4000, .seq = 100, .id = 7, .counted = true}, 1000);
	bytes out(gsoroom);
	auto c = gso_cut(headerof(s), s.pkt, s.t, 2000, out, 0);
	ASSERT_TRUE(c);
	ASSERT_EQ(c->count, 2u);
	EXPECT_EQ(c->next, 0u);
	bytes first(out.begin() + static_cast<long>(c->off[0]), out.begin() + static_cast<long>(c->off[0] + c->len[0]));
	EXPECT_EQ(get32(first, 20 + 4), 2100u);
	EXPECT_EQ(get16(&first[4]), 9);
	EXPECT_EQ(bytes(first.begin() + 52, first.end()), bytes(s.pkt.begin() + 52 + 2000, s.pkt.begin() + 52 + 3000));
}

// Headroom of any size stays in front of every segment, untouched (cutall
// looks at every byte around them).
TEST(Gso, LeavesTheHeadroomAlone)
{
	superpacket s = framed(vlan4, packet{.payload = 20000, .counted = true}, 300);
	for (std::size_t headroom : {0, 1, 4, 8, 100}) {
		batches b = cutall(s, headroom);
		EXPECT_TRUE(b.whole) << headroom;
		EXPECT_EQ(b.segs.size(), 67u) << headroom;
	}
}

// A buffer too small for a whole batch takes the segments that fit, and
// the rest follows from next; one too small for a single segment takes
// nothing.
TEST(Gso, TooSmallABufferTakesWhatFits)
{
	superpacket s = tso(packet{.payload = 4500, .counted = true}, 1000);
	std::size_t seg = 52 + 1000;
	batches b = cutall(s, 8, 2 * (8 + seg) + 7);
	ASSERT_TRUE(b.whole);
	EXPECT_EQ(b.from, (std::vector<std::size_t>{0, 2000, 4000}));
	bytes joined;
	for (const bytes &g : b.segs)
		joined.insert(joined.end(), g.begin() + 52, g.end());
	EXPECT_EQ(joined, bytes(s.pkt.begin() + 52, s.pkt.end()));

	for (std::size_t room : {std::size_t{0}, 8 + seg - 1}) {
		bytes out(room, unwritten);
		EXPECT_EQ(gso_cut(headerof(s), s.pkt, s.t, 0, out, 8), std::nullopt) << room;
		EXPECT_EQ(out, bytes(room, unwritten)) << room;
	}
}

struct dropcase {
	std::string name;
	vnethdr hdr;
	bytes pkt;
	shape t;
	std::size_t from = 0;
};

// A read to drop, made of a super-packet whose header or bytes change
// gives it away.
dropcase dropped(std::string name, const superpacket &s, const std::function<void(vnethdr &, bytes &)> &change,
		 std::size_t from = 0)
{
	dropcase d{std::move(name), headerof(s), s.pkt, s.t, from};
	change(d.hdr, d.pkt);
	return d;
}

void PrintTo(const dropcase &c, std::ostream *os)
{
	*os << c.name;
}

class Drop : public testing::TestWithParam<dropcase> {};

TEST_P(Drop, GivesNothing)
{
	const dropcase &d = GetParam();
	bytes out(gsoroom);
	EXPECT_EQ(gso_cut(d.hdr, d.pkt, d.t, d.from, out, keyhdrlen), std::nullopt);
}

const superpacket tcp4 = tso(packet{.payload = 4000}, 1000);
const superpacket tcp6 = tso(packet{.version = 6, .payload = 4000}, 1000);
const superpacket udp4 = tso(packet{.proto = udp, .payload = 4000}, 1000);
const superpacket bare4 = tso(packet{.payload = 0, .tcpopts = 0}, 1000);
const superpacket frame4 = framed(typeip4, packet{.payload = 4000}, 1000);
const auto same = [](vnethdr &, bytes &) {};

INSTANTIATE_TEST_SUITE_P(Reads, Drop, testing::Values(
	dropped("nosegmentation", tcp4, [](vnethdr &h, bytes &) { h[vnetgsooff] = gsonone; }),
	dropped("ecnalone", tcp4, [](vnethdr &h, bytes &) { h[vnetgsooff] = gsoecn; }),
	dropped("udpfragmentationtype", udp4, [](vnethdr &h, bytes &) { h[vnetgsooff] = 3; }),
	dropped("unknowntype", tcp4, [](vnethdr &h, bytes &) { h[vnetgsooff] = 6; }),
	dropped("tcpv4onipv6", tcp6, [](vnethdr &h, bytes &) { h[vnetgsooff] = gsotcpv4; }),
	dropped("tcpv6onipv4", tcp4, [](vnethdr &h, bytes &) { h[vnetgsooff] = gsotcpv6; }),
	dropped("udptypeontcp", tcp4, [](vnethdr &h, bytes &) { h[vnetgsooff] = udpl4; }),
	dropped("tcptypeonudp", udp4, [](vnethdr &h, bytes &) { h[vnetgsooff] = gsotcpv4; }),
	dropped("segmentsizezero", tcp4, [](vnethdr &h, bytes &) { setle16(h, vnetgsosizeoff, 0); }),
	dropped("ip4lengthlonger", tcp4, [](vnethdr &, bytes &b) { set16(b, 2, b.size() + 1); }),
	dropped("ip4lengthshorter", tcp4, [](vnethdr &, bytes &b) { set16(b, 2, b.size() - 1); }),
	dropped("ip4headerlengthpastpacket", bare4, [](vnethdr &, bytes &b) { b[0] = 0x4F; }),
	dropped("ip6lengthlonger", tcp6, [](vnethdr &, bytes &b) { set16(b, 4, b.size() - 39); }),
	dropped("ip6lengthshorter", tcp6, [](vnethdr &, bytes &b) { set16(b, 4, b.size() - 41); }),
	dropped("cutshort", tcp4, [](vnethdr &, bytes &b) { b.pop_back(); }),
	dropped("tcpheadercut", bare4, [](vnethdr &, bytes &b) { b.resize(39); set16(b, 2, 39); }),
	dropped("tcpdataoffsetpastend", bare4, [](vnethdr &, bytes &b) { b[32] = 0x60; }),
	dropped("tcpdataoffsetbelowheader", tcp4, [](vnethdr &, bytes &b) { b[32] = 0x40; }),
	dropped("fragment", tso(packet{.payload = 4000, .fragment = true}, 1000), same),
	dropped("fragmentoffset", tcp4, [](vnethdr &, bytes &b) { b[7] = 0x01; }),
	dropped("notip", tcp4, [](vnethdr &, bytes &b) { b[0] = 0x55; }),
	dropped("empty", tcp4, [](vnethdr &, bytes &b) { b.clear(); }),
	dropped("headerspastthelimit",
		tso(packet{.version = 6, .payload = 3000, .tcpopts = 20, .hopbyhop = 184}, 1000), same),
	dropped("ethernetheaderspastthelimit",
		framed(qinq6, packet{.version = 6, .payload = 3000, .tcpopts = 20, .hopbyhop = 160}, 1000), same),
	dropped("frommisaligned", tcp4, same, 1),
	dropped("fromoneintoasegment", tcp4, same, 1001),
	dropped("frompasttheend", tcp4, same, 4000),
	dropped("fromfarpasttheend", tcp4, same, 100000),
	dropped("ipinanethernettunnel", superpacket{tcp4.pkt, 0, ethtun, gsotcpv4, 1000}, same),
	dropped("frameinaniptunnel", superpacket{frame4.pkt, frame4.ipoff, iptun, gsotcpv4, 1000}, same),
	dropped("arp", framed(bytes{0x08, 0x06}, packet{.payload = 4000}, 1000), same),
	dropped("threetags", framed(join(dot1q, qinq6), packet{.version = 6, .payload = 4000}, 1000), same)),
	[](const auto &info) { return info.param.name; });

// A TCP segment or UDP datagram over IPv6 whose routing header has a hop
// left is checksummed by its sender over the pseudo-header of its final
// destination, the routing header's last address, and the kernel's
// segmentation keeps to that: it builds each segment's sum from the
// partial sum the super-packet carries, as gso_cut does: a sum of the IPv6
// header's destination, the next hop, would fail at the final one.
TEST(Gso, RoutingHeaderSumsOverTheFinalDestination)
{
	// a type 2 routing header (24 bytes) in the place of the hop-by-hop one
	superpacket s = tso(packet{.version = 6, .payload = 3000, .hopbyhop = 24}, 1000);
	bytes &b = s.pkt;
	const bytes final{0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
	b[6] = 43;
	b[42] = 2, b[43] = 1; // routing type, segments left
	std::copy(final.begin(), final.end(), b.begin() + 48);
	std::size_t l4 = 64, len = b.size() - l4;
	std::uint32_t finalpseudo = sumof(&b[8], 16) + sumof(final.data(), 16) + tcp + static_cast<std::uint32_t>(len);
	set16(b, l4 + 16, folded(finalpseudo));
	batches cuts = cutall(s);
	ASSERT_EQ(cuts.segs.size(), 3u);
	for (const bytes &seg : cuts.segs) {
		std::size_t n = seg.size() - l4;
		std::uint32_t ps = sumof(&seg[8], 16) + sumof(final.data(), 16) + tcp + static_cast<std::uint32_t>(n);
		EXPECT_EQ(folded(sumof(&seg[l4], n, ps)), 0xFFFF);
	}
}

// The peer's segments, as gso_cut makes them of s.
std::vector<bytes> segmentsof(const superpacket &s)
{
	return cutall(s, 0).segs;
}

// What the relay writes of a closed train behind its header: its headers,
// then each segment's payload where it was received.
bytes written(const train &tr)
{
	bytes b(tr.head.begin(), tr.head.begin() + static_cast<long>(tr.headlen));
	for (std::size_t i = 0; i < tr.segs; i++)
		b.insert(b.end(), tr.data[i].begin(), tr.data[i].end());
	return b;
}

// Completes the checksum as the kernel completes that of a packet written
// behind h: the sum from csum_start on, over a field that holds the
// pseudo-header's sum, complemented into it.
void complete(bytes &pkt, const vnethdr &h)
{
	std::size_t start = le16(h, vnetcsumstartoff), at = start + le16(h, vnetcsumoffoff);
	set16(pkt, at, static_cast<std::uint16_t>(~folded(sumof(&pkt[start], pkt.size() - start))));
}

struct joincase {
	std::string name;
	superpacket s;
};

void PrintTo(const joincase &c, std::ostream *os)
{
	*os << c.name;
}

class Join : public testing::TestWithParam<joincase> {};

// Segments cut from a super-packet and joined again give the super-packet
// back, byte for byte (it carries the pseudo-header's sum, as the kernel
// hands one over), behind a header that asks for the same cut.
TEST_P(Join, GivesBackTheSuperPacket)
{
	const superpacket &s = GetParam().s;
	where w = whereof(s.pkt, s.ipoff);
	std::vector<bytes> segs = segmentsof(s);
	ASSERT_GE(segs.size(), 2u);
	train tr{};
	for (std::size_t k = 0; k < segs.size(); k++)
		ASSERT_TRUE(train_take(tr, segs[k], s.t)) << "segment " << k;
	vnethdr h = train_close(tr);
	bytes got = written(tr);
	EXPECT_EQ(got, s.pkt);
	EXPECT_EQ(get16(&got[w.l4 + 16]), folded(pseudo(&got[w.ip], got.size() - w.l4, tcp)));
	EXPECT_EQ(h[vnetflagsoff], vnetneedscsum);
	EXPECT_EQ(h[vnetgsooff], w.six ? gsotcpv6 : gsotcpv4);
	EXPECT_EQ(le16(h, vnethdrlenoff), w.hlen);
	EXPECT_EQ(le16(h, vnetgsosizeoff), s.gso);
	EXPECT_EQ(le16(h, vnetcsumstartoff), w.l4);
	EXPECT_EQ(le16(h, vnetcsumoffoff), 16u);
	complete(got, h);
	EXPECT_TRUE(checksumvalid(got, w.ip));
}

const superpacket longest4 = tso(packet{.payload = 65535 - 52, .counted = true}, 5953);
const superpacket longest6 = tso(packet{.version = 6, .payload = 65535 - 32, .counted = true}, 5039);

INSTANTIATE_TEST_SUITE_P(Trains, Join, testing::Values(
	joincase{"tcp4", tso(packet{.payload = 4000, .counted = true}, 1448)},
	joincase{"tcp4exactmultiple", tso(packet{.payload = 3 * 1448, .counted = true}, 1448)},
	joincase{"tcp4withoutoptions", tso(packet{.payload = 4000, .tcpopts = 0, .counted = true}, 1460)},
	joincase{"tcp4ecnmarked", tso(packet{.payload = 4000, .tos = 0x02, .counted = true}, 1448)},
	joincase{"tcp4acrossthewraps", tso(packet{.payload = 4000, .seq = 0xFFFFF800, .id = 0xFFFE}, 1000)},
	joincase{"tcp6", tso(packet{.version = 6, .payload = 5000, .counted = true}, 1428)},
	joincase{"tcp4vlan", framed(vlan4, packet{.payload = 4000, .counted = true}, 1448)},
	joincase{"tcp6twotags", framed(qinq6, packet{.version = 6, .payload = 5000, .counted = true}, 1428)},
	joincase{"trainmax", tso(packet{.payload = trainmax * 100, .counted = true}, 100)},
	joincase{"tcp4longest", longest4},
	joincase{"tcp6longest", longest6}),
	[](const auto &info) { return info.param.name; });

// The segment that follows seg in its flow, n bytes of it.
bytes after(const bytes &seg, const where &w, std::size_t n)
{
	bytes next(seg.begin(), seg.begin() + static_cast<long>(w.hlen));
	next.resize(w.hlen + n, 0x5A);
	set32(next, w.l4 + 4, get32(seg, w.l4 + 4) + static_cast<std::uint32_t>(seg.size() - w.hlen));
	if (w.six) {
		set16(next, w.ip + 4, next.size() - w.ip - 40);
	} else {
		set16(next, w.ip + 2, next.size() - w.ip);
		set16(next, w.ip + 4, static_cast<std::uint16_t>(get16(&seg[w.ip + 4]) + 1));
	}
	return next;
}

// seg with n bytes of payload, its IP length with it.
void repayload(bytes &seg, const where &w, std::size_t n)
{
	seg.resize(w.hlen + n, 0x5A);
	if (w.six)
		set16(seg, w.ip + 4, seg.size() - w.ip - 40);
	else
		set16(seg, w.ip + 2, seg.size() - w.ip);
}

using segments = std::vector<bytes>;

struct refusal {
	std::string name;
	std::function<void(segments &, const where &)> change;
	std::size_t taken; // segments joined before one is refused
	superpacket s;
	bool resummed = true; // the change's sums made right again
};

void PrintTo(const refusal &c, std::ostream *os)
{
	*os << c.name;
}

class Refusal : public testing::TestWithParam<refusal> {};

// Segments are taken in order until one is refused: the ones taken still
// go as one whole train, its payload theirs, its sums completing right,
// PSH or FIN of its last kept; one segment alone goes as it came, behind
// an empty header.
TEST_P(Refusal, EndsTheTrainWhereGroWould)
{
	const refusal &r = GetParam();
	segments segs = segmentsof(r.s);
	where w = whereof(r.s.pkt, r.s.ipoff);
	r.change(segs, w);
	if (r.resummed)
		for (bytes &seg : segs)
			resum(seg, w.ip);
	train tr{};
	std::size_t taken = 0;
	while (taken < segs.size() && train_take(tr, segs[taken], r.s.t))
		taken++;
	ASSERT_EQ(taken, r.taken);
	ASSERT_EQ(tr.segs, r.taken);
	if (taken == 0)
		return;
	vnethdr h = train_close(tr);
	bytes got = written(tr);
	if (taken == 1) {
		EXPECT_EQ(h, vnethdr{});
		EXPECT_EQ(got, segs[0]);
		return;
	}
	bytes payload;
	for (std::size_t k = 0; k < taken; k++)
		payload.insert(payload.end(), segs[k].begin() + static_cast<long>(w.hlen), segs[k].end());
	ASSERT_EQ(got.size(), w.hlen + payload.size());
	EXPECT_EQ(bytes(got.begin() + static_cast<long>(w.hlen), got.end()), payload);
	EXPECT_EQ(std::size_t{get16(&got[w.ip + (w.six ? 4 : 2)])}, got.size() - w.ip - (w.six ? 40 : 0));
	EXPECT_TRUE(headersumvalid(got, w.ip));
	EXPECT_EQ(got[w.l4 + 13], segs[0][w.l4 + 13] | (segs[taken - 1][w.l4 + 13] & (psh | fin)));
	EXPECT_EQ(le16(h, vnetgsosizeoff), segs[0].size() - w.hlen);
	complete(got, h);
	EXPECT_TRUE(checksumvalid(got, w.ip));
}

// Four segments of 1000 bytes: the flow every refusal changes.
const superpacket four4 = tso(packet{.payload = 4000, .counted = true}, 1000);
const superpacket four6 = tso(packet{.version = 6, .payload = 4000, .counted = true}, 1000);
const superpacket fourvlan = framed(vlan4, packet{.payload = 4000, .counted = true}, 1000);

// seg k's TCP flags with bits added.
auto flag(std::size_t k, std::uint8_t bits)
{
	return [k, bits](segments &s, const where &w) { s[k][w.l4 + 13] |= bits; };
}

// seg k's byte at (from the IP header on) changed by xor.
auto ipbyte(std::size_t k, std::size_t at, std::uint8_t x)
{
	return [k, at, x](segments &s, const where &w) { s[k][w.ip + at] ^= x; };
}

auto tcpbyte(std::size_t k, std::size_t at, std::uint8_t x)
{
	return [k, at, x](segments &s, const where &w) { s[k][w.l4 + at] ^= x; };
}

INSTANTIATE_TEST_SUITE_P(Rules, Refusal, testing::Values(
	refusal{"allfour", [](segments &, const where &) {}, 4, four4},
	refusal{"badchecksum", tcpbyte(1, 16, 0x01), 1, four4, false},
	refusal{"badchecksumfirst", tcpbyte(0, 16, 0x01), 0, four4, false},
	refusal{"badchecksumipv6", tcpbyte(2, 17, 0x80), 2, four6, false},
	refusal{"syn", flag(1, syn), 1, four4},
	refusal{"synfirst", flag(0, syn), 0, four4},
	refusal{"rst", flag(2, rst), 2, four4},
	refusal{"urg", flag(1, urg), 1, four4},
	refusal{"cwr", flag(1, cwr), 1, four4},
	refusal{"cwrfirst", flag(0, cwr), 0, four4},
	refusal{"pshfirst", flag(0, psh), 0, four4},
	refusal{"finfirst", flag(0, fin), 0, four4},
	refusal{"pshendsit", flag(1, psh), 2, four4},
	refusal{"finendsit", flag(2, fin), 3, four4},
	refusal{"pshfinlast", flag(3, psh | fin), 4, four4},
	refusal{"pshendsitipv6", flag(2, psh), 3, four6},
	refusal{"seqgap", [](segments &s, const where &w) { set32(s[2], w.l4 + 4, get32(s[2], w.l4 + 4) + 1); }, 2,
		four4},
	refusal{"seqrepeated", [](segments &s, const where &) { s[2] = s[1]; }, 2, four4},
	refusal{"seqgapipv6", [](segments &s, const where &w) { set32(s[1], w.l4 + 4, get32(s[1], w.l4 + 4) - 1); },
		1, four6},
	refusal{"otherack", tcpbyte(2, 11, 0x01), 2, four4},
	refusal{"otherwindow", tcpbyte(2, 15, 0x01), 2, four4},
	refusal{"othertimestamp", tcpbyte(2, 20 + 7, 0x01), 2, four4},
	refusal{"otherurgentpointer", tcpbyte(2, 19, 0x01), 2, four4},
	refusal{"othersourceport", tcpbyte(2, 1, 0x01), 2, four4},
	refusal{"otherdestinationport", tcpbyte(2, 3, 0x01), 2, four4},
	refusal{"ce", ipbyte(2, 1, 0x03), 2, four4},
	refusal{"otherdscp", ipbyte(2, 1, 0x20), 2, four4},
	refusal{"otherttl", ipbyte(2, 8, 0x01), 2, four4},
	refusal{"dfcleared", ipbyte(2, 6, 0x40), 2, four4},
	refusal{"othersource", ipbyte(2, 15, 0x01), 2, four4},
	refusal{"otherdestination", ipbyte(2, 19, 0x01), 2, four4},
	refusal{"idnotnext", [](segments &s, const where &w) { set16(s[2], w.ip + 4, get16(&s[2][w.ip + 4]) + 1); },
		2, four4},
	refusal{"idrepeated", [](segments &s, const where &w) { set16(s[1], w.ip + 4, get16(&s[0][w.ip + 4])); }, 1,
		four4},
	refusal{"ipv6ce", ipbyte(2, 1, 0x30), 2, four6},
	refusal{"ipv6otherflowlabel", ipbyte(2, 3, 0x01), 2, four6},
	refusal{"ipv6otherhoplimit", ipbyte(2, 7, 0x01), 2, four6},
	refusal{"ipv6othersource", ipbyte(2, 23, 0x01), 2, four6},
	refusal{"ipv6otherdestination", ipbyte(1, 39, 0x01), 1, four6},
	refusal{"othermac", [](segments &s, const where &) { s[2][5] ^= 0x01; }, 2, fourvlan},
	refusal{"othervlan", [](segments &s, const where &) { s[2][15] ^= 0x01; }, 2, fourvlan},
	refusal{"longerthanthefirst", [](segments &s, const where &w) { repayload(s[1], w, 1001); }, 1, four4},
	refusal{"afterashortone",
		[](segments &s, const where &w) {
			repayload(s[1], w, 999);
			set32(s[2], w.l4 + 4, get32(s[2], w.l4 + 4) - 1);
		},
		2, four4},
	refusal{"pureack", [](segments &s, const where &w) { repayload(s[1], w, 0); }, 1, four4},
	refusal{"pureackfirst", [](segments &s, const where &w) { repayload(s[0], w, 0); }, 0, four4},
	refusal{"udp", [](segments &, const where &) {}, 0, tso(packet{.proto = udp, .payload = 4000}, 1000)},
	refusal{"ip4options", [](segments &, const where &) {}, 0, tso(packet{.payload = 4000, .ipopts = 4}, 1000)},
	refusal{"ip6extensionheader", [](segments &, const where &) {}, 0,
		tso(packet{.version = 6, .payload = 4000, .hopbyhop = 8}, 1000)},
	refusal{"pasttrainmax", [](segments &, const where &) {}, trainmax,
		tso(packet{.payload = (trainmax + 1) * 100, .counted = true}, 100)},
	refusal{"ip4pastthelongestpacket", [](segments &s, const where &w) { s.push_back(after(s.back(), w, 1)); },
		11, longest4},
	refusal{"ip6pastthelongestpacket", [](segments &s, const where &w) { s.push_back(after(s.back(), w, 1)); },
		13, longest6}),
	[](const auto &info) { return info.param.name; });

// A train of one segment is written as the segment came, behind an empty
// header, whichever family and tunnel it came through.
TEST(Train, OneSegmentGoesAsItCame)
{
	for (const superpacket &s : {four4, four6, fourvlan}) {
		segments segs = segmentsof(s);
		train tr{};
		ASSERT_TRUE(train_take(tr, segs[0], s.t));
		EXPECT_EQ(train_close(tr), vnethdr{});
		EXPECT_EQ(written(tr), segs[0]);
	}
}

// A train closed and begun again starts from its new first segment: its
// headers, its size.
TEST(Train, BegunAgainAfterAClose)
{
	segments a = segmentsof(four4);
	segments b = segmentsof(tso(packet{.version = 6, .payload = 1500, .counted = true}, 1000));
	train tr{};
	ASSERT_TRUE(train_take(tr, a[0], iptun));
	ASSERT_TRUE(train_take(tr, a[1], iptun));
	ASSERT_FALSE(train_take(tr, b[0], iptun));
	train_close(tr);
	tr.segs = 0;
	ASSERT_TRUE(train_take(tr, b[0], iptun));
	ASSERT_TRUE(train_take(tr, b[1], iptun));
	vnethdr h = train_close(tr);
	EXPECT_EQ(h[vnetgsooff], gsotcpv6);
	EXPECT_EQ(le16(h, vnetgsosizeoff), 1000u);
	EXPECT_EQ(written(tr), tso(packet{.version = 6, .payload = 1500, .counted = true}, 1000).pkt);
}

} // namespace
