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

void udp_where(const sockaddrs &peer, char *text, std::size_t size)
{
	char addr[INET6_ADDRSTRLEN] = "";
	const void *bytes = peer.sa.sa_family == AF_INET6 ? static_cast<const void *>(&peer.v6.sin6_addr)
							  : static_cast<const void *>(&peer.v4.sin_addr);
	inet_ntop(peer.sa.sa_family, bytes, addr, sizeof addr);
	// The port without printf, which the relay does without.
	char port[6];
	std::size_t n = sizeof port;
	port[--n] = '\0';
	unsigned p = ntohs(portof(peer));
	do {
		port[--n] = static_cast<char>('0' + p % 10);
		p /= 10;
	} while (p != 0);
	std::size_t len = 0;
	for (const char *part : {static_cast<const char *>(addr), " port ", static_cast<const char *>(port + n)}) {
		std::size_t k = strnlen(part, size - 1 - len);
		memcpy(text + len, part, k);
		len += k;
	}
	text[len] = '\0';
}

void udp_setport(sockaddrs &a, std::uint16_t port)
{
	if (a.sa.sa_family == AF_INET6)
		a.v6.sin6_port = htons(port);
	else
		a.v4.sin_port = htons(port);
}
