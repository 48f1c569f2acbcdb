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
	char line[64];
	std::size_t n = addrtext(line, peer);
	memcpy(line + n, " port ", 6);
	n = digits(line, n + 6, ntohs(portof(peer)), 10);
	std::size_t k = n < size - 1 ? n : size - 1;
	memcpy(text, line, k);
	text[k] = '\0';
}
