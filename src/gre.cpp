// gre: joins a TUN interface to a point-to-point GRE tunnel over IPv4.
#include "gre_ecn.h"
#include "gre_frame.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static int tun;
static int sock;
static sockaddr_in remote;
// The ECN field the kernel writes into the outer headers the socket sends:
// its IP_TOS, zero when the socket is opened.
static std::uint8_t outerecn = notect;

static std::uint8_t buf[bufsize];
// One byte past the room behind the header: a TUN read cuts a packet to
// the space it is given without saying so, so only a read that reaches
// into this byte tells that the packet was too long.
static std::uint8_t spare;

// A standard descriptor left closed by the caller would be taken by the
// TUN device or the socket, and a later message would go into the tunnel.
// open takes the lowest free descriptor, fd itself once those below it are
// open.  Should /dev/null be missing, there is nowhere to say so.
static void fillstdio()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
		if (fcntl(fd, F_GETFD) == -1)
			open("/dev/null", O_RDWR);
}

// A connected raw socket takes only its peer's datagrams, a match the
// kernel makes before it copies a datagram for each raw socket of the
// protocol, so on a hub of many tunnels a packet costs about what it costs
// on one.  Bound to no particular address, the socket stays unconnected:
// connecting would bind it to the address the route to the peer leaves
// from.  The filter and the inbound test keep others' datagrams out anyway.
static void connectpeer(const sockaddr_in &local)
{
	if (local.sin_addr.s_addr == INADDR_ANY)
		return;
	if (connect(sock, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) != 0)
		perror("connect");
}

// Has the kernel drop what the inbound test would refuse, so that junk
// from anyone never wakes the daemon.  Without the filter the inbound
// test still refuses it, at the cost of a wake-up each.
static void attachfilter()
{
	auto prog = gre_filter(remote.sin_addr.s_addr);
	sock_fprog fprog{prog.size(), prog.data()};
	if (setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0)
		perror("setsockopt");
}

static int setnonblock(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags == -1)
		return -1;
	if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
		return -1;
	return 0;
}

// Reads the account from the file itself rather than through the name
// service switch, whose modules a static executable cannot load.
static const passwd *nobody()
{
	FILE *f = fopen("/etc/passwd", "re");
	if (f == nullptr)
		return nullptr;
	const passwd *pw;
	while ((pw = fgetpwent(f)) != nullptr && strcmp(pw->pw_name, "nobody") != 0)
		;
	fclose(f);
	return pw;
}

// Gives up root for good: real, effective and saved ids all become
// nobody's and the supplementary groups go, so no later call can take
// the rights back.  The relay needs none; it only uses open descriptors.
// Without the account, or when a step fails, the relay still runs, with
// the ids it has.
static void dropids()
{
	const passwd *pw = nobody();
	if (pw == nullptr) {
		fputs("rights not dropped: no account \"nobody\"\n", stderr);
		return;
	}
	const char *call = nullptr;
	if (setgroups(0, nullptr) != 0)
		call = "setgroups";
	else if (setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0)
		call = "setresgid";
	else if (setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
		call = "setresuid";
	if (call != nullptr)
		fprintf(stderr, "rights not dropped: %s: %s\n", call, strerror(errno));
}

static void detach()
{
	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		return;
	}
	if (pid > 0)
		exit(0);
	umask(0);
	if (setsid() < 0)
		perror("setsid");
}

// A connected socket keeps a hard ICMP error about a packet it sent (port
// or protocol unreachable, administratively prohibited, a parameter
// problem, fragmentation needed) and fails the next receive with it, once.
// It says nothing about receiving, anyone who knows both addresses can
// forge one, and an unconnected socket never sees it: it passes in silence.
static bool icmperror(int err)
{
	switch (err) {
	case ECONNREFUSED:
	case EHOSTDOWN:
	case EHOSTUNREACH:
	case EMSGSIZE:
	case ENETUNREACH:
	case ENONET:
	case ENOPROTOOPT:
	case EPROTO:
		return true;
	default:
		return false;
	}
}

