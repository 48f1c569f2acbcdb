#include "gre_udp.h"

#include <cstring>

#include <arpa/inet.h>

static bool sameaddr(const sockaddrs &a, const sockaddrs &b)
{
	if (a.sa.sa_family != b.sa.sa_family)
		return false;
	if (a.sa.sa_family == AF_INET6)
		return memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof a.v6.sin6_addr) == 0;
	return a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
}

static in_port_t portof(const sockaddrs &a)
{
	return a.sa.sa_family == AF_INET6 ? a.v6.sin6_port : a.v4.sin_port;
}

bool udp_sender(const sockaddrs &from, const sockaddrs &peer, const shape &t)
{
	return t.follow == follows::any || sameaddr(from, peer);
}

// Only the address and port move: a link-local peer keeps its link, which
// the socket's message names as the interface it came in by, the same.
bool udp_follow(const sockaddrs &from, sockaddrs &peer, const shape &t)
{
	if (t.follow == follows::none || (sameaddr(from, peer) && portof(from) == portof(peer)))
		return false;
	if (from.sa.sa_family == AF_INET6) {
		peer.v6.sin6_addr = from.v6.sin6_addr;
		peer.v6.sin6_port = from.v6.sin6_port;
	} else {
		peer.v4.sin_addr = from.v4.sin_addr;
		peer.v4.sin_port = from.v4.sin_port;
	}
	return true;
}

// Appends v's digits in base 10 or 16 (lower case) to out at n; gives the
// new length.
static std::size_t digits(char *out, std::size_t n, unsigned v, unsigned base)
{
	char rev[8];
	std::size_t k = 0;
	do {
		rev[k++] = "0123456789abcdef"[v % base];
		v /= base;
	} while (v != 0);
	while (k != 0)
		out[n++] = rev[--k];
	return n;
}

// An IPv6 address as RFC 5952 writes it: its eight groups in hexadecimal
// without leading zeros, the longest run of two or more zero groups (the
// first of the longest) as "::".
static std::size_t text6(char *out, const in6_addr &a)
{
	unsigned group[8];
	for (std::size_t i = 0; i < 8; i++)
		group[i] = static_cast<unsigned>(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
	std::size_t best = 8, bestlen = 1;
	for (std::size_t i = 0; i < 8;) {
		std::size_t j = i;
		while (j < 8 && group[j] == 0)
			j++;
		if (j - i > bestlen) {
			best = i;
			bestlen = j - i;
		}
		i = j == i ? i + 1 : j;
	}
	std::size_t n = 0;
	for (std::size_t i = 0; i < 8; i++) {
		if (i == best) {
			out[n++] = ':';
			out[n++] = ':';
			i += bestlen - 1;
			continue;
		}
		if (i != 0 && i != best + bestlen)
			out[n++] = ':';
		n = digits(out, n, group[i], 16);
	}
	return n;
}

// Written by hand rather than by inet_ntop, whose use of snprintf would
// link the C library's floating-point formatting, instructions that a MIPS
// router's kernel without FPU emulation ends with SIGILL.
void udp_where(const sockaddrs &peer, char *text, std::size_t size)
{
	char line[64];
	std::size_t n = 0;
	if (peer.sa.sa_family == AF_INET6) {
		n = text6(line, peer.v6.sin6_addr);
	} else {
		const auto *b = reinterpret_cast<const std::uint8_t *>(&peer.v4.sin_addr);
		for (std::size_t i = 0; i < 4; i++) {
			if (i != 0)
				line[n++] = '.';
			n = digits(line, n, b[i], 10);
		}
	}
	memcpy(line + n, " port ", 6);
	n = digits(line, n + 6, ntohs(portof(peer)), 10);
	std::size_t k = n < size - 1 ? n : size - 1;
	memcpy(text, line, k);
	text[k] = '\0';
}
