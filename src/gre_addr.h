// The tunnel's endpoints as the command line names them: what inet_addr
// reads, exactly as ever, or an IPv6 address as inet_pton reads it, a
// link-local one with %interface.  Pure: an interface is named here and
// looked up by the caller.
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
	sockaddrs addr;    // family, port 47 and address; the scope comes later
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

// a's port, in network byte order.
in_port_t portof(const sockaddrs &a);

// Appends v's digits in base 10 or 16 (lower case) to out at n; gives the
// new length.
std::size_t digits(char *out, std::size_t n, std::uint64_t v, unsigned base);

// Writes a's address as 198.18.0.2 or as RFC 5952 writes an IPv6 one, at
// most INET6_ADDRSTRLEN - 1 characters, into out, unterminated; gives how
// many.
std::size_t addrtext(char *out, const sockaddrs &a);
