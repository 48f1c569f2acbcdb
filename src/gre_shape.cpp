#include "gre_shape.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

shape makeshape(bool six, std::optional<grekey> ikey, std::optional<grekey> okey, carries what,
		std::optional<std::uint16_t> udpport, follows follow)
{
	shape s{};
	s.six = six;
	s.ether = what == carries::ethernet;
	s.udp = udpport.has_value();
	s.port = udpport.value_or(0);
	s.follow = follow;
	s.inlen = ikey ? keyhdrlen : grehdrlen;
	s.outlen = okey ? keyhdrlen : grehdrlen;
	s.inflags = ikey ? keybit : 0;
	s.outflags = okey ? keybit : 0;
	s.ikey = ikey.value_or(grekey{});
	s.okey = okey.value_or(grekey{});
	return s;
}

// ip-link reads a number with base 0, so 010 is 8 there and 0x10 is 16.
// Only plain decimal is taken here, and a leading zero is refused rather
// than read otherwise than ip-link would read it.
static std::optional<unsigned long long> readdecimal(const char *text, unsigned long long max)
{
	std::size_t n = strlen(text);
	if (n == 0 || strspn(text, "0123456789") != n || (text[0] == '0' && n > 1))
		return std::nullopt;
	errno = 0;
	unsigned long long v = strtoull(text, nullptr, 10);
	if (errno != 0 || v > max)
		return std::nullopt;
	return v;
}

static std::optional<grekey> readnumber(const char *text)
{
	auto number = readdecimal(text, 0xFFFFFFFFull);
	if (!number)
		return std::nullopt;
	unsigned long long v = *number;
	return grekey{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
		      static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::optional<grekey> readkey(const char *text)
{
	if (strchr(text, '.') == nullptr)
		return readnumber(text);
	// inet_pton takes exactly four decimal parts, which is what a key
	// written as an address is.
	grekey k;
	if (inet_pton(AF_INET, text, k.data()) != 1)
		return std::nullopt;
	return k;
}

std::optional<std::uint16_t> readport(const char *text)
{
	auto v = readdecimal(text, 0xFFFF);
	if (!v || *v == 0)
		return std::nullopt;
	return static_cast<std::uint16_t>(*v);
}
