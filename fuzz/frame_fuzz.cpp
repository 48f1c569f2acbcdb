// Fuzz target for the GRE framing.  The first byte picks the direction
// and, inbound, the underlay and the peer:
//   bit 0 clear: inbound; bit 1 picks which of two peers the daemon was
//                started with; the socket filter's verdict is checked too.
//     bit 2 clear: over IPv4, the rest of the input is the received datagram.
//     bit 2 set:   over IPv6, the rest is the whole IPv6 datagram, whose
//                  source the socket gives as the sender; the next byte
//                  says how many bytes of it come before the GRE header,
//                  where the socket's datagram starts.
//   bit 0 set:   outbound, the next two bytes are the packet length n (big
//                endian) and the rest is the frame buffer, packet included.
//   bit 3 set:   either way, the tunnel is keyed: input key 7, output key
//                2 (ip-link's ikey 7 okey 2).
//   bit 4 set:   either way, the tunnel carries Ethernet frames.
//   bit 5 set:   GRE in UDP on port 4754: inbound, the IPv4 datagram's
//                header (over IPv6, the header and the bytes the next byte
//                counts) is followed by a UDP datagram, which the UDP
//                socket and its filter see from its UDP header on, and
//                whose sender is the header's source and the UDP header's
//                port; the acceptance takes a sender that may be the peer
//                and the GRE header behind the UDP one.
//   bit 6 set:   in UDP, the tunnel follows any address (-R).
// An accepted inner packet also goes through the ECN decapsulation, under
// the outer header's own field, in an Ethernet frame at the IP packet
// inside it.  Every buffer handed to the framing is a
// heap block of exactly its size, so AddressSanitizer reports any access
// past it.
#include "gre_ecn.h"
#include "gre_frame.h"
#include "gre_shape.h"
#include "gre_udp.h"

#include "cbpf.h"
#include "datagrams.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

