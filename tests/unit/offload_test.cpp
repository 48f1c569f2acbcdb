// What the kernel's GRO leaves in a received datagram, and the virtio-net
// header that takes it to the interface: trains of TCP segments over both
// inner families, in IP and Ethernet tunnels, are found by their partial
// checksum and written to be completed and cut; packets as they were sent
// pass with an empty header; a UDP train, whose boundaries are gone, is
// dropped.
#include "gre_offload.h"

#include "gre_frame.h"

#include "datagrams.h"
#include "packets.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const shape ip4 = makeshape(false, std::nullopt, std::nullopt);
const shape eth4 = makeshape(false, std::nullopt, std::nullopt, carries::ethernet);

struct heldcase {
	std::string name;
	bytes pkt;
	shape t;
	merged kind;
	std::size_t ipoff = 0;
	std::size_t tcpoff = 0;
	std::size_t tcplen = 0;
};

class Held : public testing::TestWithParam<heldcase> {};

TEST_P(Held, FindsWhatGroLeft)
{
	const heldcase &c = GetParam();
	held h = gro_held(c.pkt, c.t);
	EXPECT_EQ(h.kind, c.kind);
	if (c.kind == merged::tcp) {
		EXPECT_EQ(h.ipoff, c.ipoff);
		EXPECT_EQ(h.iplen, c.pkt.size() - c.ipoff);
		EXPECT_EQ(h.tcpoff, c.tcpoff);
		EXPECT_EQ(h.tcplen, c.tcplen);
	}
}

INSTANTIATE_TEST_SUITE_P(Trains, Held, testing::Values(
	heldcase{"ipv4train", packet{}.build(), ip4, merged::tcp, 0, 20, 32},
	heldcase{"ipv6train", packet{.version = 6}.build(), ip4, merged::tcp, 0, 40, 32},
	heldcase{"ipv6trainpasthopbyhop", packet{.version = 6, .hopbyhop = 8}.build(), ip4, merged::tcp, 0, 48, 32},
	heldcase{"withoutoptions", packet{.tcpopts = 0}.build(), ip4, merged::tcp, 0, 20, 20},
	heldcase{"smallerthanasegment", packet{.payload = 100}.build(), ip4, merged::tcp, 0, 20, 32},
	heldcase{"ethernetipv4", ether(typeip4, packet{}.build()), eth4, merged::tcp, 14, 34, 32},
	heldcase{"ethernetipv6", ether(typeip6, packet{.version = 6}.build()), eth4, merged::tcp, 14, 54, 32},
	heldcase{"ethernetvlan", ether(join(dot1q, typeip4), packet{}.build()), eth4, merged::tcp, 18, 38, 32},
	heldcase{"udptrain", packet{.proto = udp}.build(), ip4, merged::udp},
	heldcase{"udpipv6train", packet{.version = 6, .proto = udp}.build(), ip4, merged::udp},
	heldcase{"tcpsentwhole", packet{.partialsum = false}.build(), ip4, merged::none},
	heldcase{"udpsentwhole", packet{.proto = udp, .partialsum = false}.build(), ip4, merged::none},
	heldcase{"udpwithoutchecksum", withlength(packet{.proto = udp}.build(), 26, 0), ip4, merged::none},
	heldcase{"fragment", packet{.fragment = true}.build(), ip4, merged::none},
	heldcase{"cutshort", cut(packet{}.build(), 3000), ip4, merged::none},
	heldcase{"ipv4lengthnotthepackets", withlength(packet{}.build(), 2, 1000), ip4, merged::none},
	heldcase{"ipv6lengthnotthepackets", withlength(packet{.version = 6}.build(), 4, 1000), ip4, merged::none},
	heldcase{"tcpheadercut", cut(packet{.payload = 0}.build(), 30), ip4, merged::none},
	heldcase{"tcpdataoffsetpastend", withbyte(packet{.payload = 0, .tcpopts = 0}.build(), 32, 0xF0), ip4,
		 merged::none},
	heldcase{"tcpdataoffsetbelowheader", withbyte(packet{}.build(), 32, 0x40), ip4, merged::none},
	heldcase{"ipinethernettunnelnotaframe", packet{}.build(), eth4, merged::none},
	heldcase{"arp", ether({0x08, 0x06}, bytes(28, 1)), eth4, merged::none},
	heldcase{"empty", bytes{}, ip4, merged::none},
	heldcase{"notip", bytes(100, 0x11), ip4, merged::none}),
	[](const auto &info) { return info.param.name; });

