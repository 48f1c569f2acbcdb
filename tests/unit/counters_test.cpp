// The counters' line: every name in its fixed order with its value, the
// largest values whole, the carrier, the peer of either family and, in
// UDP, its port; and failed sends counted by their error.
#include "gre_counters.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

sockaddrs peerat(const char *addr, std::uint16_t port)
{
	sockaddrs a{};
	if (strchr(addr, ':') != nullptr) {
		a.v6.sin6_family = AF_INET6;
		a.v6.sin6_port = htons(port);
		inet_pton(AF_INET6, addr, &a.v6.sin6_addr);
	} else {
		a.v4.sin_family = AF_INET;
		a.v4.sin_port = htons(port);
		inet_pton(AF_INET, addr, &a.v4.sin_addr);
	}
	return a;
}

std::string line(const counters &c, long long idle, bool carrier, const char *addr, bool udp)
{
	char out[countersmax];
	std::size_t n = counters_line(out, c, idle, carrier, peerat(addr, 4754), udp);
	return std::string(out, n);
}

// Each count set to its place in the line, so that a name paired with
// another's value shows.
counters numbered()
{
	counters c{};
	auto *p = reinterpret_cast<std::uint64_t *>(&c);
	for (std::size_t i = 0; i < sizeof c / sizeof *p; i++)
		p[i] = i + 1;
	return c;
}

const char names[] = "rx_packets=1 rx_bytes=2 tx_packets=3 tx_bytes=4 rx_trains=5 rx_train_segments=6 "
		     "rx_length_errors=7 rx_refused=8 rx_frame_errors=9 rx_train_drops=10 rx_dropped=11 "
		     "rx_over_errors=12 tx_carrier_errors=13 tx_dropped=14 tx_msgsize_errors=15 tx_errors=16 "
		     "keepalives_sent=17 keepalive_answers=18 peer_keepalives=19 carrier_changes=20 peer_moves=21 ";

TEST(CountersLine, EveryNameInOrder)
{
	EXPECT_EQ(line(numbered(), -1, true, "198.18.0.2", false),
		  std::string(names) + "peer_idle=-1 carrier=1 peer=198.18.0.2\n");
	EXPECT_EQ(line(numbered(), 30, false, "2001:db8:18::2", true),
		  std::string(names) + "peer_idle=30 carrier=0 peer=2001:db8:18::2 peer_port=4754\n");
}

TEST(CountersLine, ZeroAndTheLargestWhole)
{
	counters zero{};
	std::string z = line(zero, 0, true, "198.18.0.2", false);
	EXPECT_EQ(z.substr(0, 25), "rx_packets=0 rx_bytes=0 t");
	counters big{};
	auto *p = reinterpret_cast<std::uint64_t *>(&big);
	for (std::size_t i = 0; i < sizeof big / sizeof *p; i++)
		p[i] = std::numeric_limits<std::uint64_t>::max();
	std::string l = line(big, 32767LL * 0xFFFFFFFF, true, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true);
	EXPECT_EQ(l.substr(0, 32), "rx_packets=18446744073709551615 ");
	std::string tail = " peer_idle=140733193355265 carrier=1 peer=ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff peer_port=4754\n";
	EXPECT_EQ(l.substr(l.size() - tail.size()), tail);
	EXPECT_LE(l.size(), countersmax);
}

TEST(CountSendError, ByItsReason)
{
	struct row {
		int err;
		std::uint64_t counters::*count;
	};
	const row rows[] = {
		{ENETUNREACH, &counters::tx_carrier_errors}, {EHOSTUNREACH, &counters::tx_carrier_errors},
		{ENOBUFS, &counters::tx_dropped},	     {EMSGSIZE, &counters::tx_msgsize_errors},
		{EACCES, &counters::tx_errors},		     {EAGAIN, &counters::tx_dropped},
	};
	for (const row &r : rows) {
		counters c{};
		count_senderror(c, r.err);
		counters want{};
		want.*r.count = 1;
		EXPECT_EQ(memcmp(&c, &want, sizeof c), 0) << r.err;
	}
}

} // namespace
