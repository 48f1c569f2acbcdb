#include "gre_frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

// The type field carries the payload's EtherType, so it follows the IP
// version of the packet; a peer would misread IPv6 framed as IPv4.
static std::optional<std::uint16_t> ethertype(std::uint8_t first)
{
	switch (first >> 4) {
	case 4:
		return ethipv4;
	case 6:
		return ethipv6;
	default:
		return std::nullopt;
	}
}

// A GRE header: the flags word, the type and, with the key bit, the key.
static void putheader(std::uint8_t *p, std::uint16_t flags, std::uint16_t type, const grekey &key)
{
	put16(&p[0], flags);
	put16(&p[2], type);
	if ((flags & keybit) != 0)
		memcpy(&p[keyoff], key.data(), keylen);
}

// An Ethernet frame's type is its own business: the tunnel carries it
// whole, as the kernel's gretap does, with the one type 0x6558.
static std::optional<std::uint16_t> payloadtype(std::span<const std::uint8_t> pkt, const shape &t)
{
	if (!t.ether)
		return ethertype(pkt[0]);
	if (pkt.size() < ethhdrlen)
		return std::nullopt;
	return ethteb;
}

std::optional<std::size_t> gre_encap(std::span<std::uint8_t> frame, std::size_t n, const shape &t)
{
	if (n == 0 || frame.size() < t.outlen || n > frame.size() - t.outlen)
		return std::nullopt;
	auto type = payloadtype(frame.subspan(t.outlen, n), t);
	if (!type)
		return std::nullopt;
	putheader(frame.data(), t.outflags, *type, t.okey);
	return n + t.outlen;
}

// The flags word t accepts, and its key if it has one, and a type this
// tunnel carries; or, with nothing behind it, type 0, the bare header
// that answers a keepalive.  A keepalive is IP-shaped in either mode, so
// a tunnel of Ethernet frames takes an IP type only as one, or bare: the
// answer to an IPv6 keepalive, whose inner header is of type 0x86DD.
// frame holds at least t's header.
static bool ourheader(std::span<const std::uint8_t> frame, const shape &t)
{
	if (get16(&frame[0]) != t.inflags)
		return false;
	if ((t.inflags & keybit) != 0 && memcmp(&frame[keyoff], t.ikey.data(), keylen) != 0)
		return false;
	std::uint16_t type = get16(&frame[2]);
	if (type == 0)
		return frame.size() == t.inlen;
	bool ip = type == ethipv4 || type == ethipv6;
	if (t.ether)
		return type == ethteb || (ip && (frame.size() == t.inlen || gre_keepalive(frame, t)));
	return ip;
}

std::optional<inner> gre_decap(std::span<const std::uint8_t> dgram, std::uint32_t peer, const shape &t)
{
	if (dgram.empty())
		return std::nullopt;
	std::size_t h = (dgram[0] & 0x0F) * 4u;
	// Four bits times four never exceed the longest header, 60 bytes.
	if (h < minouter) {
		puts("IPv4 header too long");
		return std::nullopt;
	}
	if (dgram.size() < h + t.inlen)
		return std::nullopt;
	if (memcmp(&dgram[srcoff], &peer, sizeof peer) != 0)
		return std::nullopt;
	if (!ourheader(dgram.subspan(h), t))
		return std::nullopt;
	return inner{h + t.inlen, dgram.size() - h - t.inlen};
}

// What the socket filters return: an accepting filter gives how much of
// the datagram to keep.
constexpr std::uint32_t whole = 0xFFFFFFFF;
constexpr std::uint32_t refuse = 0;

// Jump targets of a program being written, made offsets by finish once
// its length is known: the accepting return and the refusing one that
// end every program.  Real offsets stay far below them.
constexpr std::uint8_t toaccept = 0xFE;
constexpr std::uint8_t torefuse = 0xFF;

static void emit(filterprog &p, sock_filter i)
{
	p.code[p.len++] = i;
}

static void finish(filterprog &p)
{
	emit(p, BPF_STMT(BPF_RET | BPF_K, whole));
	emit(p, BPF_STMT(BPF_RET | BPF_K, refuse));
	for (std::size_t i = 0; i < p.len; i++) {
		if (BPF_CLASS(p.code[i].code) != BPF_JMP)
			continue;
		for (std::uint8_t *j : {&p.code[i].jt, &p.code[i].jf}) {
			if (*j == toaccept)
				*j = static_cast<std::uint8_t>(p.len - 2 - i - 1);
			else if (*j == torefuse)
				*j = static_cast<std::uint8_t>(p.len - 1 - i - 1);
		}
	}
}