TEST(VnetHeader, PacketAsSentGoesWithAnEmptyHeader)
{
	held h = gro_held(packet{.partialsum = false}.build(), ip4);
	EXPECT_EQ(vnet_header(h, 1476), vnethdr{});
}

TEST(VnetHeader, UdpTrainIsDropped)
{
	EXPECT_EQ(vnet_header(gro_held(packet{.proto = udp}.build(), ip4), 1476), std::nullopt);
}

// Within the MTU the train goes as one packet whose checksum the kernel
// completes; beyond it, as segments whose IP packets fill the MTU.
TEST(VnetHeader, TrainIsCompletedAndCutToTheMtu)
{
	struct row {
		std::string name;
		bytes pkt;
		shape t;
		std::size_t mtu;
		std::uint8_t gso;
		std::size_t gsosize;
		std::size_t start;
	};
	const row rows[] = {
		{"ipv4", packet{}.build(), ip4, 1476, gsotcpv4, 1476 - 52, 20},
		{"ipv6", packet{.version = 6}.build(), ip4, 1456, gsotcpv6, 1456 - 72, 40},
		{"cwr", packet{.cwr = true}.build(), ip4, 1476, gsotcpv4 | gsoecn, 1476 - 52, 20},
		{"jumbo", packet{.payload = 60000}.build(), ip4, 8976, gsotcpv4, 8976 - 52, 20},
		{"fitsthemtu", packet{.payload = 1000}.build(), ip4, 1476, gsonone, 0, 20},
		{"exactlythemtu", packet{.payload = 1476 - 52}.build(), ip4, 1476, gsonone, 0, 20},
		{"ethernet", ether(typeip4, packet{}.build()), eth4, 1462, gsotcpv4, 1462 - 52, 34},
	};
	for (const row &r : rows) {
		auto hdr = vnet_header(gro_held(r.pkt, r.t), r.mtu);
		ASSERT_TRUE(hdr) << r.name;
		EXPECT_EQ((*hdr)[vnetflagsoff], vnetneedscsum) << r.name;
		EXPECT_EQ((*hdr)[vnetgsooff], r.gso) << r.name;
		EXPECT_EQ(le16(*hdr, vnetgsosizeoff), r.gsosize) << r.name;
		EXPECT_EQ(le16(*hdr, vnetcsumstartoff), r.start) << r.name;
		EXPECT_EQ(le16(*hdr, vnetcsumoffoff), 16u) << r.name;
		EXPECT_EQ(le16(*hdr, vnethdrlenoff), r.start + 32) << r.name;
	}
}

// The segments a train is counted as: its TCP payload over the segment
// size, the last one shorter; one when it fits the MTU.
TEST(TrainSegments, PayloadOverTheSegmentSize)
{
	struct row {
		std::string name;
		bytes pkt;
		shape t;
		std::size_t mtu;
		std::uint64_t want;
	};
	const row rows[] = {
		{"fits", packet{.payload = 1000}.build(), ip4, 1476, 1},
		{"exactlythemtu", packet{.payload = 1476 - 52}.build(), ip4, 1476, 1},
		{"twofull", packet{.payload = 2 * (1476 - 52)}.build(), ip4, 1476, 2},
		{"onebytemore", packet{.payload = 2 * (1476 - 52) + 1}.build(), ip4, 1476, 3},
		{"ipv6", packet{.version = 6, .payload = 4000}.build(), ip4, 1456, 3},
		{"ethernet", ether(typeip4, packet{.payload = 4000}.build()), eth4, 1462, 3},
		{"jumbo", packet{.payload = 60000}.build(), ip4, 8976, 7},
	};
	for (const row &r : rows) {
		held h = gro_held(r.pkt, r.t);
		auto hdr = vnet_header(h, r.mtu);
		ASSERT_TRUE(hdr) << r.name;
		EXPECT_EQ(train_segments(h, *hdr), r.want) << r.name;
	}
}

TEST(VnetHeader, TrainWhoseHeadersFillTheMtuIsDropped)
{
	EXPECT_EQ(vnet_header(gro_held(packet{}.build(), ip4), 52), std::nullopt);
}

