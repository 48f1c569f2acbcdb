#include "gre_frame.h"

#include "cbpf.h"
#include "datagrams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A tunnel without keys, over each underlay.
const shape plain = makeshape(false, std::nullopt, std::nullopt);
const shape plain6 = makeshape(true, std::nullopt, std::nullopt);

struct decapcase {
	std::string name;
	bytes dgram;
	bool accepted;
	std::size_t off = 0;
	std::string out = "";
};

std::vector<decapcase> decapcases()
{
	bytes sixhdr = frame{.type0 = 0x86, .type1 = 0xDD, .payload = ipv6pkt}.build();
	auto cut = [](bytes b, std::size_t n) { b.resize(n); return b; };
	return {
		{"ipv4", frame{}.build(), true, 24},
		{"ipv6", sixhdr, true, 24},
		{"options24", with([](frame &f) { f.ihl = 6; }).build(), true, 28},
		{"options60", with([](frame &f) { f.ihl = 15; }).build(), true, 64},
		{"emptypayload", frame{.payload = {}}.build(), true, 24},
		// A bare header answers a keepalive: type 0 is taken only so.
		{"bareheadertype0", frame{.type0 = 0, .type1 = 0, .payload = {}}.build(), true, 24},
		{"bareheaderipv6", frame{.type0 = 0x86, .type1 = 0xDD, .payload = {}}.build(), true, 24},
		{"bareheaderoptions", with([](frame &f) { f.ihl = 7; f.type0 = f.type1 = 0; f.payload = {}; }).build(), true, 32},
		{"type0payload", frame{.type0 = 0, .type1 = 0}.build(), false},
		{"type0onebyte", frame{.type0 = 0, .type1 = 0, .payload = {0x45}}.build(), false},
		{"bareheaderarp", frame{.type0 = 0x08, .type1 = 0x06, .payload = {}}.build(), false},
		{"bareheaderkeybit", frame{.flags0 = 0x20, .type0 = 0, .type1 = 0, .payload = {}}.build(), false},
		{"othersender", frame{.src = otherip}.build(), false},
		{"checksumbit", frame{.flags0 = 0x80}.build(), false},
		{"keybit", frame{.flags0 = 0x20}.build(), false},
		{"sequencebit", frame{.flags0 = 0x10}.build(), false},
		{"reservedbit", frame{.flags0 = 0x01}.build(), false},
		{"reservedlow", frame{.flags1 = 0x40}.build(), false},
		{"version1", frame{.flags1 = 0x01}.build(), false},
		{"typearp", frame{.type0 = 0x08, .type1 = 0x06}.build(), false},
		{"typeethernet", frame{.type0 = 0x65, .type1 = 0x58}.build(), false},
		{"typeswapped", frame{.type0 = 0x00, .type1 = 0x08}.build(), false},
		{"empty", {}, false},
		{"onlyouter", cut(frame{}.build(), 20), false},
		{"partgre", cut(frame{}.build(), 23), false},
		{"optionspartgre", cut(with([](frame &f) { f.ihl = 15; }).build(), 63), false},
		{"ihl0", bytes{0x40, 0, 0, 0}, false, 0, "IPv4 header too long\n"},
		{"ihl4", with([](frame &f) { f.ihl = 4; }).build(), false, 0, "IPv4 header too long\n"},
		{"onebyteihl1", bytes{0x41}, false, 0, "IPv4 header too long\n"},
	};
}

void PrintTo(const decapcase &c, std::ostream *os)
{
	*os << c.name;
}

class Decap : public testing::TestWithParam<decapcase> {};

TEST_P(Decap, Verdict)
{
	const auto &c = GetParam();
	testing::internal::CaptureStdout();
	auto got = gre_decap(c.dgram, peer(), plain);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
	ASSERT_EQ(got.has_value(), c.accepted);
	if (got) {
		EXPECT_EQ(got->off, c.off);
		EXPECT_EQ(got->len, c.dgram.size() - c.off);
	}
}

