// GRE in UDP: whom a datagram is taken from, the socket filter that sees
// it from its UDP header on, following the peer, the port, and the
// keepalive with a UDP datagram inside.
#include "gre_frame.h"
#include "gre_shape.h"
#include "gre_udp.h"

#include "cbpf.h"
#include "datagrams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

constexpr grekey key7{0, 0, 0, 7};
const bytes k7{0, 0, 0, 7};
const bytes etherpkt = [] {
	bytes b{0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
	b.insert(b.end(), ipv4pkt.begin(), ipv4pkt.end());
	return b;
}();

// A received UDP datagram and the IP header in front of it, as the
// kernel's socket holds them, over either underlay.
struct udpgram {
	int flip = -1;                  // a byte of the peer's address changed: a stranger's
	bool options = false;           // IPv4 options, or an IPv6 destination option
	std::uint16_t sport = greudpport;
	std::uint8_t flags0 = 0, flags1 = 0;
	std::uint8_t type0 = 0x08, type1 = 0x00;
	bytes key = {};                 // whatever follows the type
	bytes payload = ipv4pkt;
	std::optional<std::size_t> cut; // bytes of the UDP datagram there; all when unset

	std::array<std::uint8_t, 4> src4() const
	{
		auto a = peerip;
		if (flip >= 0)
			a[static_cast<std::size_t>(flip) % a.size()] ^= 0x01;
		return a;
	}

	addr6 src6() const
	{
		return flip >= 0 ? differing(static_cast<std::size_t>(flip) % ip6addrlen) : peer6;
	}

	// The whole IP datagram, and where its UDP header starts.
	std::pair<bytes, std::size_t> build(bool six) const
	{
		bytes udp(udphdrlen, 0);
		put16(&udp[0], sport);
		put16(&udp[2], greudpport);
		udp.insert(udp.end(), {flags0, flags1, type0, type1});
		udp.insert(udp.end(), key.begin(), key.end());
		udp.insert(udp.end(), payload.begin(), payload.end());
		put16(&udp[udplenoff], static_cast<std::uint16_t>(udp.size()));
		bytes d;
		if (six) {
			d.assign(ip6hdrlen, 0);
			d[0] = 0x60;
			d[ip6nextoff] = options ? nextdestopts : ipprotoudp;
			d[ip6hopoff] = 64;
			auto s = src6();
			std::copy(s.begin(), s.end(), d.begin() + ip6srcoff);
			d[39] = 1; // the destination, this host: never looked at
			if (options) {
				d.insert(d.end(), encaplimit.begin(), encaplimit.end());
				d[ip6hdrlen] = ipprotoudp;
			}
			put16(&d[ip6lenoff], static_cast<std::uint16_t>(d.size() - ip6hdrlen + udp.size()));
		} else {
			d.assign(minouter, 0);
			if (options)
				d.insert(d.end(), 4, 0x01); // four no-operations
			d[0] = static_cast<std::uint8_t>(0x40 | d.size() / 4);
			put16(&d[2], static_cast<std::uint16_t>(d.size() + udp.size()));
			d[ttloff] = 64;
			d[protooff] = ipprotoudp;
			auto s = src4();
			std::copy(s.begin(), s.end(), d.begin() + srcoff);
			std::copy(peerip.begin(), peerip.end(), d.begin() + dstoff);
			d[dstoff + 3] = 1;
		}
		std::size_t at = d.size();
		d.insert(d.end(), udp.begin(), udp.end());
		if (cut)
			d.resize(at + *cut);
		return {d, at};
	}
};

// The socket address the kernel gives for the sender of g.
sockaddrs sender(const udpgram &g, bool six)
{
	sockaddrs a{};
	if (six) {
		a.v6.sin6_family = AF_INET6;
		auto s = g.src6();
		memcpy(&a.v6.sin6_addr, s.data(), ip6addrlen);
	} else {
		a.v4.sin_family = AF_INET;
		auto s = g.src4();
		memcpy(&a.v4.sin_addr, s.data(), s.size());
	}
	setport(a, g.sport);
	return a;
}

sockaddrs peeraddr(bool six)
{
	udpgram g;
	return sender(g, six);
}

// The inner packet of the keepalive a peer of t's keys sends over IPv4:
// what follows its outer GRE header, in UDP or over protocol 47.
bytes keepaliveof(const shape &t, bool udp)
{
	std::optional<grekey> key = (t.inflags & keybit) != 0 ? std::optional(key7) : std::nullopt;
	shape from = makeshape(false, key, key, carries::ip, udp ? std::optional(t.port) : std::nullopt);
	std::array<std::uint8_t, kamaxlen> ka;
	std::size_t len = gre_keepalive4(ka, from, peer(), peer());
	return bytes(ka.begin() + static_cast<long>(from.outlen), ka.begin() + static_cast<long>(len));
}

// The datagram the peer of t sends: t's header, key and all, and what t
// carries.
udpgram good(const shape &t)
{
	udpgram g;
	if ((t.inflags & keybit) != 0) {
		g.flags0 = 0x20;
		g.key = k7;
	}
	if (t.ether) {
		g.type0 = 0x65;
		g.type1 = 0x58;
		g.payload = etherpkt;
	}
	return g;
}

using verdict = std::function<bool(const shape &)>;
const verdict always = [](const shape &) { return true; };
const verdict never = [](const shape &) { return false; };
const verdict ifany = [](const shape &t) { return t.follow == follows::any; };
const verdict ifip = [](const shape &t) { return !t.ether; };
const verdict ifkeyed = [](const shape &t) { return (t.inflags & keybit) != 0; };
const verdict ifunkeyed = [](const shape &t) { return (t.inflags & keybit) == 0; };

struct udpcase {
	std::string name;
	std::function<void(udpgram &, const shape &)> change;
	verdict accepted;
	// The filter lets through more than the test accepts only in a
	// tunnel of Ethernet frames, of an IP type as short as a keepalive.
	verdict filtered = accepted;
};

void PrintTo(const udpcase &c, std::ostream *os)
{
	*os << c.name;
}

// Every tunnel in UDP the options make: keyed (-K 7) or not, of IP
// packets or Ethernet frames (-e), following nothing, the port (-r) or,
// with its input key, any address (-R).
std::vector<shape> udpshapes(bool six)
{
	std::vector<shape> shapes;
	for (carries what : {carries::ip, carries::ethernet})
		for (bool keyed : {false, true})
			for (follows f : {follows::none, follows::port, follows::any})
				if (keyed || f != follows::any)
					shapes.push_back(makeshape(six, keyed ? std::optional(key7) : std::nullopt,
								   keyed ? std::optional(key7) : std::nullopt, what,
								   greudpport, f));
	return shapes;
}

std::string nameof(const shape &t)
{
	const char *follow[] = {"none", "port", "any"};
	return std::string(t.six ? "ipv6" : "ipv4") + (t.ether ? " ethernet" : " ip") +
	       ((t.inflags & keybit) != 0 ? " keyed" : "") + " follows " + follow[static_cast<int>(t.follow)];
}

class Udp : public testing::TestWithParam<udpcase> {};

// What the relay takes (a sender that may be the peer, and a GRE header
// behind the UDP one that the test accepts) and what the socket filter
// lets through agree, in every shape over both underlays.
TEST_P(Udp, AcceptanceAndFilterAgree)
{
	const auto &c = GetParam();
	for (bool six : {false, true}) {
		for (const shape &t : udpshapes(six)) {
			SCOPED_TRACE(nameof(t));
			udpgram g = good(t);
			c.change(g, t);
			auto [whole, at] = g.build(six);
			auto udp = std::span<const std::uint8_t>(whole).subspan(at);
			auto gre = udp.size() < udphdrlen ? udp.last(0) : udp.subspan(udphdrlen);
			std::optional<inner> got;
			if (udp_sender(sender(g, six), peeraddr(six), t))
				got = gre_decapat(gre, t);
			ASSERT_EQ(got.has_value(), c.accepted(t));
			if (got) {
				EXPECT_EQ(got->off, t.inlen);
				EXPECT_EQ(got->len, gre.size() - t.inlen);
			}
			auto prog = six ? gre_filter6(peer6, t) : gre_filter(peer(), t);
			ASSERT_LE(prog.len, maxfilter);
			auto kept = cbpf(std::span(prog.code).first(prog.len), udp, whole);
			ASSERT_TRUE(kept.has_value()) << "a program the kernel would refuse";
			EXPECT_EQ(*kept != 0, c.filtered(t)) << "filter";
			if (*kept != 0) {
				EXPECT_GE(*kept, maxdatagram);
			}
		}
	}
}

std::vector<udpcase> udpcases()
{
	auto none = [](udpgram &, const shape &) {};
	std::vector<udpcase> cases{
		{"good", none, always},
		{"options", [](udpgram &g, const shape &) { g.options = true; }, always},
		// The kernel's FOU sends from a port of its choosing.
		{"sourceport1", [](udpgram &g, const shape &) { g.sport = 1; }, always},
		{"sourceport40001", [](udpgram &g, const shape &) { g.sport = 40001; }, always},
		{"sourceport65535", [](udpgram &g, const shape &) { g.sport = 65535; }, always},
		{"stranger", [](udpgram &g, const shape &) { g.flip = 15; }, ifany},
		{"strangeroptions", [](udpgram &g, const shape &) { g.flip = 15; g.options = true; }, ifany},
		{"strangerotherport", [](udpgram &g, const shape &) { g.flip = 15; g.sport = 40001; }, ifany},
		{"strangerwrongkey", [](udpgram &g, const shape &) { g.flip = 15; g.flags0 = 0x20; g.key = {0, 0, 0, 8}; },
		 never},
		{"strangernokey", [](udpgram &g, const shape &) { g.flip = 15; g.flags0 = 0; g.key = {}; }, never},
		{"wrongkey", [](udpgram &g, const shape &) { g.flags0 = 0x20; g.key = {0, 0, 0, 8}; }, never},
		{"otherkeysbytes", [](udpgram &g, const shape &) { g.flags0 = 0x20; g.key = {7, 0, 0, 0}; }, never},
		{"nokey", [](udpgram &g, const shape &) { g.flags0 = 0; g.key = {}; }, ifunkeyed},
		{"key7", [](udpgram &g, const shape &) { g.flags0 = 0x20; g.key = k7; }, ifkeyed},
		// The key where it belongs, but no K bit to say so: in a tunnel
		// without a key, the start of the payload.
		{"keybitmissing", [](udpgram &g, const shape &) { g.flags0 = 0; g.key = k7; }, ifunkeyed},
		{"checksumbit", [](udpgram &g, const shape &) { g.flags0 |= 0x80; g.key.insert(g.key.begin(), 4, 0); },
		 never},
		{"sequencebit", [](udpgram &g, const shape &) { g.flags0 |= 0x10; g.key.insert(g.key.end(), 4, 0); },
		 never},
		{"reservedlow", [](udpgram &g, const shape &) { g.flags1 = 0x40; }, never},
		{"version1", [](udpgram &g, const shape &) { g.flags1 = 0x01; }, never},
		// IP packets are the other mode's in a tunnel of Ethernet frames:
		// refused there, and let by the filter as short as a keepalive.
		{"typeipv4", [](udpgram &g, const shape &) { g.type0 = 0x08; g.type1 = 0x00; g.payload = ipv4pkt; }, ifip,
		 always},
		{"typeipv6", [](udpgram &g, const shape &) { g.type0 = 0x86; g.type1 = 0xDD; g.payload = ipv6pkt; }, ifip,
		 always},
		{"typeipv4long",
		 [](udpgram &g, const shape &) { g.type0 = 0x08; g.type1 = 0x00; g.payload = ipv4pkt; g.payload.resize(100); },
		 ifip},
		{"typeethernet", [](udpgram &g, const shape &) { g.type0 = 0x65; g.type1 = 0x58; g.payload = etherpkt; },
		 [](const shape &t) { return t.ether; }},
		{"typearp", [](udpgram &g, const shape &) { g.type0 = 0x08; g.type1 = 0x06; }, never},
		{"typeswapped", [](udpgram &g, const shape &) { g.type0 = 0x00; g.type1 = 0x08; }, never},
		{"bareheader", [](udpgram &g, const shape &) { g.type0 = g.type1 = 0; g.payload = {}; }, always},
		{"bareheaderipv6", [](udpgram &g, const shape &) { g.type0 = 0x86; g.type1 = 0xDD; g.payload = {}; },
		 always},
		{"type0payload", [](udpgram &g, const shape &) { g.type0 = g.type1 = 0; g.payload = ipv4pkt; }, never},
		{"strangerbareheader", [](udpgram &g, const shape &) { g.flip = 15; g.type0 = g.type1 = 0; g.payload = {}; },
		 ifany},
		// A keepalive in UDP is one in every shape; one over protocol 47
		// is an IP packet like another, which a tunnel of Ethernet frames
		// refuses.
		{"keepalive",
		 [](udpgram &g, const shape &t) { g.type0 = 0x08; g.type1 = 0x00; g.payload = keepaliveof(t, true); },
		 always},
		{"keepaliveprotocol47",
		 [](udpgram &g, const shape &t) { g.type0 = 0x08; g.type1 = 0x00; g.payload = keepaliveof(t, false); },
		 ifip, always},
		// A UDP header and nothing behind it, or not even that.
		{"udpheaderonly", [](udpgram &g, const shape &) { g.cut = udphdrlen; }, never},
	};
	for (std::size_t n = 0; n < udphdrlen; n++)
		cases.push_back({"udpcut" + std::to_string(n), [n](udpgram &g, const shape &) { g.cut = n; }, never});
	// Cut inside the GRE header, the key included: 1 to 8 bytes short.
	for (std::size_t n = 1; n <= keyhdrlen; n++)
		cases.push_back({"greshort" + std::to_string(n),
				 [n](udpgram &g, const shape &t) { g.cut = udphdrlen + t.inlen - std::min(n, t.inlen); },
				 never});
	// A stranger whose IPv6 address differs from the peer's in one word
	// only, each word in turn (over IPv4, the stranger's).
	for (int word = 0; word < 4; word++)
		cases.push_back({"strangerword" + std::to_string(word),
				 [word](udpgram &g, const shape &) { g.flip = 4 * word + 3; }, ifany});
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Datagrams, Udp, testing::ValuesIn(udpcases()),
	[](const auto &info) { return info.param.name; });

// Only a following tunnel moves, only to where the datagram came from,
// and only the address and port: the family and the rest stay the
// peer's, as a link-local peer's link does.
TEST(UdpFollow, MovesOnlyWhenFollowing)
{
	struct row {
		const char *name;
		follows follow;
		bool newaddr;
		std::uint16_t port; // the sender's
		bool moves;
	};
	const row rows[] = {
		{"nonenewport", follows::none, false, 40001, false},
		{"nonenewaddress", follows::none, true, greudpport, false},
		{"portsame", follows::port, false, greudpport, false},
		{"portnewport", follows::port, false, 40001, true},
		{"portport1", follows::port, false, 1, true},
		{"anysame", follows::any, false, greudpport, false},
		{"anynewport", follows::any, false, 65535, true},
		{"anynewaddress", follows::any, true, greudpport, true},
		{"anynewaddressport", follows::any, true, 40001, true},
	};
	for (const auto &r : rows) {
		for (bool six : {false, true}) {
			SCOPED_TRACE(std::string(r.name) + (six ? " ipv6" : " ipv4"));
			shape t = makeshape(six, key7, key7, carries::ip, greudpport, r.follow);
			sockaddrs peer{};
			sockaddrs from{};
			if (six) {
				peer.v6.sin6_family = from.v6.sin6_family = AF_INET6;
				inet_pton(AF_INET6, "fe80::2", &peer.v6.sin6_addr);
				inet_pton(AF_INET6, r.newaddr ? "fe80::3" : "fe80::2", &from.v6.sin6_addr);
				peer.v6.sin6_scope_id = 3;
				from.v6.sin6_scope_id = 3;
				from.v6.sin6_flowinfo = htonl(0x12345);
			} else {
				peer.v4.sin_family = from.v4.sin_family = AF_INET;
				peer.v4.sin_addr.s_addr = inet_addr("198.18.0.2");
				from.v4.sin_addr.s_addr = inet_addr(r.newaddr ? "198.18.0.3" : "198.18.0.2");
			}
			setport(peer, greudpport);
			setport(from, r.port);
			sockaddrs want = peer;
			if (r.moves) {
				if (six)
					want.v6.sin6_addr = from.v6.sin6_addr;
				else
					want.v4.sin_addr = from.v4.sin_addr;
				setport(want, r.port);
			}
			EXPECT_EQ(udp_follow(from, peer, t), r.moves);
			EXPECT_EQ(memcmp(&peer, &want, sizeof peer), 0);
			// Once there, the next datagram from the same place moves
			// nothing.
			EXPECT_FALSE(udp_follow(from, peer, t));
		}
	}
}

sockaddrs where(const char *addr, std::uint16_t port)
{
	sockaddrs a{};
	if (strchr(addr, ':') != nullptr) {
		a.v6.sin6_family = AF_INET6;
		inet_pton(AF_INET6, addr, &a.v6.sin6_addr);
	} else {
		a.v4.sin_family = AF_INET;
		inet_pton(AF_INET, addr, &a.v4.sin_addr);
	}
	setport(a, port);
	return a;
}

// The relay's buffer for the line of a move.
constexpr std::size_t wherelen = INET6_ADDRSTRLEN + sizeof " port 65535";

TEST(UdpWhere, BothFamilies)
{
	struct row {
		const char *addr;
		std::uint16_t port;
		const char *want;
	};
	const row rows[] = {
		{"198.18.0.2", 4754, "198.18.0.2 port 4754"},
		{"198.18.0.2", 1, "198.18.0.2 port 1"},
		{"198.18.0.2", 65535, "198.18.0.2 port 65535"},
		{"255.255.255.254", 10, "255.255.255.254 port 10"},
		{"2001:db8:18::2", 4754, "2001:db8:18::2 port 4754"},
		{"2001:db8:18::2", 1, "2001:db8:18::2 port 1"},
		{"2001:db8:18::2", 65535, "2001:db8:18::2 port 65535"},
		{"fe80::2", 40001, "fe80::2 port 40001"},
		{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff port 65535"},
	};
	for (const auto &r : rows) {
		char text[wherelen];
		udp_where(where(r.addr, r.port), text, sizeof text);
		EXPECT_STREQ(text, r.want);
	}
}

// The address as inet_ntop writes it (RFC 5952), which the relay does not
// call: the longest run of zero groups, the first of two as long, and no
// single zero group compressed.
TEST(UdpWhere, AsInetNtop)
{
	for (const char *addr : {"2001:db8::1:0:0:1", "2001:0:0:1::1", "1::", "::2", "1:0:2:3:4:5:6:7", "fe80::1:2",
				 "2001:db8:0:0:1::", "0:0:1::", "1:2:3:4:5:6:7::", "abcd:ef01:2345:6789:abcd:ef01:2345:6789",
				 "0.0.0.0", "198.18.0.2", "10.0.0.255"}) {
		sockaddrs a = where(addr, 4754);
		char want[INET6_ADDRSTRLEN];
		const void *bytes = a.sa.sa_family == AF_INET6 ? static_cast<const void *>(&a.v6.sin6_addr)
							       : static_cast<const void *>(&a.v4.sin_addr);
		ASSERT_NE(inet_ntop(a.sa.sa_family, bytes, want, sizeof want), nullptr);
		char text[wherelen];
		udp_where(a, text, sizeof text);
		EXPECT_EQ(std::string(text), std::string(want) + " port 4754") << addr;
	}
}

// Into a smaller buffer the text goes cut, terminated, and nothing is
// written past the buffer's end.
TEST(UdpWhere, CutToBuffer)
{
	for (const auto &[addr, port] : {std::pair{"198.18.0.2", 4754}, std::pair{"2001:db8:18::2", 65535}}) {
		std::string whole = std::string(addr) + " port " + std::to_string(port);
		for (std::size_t size = 1; size <= whole.size() + 1; size++) {
			std::array<char, wherelen> text;
			text.fill('#');
			udp_where(where(addr, static_cast<std::uint16_t>(port)), text.data(), size);
			EXPECT_EQ(std::string(text.data()), whole.substr(0, size - 1)) << size;
			EXPECT_TRUE(std::all_of(text.begin() + static_cast<long>(size), text.end(),
						[](char c) { return c == '#'; }))
				<< size;
		}
	}
}

TEST(SetPort, NetworkOrderAddressKept)
{
	for (std::uint16_t port : {1, 4754, 65535}) {
		sockaddrs a = where("198.18.0.2", 47);
		setport(a, port);
		EXPECT_EQ(a.v4.sin_family, AF_INET);
		EXPECT_EQ(ntohs(a.v4.sin_port), port);
		EXPECT_EQ(a.v4.sin_addr.s_addr, inet_addr("198.18.0.2"));
		sockaddrs b = where("2001:db8:18::2", 47);
		setport(b, port);
		EXPECT_EQ(b.v6.sin6_family, AF_INET6);
		EXPECT_EQ(ntohs(b.v6.sin6_port), port);
		EXPECT_EQ(b.v6.sin6_addr.s6_addr[15], 2);
	}
	// The bytes on the wire, first byte first.
	sockaddrs a = where("198.18.0.2", 4754);
	const auto *p = reinterpret_cast<const std::uint8_t *>(&a.v4.sin_port);
	EXPECT_EQ(p[0], 0x12);
	EXPECT_EQ(p[1], 0x92);
}

TEST(ReadPort, Table)
{
	struct row {
		const char *text;
		std::optional<std::uint16_t> want;
	};
	const row rows[] = {
		{"4754", 4754}, {"1", 1}, {"65535", 65535}, {"0", std::nullopt}, {"65536", std::nullopt},
		{"010", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt},
		{"1x", std::nullopt}, {"99999999999999999999999", std::nullopt},
	};
	for (const auto &r : rows)
		EXPECT_EQ(readport(r.text), r.want) << '"' << r.text << '"';
}

TEST(MakeShape, UdpPort)
{
	shape raw = makeshape(false, key7, std::nullopt, carries::ethernet);
	EXPECT_FALSE(raw.udp);
	EXPECT_EQ(raw.follow, follows::none);
	shape u = makeshape(true, key7, std::nullopt, carries::ethernet, 40001, follows::any);
	EXPECT_TRUE(u.udp);
	EXPECT_TRUE(u.six);
	EXPECT_TRUE(u.ether);
	EXPECT_EQ(u.port, 40001);
	EXPECT_EQ(u.follow, follows::any);
	// The GRE header is the same in UDP.
	EXPECT_EQ(u.inlen, keyhdrlen);
	EXPECT_EQ(u.outlen, grehdrlen);
	EXPECT_EQ(u.inflags, keybit);
	EXPECT_EQ(u.outflags, 0);
	EXPECT_EQ(u.ikey, key7);
	shape p = makeshape(false, std::nullopt, std::nullopt, carries::ip, 1, follows::port);
	EXPECT_TRUE(p.udp);
	EXPECT_EQ(p.port, 1);
	EXPECT_EQ(p.follow, follows::port);
}

// Keepalives in UDP.  This end is 198.18.0.1 (2001:db8:18::1), the peer
// 198.18.0.2 (2001:db8:18::2); ip-link's ikey 1 okey 2 here, the other
// way round there.
constexpr grekey key1{0, 0, 0, 1}, key2{0, 0, 0, 2};
constexpr std::array<std::uint8_t, 4> localip{198, 18, 0, 1};
constexpr addr6 local6{0x20, 0x01, 0x0d, 0xb8, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

shape udpshape(bool six, bool keyed, std::uint16_t port = greudpport, bool theirs = false)
{
	if (!keyed)
		return makeshape(six, std::nullopt, std::nullopt, carries::ip, port);
	return theirs ? makeshape(six, key2, key1, carries::ip, port) : makeshape(six, key1, key2, carries::ip, port);
}

bytes keepalive(const shape &t)
{
	std::array<std::uint8_t, kamaxlen> f;
	std::uint32_t p = peer(), l;
	memcpy(&l, localip.data(), sizeof l);
	std::size_t n = t.six ? gre_keepalive6(f, t, peer6, local6) : gre_keepalive4(f, t, p, l);
	return bytes(f.begin(), f.begin() + static_cast<long>(n));
}

// The ones' complement sum over the UDP pseudo-header (RFC 768, RFC 8200)
// and the datagram, 0xFFFF when its checksum is valid: the addresses, the
// protocol, the UDP length, then the datagram with its checksum.
std::uint16_t udpsummed(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
			std::span<const std::uint8_t> udp)
{
	bytes pseudo(src.begin(), src.end());
	pseudo.insert(pseudo.end(), dst.begin(), dst.end());
	pseudo.insert(pseudo.end(), {0, 0, 0, ipprotoudp});
	std::uint32_t len = static_cast<std::uint32_t>(udp.size());
	pseudo.insert(pseudo.end(), {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
				     static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
	pseudo.insert(pseudo.end(), udp.begin(), udp.end());
	if (pseudo.size() % 2 != 0)
		pseudo.push_back(0);
	return headersum(pseudo.data(), pseudo.size());
}

// The sum of f, a keepalive of t, over its inner UDP datagram.
std::uint16_t keepalivesum(const bytes &f, const shape &t)
{
	std::size_t ip = t.outlen;
	std::size_t addrs = ip + (t.six ? ip6srcoff : srcoff), alen = t.six ? ip6addrlen : 4;
	std::size_t udp = ip + (t.six ? ip6hdrlen : minouter);
	auto s = std::span(f);
	return udpsummed(s.subspan(addrs, alen), s.subspan(addrs + alen, alen), s.subspan(udp));
}

// The frame: the outer GRE header with the peer's key, an IP packet from
// the peer to this end, protocol 17, TTL 255, a UDP datagram from and to
// the tunnel's port, checksummed, and the bare header with this end's key.
TEST(UdpKeepalive, Frame)
{
	struct row {
		const char *name;
		shape t;
	};
	const row rows[] = {
		{"ipv4", udpshape(false, false)},
		{"ipv4keyed", udpshape(false, true, 1)},
		{"ipv6", udpshape(true, false, 65535)},
		{"ipv6keyed", udpshape(true, true, 40001)},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		const shape &t = r.t;
		bytes f = keepalive(t);
		bool keyed = (t.inflags & keybit) != 0;
		std::size_t iphdr = t.six ? ip6hdrlen : minouter;
		ASSERT_EQ(f.size(), t.outlen + iphdr + udphdrlen + t.inlen);
		bytes outer{static_cast<std::uint8_t>(keyed ? 0x20 : 0), 0, static_cast<std::uint8_t>(t.six ? 0x86 : 0x08),
			    static_cast<std::uint8_t>(t.six ? 0xDD : 0x00)};
		if (keyed)
			outer.insert(outer.end(), key2.begin(), key2.end());
		EXPECT_EQ(bytes(f.begin(), f.begin() + static_cast<long>(t.outlen)), outer);
		const std::uint8_t *ip = &f[t.outlen];
		if (t.six) {
			EXPECT_EQ(ip[0], 0x60);
			EXPECT_EQ(get16(&ip[ip6lenoff]), udphdrlen + t.inlen);
			EXPECT_EQ(ip[ip6nextoff], ipprotoudp);
			EXPECT_EQ(ip[ip6hopoff], kattl);
			EXPECT_TRUE(std::equal(peer6.begin(), peer6.end(), ip + ip6srcoff));
			EXPECT_TRUE(std::equal(local6.begin(), local6.end(), ip + ip6srcoff + ip6addrlen));
		} else {
			EXPECT_EQ(ip[0], 0x45);
			EXPECT_EQ(get16(&ip[2]), minouter + udphdrlen + t.inlen);
			EXPECT_EQ(get16(&ip[6]), 0);
			EXPECT_EQ(ip[ttloff], kattl);
			EXPECT_EQ(ip[protooff], ipprotoudp);
			EXPECT_TRUE(std::equal(peerip.begin(), peerip.end(), ip + srcoff));
			EXPECT_TRUE(std::equal(localip.begin(), localip.end(), ip + dstoff));
			EXPECT_EQ(headersum(ip, minouter), 0xFFFF);
		}
		const std::uint8_t *udp = ip + iphdr;
		EXPECT_EQ(get16(&udp[0]), t.port);
		EXPECT_EQ(get16(&udp[2]), t.port);
		EXPECT_EQ(get16(&udp[udplenoff]), udphdrlen + t.inlen);
		EXPECT_NE(get16(&udp[udpsumoff]), 0);
		EXPECT_EQ(keepalivesum(f, t), 0xFFFF);
		bytes bare{static_cast<std::uint8_t>(keyed ? 0x20 : 0), 0, static_cast<std::uint8_t>(t.six ? 0x86 : 0),
			   static_cast<std::uint8_t>(t.six ? 0xDD : 0)};
		if (keyed)
			bare.insert(bare.end(), key1.begin(), key1.end());
		EXPECT_EQ(bytes(f.begin() + static_cast<long>(t.outlen + iphdr + udphdrlen), f.end()), bare);
	}
}

// On every port the checksum is valid and never 0, which says there is
// none (and which the kernel drops over IPv6): a sum that comes to 0 goes
// out as 0xFFFF, on some port of each underlay.
TEST(UdpKeepalive, ChecksumNeverZero)
{
	for (bool six : {false, true}) {
		int allones = 0;
		for (unsigned port = 1; port <= 65535; port++) {
			shape t = udpshape(six, false, static_cast<std::uint16_t>(port));
			bytes f = keepalive(t);
			std::size_t sum = t.outlen + (six ? ip6hdrlen : minouter) + udpsumoff;
			ASSERT_NE(get16(&f[sum]), 0) << port;
			ASSERT_EQ(keepalivesum(f, t), 0xFFFF) << port;
			allones += get16(&f[sum]) == 0xFFFF;
		}
		EXPECT_GE(allones, 1) << six;
	}
}

bytes changed(bytes f, std::size_t at, std::uint8_t v)
{
	f.at(at) = v;
	return f;
}

bytes cut(bytes f, std::size_t n)
{
	f.resize(n);
	return f;
}

struct udpkacase {
	std::string name;
	bytes frame;
	shape t;                          // the receiving tunnel's
	std::optional<std::size_t> inner; // where the answer starts
};

void PrintTo(const udpkacase &c, std::ostream *os)
{
	*os << c.name;
}

class UdpKeepaliveSeen : public testing::TestWithParam<udpkacase> {};

TEST_P(UdpKeepaliveSeen, Recognised)
{
	const auto &c = GetParam();
	auto got = gre_keepalive(c.frame, c.t);
	ASSERT_EQ(got.has_value(), c.inner.has_value());
	if (got) {
		EXPECT_EQ(got->off, *c.inner);
		EXPECT_EQ(got->len, c.frame.size() - *c.inner);
	}
}

// A keepalive in UDP is one only to a tunnel in UDP, and one over
// protocol 47 only to a raw tunnel; the UDP length must be the rest of
// the inner packet's.
std::vector<udpkacase> udpkacases()
{
	const shape u4 = udpshape(false, false), u6 = udpshape(true, false);
	const shape raw4 = makeshape(false, std::nullopt, std::nullopt);
	const shape raw6 = makeshape(true, std::nullopt, std::nullopt);
	const shape k4 = udpshape(false, true), k6 = udpshape(true, true);
	const shape theirs4 = udpshape(false, true, greudpport, true), theirs6 = udpshape(true, true, greudpport, true);
	constexpr std::size_t udp4 = grehdrlen + minouter, udp6 = grehdrlen + ip6hdrlen;
	const bytes ka4 = keepalive(u4), ka6 = keepalive(u6);
	// A payload behind the bare header, every length saying so.
	bytes behind = ka4;
	behind.insert(behind.end(), 4, 0);
	behind[grehdrlen + 3] += 4;
	behind[udp4 + udplenoff + 1] += 4;
	// A UDP header cut short, the IPv4 length saying so.
	bytes shortudp = cut(ka4, udp4 + 4);
	shortudp[grehdrlen + 3] = minouter + 4;
	return {
		{"ipv4", ka4, u4, udp4 + udphdrlen},
		{"ipv6", ka6, u6, udp6 + udphdrlen},
		{"keyed", keepalive(theirs4), k4, keyhdrlen + minouter + udphdrlen},
		{"keyed6", keepalive(theirs6), k6, keyhdrlen + ip6hdrlen + udphdrlen},
		{"otherport", keepalive(udpshape(false, false, 40001)), u4, udp4 + udphdrlen},
		{"udpinraw", ka4, raw4, std::nullopt},
		{"udpinraw6", ka6, raw6, std::nullopt},
		{"rawinudp", keepalive(raw4), u4, std::nullopt},
		{"rawinudp6", keepalive(raw6), u6, std::nullopt},
		{"keyedrawinudp", keepalive(makeshape(false, key2, key1)), k4, std::nullopt},
		{"udplonger", changed(ka4, udp4 + udplenoff + 1, udphdrlen + grehdrlen + 1), u4, std::nullopt},
		{"udpshorter", changed(ka4, udp4 + udplenoff + 1, udphdrlen + grehdrlen - 1), u4, std::nullopt},
		{"udplen0", changed(ka4, udp4 + udplenoff + 1, 0), u4, std::nullopt},
		{"udplenhigh", changed(ka4, udp4 + udplenoff, 1), u4, std::nullopt},
		{"udplonger6", changed(ka6, udp6 + udplenoff + 1, udphdrlen + grehdrlen + 1), u6, std::nullopt},
		{"udpshortheader", shortudp, u4, std::nullopt},
		{"payloadbehind", behind, u4, std::nullopt},
		{"protocoltcp", changed(ka4, grehdrlen + protooff, 6), u4, std::nullopt},
		{"next6tcp", changed(ka6, grehdrlen + ip6nextoff, 6), u6, std::nullopt},
		{"innerkeybit", changed(ka4, udp4 + udphdrlen, 0x20), u4, std::nullopt},
	};
}

INSTANTIATE_TEST_SUITE_P(Frames, UdpKeepaliveSeen, testing::ValuesIn(udpkacases()),
	[](const auto &info) { return info.param.name; });

// Every cut of a keepalive in UDP is refused, so that no length is read
// before it is checked; the answer inside a whole one is what the
// acceptance test takes from the peer as the answer to it.
TEST(UdpKeepalive, CutsRefusedAnswerTaken)
{
	for (bool six : {false, true}) {
		for (bool keyed : {false, true}) {
			shape ours = udpshape(six, keyed), theirs = udpshape(six, keyed, greudpport, true);
			bytes f = keepalive(ours);
			for (std::size_t n = 0; n < f.size(); n++)
				EXPECT_FALSE(gre_keepalive(cut(f, n), theirs)) << n;
			auto at = gre_keepalive(f, theirs);
			ASSERT_TRUE(at);
			auto got = gre_decapat(std::span(f).subspan(at->off), ours);
			ASSERT_TRUE(got);
			EXPECT_EQ(got->len, 0u);
		}
	}
}

} // namespace
