#include "gre_alive.h"
#include "gre_frame.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 4> peerip{198, 18, 0, 2};
constexpr std::array<std::uint8_t, 4> localip{198, 18, 0, 1};
constexpr std::array<std::uint8_t, ip6addrlen> peer6{0x20, 0x01, 0x0d, 0xb8, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::array<std::uint8_t, ip6addrlen> local6{0x20, 0x01, 0x0d, 0xb8, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

std::uint32_t word(const std::array<std::uint8_t, 4> &a)
{
	std::uint32_t w;
	memcpy(&w, a.data(), sizeof w);
	return w;
}

const shape plain = makeshape(false, std::nullopt, std::nullopt);
const shape plain6 = makeshape(true, std::nullopt, std::nullopt);
// ip-link's ikey 1 okey 2 at this end.
constexpr grekey key1{0, 0, 0, 1}, key2{0, 0, 0, 2};
const shape crossed = makeshape(false, key1, key2);
const shape crossed6 = makeshape(true, key1, key2);

// The keepalive a router sends over IPv4, byte for byte: GRE type 0x0800,
// then an IPv4 header from the receiver (peerip, as the receiver sees the
// sender) back to the sender, protocol 47, and a bare GRE header of type 0.
bytes ios4(const shape &t = plain)
{
	std::array<std::uint8_t, kamaxlen> f;
	std::size_t n = gre_keepalive4(f, t, word(peerip), word(localip));
	return bytes(f.begin(), f.begin() + n);
}

bytes ros6(const shape &t = plain6)
{
	std::array<std::uint8_t, kamaxlen> f;
	std::size_t n = gre_keepalive6(f, t, peer6, local6);
	return bytes(f.begin(), f.begin() + n);
}

// The ones' complement sum of an IPv4 header, 0xFFFF when its checksum is
// right; the checksum itself is then cleared, for a comparison of the rest.
std::uint32_t checksummed(bytes &f, std::size_t ip)
{
	std::uint32_t sum = 0;
	for (std::size_t i = ip; i < ip + minouter; i += 2)
		sum += static_cast<std::uint32_t>(f[i] << 8 | f[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	f[ip + sumoff] = f[ip + sumoff + 1] = 0;
	return sum;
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

bytes grown(bytes f, std::size_t n)
{
	f.resize(f.size() + n, 0);
	return f;
}

TEST(Keepalive4, HasTheShapeRoutersSend)
{
	bytes want{0x00, 0x00, 0x08, 0x00,
		0x45, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x2F, 0x00, 0x00,
		198, 18, 0, 2, 198, 18, 0, 1,
		0x00, 0x00, 0x00, 0x00};
	bytes got = ios4();
	EXPECT_EQ(checksummed(got, grehdrlen), 0xFFFFu);
	EXPECT_EQ(got, want);
}

// Keyed, the outer header carries the key the peer expects (okey 2), and
// the inner one the key this end expects (ikey 1): the peer sends the
// inner packet back as it is, to this end's acceptance test.
TEST(Keepalive4, KeyedCarriesEachEndsKey)
{
	bytes want{0x20, 0x00, 0x08, 0x00, 0, 0, 0, 2,
		0x45, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x2F, 0x00, 0x00,
		198, 18, 0, 2, 198, 18, 0, 1,
		0x20, 0x00, 0x00, 0x00, 0, 0, 0, 1};
	bytes got = ios4(crossed);
	EXPECT_EQ(checksummed(got, keyhdrlen), 0xFFFFu);
	EXPECT_EQ(got, want);
}

TEST(Keepalive6, KeyedCarriesEachEndsKey)
{
	bytes want{0x20, 0x00, 0x86, 0xDD, 0, 0, 0, 2, 0x60, 0, 0, 0, 0x00, 0x08, 0x2F, 0xFF};
	want.insert(want.end(), peer6.begin(), peer6.end());
	want.insert(want.end(), local6.begin(), local6.end());
	want.insert(want.end(), {0x20, 0x00, 0x86, 0xDD, 0, 0, 0, 1});
	EXPECT_EQ(ros6(crossed6), want);
}

// The keepalive this end sends comes back as the answer the acceptance
// test takes: the peer's tunnel strips the outer header, and what it
// routes back is the inner header, keyed with this end's input key.
TEST(Keepalive, AnswerToOursIsAccepted)
{
	for (const shape &t : {plain, crossed}) {
		bytes ka = ios4(t);
		bytes answer(ka.begin() + t.outlen + minouter, ka.end());
		bytes back(minouter, 0);
		back[0] = 0x45;
		std::copy(peerip.begin(), peerip.end(), back.begin() + srcoff);
		back.insert(back.end(), answer.begin(), answer.end());
		auto got = gre_decap(back, word(peerip), t);
		ASSERT_TRUE(got) << t.inlen;
		EXPECT_EQ(got->len, 0u);
	}
	for (const shape &t : {plain6, crossed6}) {
		bytes ka = ros6(t);
		bytes answer(ka.begin() + t.outlen + ip6hdrlen, ka.end());
		auto got = gre_decap6(answer, peer6, peer6, t);
		ASSERT_TRUE(got) << t.inlen;
		EXPECT_EQ(got->len, 0u);
	}
}

TEST(Keepalive6, HasTheShapeRoutersSend)
{
	bytes want{0x00, 0x00, 0x86, 0xDD, 0x60, 0, 0, 0, 0x00, 0x04, 0x2F, 0xFF};
	want.insert(want.end(), peer6.begin(), peer6.end());
	want.insert(want.end(), local6.begin(), local6.end());
	want.insert(want.end(), {0x00, 0x00, 0x86, 0xDD});
	EXPECT_EQ(ros6(), want);
}

struct kacase {
	std::string name;
	bytes frame;
	std::optional<std::size_t> inner; // where the answer starts
	shape t = plain;                  // the receiving tunnel's
};

void PrintTo(const kacase &c, std::ostream *os)
{
	*os << c.name;
}

std::vector<kacase> kacases()
{
	constexpr std::size_t ip4 = grehdrlen, ip6 = grehdrlen;
	// An inner IPv4 header with options, as long as its length says.
	bytes options = ios4();
	options.insert(options.begin() + ip4 + minouter, 4, 0x01);
	options[ip4] = 0x46;
	options[ip4 + 3] = minouter + 4 + grehdrlen;
	bytes type0 = changed(changed(ros6(), ip6 + ip6hdrlen + 2, 0), ip6 + ip6hdrlen + 3, 0);
	return {
		{"ios", ios4(), grehdrlen + minouter},
		{"routeros6", ros6(), grehdrlen + ip6hdrlen},
		{"ipv6innertype0", type0, grehdrlen + ip6hdrlen},
		{"inneroptions", options, grehdrlen + minouter + 4},
		{"innertypeipv4", changed(ios4(), ip4 + minouter + 2, 0x08), grehdrlen + minouter},
		// Anything else is a packet for the interface, or nothing.
		{"payloadbehind", changed(grown(ios4(), 4), ip4 + 3, 0x1C), std::nullopt},
		{"tcp", changed(ios4(), ip4 + protooff, 6), std::nullopt},
		{"next6tcp", changed(ros6(), ip6 + ip6nextoff, 6), std::nullopt},
		{"innerkeybit", changed(ios4(), ip4 + minouter, 0x20), std::nullopt},
		{"innerversion1", changed(ros6(), ip6 + ip6hdrlen + 1, 0x01), std::nullopt},
		{"totallonger", changed(ios4(), ip4 + 3, 0x19), std::nullopt},
		{"totalshorter", changed(ios4(), ip4 + 3, 0x17), std::nullopt},
		{"payloadlen6", changed(ros6(), ip6 + ip6lenoff + 1, 0x05), std::nullopt},
		{"extralen6", changed(grown(ros6(), 4), ip6 + ip6lenoff + 1, 0x08), std::nullopt},
		{"ihlshort", changed(ios4(), ip4, 0x44), std::nullopt},
		{"ihllong", changed(ios4(), ip4, 0x46), std::nullopt},
		{"morefragments", changed(ios4(), ip4 + 6, 0x20), std::nullopt},
		{"fragmentoffset", changed(ios4(), ip4 + 7, 0x01), std::nullopt},
		{"dontfragment", changed(ios4(), ip4 + 6, 0x40), grehdrlen + minouter},
		{"ipv6inipv4type", changed(ros6(), 2, 0x08), std::nullopt},
		{"ipv4inipv6type", changed(changed(ios4(), 2, 0x86), 3, 0xDD), std::nullopt},
		{"truncatedinner", cut(ios4(), ios4().size() - 1), std::nullopt},
		{"truncated6", cut(ros6(), ros6().size() - 1), std::nullopt},
		{"onlyouter", cut(ios4(), grehdrlen), std::nullopt},
		{"nothing", {}, std::nullopt},
		// A keyed peer's keepalive, seen by the tunnel with its keys
		// crossed: its inner header, key and all, is the answer.
		{"keyed", ios4(crossed), keyhdrlen + minouter, crossed},
		{"keyed6", ros6(crossed6), keyhdrlen + ip6hdrlen, crossed6},
		{"innerkeyonly", ios4(makeshape(false, key1, std::nullopt)), grehdrlen + minouter},
		{"outerkeyonly", ios4(makeshape(false, std::nullopt, key2)), keyhdrlen + minouter,
		 makeshape(false, key2, std::nullopt)},
		{"innerkeycut", cut(ios4(crossed), keyhdrlen + minouter + grehdrlen), std::nullopt, crossed},
		{"innerkeychecksum", changed(ios4(crossed), keyhdrlen + minouter, 0xA0), std::nullopt, crossed},
		{"innerkeysequence", changed(ios4(crossed), keyhdrlen + minouter, 0x30), std::nullopt, crossed},
		{"innerkeyversion1", changed(ios4(crossed), keyhdrlen + minouter + 1, 0x01), std::nullopt, crossed},
		{"innerkeypayloadlen6", changed(ros6(crossed6), keyhdrlen + ip6lenoff + 1, 0x04), std::nullopt, crossed6},
		// A keyed keepalive read as a plain one: its key is taken for
		// the inner IP header, which then is none.
		{"keyedreadplain", ios4(crossed), std::nullopt},
	};
}

class Keepalive : public testing::TestWithParam<kacase> {};

TEST_P(Keepalive, Recognised)
{
	const auto &c = GetParam();
	auto got = gre_keepalive(c.frame, c.t);
	ASSERT_EQ(got.has_value(), c.inner.has_value());
	if (got) {
		EXPECT_EQ(got->off, *c.inner);
		EXPECT_EQ(got->len, c.frame.size() - *c.inner);
	}
}

INSTANTIATE_TEST_SUITE_P(Frames, Keepalive, testing::ValuesIn(kacases()),
	[](const auto &info) { return info.param.name; });

// Every cut of a keepalive, so that no length is read before it is checked.
TEST(Keepalive, EveryCutRefused)
{
	for (const shape &t : {plain, crossed}) {
		for (const bytes &whole : {ios4(t), ros6(t)})
			for (std::size_t n = 0; n < whole.size(); n++)
				EXPECT_FALSE(gre_keepalive(cut(whole, n), t)) << n;
	}
}

struct optcase {
	const char *text;
	std::optional<keepalive> want;
};

TEST(ReadKeepalive, Table)
{
	const optcase cases[] = {
		{"10", keepalive{10, 3}},
		{"10,5", keepalive{10, 5}},
		{"1", keepalive{1, 3}},
		{"32767,255", keepalive{32767, 255}},
		{"1,1", keepalive{1, 1}},
		{"0", std::nullopt},
		{"32768", std::nullopt},
		{"10,0", std::nullopt},
		{"10,256", std::nullopt},
		{"", std::nullopt},
		{",3", std::nullopt},
		{"10,", std::nullopt},
		{"-1", std::nullopt},
		{"+10", std::nullopt},
		{" 10", std::nullopt},
		{"10 ", std::nullopt},
		{"10,3,1", std::nullopt},
		{"1e3", std::nullopt},
		{"0x10", std::nullopt},
		{"99999999999999999999999", std::nullopt},
		{"10,-3", std::nullopt},
	};
	for (const auto &c : cases) {
		auto got = readkeepalive(c.text);
		ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
		if (got) {
			EXPECT_EQ(got->seconds, c.want->seconds) << c.text;
			EXPECT_EQ(got->retries, c.want->retries) << c.text;
		}
	}
}

// The carrier goes off as the keepalive after RETRIES unanswered ones is
// due, once, and comes back with the first answer, once.
TEST(Liveness, CarrierFollowsAnswers)
{
	liveness l{3};
	EXPECT_FALSE(sending(l));
	EXPECT_FALSE(answered(l));
	for (int i = 0; i < 3; i++)
		EXPECT_FALSE(sending(l)) << i;
	EXPECT_TRUE(sending(l));
	EXPECT_FALSE(l.carrier);
	for (int i = 0; i < 1000; i++)
		EXPECT_FALSE(sending(l)) << i;
	EXPECT_TRUE(answered(l));
	EXPECT_TRUE(l.carrier);
	EXPECT_FALSE(answered(l));
	for (int i = 0; i < 3; i++)
		EXPECT_FALSE(sending(l)) << i;
	EXPECT_FALSE(answered(l));
	EXPECT_FALSE(sending(l));
}

TEST(Liveness, OneRetry)
{
	liveness l{1};
	EXPECT_FALSE(sending(l));
	EXPECT_TRUE(sending(l));
	EXPECT_TRUE(answered(l));
}

} // namespace