// The kernel's filter lets through exactly what the inbound test accepts.
TEST_P(Decap, FilterAgrees)
{
	const auto &c = GetParam();
	auto prog = gre_filter(peer(), plain);
	auto got = cbpf(std::span(prog.code).first(prog.len), c.dgram);
	ASSERT_TRUE(got.has_value()) << "a program the kernel would refuse";
	EXPECT_EQ(*got != 0, c.accepted);
	if (*got != 0) {
		EXPECT_GE(*got, maxdatagram);
	}
}

INSTANTIATE_TEST_SUITE_P(Frames, Decap, testing::ValuesIn(decapcases()),
	[](const auto &info) { return info.param.name; });

struct encapcase {
	std::string name;
	bytes packet;
	std::optional<std::array<std::uint8_t, grehdrlen>> header;
	std::size_t frame = bufsize;
	// The packet length passed, when it differs from the bytes stored.
	std::optional<std::size_t> n = std::nullopt;
};

void PrintTo(const encapcase &c, std::ostream *os)
{
	*os << c.name;
}

class Encap : public testing::TestWithParam<encapcase> {};

TEST_P(Encap, Frame)
{
	const auto &c = GetParam();
	std::array<std::uint8_t, bufsize> buf{};
	buf.fill(0xEE);
	std::copy(c.packet.begin(), c.packet.end(), buf.begin() + grehdrlen);
	auto len = gre_encap(std::span(buf).first(c.frame), c.n.value_or(c.packet.size()), plain);
	ASSERT_EQ(len.has_value(), c.header.has_value());
	if (!len)
		return;
	EXPECT_EQ(*len, c.packet.size() + grehdrlen);
	EXPECT_TRUE(std::equal(c.header->begin(), c.header->end(), buf.begin()));
	EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), buf.begin() + grehdrlen));
}

constexpr std::array<std::uint8_t, grehdrlen> hdr4{0x00, 0x00, 0x08, 0x00};
constexpr std::array<std::uint8_t, grehdrlen> hdr6{0x00, 0x00, 0x86, 0xDD};

INSTANTIATE_TEST_SUITE_P(Packets, Encap,
	testing::Values(
		encapcase{"ipv4", ipv4pkt, hdr4},
		encapcase{"ipv6", ipv6pkt, hdr6},
		encapcase{"ipv4full", [] { bytes b(bufsize - grehdrlen, 0); b[0] = 0x45; return b; }(), hdr4},
		encapcase{"version5", bytes{0x55, 0, 0, 0}, std::nullopt},
		encapcase{"version0", bytes{0x00}, std::nullopt},
		encapcase{"empty", bytes{}, std::nullopt},
		// The packet lies behind the frame's end, where an unchecked
		// length would still find a version nibble.
		encapcase{"framebelowheader", bytes{0x45}, std::nullopt, grehdrlen - 1},
		// A length one past the room behind the header runs beyond the
		// frame, though the bytes at its start make an IPv4 packet.
		encapcase{"beyondframe", bytes{0x45}, std::nullopt, bufsize, bufsize - grehdrlen + 1}),
	[](const auto &info) { return info.param.name; });


struct decap6case {
	std::string name;
	frame6 f;
	bool accepted;
};

void PrintTo(const decap6case &c, std::ostream *os)
{
	*os << c.name;
}

class Decap6 : public testing::TestWithParam<decap6case> {};

TEST_P(Decap6, VerdictAndFilterAgree)
{
	const auto &c = GetParam();
	auto [whole, at] = c.f.build();
	auto dgram = std::span<const std::uint8_t>(whole).subspan(at);
	addr6 from;
	std::copy_n(whole.begin() + ip6srcoff, ip6addrlen, from.begin());
	auto got = gre_decap6(dgram, from, peer6, plain6);
	ASSERT_EQ(got.has_value(), c.accepted);
	if (got) {
		EXPECT_EQ(got->off, grehdrlen);
		EXPECT_EQ(got->len, dgram.size() - grehdrlen);
	}
	auto prog = gre_filter6(peer6, plain6);
	auto kept = cbpf(std::span(prog.code).first(prog.len), dgram, whole);
	ASSERT_TRUE(kept.has_value()) << "a program the kernel would refuse";
	EXPECT_EQ(*kept != 0, c.accepted);
	if (*kept != 0) {
		EXPECT_GE(*kept, maxdatagram);
	}
}