static void fromsock()
{
	// MSG_TRUNC makes recv give the datagram's real length, so one that
	// did not fit the buffer is dropped instead of delivered cut.
	ssize_t m = recv(sock, buf, sizeof buf, MSG_TRUNC);
	if (m < 0) {
		if (!icmperror(errno))
			perror("recv");
		return;
	}
	if (static_cast<std::size_t>(m) > sizeof buf)
		return;
	auto pkt = gre_decap(std::span(buf, m), remote.sin_addr.s_addr);
	if (!pkt)
		return;
	// A mark of congestion on the underlay goes on to the inner packet's
	// receiver; one that the packet cannot carry drops it, as the
	// congested queue would have.
	if (!ecn_decap(buf[tosoff], std::span(buf + pkt->off, pkt->len)))
		return;
	// A failed or short write loses the packet, as any link may.
	ssize_t w = write(tun, buf + pkt->off, pkt->len);
	(void)w;
}

static bool transient(int err)
{
	return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// The outer header's ECN field follows the inner packet's.  It is the
// socket's, so it is changed with a system call, made only when it
// differs: a flow's packets mostly carry one field.  DSCP stays zero.  A
// failed change leaves the old field, as the next packet will try again.
static void setouterecn(std::uint8_t ecn)
{
	if (ecn == outerecn)
		return;
	int tos = ecn;
	if (setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0)
		outerecn = ecn;
}

// Gives false when the TUN device has failed for good: once the interface
// is deleted, select reports it readable on every pass and every read
// fails with EBADFD, so going on would only spin.
static bool fromtun()
{
	iovec iov[] = {{buf + grehdrlen, room}, {&spare, 1}};
	ssize_t n = readv(tun, iov, 2);
	if (n < 0) {
		int err = errno;
		perror("read");
		return transient(err);
	}
	if (static_cast<std::size_t>(n) > room)
		return true;
	auto len = gre_encap(buf, n);
	if (!len)
		return true;
	setouterecn(ecn_encap(std::span(buf + grehdrlen, n)));
	// An unreachable peer is no reason to stop; the packet is lost.  The
	// peer is named on every send, since the socket may be unconnected.
	ssize_t s = sendto(sock, buf, *len, 0, reinterpret_cast<const sockaddr *>(&remote), sizeof remote);
	(void)s;
	return true;
}

// Moves at most one packet each way per wake-up.  Gives the exit status.
static int relay()
{
	int nfds = std::max(tun, sock) + 1;
	for (;;) {
		fd_set rd;
		FD_ZERO(&rd);
		FD_SET(tun, &rd);
		FD_SET(sock, &rd);
		if (select(nfds, &rd, nullptr, nullptr, nullptr) < 0) {
			if (errno == EINTR)
				continue;
			perror("select");
			return 0;
		}
		if (FD_ISSET(sock, &rd))
			fromsock();
		if (FD_ISSET(tun, &rd) && !fromtun())
			return 1;
	}
}

int main(int argc, char **argv)
{
	fillstdio();
	if (argc != 4) {
		printf("usage: %s <tun> remote local\n", argv[0]);
		return 1;
	}

	int fd = open("/dev/net/tun", O_RDWR);
	if (fd < 0) {
		puts("failed to init tun device");
		return 1;
	}
	// The kernel cuts a name that leaves no room for its terminating zero,
	// and would attach whatever interface the cut name belongs to.
	std::size_t namelen = strlen(argv[1]);
	if (namelen >= IFNAMSIZ) {
		puts("failed to init tun device");
		return 1;
	}
	ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
	memcpy(ifr.ifr_name, argv[1], namelen);
	if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
		puts("failed to init tun device");
		return 1;
	}
	tun = fd;

	sock = socket(AF_INET, SOCK_RAW, IPPROTO_GRE);
	if (sock < 0) {
		perror("socket");
		return 1;
	}

	sockaddr_in local;
	memset(&local, 0, sizeof local);
	local.sin_family = AF_INET;
	local.sin_port = htons(IPPROTO_GRE);
	local.sin_addr.s_addr = inet_addr(argv[3]);
	if (local.sin_addr.s_addr == INADDR_NONE) {
		fwrite("bad local address\n", 1, 18, stderr);
		return 1;
	}
	if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
		perror("bind");
		return 1;
	}

	remote.sin_family = AF_INET;
	remote.sin_port = htons(IPPROTO_GRE);
	remote.sin_addr.s_addr = inet_addr(argv[2]);
	if (remote.sin_addr.s_addr == INADDR_NONE) {
		fwrite("bad remote address\n", 1, 19, stderr);
		return 1;
	}

	if (tun >= FD_SETSIZE || sock >= FD_SETSIZE) {
		fputs("descriptor too large for select\n", stderr);
		return 1;
	}

	connectpeer(local);
	attachfilter();
	setnonblock(sock);
	setnonblock(tun);
	dropids();
	detach();
	return relay();
}