// The kernel completes a checksum as the interface's read would have it
// completed: vnet_outbound does the same, so a train written and completed
// carries the checksum its segments' data has, over every shape.
TEST(VnetHeader, CompletedTrainCarriesTheRightChecksum)
{
	const bytes trains[] = {
		packet{}.build(), packet{.version = 6}.build(), packet{.version = 6, .hopbyhop = 16}.build(),
		packet{.payload = 1}.build(), packet{.payload = 65535 - 52}.build(),
		ether(join(dot1q, typeip4), packet{.payload = 3333}.build()),
	};
	for (const bytes &train : trains) {
		const shape &t = train[0] >> 4 == 0 ? eth4 : ip4;
		auto hdr = vnet_header(gro_held(train, t), 65535);
		ASSERT_TRUE(hdr);
		bytes done = train;
		ASSERT_TRUE(vnet_outbound(*hdr, done));
		std::size_t off = *gre_ipoff(train, t);
		EXPECT_TRUE(checksumvalid(done, off)) << train.size();
		EXPECT_FALSE(checksumvalid(train, off)) << train.size();
	}
}

// A packet whose real checksum happens to equal its pseudo-header's sum is
// taken for a train; completing it gives back that same checksum.
TEST(VnetHeader, ChecksumEqualToThePseudoSumSurvivesCompletion)
{
	bytes pkt = packet{.payload = 2}.build();
	// choose the last two payload bytes so that the real checksum is the
	// pseudo-header's sum: data sum + pseudo + checksum = 0xFFFF
	std::uint16_t ps = folded(pseudo(pkt, pkt.size() - 20, tcp));
	pkt[pkt.size() - 2] = pkt[pkt.size() - 1] = 0;
	std::uint16_t rest = folded(sumof(&pkt[20], pkt.size() - 20, ps));
	set16(pkt, pkt.size() - 2, static_cast<std::uint16_t>(~rest));
	ASSERT_TRUE(checksumvalid(pkt, 0));
	held h = gro_held(pkt, ip4);
	ASSERT_EQ(h.kind, merged::tcp);
	bytes done = pkt;
	ASSERT_TRUE(vnet_outbound(*vnet_header(h, 1476), done));
	EXPECT_EQ(done, pkt);
}

vnethdr header(std::uint8_t flags, std::uint8_t gso, std::size_t start, std::size_t off)
{
	vnethdr h{};
	h[vnetflagsoff] = flags;
	h[vnetgsooff] = gso;
	h[vnetcsumstartoff] = static_cast<std::uint8_t>(start);
	h[vnetcsumstartoff + 1] = static_cast<std::uint8_t>(start >> 8);
	h[vnetcsumoffoff] = static_cast<std::uint8_t>(off);
	return h;
}

TEST(VnetOutbound, TakesPacketsAndCompletesTheirChecksums)
{
	bytes pkt = packet{.payload = 500}.build();
	bytes same = pkt;
	EXPECT_TRUE(vnet_outbound(vnethdr{}, same));
	EXPECT_EQ(same, pkt);
	EXPECT_TRUE(vnet_outbound(header(vnetneedscsum, gsonone, 20, 16), pkt));
	EXPECT_TRUE(checksumvalid(pkt, 0));
}

TEST(VnetOutbound, DropsWhatItCannotSend)
{
	bytes pkt = packet{.payload = 500}.build();
	EXPECT_FALSE(vnet_outbound(header(0, gsotcpv4, 0, 0), pkt));
	EXPECT_FALSE(vnet_outbound(header(vnetneedscsum, gsonone, pkt.size() - 1, 0), pkt));
	EXPECT_FALSE(vnet_outbound(header(vnetneedscsum, gsonone, pkt.size() + 1, 0), pkt));
	EXPECT_FALSE(vnet_outbound(header(vnetneedscsum, gsonone, pkt.size() - 100, 0xFF), pkt));
	EXPECT_TRUE(vnet_outbound(header(vnetneedscsum, gsonone, pkt.size() - 2, 0), pkt));
}