std::vector<decap6case> decap6cases()
{
	std::vector<decap6case> cases{
		{"ipv4", frame6{}, true},
		{"ipv6", frame6{.type0 = 0x86, .type1 = 0xDD, .payload = ipv6pkt}, true},
		{"encaplimit", frame6{.destopts = true}, true},
		{"encaplimitipv6", frame6{.destopts = true, .type0 = 0x86, .type1 = 0xDD, .payload = ipv6pkt}, true},
		{"emptypayload", frame6{.payload = {}}, true},
		{"bareheadertype0", frame6{.type0 = 0, .type1 = 0, .payload = {}}, true},
		{"bareheaderipv6", frame6{.type0 = 0x86, .type1 = 0xDD, .payload = {}}, true},
		{"encaplimitbareheader", frame6{.destopts = true, .type0 = 0, .type1 = 0, .payload = {}}, true},
		{"type0payload", frame6{.type0 = 0, .type1 = 0}, false},
		{"type0onebyte", frame6{.type0 = 0, .type1 = 0, .payload = {0x45}}, false},
		{"bareheaderarp", frame6{.type0 = 0x08, .type1 = 0x06, .payload = {}}, false},
		{"bareheaderkeybit", frame6{.flags0 = 0x20, .type0 = 0, .type1 = 0, .payload = {}}, false},
		{"encaplimitflags", frame6{.destopts = true, .flags0 = 0x20}, false},
		{"checksumbit", frame6{.flags0 = 0x80}, false},
		{"keybit", frame6{.flags0 = 0x20}, false},
		{"sequencebit", frame6{.flags0 = 0x10}, false},
		{"reservedbit", frame6{.flags0 = 0x01}, false},
		{"reservedlow", frame6{.flags1 = 0x40}, false},
		{"version1", frame6{.flags1 = 0x01}, false},
		{"typearp", frame6{.type0 = 0x08, .type1 = 0x06}, false},
		{"typeethernet", frame6{.type0 = 0x65, .type1 = 0x58}, false},
		{"typeswapped", frame6{.type0 = 0x00, .type1 = 0x08}, false},
		{"encaplimitshort", frame6{.destopts = true, .cut = 3}, false},
	};
	// A stranger whose address differs from the peer's in one word only,
	// each word in turn.
	for (std::size_t word = 0; word < ip6addrlen / 4; word++)
		cases.push_back({"strangerword" + std::to_string(word), frame6{.src = differing(4 * word + 3)}, false});
	for (std::size_t n = 0; n < grehdrlen; n++)
		cases.push_back({"short" + std::to_string(n), frame6{.cut = n}, false});
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Frames, Decap6, testing::ValuesIn(decap6cases()),
	[](const auto &info) { return info.param.name; });

// Keyed tunnels (RFC 2890): the K bit and the 4-byte key behind the type.
// Each row is one header under one tunnel's keys, tried over both
// underlays by the acceptance test and the socket filter alike.
constexpr grekey key7{0, 0, 0, 7};
const bytes k7{0, 0, 0, 7};

struct keycase {
	std::string name;
	std::optional<grekey> ikey, okey; // the tunnel's
	std::uint8_t flags0;              // of the received header
	bytes key;                        // what follows its type
	std::uint8_t type0 = 0x08, type1 = 0x00;
	bytes payload = ipv4pkt;
	bool accepted = false;
	std::uint8_t flags1 = 0;
};

void PrintTo(const keycase &c, std::ostream *os)
{
	*os << c.name;
}

class Keys : public testing::TestWithParam<keycase> {};

