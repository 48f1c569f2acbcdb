// Fuzz target for what the relay makes of a received inner packet that the
// kernel's GRO may have merged, and of a packet read from the interface
// behind its virtio-net header.  The first byte picks:
//   bit 0 clear: inbound; bit 1 set: the tunnel carries Ethernet frames;
//                the next two bytes are the interface's MTU (big endian),
//                the rest the inner packet.  A TCP train's header must keep
//                to the packet and the MTU, and once completed as the
//                kernel completes it the train's TCP checksum verifies.
//                The packet also teaches the table of flows' MSS and is
//                looked up in it.
//   bit 0 set:   outbound; the next ten bytes are the header read, the
//                rest the packet: the completion writes the checksum field
//                alone, and only inside the packet.
// Every buffer is a heap block of exactly its size, so AddressSanitizer
// reports any access past it.
#include "gre_frame.h"
#include "gre_offload.h"
#include "gre_shape.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void check(bool ok)
{
	if (!ok)
		abort();
}

std::size_t le16(const vnethdr &h, std::size_t at)
{
	return h[at] | static_cast<std::size_t>(h[at + 1]) << 8;
}

// The ones' complement sum of the TCP segment and its pseudo-header, as a
// receiver checks it: 0xFFFF when the checksum is right.
std::uint16_t tcpsum(const std::uint8_t *ip, std::size_t iplen, std::size_t tcpat)
{
	bool six = ip[0] >> 4 == 6;
	std::uint32_t sum = ipprototcp;
	std::size_t len = iplen - tcpat;
	sum += static_cast<std::uint32_t>(len >> 16) + (len & 0xFFFF);
	const std::uint8_t *addrs = ip + (six ? ip6srcoff : srcoff);
	for (std::size_t i = 0; i < (six ? 32u : 8u); i += 2)
		sum += get16(addrs + i);
	for (std::size_t i = 0; i < len; i++)
		sum += i % 2 == 0 ? ip[tcpat + i] << 8 : ip[tcpat + i];
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
}

void inbound(const std::uint8_t *data, std::size_t size, const shape &t)
{
	if (size < 2)
		return;
	std::size_t mtu = get16(data);
	std::size_t n = size - 2;
	auto pkt = std::make_unique<std::uint8_t[]>(n);
	memcpy(pkt.get(), data + 2, n);
	std::span<const std::uint8_t> in(pkt.get(), n);
	held h = gro_held(in, t);
	// The packet's own SYN, if it is one, taught first: the bound is read
	// within the packet whatever it holds.
	static msstable m;
	mss_learn(m, in, t);
	auto bound = mss_bound(m, in, h);
	check(!bound || h.kind == merged::tcp);
	auto hdr = vnet_header(h, mtu);
	if (h.kind != merged::tcp) {
		check(h.kind == merged::udp ? !hdr : hdr == vnethdr{});
		return;
	}
	check(h.ipoff < h.tcpoff && h.tcpoff + h.tcplen <= n && h.iplen == n - h.ipoff);
	if (!hdr)
		return;
	check(((*hdr)[vnetflagsoff] & vnetneedscsum) != 0);
	check(le16(*hdr, vnetcsumstartoff) == h.tcpoff && le16(*hdr, vnetcsumoffoff) == tcpsumoff);
	check(le16(*hdr, vnethdrlenoff) <= n);
	std::size_t headers = h.tcpoff + h.tcplen - h.ipoff;
	if ((*hdr)[vnetgsooff] == gsonone) {
		check(h.iplen <= mtu);
	} else {
		std::size_t gsosize = le16(*hdr, vnetgsosizeoff);
		check(h.iplen > mtu && gsosize > 0 && headers + gsosize <= mtu);
	}
	// The kernel completes it as the interface's read asks the device to.
	vnethdr done = *hdr;
	done[vnetgsooff] = gsonone;
	std::vector<std::uint8_t> out(in.begin(), in.end());
	check(vnet_outbound(done, out));
	check(tcpsum(out.data() + h.ipoff, h.iplen, h.tcpoff - h.ipoff) == 0xFFFF);
}

void outbound(const std::uint8_t *data, std::size_t size)
{
	if (size < vnethdrlen)
		return;
	vnethdr hdr;
	memcpy(hdr.data(), data, vnethdrlen);
	std::size_t n = size - vnethdrlen;
	auto pkt = std::make_unique<std::uint8_t[]>(n);
	memcpy(pkt.get(), data + vnethdrlen, n);
	bool ok = vnet_outbound(hdr, std::span(pkt.get(), n));
	std::size_t at = le16(hdr, vnetcsumstartoff) + le16(hdr, vnetcsumoffoff);
	bool csum = ok && (hdr[vnetflagsoff] & vnetneedscsum) != 0;
	check(!ok || hdr[vnetgsooff] == gsonone);
	for (std::size_t i = 0; i < n; i++)
		check(pkt[i] == data[vnethdrlen + i] || (csum && (i == at || i == at + 1)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	std::uint8_t sel = data[0];
	shape t = makeshape(false, std::nullopt, std::nullopt, (sel & 0x02) != 0 ? carries::ethernet : carries::ip);
	if (sel & 0x01)
		outbound(data + 1, size - 1);
	else
		inbound(data + 1, size - 1, t);
	return 0;
}