// A word as a load gives it: big-endian.
static std::uint32_t loaded(const std::uint8_t *p)
{
	return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// A = the length of the datagram from its GRE header on: the whole
// length, less the outer header's in X when loads are BPF_IND: one
// instruction, or two.
static void grelength(filterprog &p, std::uint16_t mode)
{
	emit(p, BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0));
	if (mode == BPF_IND)
		emit(p, BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0));
}

// The checks of t's GRE header, which starts where a load of mode (BPF_IND
// over IPv4, from the outer header's length in X on; BPF_ABS over IPv6,
// from 0) puts offset 0.  The key comes first, so that a tunnel without
// one runs the same instructions as ever.  Flags and version are the high
// half of the header's first word, so only a word equal to t's flags and
// a type passes.  Type 0 passes only as a bare header: the datagram ends
// right behind it, its length less X (over IPv6, 0) is t's header length.
// In a tunnel of Ethernet frames an IP type passes only as short as a
// keepalive; what a keepalive's inner packet holds is more than a filter
// of this kind can follow, and the inbound test checks it.
static void headerchecks(filterprog &p, const shape &t, std::uint16_t mode)
{
	if ((t.inflags & keybit) != 0) {
		emit(p, BPF_STMT(BPF_LD | BPF_W | mode, keyoff));
		emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(t.ikey.data()), 0, torefuse));
	}
	std::uint32_t flags = static_cast<std::uint32_t>(t.inflags) << 16;
	emit(p, BPF_STMT(BPF_LD | BPF_W | mode, 0));
	if (t.ether) {
		emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags | ethteb, toaccept, 0));
		emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags | ethipv4, 1, 0));
		// past grelength and the length's test, to type 0's
		std::uint8_t past = mode == BPF_IND ? 3 : 2;
		emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags | ethipv6, 0, past));
		grelength(p, mode);
		emit(p, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(t.inlen + kamaxinner + 1),
				 torefuse, toaccept));
	} else {
		emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags | ethipv4, toaccept, 0));
		emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags | ethipv6, toaccept, 0));
	}
	emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags, 0, torefuse));
	grelength(p, mode);
	emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(t.inlen), toaccept, torefuse));
	finish(p);
}

// A UDP socket's filter sees the datagram from its UDP header on, so the
// GRE header lies behind it, where X points; the sender is reached through
// SKF_NET_OFF, the same way over either underlay.  Following any address,
// only the header tells.
static void udpchecks(filterprog &p, std::span<const std::uint8_t> peer, std::uint32_t srcat, const shape &t)
{
	if (t.follow != follows::any) {
		for (std::uint32_t word = 0; word < peer.size() / 4; word++) {
			emit(p, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, srcat + 4 * word));
			emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(&peer[4 * word]), 0, torefuse));
		}
	}
	emit(p, BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, udphdrlen));
	headerchecks(p, t, BPF_IND);
}

filterprog gre_filter(std::uint32_t peer, const shape &t)
{
	if (t.udp) {
		filterprog p{};
		std::array<std::uint8_t, sizeof peer> bytes;
		memcpy(bytes.data(), &peer, sizeof peer);
		udpchecks(p, bytes, static_cast<std::uint32_t>(SKF_NET_OFF + srcoff), t);
		return p;
	}
	// The kernel runs the program over the datagram from its outer IPv4
	// header on, and drops it when a load reaches past its end: that is
	// what refuses a datagram too short for its GRE header.  Loads are
	// big-endian, so the peer's address is compared in host order.
	filterprog p{};
	emit(p, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, srcoff));
	emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(peer), 0, torefuse));
	// X = (byte 0 & 0x0F) * 4, the outer header's length
	emit(p, BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0));
	emit(p, BPF_STMT(BPF_MISC | BPF_TXA, 0));
	emit(p, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, minouter, 0, torefuse));
	headerchecks(p, t, BPF_IND);
	return p;
}

std::optional<inner> gre_decapat(std::span<const std::uint8_t> dgram, const shape &t)
{
	if (dgram.size() < t.inlen || !ourheader(dgram, t))
		return std::nullopt;
	return inner{t.inlen, dgram.size() - t.inlen};
}