TEST_P(Keys, BothUnderlaysAgree)
{
	const auto &c = GetParam();
	std::size_t hdr = grehdrlen + c.key.size();
	{
		shape t = makeshape(false, c.ikey, c.okey);
		frame f{.flags0 = c.flags0, .flags1 = c.flags1, .type0 = c.type0, .type1 = c.type1,
			.key = c.key, .payload = c.payload};
		bytes d = f.build();
		auto got = gre_decap(d, peer(), t);
		ASSERT_EQ(got.has_value(), c.accepted) << "ipv4";
		if (got) {
			EXPECT_EQ(got->off, minouter + hdr);
			EXPECT_EQ(got->len, c.payload.size());
		}
		auto prog = gre_filter(peer(), t);
		auto kept = cbpf(std::span(prog.code).first(prog.len), d);
		ASSERT_TRUE(kept.has_value()) << "a program the kernel would refuse";
		EXPECT_EQ(*kept != 0, c.accepted) << "ipv4 filter";
	}
	{
		shape t = makeshape(true, c.ikey, c.okey);
		frame6 f{.flags0 = c.flags0, .flags1 = c.flags1, .type0 = c.type0, .type1 = c.type1,
			 .key = c.key, .payload = c.payload};
		auto [whole, at] = f.build();
		auto dgram = std::span<const std::uint8_t>(whole).subspan(at);
		auto got = gre_decap6(dgram, peer6, peer6, t);
		ASSERT_EQ(got.has_value(), c.accepted) << "ipv6";
		if (got) {
			EXPECT_EQ(got->off, hdr);
			EXPECT_EQ(got->len, c.payload.size());
		}
		auto prog = gre_filter6(peer6, t);
		auto kept = cbpf(std::span(prog.code).first(prog.len), dgram, whole);
		ASSERT_TRUE(kept.has_value()) << "a program the kernel would refuse";
		EXPECT_EQ(*kept != 0, c.accepted) << "ipv6 filter";
	}
}

std::vector<keycase> keycases()
{
	constexpr grekey key0{0, 0, 0, 0}, keymax{0xFF, 0xFF, 0xFF, 0xFF};
	std::vector<keycase> cases{
		{"keyed", key7, key7, 0x20, k7, 0x08, 0x00, ipv4pkt, true},
		{"keyedipv6", key7, key7, 0x20, k7, 0x86, 0xDD, ipv6pkt, true},
		{"keyedbareheader", key7, key7, 0x20, k7, 0, 0, {}, true},
		{"keyedbareheaderipv6", key7, key7, 0x20, k7, 0x86, 0xDD, {}, true},
		{"keyedtype0payload", key7, key7, 0x20, k7, 0, 0, ipv4pkt},
		{"keyedarp", key7, key7, 0x20, k7, 0x08, 0x06},
		{"inputkeyonly", key7, std::nullopt, 0x20, k7, 0x08, 0x00, ipv4pkt, true},
		{"key0", key0, key0, 0x20, {0, 0, 0, 0}, 0x08, 0x00, ipv4pkt, true},
		{"keymax", keymax, keymax, 0x20, {0xFF, 0xFF, 0xFF, 0xFF}, 0x08, 0x00, ipv4pkt, true},
		{"wrongkey", key7, key7, 0x20, {0, 0, 0, 8}},
		{"otherkeysbytes", key7, key7, 0x20, {7, 0, 0, 0}},
		{"wrongkeybareheader", key7, key7, 0x20, {0, 0, 0, 8}, 0, 0, {}},
		// The K bit and a key that the tunnel has none for.
		{"keywithoutkey", std::nullopt, std::nullopt, 0x20, k7},
		{"keywithoutinputkey", std::nullopt, key7, 0x20, k7},
		{"keywithoutkeybareheader", std::nullopt, std::nullopt, 0x20, k7, 0, 0, {}},
		// The key where it belongs, but no K bit to say so.
		{"keybitmissing", key7, key7, 0x00, k7},
		{"keybitmissingnokey", key7, key7, 0x00, {}},
		{"keybitmissingbareheader", key7, key7, 0x00, {}, 0, 0, {}},
		{"keybitmissingkey0", key0, key0, 0x00, {}, 0x08, 0x00, bytes(4, 0)},
		{"outputkeyonlyplain", std::nullopt, key7, 0x00, {}, 0x08, 0x00, ipv4pkt, true},
		// Checksum and sequence numbers stay refused with a key.
		{"keychecksum", key7, key7, 0xA0, bytes{0, 0, 0, 0, 0, 0, 0, 7}},
		{"keysequence", key7, key7, 0x30, bytes{0, 0, 0, 7, 0, 0, 0, 1}},
		{"keychecksumsequence", key7, key7, 0xB0, bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1}},
		{"keyreserved", key7, key7, 0x21, k7},
		{"keyversion1", key7, key7, 0x20, k7, 0x08, 0x00, ipv4pkt, false, 0x01},
		{"keyrecursion", key7, key7, 0x20, k7, 0x08, 0x00, ipv4pkt, false, 0x80},
	};
	// A datagram cut inside its key, with nothing behind.
	for (std::size_t n = 0; n < keylen; n++)
		cases.push_back({"keycut" + std::to_string(n), key7, key7, 0x20, bytes(k7.begin(), k7.begin() + n),
				 0x08, 0x00, {}});
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Headers, Keys, testing::ValuesIn(keycases()),
	[](const auto &info) { return info.param.name; });

