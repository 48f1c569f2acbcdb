#include "gre_counters.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>

void count_senderror(counters &c, int err)
{
	if (err == ENETUNREACH || err == EHOSTUNREACH)
		c.tx_carrier_errors++;
	else if (err == ENOBUFS || err == EAGAIN || err == EWOULDBLOCK)
		c.tx_dropped++;
	else if (err == EMSGSIZE)
		c.tx_msgsize_errors++;
	else
		c.tx_errors++;
}

// Every count in the line's order, by the name it goes by there.
static constexpr struct {
	const char *name;
	std::uint64_t counters::*count;
} fields[] = {
	{"rx_packets", &counters::rx_packets},
	{"rx_bytes", &counters::rx_bytes},
	{"tx_packets", &counters::tx_packets},
	{"tx_bytes", &counters::tx_bytes},
	{"rx_trains", &counters::rx_trains},
	{"rx_train_segments", &counters::rx_train_segments},
	{"rx_length_errors", &counters::rx_length_errors},
	{"rx_refused", &counters::rx_refused},
	{"rx_frame_errors", &counters::rx_frame_errors},
	{"rx_train_drops", &counters::rx_train_drops},
	{"rx_dropped", &counters::rx_dropped},
	{"rx_over_errors", &counters::rx_over_errors},
	{"tx_carrier_errors", &counters::tx_carrier_errors},
	{"tx_dropped", &counters::tx_dropped},
	{"tx_msgsize_errors", &counters::tx_msgsize_errors},
	{"tx_errors", &counters::tx_errors},
	{"keepalives_sent", &counters::keepalives_sent},
	{"keepalive_answers", &counters::keepalive_answers},
	{"peer_keepalives", &counters::peer_keepalives},
	{"carrier_changes", &counters::carrier_changes},
	{"peer_moves", &counters::peer_moves},
};

static std::size_t put(char *out, std::size_t n, const char *text)
{
	std::size_t len = strlen(text);
	memcpy(out + n, text, len);
	return n + len;
}

std::size_t counters_line(char (&out)[countersmax], const counters &c, long long idle, bool carrier,
			  const sockaddrs &peer, bool udp)
{
	std::size_t n = 0;
	for (const auto &f : fields) {
		n = put(out, n, f.name);
		out[n++] = '=';
		n = digits(out, n, c.*f.count, 10);
		out[n++] = ' ';
	}
	n = put(out, n, "peer_idle=");
	if (idle < 0)
		n = put(out, n, "-1");
	else
		n = digits(out, n, static_cast<std::uint64_t>(idle), 10);
	n = put(out, n, carrier ? " carrier=1 peer=" : " carrier=0 peer=");
	n += addrtext(out + n, peer);
	if (udp) {
		n = put(out, n, " peer_port=");
		n = digits(out, n, ntohs(portof(peer)), 10);
	}
	out[n++] = '\n';
	return n;
}