std::optional<inner> gre_decap6(std::span<const std::uint8_t> dgram, ip6addr from, ip6addr peer, const shape &t)
{
	if (memcmp(from.data(), peer.data(), ip6addrlen) != 0)
		return std::nullopt;
	return gre_decapat(dgram, t);
}

filterprog gre_filter6(ip6addr peer, const shape &t)
{
	// The kernel runs the program over the datagram from its GRE header
	// on; the IPv6 header, whose extension headers may push the GRE
	// header anywhere, is reached through SKF_NET_OFF.  A load past the
	// end drops the datagram, which refuses one too short for its GRE
	// header.
	constexpr auto src = static_cast<std::uint32_t>(SKF_NET_OFF + ip6srcoff);
	filterprog p{};
	if (t.udp) {
		udpchecks(p, peer, src, t);
		return p;
	}
	for (std::uint32_t word = 0; word < ip6addrlen / 4; word++) {
		emit(p, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, src + 4 * word));
		emit(p, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(&peer[4 * word]), 0, torefuse));
	}
	headerchecks(p, t, BPF_ABS);
	return p;
}

std::optional<std::size_t> gre_ipoff(std::span<const std::uint8_t> payload, const shape &t)
{
	if (!t.ether)
		return 0;
	std::size_t off = ethtypeoff;
	for (std::size_t tags = 0;; tags++) {
		if (payload.size() < off + 2)
			return std::nullopt;
		std::uint16_t type = get16(&payload[off]);
		if (type == ethipv4 || type == ethipv6)
			return off + 2;
		if ((type != ethvlan && type != ethqinq) || tags == maxtags)
			return std::nullopt;
		off += vlantaglen;
	}
}

std::optional<std::span<std::uint8_t>> gre_ippacket(std::span<std::uint8_t> payload, const shape &t)
{
	auto off = gre_ipoff(payload, t);
	if (!off)
		return std::nullopt;
	return payload.subspan(*off);
}

// What a keepalive's inner packet, of protocol proto and an IP header of
// h bytes, holds before its bare GRE header: nothing over protocol 47; in
// UDP, a UDP header whose length is the rest of the packet's.  Gives
// where the bare header starts.
static std::optional<std::size_t> transport(std::span<const std::uint8_t> pkt, std::size_t h, std::uint8_t proto,
					    const shape &t)
{
	if (!t.udp)
		return proto == ipprotogre ? std::optional(h) : std::nullopt;
	if (proto != ipprotoudp || pkt.size() < h + udphdrlen || get16(&pkt[h + udplenoff]) != pkt.size() - h)
		return std::nullopt;
	return h + udphdrlen;
}

// An IPv4 packet, unfragmented, whose total length is the packet's, of
// t's keepalive protocol: gives where its bare header starts.
static std::optional<std::size_t> keepalive4(std::span<const std::uint8_t> pkt, const shape &t)
{
	if (pkt.size() < minouter || pkt[0] >> 4 != 4)
		return std::nullopt;
	std::size_t h = (pkt[0] & 0x0F) * 4u;
	constexpr std::uint16_t fragbits = 0x3FFF; // more fragments, offset
	if (h < minouter || pkt.size() < h || get16(&pkt[2]) != pkt.size() || (get16(&pkt[6]) & fragbits) != 0)
		return std::nullopt;
	return transport(pkt, h, pkt[protooff], t);
}

// The same for IPv6: no extension header, a payload length that is the
// packet's.
static std::optional<std::size_t> keepalive6(std::span<const std::uint8_t> pkt, const shape &t)
{
	if (pkt.size() < ip6hdrlen || pkt[0] >> 4 != 6 || get16(&pkt[ip6lenoff]) != pkt.size() - ip6hdrlen)
		return std::nullopt;
	return transport(pkt, ip6hdrlen, pkt[ip6nextoff], t);
}

// How long a bare GRE header with these flags is: 4 bytes without a
// field, 8 with a key alone; 0 with a checksum, a sequence number or any
// other bit, refused inside as outside.
static std::size_t barelen(std::uint16_t flags)
{
	return flags == 0 ? grehdrlen : flags == keybit ? keyhdrlen : 0;
}