// The header that goes out: the K bit and the output key with one, the
// plain header without, the packet right behind it either way.
TEST(KeyedEncap, OutputKeyAlone)
{
	struct row {
		const char *name;
		shape t;
		bytes header;
	};
	const row rows[] = {
		{"outputkey", makeshape(false, std::nullopt, key7), {0x20, 0x00, 0x08, 0x00, 0, 0, 0, 7}},
		{"crossed", makeshape(false, grekey{0, 0, 0, 1}, grekey{0, 0, 0, 2}), {0x20, 0x00, 0x08, 0x00, 0, 0, 0, 2}},
		{"dottedquad", makeshape(true, std::nullopt, grekey{198, 19, 0, 1}), {0x20, 0x00, 0x08, 0x00, 198, 19, 0, 1}},
		{"inputkeyonly", makeshape(false, key7, std::nullopt), {0x00, 0x00, 0x08, 0x00}},
	};
	for (const auto &r : rows) {
		std::array<std::uint8_t, bufsize> buf{};
		buf.fill(0xEE);
		std::copy(ipv4pkt.begin(), ipv4pkt.end(), buf.begin() + r.t.outlen);
		auto len = gre_encap(buf, ipv4pkt.size(), r.t);
		ASSERT_EQ(len, ipv4pkt.size() + r.header.size()) << r.name;
		EXPECT_TRUE(std::equal(r.header.begin(), r.header.end(), buf.begin())) << r.name;
		EXPECT_TRUE(std::equal(ipv4pkt.begin(), ipv4pkt.end(), buf.begin() + r.header.size())) << r.name;
		// The full room behind a keyed header fits; one byte more does not.
		std::size_t room = bufsize - r.t.outlen;
		EXPECT_EQ(gre_encap(buf, room, r.t), bufsize) << r.name;
		EXPECT_FALSE(gre_encap(buf, room + 1, r.t)) << r.name;
	}
}

struct keytext {
	const char *text;
	std::optional<grekey> want;
};

TEST(ReadKey, AsIpLinkTakesIt)
{
	const keytext cases[] = {
		{"7", key7},
		{"0", grekey{0, 0, 0, 0}},
		{"4294967295", grekey{0xFF, 0xFF, 0xFF, 0xFF}},
		{"16909060", grekey{1, 2, 3, 4}},
		{"1.2.3.4", grekey{1, 2, 3, 4}},
		{"0.0.0.7", key7},
		{"255.255.255.255", grekey{0xFF, 0xFF, 0xFF, 0xFF}},
		{"4294967296", std::nullopt},
		{"99999999999999999999999", std::nullopt},
		{"", std::nullopt},
		{"-1", std::nullopt},
		{"+7", std::nullopt},
		{" 7", std::nullopt},
		{"7 ", std::nullopt},
		{"7x", std::nullopt},
		// ip-link reads these as octal and hexadecimal: refused rather
		// than read otherwise.
		{"010", std::nullopt},
		{"0x10", std::nullopt},
		{"1.2.3", std::nullopt},
		{"1.2.3.4.5", std::nullopt},
		{"1.2.3.256", std::nullopt},
		{"1..2.3", std::nullopt},
		{"1.2.3.4.", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(readkey(c.text), c.want) << '"' << c.text << '"';
}

} // namespace
