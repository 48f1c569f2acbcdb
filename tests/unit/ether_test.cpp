// A tunnel of Ethernet frames: type 0x6558 alone carries data, an IP type
// comes only in a keepalive, and the ECN field lies behind the Ethernet
// header and its VLAN tags.
#include "gre_ecn.h"
#include "gre_frame.h"

#include "cbpf.h"
#include "datagrams.h"

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr grekey key7{0, 0, 0, 7};
const bytes k7{0, 0, 0, 7};

// Types, alone and behind an 802.1Q tag of VLAN 10.
const bytes dot1qip4{0x81, 0x00, 0x00, 0x0A, 0x08, 0x00};
const bytes typeip4{0x08, 0x00}, typeip6{0x86, 0xDD}, typearp{0x08, 0x06};

// An IPv4 packet of n bytes, as a data packet rather than a keepalive.
bytes ipv4of(std::size_t n)
{
	bytes b = ipv4pkt;
	b.resize(n, 0x5A);
	b[2] = static_cast<std::uint8_t>(n >> 8);
	b[3] = static_cast<std::uint8_t>(n);
	return b;
}

bytes ipv6of(std::size_t n)
{
	bytes b = ipv6pkt;
	b.resize(n, 0x5A);
	return b;
}

// The inner packet of the keepalive another gre of shape t sends: what
// follows its outer GRE header.
bytes keepalivefrom(const shape &t)
{
	std::array<std::uint8_t, kamaxlen> ka;
	std::array<std::uint8_t, ip6addrlen> a{}, b{};
	a[15] = 1;
	b[15] = 2;
	std::size_t len = t.six ? gre_keepalive6(ka, t, a, b) : gre_keepalive4(ka, t, peer(), peer());
	return bytes(ka.begin() + static_cast<long>(t.outlen), ka.begin() + static_cast<long>(len));
}

struct ethcase {
	std::string name;
	bool keyed;                 // the tunnel has key 7 both ways
	std::uint8_t flags0;        // of the received header
	bytes key;                  // what follows its type
	std::uint8_t type0, type1;
	bytes payload;
	bool accepted;
	// The filter lets through more than the test accepts only of IP types,
	// and of those only what is as short as a keepalive.
	bool filtered = accepted;
};

void PrintTo(const ethcase &c, std::ostream *os)
{
	*os << c.name;
}

class Ethernet : public testing::TestWithParam<ethcase> {};

// Over each underlay the acceptance test and the filter come to their
// verdicts, and whatever of an IP type is accepted is a keepalive, which
// the relay answers, or a bare header, the answer to one: no IP packet
// reaches the TAP interface.
TEST_P(Ethernet, BothUnderlays)
{
	const auto &c = GetParam();
	std::size_t hdr = grehdrlen + c.key.size();
	auto key = c.keyed ? std::optional(key7) : std::nullopt;
	// an IP type with something behind its header
	auto iptype = [&] { return c.type0 != 0x65 && c.type0 != 0 && !c.payload.empty(); };
	{
		shape t = makeshape(false, key, key, carries::ethernet);
		bytes d = frame{.flags0 = c.flags0, .type0 = c.type0, .type1 = c.type1, .key = c.key,
				.payload = c.payload}.build();
		auto got = gre_decap(d, peer(), t);
		ASSERT_EQ(got.has_value(), c.accepted) << "ipv4";
		if (got) {
			EXPECT_EQ(got->off, minouter + hdr);
			EXPECT_EQ(got->len, c.payload.size());
			if (iptype()) {
				EXPECT_TRUE(gre_keepalive(std::span(d).subspan(minouter), t)) << "ipv4";
			}
		}
		auto prog = gre_filter(peer(), t);
		ASSERT_LE(prog.len, maxfilter);
		auto kept = cbpf(std::span(prog.code).first(prog.len), d);
		ASSERT_TRUE(kept.has_value()) << "a program the kernel would refuse";
		EXPECT_EQ(*kept != 0, c.filtered) << "ipv4 filter";
	}
	{
		shape t = makeshape(true, key, key, carries::ethernet);
		bytes payload = c.payload;
		// The keepalive rows hold the IPv4 underlay's; the IPv6 one's is
		// its own.
		if (c.name.starts_with("keepalive"))
			payload = keepalivefrom(makeshape(true, key, key));
		frame6 f{.flags0 = c.flags0, .type0 = c.type0, .type1 = c.type1, .key = c.key, .payload = payload};
		if (c.name.starts_with("keepalive"))
			f.type0 = 0x86, f.type1 = 0xDD;
		auto [whole, at] = f.build();
		auto dgram = std::span<const std::uint8_t>(whole).subspan(at);
		auto got = gre_decap6(dgram, peer6, peer6, t);
		ASSERT_EQ(got.has_value(), c.accepted) << "ipv6";
		if (got && iptype()) {
			EXPECT_TRUE(gre_keepalive(dgram, t)) << "ipv6";
		}
		auto prog = gre_filter6(peer6, t);
		ASSERT_LE(prog.len, maxfilter);
		auto kept = cbpf(std::span(prog.code).first(prog.len), dgram, whole);
		ASSERT_TRUE(kept.has_value()) << "a program the kernel would refuse";
		EXPECT_EQ(*kept != 0, c.filtered) << "ipv6 filter";
		if (*kept != 0) {
			EXPECT_GE(*kept, maxdatagram);
		}
	}
}

