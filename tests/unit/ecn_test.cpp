#include "gre_ecn.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<std::uint8_t>;

// Codepoints in the order RFC 6040's table lists them.
constexpr std::array<std::uint8_t, 4> codepoints{notect, ect0, ect1, ce};
constexpr std::uint8_t dscp = 0xB8; // Expedited Forwarding, which must stay

std::uint16_t sum16(const bytes &b, std::size_t n)
{
	std::uint32_t sum = 0;
	for (std::size_t i = 0; i + 1 < n; i += 2)
		sum += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
}

bool checksumvalid(const bytes &b)
{
	return sum16(b, (b[0] & 0x0F) * 4u) == 0xFFFF;
}

// A UDP packet with a valid header checksum; id varies the checksum.
bytes ipv4(std::uint8_t ecn, std::uint16_t id = 0x1234)
{
	bytes b{0x45, static_cast<std::uint8_t>(dscp | ecn), 0x00, 0x1C,
		static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x40, 0x00, 64, 17,
		0, 0, 198, 19, 0, 1, 198, 19, 0, 2, 0, 9, 0, 9, 0, 8, 0, 0};
	std::uint16_t c = static_cast<std::uint16_t>(~sum16(b, 20));
	b[10] = static_cast<std::uint8_t>(c >> 8);
	b[11] = static_cast<std::uint8_t>(c);
	return b;
}

// Traffic Class 0xB8 | ecn straddles the version and flow label.
bytes ipv6(std::uint8_t ecn)
{
	std::uint8_t tc = dscp | ecn;
	bytes b{static_cast<std::uint8_t>(0x60 | tc >> 4), static_cast<std::uint8_t>((tc & 0x0F) << 4 | 0x0A),
		0xBC, 0xDE, 0, 8, 17, 64};
	for (int i = 0; i < 32; i++)
		b.push_back(static_cast<std::uint8_t>(i));
	bytes udp{0, 9, 0, 9, 0, 8, 0, 0};
	b.insert(b.end(), udp.begin(), udp.end());
	return b;
}

std::uint8_t ecnof(const bytes &b)
{
	return b[0] >> 4 == 4 ? b[1] & ecnmask : (b[1] >> 4) & ecnmask;
}

// RFC 6040, figure 4, as its text has it: what leaves for each arriving
// inner (row) and outer (column) field, in the order notect, ect0, ect1,
// ce; nothing is a drop.
constexpr int dropped = -1;
constexpr std::array<std::array<int, 4>, 4> figure4{{
	{notect, notect, notect, dropped},
	{ect0, ect0, ect1, ce},
	{ect1, ect1, ect1, ce},
	{ce, ce, ce, ce},
}};

struct version {
	std::string name;
	bytes (*make)(std::uint8_t);
};

void PrintTo(const version &v, std::ostream *os)
{
	*os << v.name;
}

class EcnDecap : public testing::TestWithParam<version> {};

// Every outer field over every inner one: the inner field that results,
// and a packet equal to one built with that field, so only the ECN bits
// changed and an IPv4 checksum is as valid as a fresh one.
TEST_P(EcnDecap, Table)
{
	for (std::size_t i = 0; i < codepoints.size(); i++) {
		for (std::size_t o = 0; o < codepoints.size(); o++) {
			SCOPED_TRACE("inner " + std::to_string(codepoints[i]) + " outer " +
				std::to_string(codepoints[o]));
			bytes pkt = GetParam().make(codepoints[i]);
			bool kept = ecn_decap(codepoints[o], pkt);
			int want = figure4[i][o];
			ASSERT_EQ(kept, want != dropped);
			if (!kept)
				continue;
			EXPECT_EQ(ecnof(pkt), want);
			EXPECT_EQ(pkt, GetParam().make(static_cast<std::uint8_t>(want)));
		}
	}
}

// The outer header's DSCP bits do not count, only its ECN field.
TEST_P(EcnDecap, OuterDscpIgnored)
{
	bytes pkt = GetParam().make(ect0);
	ASSERT_TRUE(ecn_decap(dscp | ce, pkt));
	EXPECT_EQ(pkt, GetParam().make(ce));
	pkt = GetParam().make(notect);
	EXPECT_FALSE(ecn_decap(0xFC | ce, pkt));
	EXPECT_TRUE(ecn_decap(0xFC | notect, pkt));
}

TEST_P(EcnDecap, EncapCopiesEcnAlone)
{
	for (std::uint8_t ecn : codepoints)
		EXPECT_EQ(ecn_encap(GetParam().make(ecn)), ecn);
}

INSTANTIATE_TEST_SUITE_P(Inner, EcnDecap,
	testing::Values(version{"ipv4", [](std::uint8_t e) { return ipv4(e); }}, version{"ipv6", ipv6}),
	[](const auto &info) { return info.param.name; });

// The incremental update holds for every checksum a header can have, the
// end-around carry and the two forms of zero included.
TEST(EcnChecksum, EveryChecksum)
{
	for (std::uint32_t id = 0; id <= 0xFFFF; id++) {
		for (std::uint8_t from : {ect0, ect1}) {
			bytes pkt = ipv4(from, static_cast<std::uint16_t>(id));
			ASSERT_TRUE(ecn_decap(ce, pkt));
			ASSERT_TRUE(checksumvalid(pkt)) << "id " << id;
		}
	}
}

// A header that arrived with a bad checksum is not repaired: its receiver
// must still refuse it.
TEST(EcnChecksum, CorruptStaysCorrupt)
{
	bytes pkt = ipv4(ect0);
	pkt[11] ^= 0x01;
	ASSERT_TRUE(ecn_decap(ce, pkt));
	EXPECT_EQ(ecnof(pkt), ce);
	EXPECT_FALSE(checksumvalid(pkt));
}

struct notip {
	std::string name;
	bytes pkt;
};

void PrintTo(const notip &c, std::ostream *os)
{
	*os << c.name;
}

class EcnNoHeader : public testing::TestWithParam<notip> {};

// A packet without a whole IP header carries no ECN field: it goes out
// Not-ECT, and under CE it is dropped, since its receiver cannot see the
// mark; otherwise it passes untouched, for the kernel to judge.
TEST_P(EcnNoHeader, TakenAsNotEct)
{
	bytes pkt = GetParam().pkt;
	EXPECT_EQ(ecn_encap(pkt), notect);
	for (std::uint8_t o : {notect, ect0, ect1}) {
		EXPECT_TRUE(ecn_decap(o, pkt));
		EXPECT_EQ(pkt, GetParam().pkt);
	}
	EXPECT_FALSE(ecn_decap(ce, pkt));
}

INSTANTIATE_TEST_SUITE_P(Packets, EcnNoHeader,
	testing::Values(
		notip{"empty", {}},
		notip{"ipv4short", [] { bytes b = ipv4(ect0); b.resize(19); return b; }()},
		notip{"ipv6short", [] { bytes b = ipv6(ect0); b.resize(39); return b; }()},
		notip{"version5", [] { bytes b = ipv4(ect0); b[0] = 0x55; return b; }()}),
	[](const auto &info) { return info.param.name; });

} // namespace
