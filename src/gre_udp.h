// GRE in UDP (RFC 8086): whom a tunnel takes datagrams from and sends them
// to.  A peer's datagrams may come from any port (the kernel's FOU sends
// from one port a flow); following a peer behind NAT, the tunnel sends to
// the address and port the last accepted datagram came from.  Pure: the
// relay calls them, the tests run them without a socket.
#pragma once

#include "gre_addr.h"
#include "gre_shape.h"

#include <cstddef>
#include <cstdint>

// Whether from, the sender of a datagram the UDP socket received, may be
// the peer: one of peer's address (configured, or where t followed it),
// on any port; anyone when t follows any address, for the key to decide.
bool udp_sender(const sockaddrs &from, const sockaddrs &peer, const shape &t);

// Moves peer to from, the sender of a datagram t accepted, when t follows
// and from is elsewhere.  Gives whether peer moved.
bool udp_follow(const sockaddrs &from, sockaddrs &peer, const shape &t);

// Writes where peer is, as "198.18.0.2 port 4754" or "2001:db8::2 port
// 4754", into text, cut to its size and terminated.
void udp_where(const sockaddrs &peer, char *text, std::size_t size);