std::vector<ethcase> ethcases()
{
	const shape peer4 = makeshape(false, std::nullopt, std::nullopt);
	const shape keyedpeer4 = makeshape(false, key7, key7);
	bytes frame4 = ether(typeip4, ipv4pkt);
	return {
		{"ethernet", false, 0, {}, 0x65, 0x58, frame4, true},
		{"ethernetarp", false, 0, {}, 0x65, 0x58, ether(typearp, bytes(28, 1)), true},
		{"ethernetvlan", false, 0, {}, 0x65, 0x58, ether(dot1qip4, ipv4pkt), true},
		{"ethernetlong", false, 0, {}, 0x65, 0x58, ether(typeip4, ipv4of(1462)), true},
		{"ethernetkeyed", true, 0x20, k7, 0x65, 0x58, frame4, true},
		{"ethernetwrongkey", true, 0x20, {0, 0, 0, 8}, 0x65, 0x58, frame4, false},
		{"ethernetunkeyedinkeyed", true, 0, {}, 0x65, 0x58, frame4, false},
		{"ethernetkeyedinunkeyed", false, 0x20, k7, 0x65, 0x58, frame4, false},
		{"ethernetchecksum", false, 0x80, {0, 0, 0, 0}, 0x65, 0x58, frame4, false},
		{"ethernetversion1", false, 0, {}, 0x65, 0x59, frame4, false},
		{"bareheader", false, 0, {}, 0, 0, {}, true},
		{"keyedbareheader", true, 0x20, k7, 0, 0, {}, true},
		// the answer to an IPv6 keepalive
		{"bareheaderipv6", false, 0, {}, 0x86, 0xDD, {}, true},
		{"keyedbareheaderipv6", true, 0x20, k7, 0x86, 0xDD, {}, true},
		{"keepalive", false, 0, {}, 0x08, 0x00, keepalivefrom(peer4), true},
		{"keepalivekeyed", true, 0x20, k7, 0x08, 0x00, keepalivefrom(keyedpeer4), true},
		// IP packets are the other mode's: refused, and the filter
		// keeps out all but those as short as a keepalive.
		{"ipv4", false, 0, {}, 0x08, 0x00, ipv4of(100), false},
		{"ipv6", false, 0, {}, 0x86, 0xDD, ipv6of(100), false},
		{"ipv4keyed", true, 0x20, k7, 0x08, 0x00, ipv4of(100), false},
		{"ipv4short", false, 0, {}, 0x08, 0x00, ipv4pkt, false, true},
		{"ipv4longestkeepalive", false, 0, {}, 0x08, 0x00, ipv4of(kamaxinner), false, true},
		{"ipv4pastkeepalive", false, 0, {}, 0x08, 0x00, ipv4of(kamaxinner + 1), false},
		{"typearp", false, 0, {}, 0x08, 0x06, bytes(28, 1), false},
		{"typezeropayload", false, 0, {}, 0, 0, frame4, false},
	};
}

INSTANTIATE_TEST_SUITE_P(Frames, Ethernet, testing::ValuesIn(ethcases()),
	[](const auto &info) { return info.param.name; });

