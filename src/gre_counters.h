// What the relay counts while it runs, and the one line in which it tells
// them: name=value pairs in a fixed order, named after the kernel's
// statistics of a network device where one fits, from the tunnel's side:
// rx is what came from the peer, tx what went to it.  Pure, so that the
// line is tested without a daemon.
#pragma once

#include "gre_addr.h"

#include <cstddef>
#include <cstdint>

struct counters {
	std::uint64_t rx_packets;        // written to the interface
	std::uint64_t rx_bytes;          // their bytes, a train's whole
	std::uint64_t tx_packets;        // read from the interface and sent
	std::uint64_t tx_bytes;          // their bytes, as the interface gave them
	std::uint64_t rx_trains;         // TCP trains the kernel's GRO merged, written
	std::uint64_t rx_train_segments; // the segments the kernel cuts them into
	std::uint64_t rx_length_errors;  // too long for the buffer
	std::uint64_t rx_refused;        // refused by the inbound test
	std::uint64_t rx_frame_errors;   // a congestion mark the inner packet cannot carry
	std::uint64_t rx_train_drops;    // a UDP train, or a TCP train that cannot be cut
	std::uint64_t rx_dropped;        // a write to the interface that failed
	std::uint64_t rx_over_errors;    // the socket's queue was full (the kernel's count)
	std::uint64_t tx_carrier_errors; // a send without a route: ENETUNREACH, EHOSTUNREACH
	std::uint64_t tx_dropped;        // ENOBUFS
	std::uint64_t tx_msgsize_errors; // EMSGSIZE
	std::uint64_t tx_errors;         // any other error of a send
	std::uint64_t keepalives_sent;   // ours, with -k
	std::uint64_t keepalive_answers; // answers to ours taken
	std::uint64_t peer_keepalives;   // the peer's, answered
	std::uint64_t carrier_changes;   // the carrier going off or on
	std::uint64_t peer_moves;        // a following tunnel's peer moving
};

// Counts a failed send by its errno.
void count_senderror(counters &c, int err);

// Room for the line, the longest counts and an IPv6 peer included.
constexpr std::size_t countersmax = 1024;

// Writes the line, newline included, into out: the counts, peer_idle= the
// seconds since the last datagram from the peer (idle, -1 for unknown),
// carrier=1 or 0, peer= the peer's address now and, with udp, its
// peer_port=.  Gives its length.
std::size_t counters_line(char (&out)[countersmax], const counters &c, long long idle, bool carrier,
			  const sockaddrs &peer, bool udp);
