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
// An accepted inner packet also goes through the ECN decapsulation, under
// the outer header's own field.  Every buffer handed to the framing is a
// heap block of exactly its size, so AddressSanitizer reports any access
// past it.
#include "gre_ecn.h"
#include "gre_frame.h"

#include "cbpf.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

constexpr std::uint8_t outbit = 0x01;
constexpr std::uint8_t peerbit = 0x02;
constexpr std::uint8_t sixbit = 0x04;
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

// The one's-complement sum of an IPv4 header, 0xFFFF when its checksum is
// valid.
std::uint16_t headersum(const std::uint8_t *p, std::size_t n)
{
	std::uint32_t sum = 0;
	for (std::size_t i = 0; i + 1 < n; i += 2)
		sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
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

// An accepted frame (GRE header and payload) is a keepalive only when its
// inner GRE header, bare, is the last thing in it, behind an inner header
// of the version the outer type names.
void keepalive(const std::uint8_t *frame, std::size_t n)
{
	auto f = copy(frame, n);
	auto at = gre_keepalive({f.get(), n});
	if (!at)
		return;
	check(*at + grehdrlen == n && f[*at] == 0 && f[*at + 1] == 0);
	int version = f[grehdrlen] >> 4;
	check((version == 4 && f[2] == 0x08 && f[3] == 0x00) || (version == 6 && f[2] == 0x86 && f[3] == 0xDD));
}

void inbound(const std::uint8_t *data, std::size_t size, const std::array<std::uint8_t, 4> &peerip)
{
	std::uint32_t peer;
	memcpy(&peer, peerip.data(), sizeof peer);

	auto d = copy(data, size);
	auto got = gre_decap({d.get(), size}, peer);

	// The bytes behind the datagram, as a bigger receive buffer would
	// hold them, must not sway the verdict either way.
	constexpr std::size_t slack = 64;
	for (std::uint8_t fill : {0x00, 0xFF}) {
		auto big = std::make_unique<std::uint8_t[]>(size + slack);
		memset(big.get(), fill, size + slack);
		if (size != 0)
			memcpy(big.get(), data, size);
		check(same(gre_decap({big.get(), size}, peer), got));
	}

	bool valid = false;
	std::size_t h = 0;
	if (size != 0) {
		h = (data[0] & 0x0F) * 4u;
		valid = h >= minouter && size >= h + grehdrlen &&
			memcmp(&data[srcoff], peerip.data(), peerip.size()) == 0 &&
			data[h] == 0 && data[h + 1] == 0 &&
			((data[h + 2] == 0x08 && data[h + 3] == 0x00) ||
			 (data[h + 2] == 0x86 && data[h + 3] == 0xDD) ||
			 (data[h + 2] == 0x00 && data[h + 3] == 0x00 && size == h + grehdrlen));
	}
	check(got.has_value() == valid);
	if (got) {
		check(got->off == h + grehdrlen && got->off + got->len == size);
		ecn(data[tosoff], data + got->off, got->len);
		keepalive(d.get() + h, size - h);
	}

	// The kernel's filter agrees, and keeps an accepted datagram whole.
	auto kept = cbpf(gre_filter(peer), {d.get(), size});
	check(kept.has_value() && (*kept != 0) == valid);
	check(!valid || *kept >= size);
}

void inbound6(const std::uint8_t *data, std::size_t size, const std::array<std::uint8_t, ip6addrlen> &peer)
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
	auto got = gre_decap6({d.get(), n}, from, peer);

	constexpr std::size_t slack = 64;
	for (std::uint8_t fill : {0x00, 0xFF}) {
		auto big = std::make_unique<std::uint8_t[]>(n + slack);
		memset(big.get(), fill, n + slack);
		if (n != 0)
			memcpy(big.get(), data + at, n);
		check(same(gre_decap6({big.get(), n}, from, peer), got));
	}

	const std::uint8_t *g = data + at;
	bool valid = n >= grehdrlen && from == peer && g[0] == 0 && g[1] == 0 &&
		((g[2] == 0x08 && g[3] == 0x00) || (g[2] == 0x86 && g[3] == 0xDD) ||
		 (g[2] == 0x00 && g[3] == 0x00 && n == grehdrlen));
	check(got.has_value() == valid);
	if (got) {
		check(got->off == grehdrlen && got->len == n - grehdrlen);
		keepalive(d.get(), n);
	}

	auto kept = cbpf(gre_filter6(peer), {d.get(), n}, {whole.get(), size});
	check(kept.has_value() && (*kept != 0) == valid);
	check(!valid || *kept >= n);
}

void outbound(const std::uint8_t *data, std::size_t size)
{
	if (size < 2)
		return;
	std::size_t n = static_cast<std::size_t>(data[0] << 8 | data[1]);
	data += 2;
	size -= 2;

	auto f = copy(data, size);
	auto got = gre_encap({f.get(), size}, n);
	if (got)
		check(ecn_encap({f.get() + grehdrlen, n}) <= ecnmask);

	int version = size > grehdrlen ? data[grehdrlen] >> 4 : 0;
	bool valid = n != 0 && size >= grehdrlen && n <= size - grehdrlen && (version == 4 || version == 6);
	check(got.has_value() == valid);
	if (size > grehdrlen)
		check(memcmp(f.get() + grehdrlen, data + grehdrlen, size - grehdrlen) == 0);
	if (!got)
		return;
	check(*got == n + grehdrlen);
	constexpr std::uint8_t hdr4[] = {0x00, 0x00, 0x08, 0x00};
	constexpr std::uint8_t hdr6[] = {0x00, 0x00, 0x86, 0xDD};
	check(memcmp(f.get(), version == 4 ? hdr4 : hdr6, grehdrlen) == 0);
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
	if (sel & outbit)
		outbound(data + 1, size - 1);
	else if (sel & sixbit)
		inbound6(data + 1, size - 1, peers6[which]);
	else
		inbound(data + 1, size - 1, peers[which]);
	return 0;
}
