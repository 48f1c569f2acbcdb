// Received datagrams for the framing's tables: a good datagram of each
// underlay, with one field changed by a case, and the peers they come from.
#pragma once

#include "gre_frame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

using bytes = std::vector<std::uint8_t>;

// The one's-complement sum of an IPv4 header, 0xFFFF when its checksum is
// valid.
inline std::uint16_t headersum(const std::uint8_t *p, std::size_t n)
{
	std::uint32_t sum = 0;
	for (std::size_t i = 0; i + 1 < n; i += 2)
		sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
}

constexpr std::array<std::uint8_t, 4> peerip{198, 18, 0, 2};
constexpr std::array<std::uint8_t, 4> otherip{198, 18, 0, 3};

inline std::uint32_t peer()
{
	std::uint32_t a;
	memcpy(&a, peerip.data(), sizeof a);
	return a;
}

const bytes ipv4pkt{0x45, 0x00, 0x00, 0x14, 0, 0, 0, 0, 64, 1, 0, 0, 198, 19, 0, 1, 198, 19, 0, 2};
const bytes ipv6pkt{0x60, 0, 0, 0, 0, 0, 59, 64, 0x20, 0x01, 0x0d, 0xb8};

struct frame {
	int ihl = 5;
	std::array<std::uint8_t, 4> src = peerip;
	std::uint8_t flags0 = 0, flags1 = 0;
	std::uint8_t type0 = 0x08, type1 = 0x00;
	bytes key = {}; // whatever follows the type: a key, or part of one
	bytes payload = ipv4pkt;

	bytes build() const
	{
		std::size_t h = ihl * 4u;
		bytes d(std::max<std::size_t>(h, 20), 0xAA);
		d[0] = static_cast<std::uint8_t>(0x40 | ihl);
		std::copy(src.begin(), src.end(), d.begin() + 12);
		d.resize(h);
		bytes gre{flags0, flags1, type0, type1};
		d.insert(d.end(), gre.begin(), gre.end());
		d.insert(d.end(), key.begin(), key.end());
		d.insert(d.end(), payload.begin(), payload.end());
		return d;
	}
};

inline frame with(auto change)
{
	frame f;
	change(f);
	return f;
}

// The largest IPv4 datagram, which an accepting filter must keep whole.
constexpr std::uint32_t maxdatagram = 65535;

// Over IPv6 the socket gives the datagram from its GRE header on and the
// sender apart; the filter reaches the IPv6 header beside it.
using addr6 = std::array<std::uint8_t, ip6addrlen>;
constexpr addr6 peer6{0x20, 0x01, 0x0d, 0xb8, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

constexpr std::uint8_t nextgre = 47;
constexpr std::uint8_t nextdestopts = 60;
// The destination option the kernel's ip6gre puts before the GRE header by
// default: tunnel encapsulation limit 4, padded to 8 bytes.
const bytes encaplimit{nextgre, 0, 0x04, 0x01, 0x04, 0x01, 0x01, 0x00};

inline addr6 differing(std::size_t at)
{
	addr6 a = peer6;
	a[at] ^= 0x01;
	return a;
}

struct frame6 {
	addr6 src = peer6;
	bool destopts = false;
	std::uint8_t flags0 = 0, flags1 = 0;
	std::uint8_t type0 = 0x08, type1 = 0x00;
	bytes key = {};
	bytes payload = ipv4pkt;
	// How much of the datagram behind the IPv6 header and its options
	// is there; all of it when unset.
	std::optional<std::size_t> cut = std::nullopt;

	// The whole IPv6 datagram, and where its GRE header starts.
	std::pair<bytes, std::size_t> build() const
	{
		bytes d(40, 0);
		d[0] = 0x60;
		d[6] = destopts ? nextdestopts : nextgre;
		d[7] = 64;
		std::copy(src.begin(), src.end(), d.begin() + ip6srcoff);
		d[39] = 1; // the destination, this host: never looked at
		if (destopts)
			d.insert(d.end(), encaplimit.begin(), encaplimit.end());
		std::size_t at = d.size();
		bytes gre{flags0, flags1, type0, type1};
		d.insert(d.end(), gre.begin(), gre.end());
		d.insert(d.end(), key.begin(), key.end());
		d.insert(d.end(), payload.begin(), payload.end());
		if (cut)
			d.resize(at + *cut);
		return {d, at};
	}
};

const bytes macs{0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};

// An Ethernet frame: the addresses, the tags and type given, the payload.
inline bytes ether(const bytes &types, const bytes &payload)
{
	bytes b = macs;
	b.insert(b.end(), types.begin(), types.end());
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}