// Every frame goes out whole behind type 0x6558, whatever it holds; one
// shorter than an Ethernet header is no frame.
TEST(EthernetEncap, TypeTeb)
{
	struct row {
		const char *name;
		shape t;
		bytes packet;
		bytes header; // empty: refused
	};
	const bytes teb{0x00, 0x00, 0x65, 0x58};
	const row rows[] = {
		{"ipv4", makeshape(false, std::nullopt, std::nullopt, carries::ethernet), ether(typeip4, ipv4pkt), teb},
		{"ipv6underlay", makeshape(true, std::nullopt, std::nullopt, carries::ethernet), ether(typeip6, ipv6pkt), teb},
		{"arp", makeshape(false, std::nullopt, std::nullopt, carries::ethernet), ether(typearp, bytes(28, 1)), teb},
		// A destination address that starts like an IPv5 packet.
		{"anyfirstbyte", makeshape(false, std::nullopt, std::nullopt, carries::ethernet), bytes(14, 0x55), teb},
		{"keyed", makeshape(false, std::nullopt, key7, carries::ethernet), ether(typeip4, ipv4pkt),
		 {0x20, 0x00, 0x65, 0x58, 0, 0, 0, 7}},
		{"headeronly", makeshape(false, std::nullopt, std::nullopt, carries::ethernet), bytes(14, 0), teb},
		{"belowheader", makeshape(false, std::nullopt, std::nullopt, carries::ethernet), bytes(13, 0), {}},
	};
	for (const auto &r : rows) {
		std::array<std::uint8_t, bufsize> buf{};
		std::copy(r.packet.begin(), r.packet.end(), buf.begin() + static_cast<long>(r.t.outlen));
		auto len = gre_encap(buf, r.packet.size(), r.t);
		ASSERT_EQ(len.has_value(), !r.header.empty()) << r.name;
		if (!len)
			continue;
		EXPECT_EQ(*len, r.packet.size() + r.header.size()) << r.name;
		EXPECT_TRUE(std::equal(r.header.begin(), r.header.end(), buf.begin())) << r.name;
	}
}

// An ECT(0) IPv4 packet with a valid header checksum.
bytes ect0ipv4()
{
	bytes b = ipv4pkt;
	b[1] = ect0;
	std::uint16_t c = static_cast<std::uint16_t>(~headersum(b.data(), b.size()));
	b[10] = static_cast<std::uint8_t>(c >> 8);
	b[11] = static_cast<std::uint8_t>(c);
	return b;
}

struct ipcase {
	const char *name;
	bytes frame;
	std::optional<std::size_t> off; // where the IP packet starts
};

// The IP packet behind the header and up to two tags, each of either kind;
// a frame of another type, a third tag or a cut one hold none.
TEST(EthernetIp, BehindTags)
{
	const shape t = makeshape(false, std::nullopt, std::nullopt, carries::ethernet);
	bytes ip = ect0ipv4();
	const ipcase cases[] = {
		{"ipv4", ether(typeip4, ip), 14},
		{"ipv6", ether(typeip6, ipv6pkt), 14},
		{"dot1q", ether(dot1qip4, ip), 18},
		{"qinq", ether(bytes{0x88, 0xA8, 0x00, 0x14, 0x81, 0x00, 0x00, 0x0A, 0x08, 0x00}, ip), 22},
		{"dot1qdot1q", ether(bytes{0x81, 0x00, 0x00, 0x0A, 0x81, 0x00, 0x00, 0x0B, 0x86, 0xDD}, ipv6pkt), 22},
		{"threetags",
		 ether(bytes{0x88, 0xA8, 0, 1, 0x81, 0x00, 0, 2, 0x81, 0x00, 0, 3, 0x08, 0x00}, ip), std::nullopt},
		{"arp", ether(typearp, bytes(28, 1)), std::nullopt},
		{"arpinvlan", ether(bytes{0x81, 0x00, 0x00, 0x0A, 0x08, 0x06}, bytes(28, 1)), std::nullopt},
		{"noetype", bytes(macs), std::nullopt},
		{"tagcut", ether(bytes{0x81, 0x00, 0x00, 0x0A}, {}), std::nullopt},
	};
	for (const auto &c : cases) {
		bytes f = c.frame;
		auto got = gre_ippacket(f, t);
		ASSERT_EQ(got.has_value(), c.off.has_value()) << c.name;
		if (got) {
			EXPECT_EQ(got->data(), f.data() + *c.off) << c.name;
			EXPECT_EQ(got->size(), f.size() - *c.off) << c.name;
		}
	}
	// In a tunnel of IP packets the payload is the packet.
	bytes f = ip;
	auto whole = gre_ippacket(f, makeshape(false, std::nullopt, std::nullopt));
	ASSERT_TRUE(whole);
	EXPECT_EQ(whole->data(), f.data());
	EXPECT_EQ(whole->size(), f.size());
}

// A congestion mark reaches the IPv4 packet behind two tags, its checksum
// kept valid, and the marks of the packet go out on the outer header.
TEST(EthernetIp, CongestionMarksBehindTags)
{
	const shape t = makeshape(false, std::nullopt, std::nullopt, carries::ethernet);
	bytes f = ether(bytes{0x88, 0xA8, 0x00, 0x14, 0x81, 0x00, 0x00, 0x0A, 0x08, 0x00}, ect0ipv4());
	auto ip = gre_ippacket(f, t);
	ASSERT_TRUE(ip);
	EXPECT_EQ(ecn_encap(*ip), ect0);
	ASSERT_TRUE(ecn_decap(ce, *ip));
	EXPECT_EQ(f[22 + 1] & ecnmask, ce);
	EXPECT_EQ(headersum(&f[22], 20), 0xFFFF);
}

} // namespace