std::optional<inner> gre_keepalive(std::span<const std::uint8_t> frame, const shape &t)
{
	if (frame.size() < t.inlen)
		return std::nullopt;
	auto pkt = frame.subspan(t.inlen);
	std::uint16_t type = get16(&frame[2]);
	std::optional<std::size_t> h = type == ethipv4 ? keepalive4(pkt, t)
				       : type == ethipv6 ? keepalive6(pkt, t)
							 : std::nullopt;
	// The inner header is bare: nothing follows it.
	if (!h || pkt.size() < *h + grehdrlen || pkt.size() - *h != barelen(get16(&pkt[*h])))
		return std::nullopt;
	return inner{t.inlen + *h, pkt.size() - *h};
}

// The IPv4 header checksum (RFC 791): the ones' complement of the ones'
// complement sum of the header's 16-bit words.
static std::uint16_t ipsum(std::span<const std::uint8_t> hdr)
{
	std::uint32_t sum = 0;
	for (std::size_t i = 0; i + 1 < hdr.size(); i += 2)
		sum += get16(&hdr[i]);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<std::uint16_t>(~sum);
}

// The UDP checksum (RFC 768, over IPv6 RFC 8200): of the pseudo-header,
// the addresses as they stand in the IP header, the protocol and the
// length, and of the datagram, whose length is even here.  A sum of 0 goes
// out as 0xFFFF, since 0 says there is none.
static std::uint16_t udpsum(std::span<const std::uint8_t> addrs, std::span<const std::uint8_t> dgram)
{
	std::uint32_t sum = ipprotoudp + static_cast<std::uint32_t>(dgram.size());
	for (auto part : {addrs, dgram})
		for (std::size_t i = 0; i + 1 < part.size(); i += 2)
			sum += get16(&part[i]);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	auto v = static_cast<std::uint16_t>(~sum);
	return v == 0 ? 0xFFFF : v;
}

// The UDP header in front of a keepalive's bare GRE header, from and to
// t's port, the port the keepalive's sender takes GRE in UDP on.
static void putudp(std::uint8_t *udp, const shape &t, std::span<const std::uint8_t> addrs)
{
	auto len = static_cast<std::uint16_t>(udphdrlen + t.inlen);
	put16(&udp[0], t.port);
	put16(&udp[2], t.port);
	put16(&udp[udplenoff], len);
	put16(&udp[udpsumoff], udpsum(addrs, std::span(udp, len)));
}

std::size_t gre_keepalive4(std::span<std::uint8_t, kamaxlen> frame, const shape &t, std::uint32_t peer,
			   std::uint32_t local)
{
	std::fill(frame.begin(), frame.end(), 0);
	putheader(frame.data(), t.outflags, ethipv4, t.okey);
	std::uint8_t *ip = &frame[t.outlen];
	std::size_t l4 = t.udp ? udphdrlen : 0;
	ip[0] = 0x45;
	put16(&ip[2], static_cast<std::uint16_t>(minouter + l4 + t.inlen));
	ip[ttloff] = kattl;
	ip[protooff] = t.udp ? ipprotoudp : ipprotogre;
	memcpy(&ip[srcoff], &peer, sizeof peer);
	memcpy(&ip[dstoff], &local, sizeof local);
	put16(&ip[sumoff], ipsum(std::span(ip, minouter)));
	putheader(&ip[minouter + l4], t.inflags, 0, t.ikey);
	if (t.udp)
		putudp(&ip[minouter], t, std::span(&ip[srcoff], 2 * sizeof peer));
	return t.outlen + minouter + l4 + t.inlen;
}

std::size_t gre_keepalive6(std::span<std::uint8_t, kamaxlen> frame, const shape &t, ip6addr peer, ip6addr local)
{
	std::fill(frame.begin(), frame.end(), 0);
	putheader(frame.data(), t.outflags, ethipv6, t.okey);
	std::uint8_t *ip = &frame[t.outlen];
	std::size_t l4 = t.udp ? udphdrlen : 0;
	ip[0] = 0x60;
	put16(&ip[ip6lenoff], static_cast<std::uint16_t>(l4 + t.inlen));
	ip[ip6nextoff] = t.udp ? ipprotoudp : ipprotogre;
	ip[ip6hopoff] = kattl;
	memcpy(&ip[ip6srcoff], peer.data(), ip6addrlen);
	memcpy(&ip[ip6srcoff + ip6addrlen], local.data(), ip6addrlen);
	putheader(&ip[ip6hdrlen + l4], t.inflags, ethipv6, t.ikey);
	if (t.udp)
		putudp(&ip[ip6hdrlen], t, std::span(&ip[ip6srcoff], 2 * ip6addrlen));
	return t.outlen + ip6hdrlen + l4 + t.inlen;
}
