// The tunnel's endpoints as the command line names them: what inet_addr
// reads, exactly as ever, or an IPv6 address as inet_pton reads it, a
// link-local one with %interface.  readaddr and readpeer read the text
// alone; readlocal and readremote give the endpoint as the socket takes it,
// the interface looked up and the port set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>

union sockaddrs {
	sockaddr sa;
	sockaddr_in v4;
	sockaddr_in6 v6;
};

struct endpoint {
	sockaddrs addr;    // family, port 47 and address; the scope comes with a socket
	socklen_t len;     // of the family's socket address
	const char *scope; // the interface after '%', or nullptr
};

// Gives the address text names, or nothing when it names none this
// program can use: 255.255.255.255, an IPv4-mapped IPv6 address (an IPv6
// raw socket cannot reach it), a link-local address without its interface.
std::optional<endpoint> readaddr(const char *text);

// The peer, read as readaddr reads it, is refused also when it is not of
// the local address's family or is the IPv6 address of no host, "::".
std::optional<endpoint> readpeer(const char *text, sa_family_t family);

// Whether e stands for any local address, 0.0.0.0 or "::".
bool anyaddr(const endpoint &e);

// The family of the address text names, AF_INET when it names none.  The
// local address's decides the socket's, so it is read before the socket is
// opened, and judged by readlocal after.
sa_family_t addrfamily(const char *text);

// The local address as readaddr reads it, and the peer as readpeer reads it
// against the local address's family, as the socket fd takes them: a
// link-local address's interface looked up on fd, its index the scope, and
// in GRE in UDP (port given) the port.  Nothing when readaddr or readpeer
// gives nothing or the host has no such interface.
std::optional<endpoint> readlocal(const char *text, int fd, std::optional<std::uint16_t> port);
std::optional<endpoint> readremote(const char *text, sa_family_t family, int fd,
				   std::optional<std::uint16_t> port);

// Sets the port of a, which readaddr leaves as protocol 47's.
void setport(sockaddrs &a, std::uint16_t port);

// a's port, in network byte order.
in_port_t portof(const sockaddrs &a);

// Appends v's digits in base 10 or 16 (lower case) to out at n; gives the
// new length.
std::size_t digits(char *out, std::size_t n, std::uint64_t v, unsigned base);

// Writes a's address as 198.18.0.2 or as RFC 5952 writes an IPv6 one, at
// most INET6_ADDRSTRLEN - 1 characters, into out, unterminated; gives how
// many.
std::size_t addrtext(char *out, const sockaddrs &a);
