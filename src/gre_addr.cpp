#include "gre_addr.h"

#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>

std::optional<endpoint> readaddr(const char *text)
{
	endpoint e{};
	in_addr_t v4 = inet_addr(text);
	if (v4 != INADDR_NONE) {
		e.addr.v4.sin_family = AF_INET;
		e.addr.v4.sin_port = htons(IPPROTO_GRE);
		e.addr.v4.sin_addr.s_addr = v4;
		e.len = sizeof e.addr.v4;
		return e;
	}
	// inet_pton takes no scope, so the text before '%' goes alone.
	const char *pct = strchr(text, '%');
	std::size_t n = pct != nullptr ? static_cast<std::size_t>(pct - text) : strlen(text);
	char head[INET6_ADDRSTRLEN];
	if (n >= sizeof head)
		return std::nullopt;
	memcpy(head, text, n);
	head[n] = '\0';
	in6_addr &a = e.addr.v6.sin6_addr;
	if (inet_pton(AF_INET6, head, &a) != 1 || IN6_IS_ADDR_V4MAPPED(&a))
		return std::nullopt;
	if (pct != nullptr) {
		e.scope = pct + 1;
		if (*e.scope == '\0' || strlen(e.scope) >= IFNAMSIZ)
			return std::nullopt;
	}
	// The same link-local address may be on every link; the kernel
	// refuses to bind or send to one without being told which.
	if (IN6_IS_ADDR_LINKLOCAL(&a) && e.scope == nullptr)
		return std::nullopt;
	e.addr.v6.sin6_family = AF_INET6;
	e.addr.v6.sin6_port = htons(IPPROTO_GRE);
	e.len = sizeof e.addr.v6;
	return e;
}

std::optional<endpoint> readpeer(const char *text, sa_family_t family)
{
	auto e = readaddr(text);
	if (!e || e->addr.sa.sa_family != family)
		return std::nullopt;
	if (family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&e->addr.v6.sin6_addr))
		return std::nullopt;
	return e;
}

bool anyaddr(const endpoint &e)
{
	if (e.addr.sa.sa_family == AF_INET6)
		return IN6_IS_ADDR_UNSPECIFIED(&e.addr.v6.sin6_addr);
	return e.addr.v4.sin_addr.s_addr == INADDR_ANY;
}

sa_family_t addrfamily(const char *text)
{
	auto e = readaddr(text);
	return e ? e->addr.sa.sa_family : AF_INET;
}

// A link-local address holds its link by the interface's index, which the
// kernel gives for the name on any socket.
static bool setscope(endpoint &e, int fd)
{
	if (e.scope == nullptr)
		return true;
	ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	memcpy(ifr.ifr_name, e.scope, strlen(e.scope));
	if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0)
		return false;
	e.addr.v6.sin6_scope_id = static_cast<std::uint32_t>(ifr.ifr_ifindex);
	return true;
}

// Raw GRE has no ports: the address keeps protocol 47's, as it always did.
static std::optional<endpoint> place(std::optional<endpoint> e, int fd, std::optional<std::uint16_t> port)
{
	if (!e || !setscope(*e, fd))
		return std::nullopt;
	if (port)
		setport(e->addr, *port);
	return e;
}

std::optional<endpoint> readlocal(const char *text, int fd, std::optional<std::uint16_t> port)
{
	return place(readaddr(text), fd, port);
}

std::optional<endpoint> readremote(const char *text, sa_family_t family, int fd,
				   std::optional<std::uint16_t> port)
{
	return place(readpeer(text, family), fd, port);
}

void setport(sockaddrs &a, std::uint16_t port)
{
	if (a.sa.sa_family == AF_INET6)
		a.v6.sin6_port = htons(port);
	else
		a.v4.sin_port = htons(port);
}

in_port_t portof(const sockaddrs &a)
{
	return a.sa.sa_family == AF_INET6 ? a.v6.sin6_port : a.v4.sin_port;
}

// Appends v's digits in base 10 or 16 (lower case) to out at n; gives the
// new length.
std::size_t digits(char *out, std::size_t n, std::uint64_t v, unsigned base)
{
	char rev[20];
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
std::size_t addrtext(char *out, const sockaddrs &a)
{
	if (a.sa.sa_family == AF_INET6)
		return text6(out, a.v6.sin6_addr);
	const auto *b = reinterpret_cast<const std::uint8_t *>(&a.v4.sin_addr);
	std::size_t n = 0;
	for (std::size_t i = 0; i < 4; i++) {
		if (i != 0)
			out[n++] = '.';
		n = digits(out, n, b[i], 10);
	}
	return n;
}
