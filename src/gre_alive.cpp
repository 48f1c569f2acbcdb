#include "gre_alive.h"

#include <cerrno>
#include <cstdlib>

// strtoul alone would take a sign, blanks and a number too large for
// unsigned long, so the digits are checked first.
static std::optional<unsigned> readnumber(const char *text, const char **end, unsigned max)
{
	if (*text < '0' || *text > '9')
		return std::nullopt;
	char *stop;
	errno = 0;
	unsigned long n = strtoul(text, &stop, 10);
	if (errno != 0 || n < 1 || n > max)
		return std::nullopt;
	*end = stop;
	return static_cast<unsigned>(n);
}

std::optional<keepalive> readkeepalive(const char *text)
{
	const char *end;
	auto seconds = readnumber(text, &end, maxkaseconds);
	if (!seconds)
		return std::nullopt;
	if (*end == '\0')
		return keepalive{*seconds, defkaretries};
	if (*end != ',')
		return std::nullopt;
	auto retries = readnumber(end + 1, &end, maxkaretries);
	if (!retries || *end != '\0')
		return std::nullopt;
	return keepalive{*seconds, *retries};
}

bool sending(liveness &l)
{
	bool off = l.carrier && l.unanswered >= l.retries;
	if (off)
		l.carrier = false;
	if (l.unanswered < l.retries)
		l.unanswered++;
	return off;
}

bool answered(liveness &l)
{
	l.unanswered = 0;
	bool on = !l.carrier;
	l.carrier = true;
	return on;
}