// A SYN-ACK that the receiver of packet{}'s flow sends back: addresses and
// ports the other way round, the options given.
bytes synack(int version, const bytes &options, std::uint8_t flags = 0x12)
{
	bytes train = packet{.version = version, .payload = 0, .tcpopts = options.size()}.build();
	std::size_t iph = version == 4 ? 20 : 40;
	std::size_t alen = version == 4 ? 4 : 16, at = version == 4 ? 12 : 8;
	bytes b = train;
	std::copy(train.begin() + static_cast<long>(at + alen), train.begin() + static_cast<long>(at + 2 * alen),
		  b.begin() + static_cast<long>(at));
	std::copy(train.begin() + static_cast<long>(at), train.begin() + static_cast<long>(at + alen),
		  b.begin() + static_cast<long>(at + alen));
	std::swap_ranges(b.begin() + static_cast<long>(iph), b.begin() + static_cast<long>(iph + 2),
			 b.begin() + static_cast<long>(iph + 2));
	b[iph + 13] = flags;
	std::copy(options.begin(), options.end(), b.begin() + static_cast<long>(iph + 20));
	return b;
}

const bytes mss1360{2, 4, 0x05, 0x50, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0};

// A train is cut where its flow's receiver would have its sender cut it:
// 1360 bytes of MSS less the 12 of a timestamp's option, into IP packets
// of 1400 bytes, under an interface of 1476.
TEST(Mss, TrainOfALearntFlowIsCutToItsMss)
{
	msstable m{};
	mss_learn(m, synack(4, mss1360), ip4);
	bytes train = packet{}.build();
	held h = gro_held(train, ip4);
	auto bound = mss_bound(m, train, h);
	ASSERT_EQ(bound, 1400u);
	auto hdr = vnet_header(h, std::min<std::size_t>(1476, *bound));
	ASSERT_TRUE(hdr);
	EXPECT_EQ(le16(*hdr, vnetgsosizeoff), 1348u);
}

TEST(Mss, LearntOverIpv6AndInEthernetFrames)
{
	const bytes mss1220{1, 2, 4, 0x04, 0xC4, 0, 0, 0};
	msstable m{};
	mss_learn(m, synack(6, mss1220), ip4);
	bytes train6 = packet{.version = 6}.build();
	EXPECT_EQ(mss_bound(m, train6, gro_held(train6, ip4)), 1220u + 60);

	msstable e{};
	mss_learn(e, ether(typeip4, synack(4, mss1360)), eth4);
	bytes frame = ether(typeip4, packet{}.build());
	EXPECT_EQ(mss_bound(e, frame, gro_held(frame, eth4)), 1400u);
}

// Nothing is learnt but from a SYN's whole MSS option, and nothing is
// known of another flow or of a packet that is no train.
TEST(Mss, KnowsNothingElse)
{
	struct row {
		std::string name;
		bytes pkt;
	};
	const row rows[] = {
		{"notasyn", synack(4, mss1360, 0x10)},
		{"nomssoption", synack(4, bytes{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0})},
		{"optionsend", synack(4, bytes{0, 0, 0, 0, 2, 4, 0x05, 0x50})},
		{"mssoptioncut", synack(4, bytes{1, 1, 1, 1, 1, 1, 1, 2})},
		{"optionlengthpastend", synack(4, bytes{1, 1, 1, 1, 8, 10, 0, 0})},
		{"optionlengthzero", synack(4, bytes{8, 0, 2, 4, 0x05, 0x50, 0, 0})},
		{"msszero", synack(4, bytes{2, 4, 0, 0})},
		{"synofthetrainsownway", [] {
			 bytes b = packet{.payload = 0, .tcpopts = mss1360.size()}.build();
			 b[33] = 0x02;
			 std::copy(mss1360.begin(), mss1360.end(), b.begin() + 40);
			 return b;
		 }()},
		{"udp", packet{.proto = udp}.build()},
	};
	bytes train = packet{}.build();
	held h = gro_held(train, ip4);
	for (const row &r : rows) {
		msstable m{};
		mss_learn(m, r.pkt, ip4);
		EXPECT_EQ(mss_bound(m, train, h), std::nullopt) << r.name;
	}
	msstable m{};
	mss_learn(m, synack(4, mss1360), ip4);
	bytes other = packet{.version = 6}.build();
	EXPECT_EQ(mss_bound(m, other, gro_held(other, ip4)), std::nullopt);
	bytes whole = packet{.partialsum = false}.build();
	EXPECT_EQ(mss_bound(m, whole, gro_held(whole, ip4)), std::nullopt);
}

} // namespace
