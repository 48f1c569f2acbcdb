// TCP and UDP packets over both inner families for the offloads' tables,
// built field by field, and the Internet checksum worked out here again,
// byte by byte, so that no table checks the product's sums by its own.
#pragma once

#include "gre_offload.h"

#include "datagrams.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t tcp = 6, udp = 17;

inline void set16(bytes &b, std::size_t at, std::size_t v)
{
	b[at] = static_cast<std::uint8_t>(v >> 8);
	b[at + 1] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t sumof(const std::uint8_t *p, std::size_t n, std::uint32_t sum = 0)
{
	for (std::size_t i = 0; i < n; i++)
		sum += i % 2 == 0 ? p[i] << 8 : p[i];
	return sum;
}

inline std::uint16_t folded(std::uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
}

// The pseudo-header's sum for a transport segment of len bytes of proto
// behind the IP header of ip.
inline std::uint32_t pseudo(const std::uint8_t *ip, std::size_t len, std::uint8_t proto)
{
	bool six = ip[0] >> 4 == 6;
	std::uint32_t sum = six ? sumof(&ip[8], 32) : sumof(&ip[12], 8);
	return sum + proto + static_cast<std::uint32_t>(len >> 16) + (len & 0xFFFF);
}

inline std::uint32_t pseudo(const bytes &ip, std::size_t len, std::uint8_t proto)
{
	return pseudo(ip.data(), len, proto);
}

struct packet {
	int version = 4;
	std::uint8_t proto = tcp;
	std::size_t payload = 4000;   // bytes behind the transport header
	std::size_t tcpopts = 12;     // a timestamp, as bulk TCP carries
	bool cwr = false;
	bool partialsum = true;       // as GRO leaves a train; else the real checksum
	std::size_t hopbyhop = 0;     // bytes of an IPv6 hop-by-hop header
	bool fragment = false;
	std::uint8_t tcpflags = 0x10; // ACK, and whatever else a case adds
	std::uint32_t seq = 0;
	std::uint16_t id = 0;         // IPv4's
	std::uint8_t tos = 0;         // or IPv6's Traffic Class
	std::size_t ipopts = 0;       // bytes of IPv4 options, a multiple of 4
	// Each 16-bit word of the payload its own number, so that a byte put
	// in another place shows in any run shorter than 128 KB; else a
	// pattern that repeats every 256 bytes.
	bool counted = false;

	// The IP packet alone.
	bytes build() const
	{
		std::size_t l4hdr = proto == tcp ? 20 + tcpopts : 8;
		std::size_t iph = version == 4 ? 20 + ipopts : 40 + hopbyhop;
		bytes b(iph + l4hdr + payload, 0);
		for (std::size_t i = iph + l4hdr; i < b.size(); i++) {
			std::size_t k = i - iph - l4hdr;
			b[i] = counted ? static_cast<std::uint8_t>(k % 2 == 0 ? k / 2 >> 8 : k / 2)
				       : static_cast<std::uint8_t>(i * 7 + 3);
		}
		std::size_t l4len = l4hdr + payload;
		if (version == 4) {
			b[0] = static_cast<std::uint8_t>(0x40 | iph / 4);
			b[1] = tos;
			set16(b, 2, b.size());
			set16(b, 4, id);
			b[6] = fragment ? 0x20 : 0x40; // more fragments, or DF
			b[8] = 64;
			b[9] = proto;
			bytes addrs{198, 19, 0, 2, 198, 19, 0, 1};
			std::copy(addrs.begin(), addrs.end(), b.begin() + 12);
			std::fill(b.begin() + 20, b.begin() + static_cast<long>(iph), 1); // NOPs
			set16(b, 10, static_cast<std::uint16_t>(~folded(sumof(b.data(), iph))));
		} else {
			b[0] = static_cast<std::uint8_t>(0x60 | tos >> 4);
			b[1] = static_cast<std::uint8_t>(tos << 4);
			set16(b, 4, b.size() - 40);
			b[6] = hopbyhop ? 0 : proto;
			b[7] = 64;
			b[8] = 0x20, b[9] = 0x01, b[23] = 2;
			b[24] = 0x20, b[25] = 0x01, b[39] = 1;
			if (hopbyhop) {
				b[40] = proto;
				b[41] = static_cast<std::uint8_t>(hopbyhop / 8 - 1);
			}
		}
		std::uint8_t *l4 = &b[iph];
		if (proto == tcp) {
			set16(b, iph, 5001);
			set16(b, iph + 2, 80);
			set16(b, iph + 4, seq >> 16);
			set16(b, iph + 6, seq & 0xFFFF);
			set16(b, iph + 10, 1); // the acknowledgement
			l4[12] = static_cast<std::uint8_t>((l4hdr / 4) << 4);
			l4[13] = static_cast<std::uint8_t>(tcpflags | (cwr ? 0x80 : 0));
			set16(b, iph + 14, 512);
			if (tcpopts >= 12) {
				const bytes ts{1, 1, 8, 10, 0, 0, 0x30, 0x39, 0, 0, 0x10, 0x92};
				std::copy(ts.begin(), ts.end(), b.begin() + static_cast<long>(iph + 20));
			}
		} else {
			set16(b, iph, 5001);
			set16(b, iph + 2, 443);
			set16(b, iph + 4, l4len);
		}
		std::size_t sumat = iph + (proto == tcp ? 16 : 6);
		std::uint32_t ps = pseudo(b, l4len, proto);
		if (partialsum)
			set16(b, sumat, folded(ps));
		else
			set16(b, sumat, static_cast<std::uint16_t>(~folded(sumof(l4, l4len, ps))));
		return b;
	}
};

// Where the transport header of an IP packet starts, past IPv4's options
// or past IPv6's hop-by-hop, routing and destination options headers, and
// its protocol.
struct layout {
	std::size_t iph;
	std::uint8_t proto;
};

inline layout layoutof(const std::uint8_t *ip)
{
	if (ip[0] >> 4 == 4)
		return {(ip[0] & 0x0Fu) * 4, ip[9]};
	std::size_t off = 40;
	std::uint8_t next = ip[6];
	while (next == 0 || next == 43 || next == 60) {
		next = ip[off];
		off += (ip[off + 1] + 1u) * 8;
	}
	return {off, next};
}

// Whether the transport checksum of the IP packet at off in pkt is valid.
inline bool checksumvalid(const bytes &pkt, std::size_t off)
{
	const std::uint8_t *ip = &pkt[off];
	layout l = layoutof(ip);
	std::size_t len = pkt.size() - off - l.iph;
	return folded(sumof(ip + l.iph, len, pseudo(ip, len, l.proto))) == 0xFFFF;
}

// Whether the IPv4 header at off in pkt has a valid checksum; IPv6 has none.
inline bool headersumvalid(const bytes &pkt, std::size_t off)
{
	return pkt[off] >> 4 != 4 || headersum(&pkt[off], (pkt[off] & 0x0Fu) * 4) == 0xFFFF;
}

// Writes right again the IPv4 header checksum and the transport checksum
// of the IP packet at off in pkt, after a case changed it.
inline void resum(bytes &pkt, std::size_t off)
{
	std::uint8_t *ip = &pkt[off];
	layout l = layoutof(ip);
	if (ip[0] >> 4 == 4) {
		set16(pkt, off + 10, 0);
		set16(pkt, off + 10, static_cast<std::uint16_t>(~folded(sumof(ip, l.iph))));
	}
	std::size_t at = off + l.iph + (l.proto == tcp ? 16 : 6);
	std::size_t len = pkt.size() - off - l.iph;
	set16(pkt, at, 0);
	auto sum = static_cast<std::uint16_t>(~folded(sumof(ip + l.iph, len, pseudo(ip, len, l.proto))));
	set16(pkt, at, l.proto == udp && sum == 0 ? 0xFFFF : sum);
}

inline std::size_t le16(const vnethdr &h, std::size_t at)
{
	return h[at] | static_cast<std::size_t>(h[at + 1]) << 8;
}

const bytes typeip4{0x08, 0x00}, typeip6{0x86, 0xDD}, dot1q{0x81, 0x00, 0x00, 0x0A};

inline bytes join(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

inline bytes cut(bytes b, std::size_t n)
{
	b.resize(n);
	return b;
}

inline bytes withbyte(bytes b, std::size_t at, std::uint8_t v)
{
	b[at] = v;
	return b;
}

inline bytes withlength(bytes b, std::size_t at, std::size_t v)
{
	set16(b, at, v);
	return b;
}
