// Whether the peer is alive, as the answers to keepalives tell it: the
// option that asks for keepalives, and the count of unanswered ones that
// turns the interface's carrier off and on.  Pure, so that the count is
// tested without a clock.
#pragma once

#include <optional>

struct keepalive {
	unsigned seconds; // between two keepalives
	unsigned retries; // unanswered ones before the carrier goes off
};

constexpr unsigned maxkaseconds = 32767;
constexpr unsigned maxkaretries = 255;
constexpr unsigned defkaretries = 3;

// Reads SECONDS[,RETRIES] as -k takes it: decimal, SECONDS 1 to 32767,
// RETRIES 1 to 255 and 3 when left out.  Gives nothing for anything else.
std::optional<keepalive> readkeepalive(const char *text);

struct liveness {
	unsigned retries;
	unsigned unanswered = 0; // keepalives sent since the last answer
	bool carrier = true;
};

// Called as a keepalive is about to be sent.  Gives true when the one
// before it was the last unanswered one allowed: the carrier goes off.
bool sending(liveness &l);

// Called for each answer.  Gives true when the carrier comes back on.
bool answered(liveness &l);