constexpr std::uint8_t outbit = 0x01;
constexpr std::uint8_t peerbit = 0x02;
constexpr std::uint8_t sixbit = 0x04;
constexpr std::uint8_t keyedbit = 0x08;
constexpr std::uint8_t etherbit = 0x10;
constexpr std::uint8_t udpbit = 0x20;
constexpr std::uint8_t anybit = 0x40;
constexpr grekey ikey{0, 0, 0, 7};
constexpr grekey okey{0, 0, 0, 2};
constexpr std::array<std::array<std::uint8_t, 4>, 2> peers{{{198, 18, 0, 1}, {198, 18, 0, 2}}};
constexpr std::array<std::array<std::uint8_t, ip6addrlen>, 2> peers6{{
	{0x20, 0x01, 0x0d, 0xb8, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
	{0x20, 0x01, 0x0d, 0xb8, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
}};

void check(bool ok)
{
	if (!ok)
		__builtin_trap();
}

std::unique_ptr<std::uint8_t[]> copy(const std::uint8_t *p, std::size_t n)
{
	auto b = std::make_unique<std::uint8_t[]>(n);
	if (n != 0)
		memcpy(b.get(), p, n);
	return b;
}

bool same(const std::optional<inner> &a, const std::optional<inner> &b)
{
	if (a.has_value() != b.has_value())
		return false;
	return !a || (a->off == b->off && a->len == b->len);
}

// Only the ECN bits and the IPv4 checksum may change, a drop happens only
// under CE, and a valid IPv4 checksum stays valid.
void ecn(std::uint8_t outer, const std::uint8_t *data, std::size_t size)
{
	auto p = copy(data, size);
	bool kept = ecn_decap(outer, {p.get(), size});
	check(kept || (outer & ecnmask) == ce);
	if (!kept)
		return;
	int version = size != 0 ? data[0] >> 4 : 0;
	for (std::size_t i = 0; i < size; i++) {
		bool field = i == 1 || (version == 4 && (i == 10 || i == 11));
		std::uint8_t bits = i == 1 ? (version == 4 ? ecnmask : ecnmask << 4) : 0xFF;
		check(field ? (p[i] & ~bits) == (data[i] & ~bits) : p[i] == data[i]);
	}
	std::size_t h = size != 0 ? (data[0] & 0x0F) * 4u : 0;
	if (version == 4 && h >= 20 && size >= h && headersum(data, h) == 0xFFFF)
		check(headersum(p.get(), h) == 0xFFFF);
}

// Whether the GRE header at g, of which n bytes are there, is one that t
// accepts: its flags word, and its key if t has one.
bool accepts(const std::uint8_t *g, std::size_t n, const shape &t)
{
	bool keyed = (t.inflags & keybit) != 0;
	if (n < (keyed ? keyhdrlen : grehdrlen) || g[1] != 0)
		return false;
	return keyed ? g[0] == 0x20 && memcmp(g + 4, ikey.data(), keylen) == 0 : g[0] == 0;
}

bool iptype(const std::uint8_t *g)
{
	return (g[2] == 0x08 && g[3] == 0x00) || (g[2] == 0x86 && g[3] == 0xDD);
}

// A type the tunnel carries, or 0 with nothing behind the header.  A
// tunnel of Ethernet frames carries 0x6558, and an IP type only in a
// keepalive, whose form keepalive() checks, or with nothing behind.
bool carried(const std::uint8_t *g, std::size_t n, const shape &t)
{
	if (g[2] == 0x00 && g[3] == 0x00)
		return n == t.inlen;
	if (!t.ether)
		return iptype(g);
	if (g[2] == 0x65 && g[3] == 0x58)
		return true;
	auto f = copy(g, n);
	return iptype(g) && (n == t.inlen || gre_keepalive({f.get(), n}, t).has_value());
}

// What the filter lets through beyond what the test accepts: in a tunnel
// of Ethernet frames, an IP type as short as a keepalive.
bool letby(const std::uint8_t *g, std::size_t n, const shape &t)
{
	return t.ether && accepts(g, n, t) && iptype(g) && n - t.inlen <= kamaxinner;
}

// The ECN decapsulation of an accepted payload, at the IP packet in it;
// an Ethernet frame's IP packet lies wholly inside the frame.
void payloadecn(std::uint8_t outer, const std::uint8_t *data, std::size_t size, const shape &t)
{
	auto p = copy(data, size);
	auto ip = gre_ippacket({p.get(), size}, t);
	if (!ip)
		return;
	std::size_t off = static_cast<std::size_t>(ip->data() - p.get());
	check(off <= size && ip->size() == size - off);
	check(t.ether || off == 0);
	ecn(outer, data + off, size - off);
}

// An accepted frame (GRE header and payload) is a keepalive only when its
// inner GRE header, bare (4 bytes without a flag, 8 with the key bit
// alone), is the last thing in it, behind an inner header of the version
// the outer type names, of protocol 47 right behind it; in UDP, of
// protocol 17 behind it and a UDP header whose length is the rest.
void keepalive(const std::uint8_t *frame, std::size_t n, const shape &t)
{
	auto f = copy(frame, n);
	auto at = gre_keepalive({f.get(), n}, t);
	if (!at)
		return;
	check(at->off + at->len == n && at->off >= t.inlen && f[at->off + 1] == 0);
	check((f[at->off] == 0 && at->len == grehdrlen) || (f[at->off] == 0x20 && at->len == keyhdrlen));
	int version = f[t.inlen] >> 4;
	check((version == 4 && f[2] == 0x08 && f[3] == 0x00) || (version == 6 && f[2] == 0x86 && f[3] == 0xDD));
	const std::uint8_t *ip = &f[t.inlen];
	std::size_t h = version == 4 ? (ip[0] & 0x0F) * 4u : ip6hdrlen;
	std::uint8_t proto = version == 4 ? ip[protooff] : ip[ip6nextoff];
	check(proto == (t.udp ? ipprotoudp : ipprotogre));
	check(at->off == t.inlen + h + (t.udp ? udphdrlen : 0));
	check(!t.udp || get16(&ip[h + udplenoff]) == udphdrlen + at->len);
}

void inbound(const std::uint8_t *data, std::size_t size, const std::array<std::uint8_t, 4> &peerip, const shape &t)
{
	std::uint32_t peer;
	memcpy(&peer, peerip.data(), sizeof peer);

	auto d = copy(data, size);
	auto got = gre_decap({d.get(), size}, peer, t);

	// The bytes behind the datagram, as a bigger receive buffer would
	// hold them, must not sway the verdict either way.
	constexpr std::size_t slack = 64;
	for (std::uint8_t fill : {0x00, 0xFF}) {
		auto big = std::make_unique<std::uint8_t[]>(size + slack);
		memset(big.get(), fill, size + slack);
		if (size != 0)
			memcpy(big.get(), data, size);
		check(same(gre_decap({big.get(), size}, peer, t), got));
	}

	bool valid = false;
	std::size_t h = 0;
	if (size != 0) {
		h = (data[0] & 0x0F) * 4u;
		valid = h >= minouter && size >= h &&
			memcmp(&data[srcoff], peerip.data(), peerip.size()) == 0 &&
			accepts(data + h, size - h, t) && carried(data + h, size - h, t);
	}
	check(got.has_value() == valid);
	if (got) {
		check(got->off == h + t.inlen && got->off + got->len == size);
		payloadecn(data[tosoff], data + got->off, got->len, t);
		keepalive(d.get() + h, size - h, t);
	}

	// The kernel's filter agrees, and keeps an accepted datagram whole.
	bool more = size != 0 && h >= minouter && size >= h &&
		    memcmp(&data[srcoff], peerip.data(), peerip.size()) == 0 && letby(data + h, size - h, t);
	auto prog = gre_filter(peer, t);
	auto kept = cbpf(std::span(prog.code).first(prog.len), {d.get(), size});
	check(kept.has_value() && (*kept != 0) == (valid || more));
	check(!valid || *kept >= size);
}

void inbound6(const std::uint8_t *data, std::size_t size, const std::array<std::uint8_t, ip6addrlen> &peer,
	      const shape &t)
{
	// Whatever the kernel hands over holds a whole IPv6 header, and the
	// GRE header lies somewhere behind it.
	if (size < 1 + ip6hdrlen)
		return;
	std::size_t at = ip6hdrlen + data[0];
	data++;
	size--;
	if (at > size)
		at = size;
	auto whole = copy(data, size);
	std::array<std::uint8_t, ip6addrlen> from;
	memcpy(from.data(), data + ip6srcoff, ip6addrlen);
	std::size_t n = size - at;
	auto d = copy(data + at, n);
	auto got = gre_decap6({d.get(), n}, from, peer, t);

	constexpr std::size_t slack = 64;
	for (std::uint8_t fill : {0x00, 0xFF}) {
		auto big = std::make_unique<std::uint8_t[]>(n + slack);
		memset(big.get(), fill, n + slack);
		if (n != 0)
			memcpy(big.get(), data + at, n);
		check(same(gre_decap6({big.get(), n}, from, peer, t), got));
	}

	const std::uint8_t *g = data + at;
	bool valid = from == peer && accepts(g, n, t) && carried(g, n, t);
	check(got.has_value() == valid);
	if (got) {
		check(got->off == t.inlen && got->len == n - t.inlen);
		keepalive(d.get(), n, t);
	}

	bool more = from == peer && letby(g, n, t);
	auto prog = gre_filter6(peer, t);
	auto kept = cbpf(std::span(prog.code).first(prog.len), {d.get(), n}, {whole.get(), size});
	check(kept.has_value() && (*kept != 0) == (valid || more));
	check(!valid || *kept >= n);
}

// data is an IP datagram of t's underlay, its source address at byte src
// and a UDP datagram from byte at on.  The relay takes it when its sender
// may be peer, on any port, and the GRE header behind the UDP header is
// one t accepts; the UDP socket's filter, which sees the datagram from its
// UDP header on and the IP header through SKF_NET_OFF, agrees.
void inboundudp(const std::uint8_t *data, std::size_t size, std::size_t at, std::size_t src,
		std::span<const std::uint8_t> peer, std::uint8_t outer, const shape &t)
{
	auto whole = copy(data, size);
	std::size_t u = size - at;
	auto udp = copy(data + at, u);
	sockaddrs from{}, to{};
	for (sockaddrs *a : {&from, &to}) {
		a->sa.sa_family = t.six ? AF_INET6 : AF_INET;
		setport(*a, greudpport);
	}
	void *fromaddr = t.six ? static_cast<void *>(&from.v6.sin6_addr) : static_cast<void *>(&from.v4.sin_addr);
	void *toaddr = t.six ? static_cast<void *>(&to.v6.sin6_addr) : static_cast<void *>(&to.v4.sin_addr);
	memcpy(fromaddr, data + src, peer.size());
	memcpy(toaddr, peer.data(), peer.size());
	if (u >= 2)
		setport(from, get16(data + at));

	// What the socket gives: the UDP payload, from the GRE header on.
	std::size_t n = u >= udphdrlen ? u - udphdrlen : 0;
	const std::uint8_t *g = data + at + (u >= udphdrlen ? udphdrlen : u);
	auto d = copy(g, n);
	bool maybe = udp_sender(from, to, t);
	auto got = maybe ? gre_decapat({d.get(), n}, t) : std::nullopt;

	constexpr std::size_t slack = 64;
	for (std::uint8_t fill : {0x00, 0xFF}) {
		auto big = std::make_unique<std::uint8_t[]>(n + slack);
		memset(big.get(), fill, n + slack);
		if (n != 0)
			memcpy(big.get(), g, n);
		check(!maybe || same(gre_decapat({big.get(), n}, t), got));
	}

	bool sender = t.follow == follows::any || memcmp(data + src, peer.data(), peer.size()) == 0;
	check(maybe == sender);
	bool valid = sender && accepts(g, n, t) && carried(g, n, t);
	check(got.has_value() == valid);
	if (got) {
		check(got->off == t.inlen && got->len == n - t.inlen);
		payloadecn(outer, g + got->off, got->len, t);
		keepalive(d.get(), n, t);
	}

	bool more = sender && letby(g, n, t);
	std::uint32_t peer4 = 0;
	if (!t.six)
		memcpy(&peer4, peer.data(), sizeof peer4);
	auto prog = t.six ? gre_filter6(ip6addr(peer.data(), ip6addrlen), t) : gre_filter(peer4, t);
	check(prog.len <= maxfilter);
	auto kept = cbpf(std::span(prog.code).first(prog.len), {udp.get(), u}, {whole.get(), size});
	check(kept.has_value() && (*kept != 0) == (valid || more));
	check(!valid || *kept >= u);
}

void outbound(const std::uint8_t *data, std::size_t size, const shape &t)
{
	if (size < 2)
		return;
	std::size_t n = static_cast<std::size_t>(data[0] << 8 | data[1]);
	data += 2;
	size -= 2;

	auto f = copy(data, size);
	auto got = gre_encap({f.get(), size}, n, t);
	std::size_t hdr = t.outlen;
	if (got) {
		auto ip = gre_ippacket({f.get() + hdr, n}, t);
		check(!ip || ecn_encap(*ip) <= ecnmask);
	}

	int version = size > hdr ? data[hdr] >> 4 : 0;
	bool fits = n != 0 && size >= hdr && n <= size - hdr;
	bool valid = fits && (t.ether ? n >= ethhdrlen : version == 4 || version == 6);
	check(got.has_value() == valid);
	if (size > hdr)
		check(memcmp(f.get() + hdr, data + hdr, size - hdr) == 0);
	if (!got)
		return;
	check(*got == n + hdr);
	std::uint8_t want[keyhdrlen] = {0x00, 0x00, 0x08, 0x00};
	if (t.ether) {
		want[2] = 0x65;
		want[3] = 0x58;
	} else if (version == 6) {
		want[2] = 0x86;
		want[3] = 0xDD;
	}
	if (hdr == keyhdrlen) {
		want[0] = 0x20;
		memcpy(want + 4, okey.data(), keylen);
	}
	check(memcmp(f.get(), want, hdr) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// The acceptance test reports bad header lengths on stdout; thousands
	// of those lines a second would bury the fuzzer's own log.
	if (freopen("/dev/null", "w", stdout) == nullptr)
		perror("/dev/null");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	std::uint8_t sel = data[0];
	std::size_t which = (sel & peerbit) ? 1 : 0;
	bool keyed = (sel & keyedbit) != 0;
	bool udp = (sel & udpbit) != 0;
	shape t = makeshape((sel & sixbit) != 0, keyed ? std::optional(ikey) : std::nullopt,
			    keyed ? std::optional(okey) : std::nullopt,
			    (sel & etherbit) != 0 ? carries::ethernet : carries::ip,
			    udp ? std::optional(greudpport) : std::nullopt,
			    udp && (sel & anybit) != 0 ? follows::any : follows::none);
	data++;
	size--;
	if (sel & outbit) {
		outbound(data, size, t);
	} else if (udp && (sel & sixbit)) {
		// A whole IPv6 header, and the UDP header somewhere behind it,
		// as in inbound6.
		if (size < 1 + ip6hdrlen)
			return 0;
		std::size_t at = std::min(ip6hdrlen + data[0], size - 1);
		std::uint8_t tclass = static_cast<std::uint8_t>(data[1] << 4 | data[2] >> 4);
		inboundudp(data + 1, size - 1, at, ip6srcoff, peers6[which], tclass, t);
	} else if (udp) {
		// A whole IPv4 header: nothing shorter reaches a UDP socket.
		std::size_t h = size != 0 ? (data[0] & 0x0F) * 4u : 0;
		if (h < minouter || size < h)
			return 0;
		inboundudp(data, size, h, srcoff, peers[which], data[tosoff], t);
	} else if (sel & sixbit) {
		inbound6(data, size, peers6[which], t);
	} else {
		inbound(data, size, peers[which], t);
	}
	return 0;
}
