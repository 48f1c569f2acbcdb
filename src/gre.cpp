// gre: joins a TUN interface, or a TAP interface for Ethernet frames, to a
// point-to-point GRE tunnel over IPv4 or IPv6, raw or in UDP.
#include "gre_addr.h"
#include "gre_alive.h"
#include "gre_counters.h"
#include "gre_ecn.h"
#include "gre_frame.h"
#include "gre_gso.h"
#include "gre_offload.h"
#include "gre_seccomp.h"
#include "gre_shape.h"
#include "gre_udp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

static int tun;
// The interface's name as the kernel gave it, by which its MTU is asked.
static char tunname[IFNAMSIZ];
static int sock;
static sockaddrs remote;
static socklen_t remotelen;
// The underlay, what the tunnel carries and the GRE header each way, as
// the options made them.
static shape tunnel;
// The ECN field the kernel writes into the outer headers the socket sends:
// its IP_TOS or IPV6_TCLASS, zero when the socket is opened.
static std::uint8_t outerecn = notect;

// With -k: the timer that says when to send the next keepalive, the
// keepalive itself, made once, and what its answers tell of the peer.
// Without, timer stays -1.
static int timer = -1;
static std::array<std::uint8_t, kamaxlen> kaframe;
static std::size_t kalen;
static liveness alive;
// When the peer was last heard from, in keepalives sent, so that the time
// since costs a store per datagram and no clock: ticks counts the timer's
// wake-ups, heard is the count the last datagram accepted from the peer
// came at, or none.
static unsigned kaseconds;
static std::uint64_t ticks;
static std::optional<std::uint64_t> heard;

// What the relay counts, told on SIGUSR1 and as it ends.  The signals it
// takes arrive on sigfd, as a descriptor it waits on with the others.
static counters count;
static int sigfd = -1;

// Room for a datagram, and for a read from the interface: a
// super-packet's IP packet of 64 KB behind an Ethernet header and tags.
// One receive takes up to rxslots datagrams, each into a slot of its own
// (one under -O), where it stays until the train it joins is written.
constexpr std::size_t tunroom = bufsize + ethhdrlen + maxtags * vlantaglen + ip6hdrlen;
constexpr std::size_t rxslots = 16;
constexpr std::size_t slotsize = tunroom;
static std::uint8_t buf[rxslots * slotsize];
static std::size_t slots = 1;
// One byte past the room behind the header: a TUN read cuts a packet to
// the space it is given without saying so, so only a read that reaches
// into this byte tells that the packet was too long.
static std::uint8_t spare;
// The interface's MTU as last asked, which cuts a train into segments.
static std::size_t tunmtu = 1500;
// The MSS that each flow's receiver on this side offered, by which its
// trains are cut when they are forwarded on.
static msstable mss;

// The offloads, as far as the kernel took them.  vnetlen is the virtio-net
// header's length in front of every packet on the interface, 0 where the
// kernel gives none.  joins: the socket hands over trains of GRE in UDP
// datagrams (UDP GRO), whose TCP segments are joined again on the way to
// the interface.  udpgso: a batch of segments goes as one UDP datagram
// for the kernel to cut (UDP_SEGMENT, GRE in UDP alone), until the kernel
// refuses that.
// mmsg: sendmmsg is there (Linux 3.0, on i386 4.3).
static std::size_t vnetlen;
static bool joins;
static bool udpgso;
static bool mmsg = true;
// A super-packet cut into segments, each framed in place, and the
// messages that send a batch of them: a datagram each, or in UDP GSO
// several each, kept apart so that a GSO message refused and sent again
// a datagram at a time leaves the batch's other messages as they were.
static std::uint8_t segbuf[gsoroom];
static mmsghdr msgs[gsobatch];
static mmsghdr gsomsgs[gsobatch];
static iovec segiov[gsobatch];
alignas(cmsghdr) static std::uint8_t segctl[gsobatch][CMSG_SPACE(sizeof(std::uint16_t))];
// The train of TCP segments from the peer being joined.
static train rxtrain;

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
// A UDP socket stays unconnected too: its peer sends from ports of its own
// choosing, and a following tunnel's peer moves; the kernel finds a UDP
// socket by its port anyway.
static void connectpeer(const endpoint &local)
{
	if (anyaddr(local) || tunnel.udp)
		return;
	if (connect(sock, &remote.sa, remotelen) != 0)
		perror("connect");
}

// Has the kernel drop what the inbound test would refuse, so that junk
// from anyone never wakes the daemon, nor does a tunnel of another key
// between the same two addresses.  Without the filter the inbound test
// still refuses it, at the cost of a wake-up each.
static void attachfilter()
{
	filterprog prog = tunnel.six ? gre_filter6(remote.v6.sin6_addr.s6_addr, tunnel)
				     : gre_filter(remote.v4.sin_addr.s_addr, tunnel);
	sock_fprog fprog{static_cast<unsigned short>(prog.len), prog.code.data()};
	if (setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0)
		perror("setsockopt");
}

// An IPv6 raw socket hands over no IPv6 header, nor does a UDP socket any
// IP header, so the outer Traffic Class or TOS, whose ECN field goes on to
// the inner packet, is asked for as ancillary data.  Should that fail,
// every outer field counts as Not-ECT.
static void recvclass()
{
	int on = 1;
	if (tunnel.six)
		setsockopt(sock, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
	else if (tunnel.udp)
		setsockopt(sock, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
}

// A keepalive's inner packet is addressed to this end.  Bound to any
// address, this end is the address the route to the peer leaves from,
// which connecting a datagram socket reveals without sending anything.
static bool kadest(const endpoint &local, sockaddrs &dest)
{
	dest = local.addr;
	if (!anyaddr(local))
		return true;
	int fd = socket(remote.sa.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	socklen_t len = sizeof dest;
	bool ok = connect(fd, &remote.sa, remotelen) == 0 && getsockname(fd, &dest.sa, &len) == 0;
	close(fd);
	return ok;
}

// Makes the keepalive and the timer that sends it: the first at once,
// then one every interval.  The timer is a descriptor, so the relay waits
// on it with the other two and wakes for it only to send.
static bool startkeepalive(const endpoint &local, const keepalive &ka)
{
	sockaddrs dest;
	if (!kadest(local, dest)) {
		perror("keepalive");
		return false;
	}
	kalen = tunnel.six ? gre_keepalive6(kaframe, tunnel, remote.v6.sin6_addr.s6_addr, dest.v6.sin6_addr.s6_addr)
			   : gre_keepalive4(kaframe, tunnel, remote.v4.sin_addr.s_addr, dest.v4.sin_addr.s_addr);
	alive.retries = ka.retries;
	kaseconds = ka.seconds;
	timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (timer < 0) {
		perror("timerfd_create");
		return false;
	}
	itimerspec every{};
	every.it_interval.tv_sec = ka.seconds;
	every.it_value.tv_nsec = 1;
	if (timerfd_settime(timer, 0, &every, nullptr) != 0) {
		perror("timerfd_settime");
		return false;
	}
	return true;
}

// Each packet comes and goes behind a virtio-net header, through which a
// train that the kernel's GRO merged is written whole and the kernel
// hands over what it left to the interface to cut.  Its fields are the
// host's own unless asked to be little-endian, as they are written; a
// big-endian host whose kernel cannot make them so, or a kernel without
// the header, has the interface opened without it, as a packet a read.
// Gives the descriptor, or -1.
static int opentun(int fd, const char *name, std::size_t namelen, bool tap)
{
	ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	ifr.ifr_flags = (tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI | IFF_VNET_HDR;
	memcpy(ifr.ifr_name, name, namelen);
	int le = 1;
	if (ioctl(fd, TUNSETIFF, &ifr) == 0 &&
	    (ioctl(fd, TUNSETVNETLE, &le) == 0 || std::endian::native == std::endian::little)) {
		vnetlen = vnethdrlen;
		memcpy(tunname, ifr.ifr_name, sizeof tunname);
		return fd;
	}
	// The flags of an attached descriptor stay; a fresh one is needed.
	close(fd);
	fd = open("/dev/net/tun", O_RDWR);
	ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_VNET_HDR);
	if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0)
		return -1;
	memcpy(tunname, ifr.ifr_name, sizeof tunname);
	return fd;
}

// Offers the interface's offloads to the kernel: checksums, TCP
// segmentation over both families (with CWR kept to the first segment),
// and where the kernel has it (6.2 on) UDP segmentation.  What the kernel
// refuses is left off, at worst all: then every packet comes on its own.
static void offertun()
{
	if (vnetlen == 0)
		return;
	constexpr unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
	// TUN_F_USO4 and TUN_F_USO6, which older kernel headers lack.
	constexpr unsigned uso = 0x20 | 0x40;
	if (ioctl(tun, TUNSETOFFLOAD, tcp | uso) != 0)
		ioctl(tun, TUNSETOFFLOAD, tcp);
}

constexpr int sockqueue = 4 << 20; // bytes the kernel may hold for the socket

// GRE in UDP takes trains of datagrams from the socket (UDP GRO, Linux
// 5.0 on) and sends batches of segments as one datagram for the kernel to
// cut (UDP GSO, 4.18); what the kernel refuses stays off.  A tunnel
// without the virtio-net header could not write the trains whole.
static void offersock()
{
	// A peer that sends its segments in batches fills a queue of the
	// default size (about 90 datagrams) before the relay wakes.
	int queue = sockqueue;
	if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0)
		setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
	if (vnetlen == 0)
		return;
	slots = rxslots;
	joins = true;
	int on = 1;
	if (!tunnel.udp)
		return;
	setsockopt(sock, SOL_UDP, UDP_GRO, &on, sizeof on);
	// A kernel before UDP GSO would send a message's segments as one
	// datagram, its ancillary data unread: the option says it knows it.
	int none = 0;
	udpgso = setsockopt(sock, SOL_UDP, UDP_SEGMENT, &none, sizeof none) == 0;
}

// The socket blocks on a send when its buffer is full, as a device's
// queue holds a sender back, but no longer than a second, which the
// relay's other direction waits too; a receive never waits.
static void sendtimeout()
{
	timeval t{1, 0};
	setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// The buffers the relay will use are touched once now, so that its
// memory is all there from the start and never grows: a router sees at
// once what it costs.
static void prefault()
{
	memset(buf, 0, slots * slotsize);
	if (slots > 1)
		memset(segbuf, 0, sizeof segbuf);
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

// Writes parts as one line, in one write.  printf would join them, but it
// links the C library's floating-point formatting, whose instructions a
// MIPS router's kernel without FPU emulation ends with SIGILL.
static void writeline(int fd, std::initializer_list<const char *> parts)
{
	char line[256];
	std::size_t n = 0;
	for (const char *part : parts) {
		std::size_t len = std::min(strlen(part), sizeof line - 1 - n);
		memcpy(line + n, part, len);
		n += len;
	}
	line[n++] = '\n';
	ssize_t w = write(fd, line, n);
	(void)w;
}

// The datagrams the kernel dropped for the socket's full queue are its
// own count, asked for only as the line is written, so that the count is
// as of then and no datagram carries it.  Should the kernel not give it
// (before Linux 4.12), the last count given stays.
static void sockdrops()
{
	std::uint32_t mem[SK_MEMINFO_VARS];
	socklen_t len = sizeof mem;
	if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 && len == sizeof mem)
		count.rx_over_errors = mem[SK_MEMINFO_DROPS];
}

// The counters' line, in one write like any other line.
static void tellcounters()
{
	sockdrops();
	char line[countersmax];
	long long idle = timer >= 0 && heard ? static_cast<long long>((ticks - *heard) * kaseconds) : -1;
	std::size_t n = counters_line(line, count, idle, alive.carrier, remote, tunnel.udp);
	ssize_t w = write(STDERR_FILENO, line, n);
	(void)w;
}

// perror's line for the relay: glibc's perror duplicates the descriptor
// on first use, calls the filter does not allow.
static void complain(const char *call)
{
	writeline(STDERR_FILENO, {call, ": ", strerror(errno)});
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
		writeline(STDERR_FILENO, {"rights not dropped: ", call, ": ", strerror(errno)});
}

// SIGUSR1 asks for the counters.  Run by a supervisor, the process it
// started must be the relay and must end when told to, SIGTERM or SIGINT,
// after its counters.  The signals are blocked and read from a signalfd
// in the relay's own wait, so that the line is written there and not in
// a handler that could interrupt the packet it counts; blocked, they
// reach also the first process of a container, where the kernel drops a
// signal that has no handler.  Blocked before the daemon detaches, the
// child has them blocked from its first instruction on.
static bool takesignals(bool foreground)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	if (foreground) {
		sigaddset(&set, SIGTERM);
		sigaddset(&set, SIGINT);
	}
	sigprocmask(SIG_BLOCK, &set, nullptr);
	sigfd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
	if (sigfd < 0) {
		perror("signalfd");
		return false;
	}
	return true;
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

// From here on the relay can make the calls it needs and no other: whatever
// goes wrong in it later, it can do nothing but relay.  Its standard output
// gets its buffer first, and the mode the C library would choose, since
// choosing them on first use takes calls the relay needs nowhere else.  An
// account without rights may install a filter only without new privileges,
// which gre never needs: it executes nothing.  Where the kernel or an
// emulator refuses the filter (qemu-user does), the relay runs unconfined.
static void confine(bool foreground)
{
	// In front, standard output goes to a supervisor's log, where a line
	// must not wait in a buffer that a stop would then throw away.
	static char outbuf[BUFSIZ];
	bool lines = foreground || isatty(STDOUT_FILENO);
	setvbuf(stdout, outbuf, lines ? _IOLBF : _IOFBF, sizeof outbuf);
#if GRE_SECCOMP
	seccompprog prog = gre_seccomp(sysrow_here());
	sock_fprog fprog{static_cast<unsigned short>(prog.len), prog.code.data()};
	// seccomp(2) would do the same, but a service manager's own filter
	// may refuse it where it allows prctl.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
		writeline(STDERR_FILENO, {"calls not filtered: prctl: ", strerror(errno)});
#endif
}

// A connected socket keeps a hard ICMP error about a packet it sent (port
// or protocol unreachable, administratively prohibited, a parameter
// problem, fragmentation needed; over IPv6 also a policy failure or a
// reject route, as EACCES) and fails the next receive with it, once.
// It says nothing about receiving, anyone who knows both addresses can
// forge one, and an unconnected socket never sees it: it passes in silence.
static bool icmperror(int err)
{
	switch (err) {
	case EACCES:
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

// The outer header's ECN field follows the inner packet's.  It is the
// socket's, so it is changed with a system call, made only when it
// differs: a flow's packets mostly carry one field.  DSCP stays zero.  A
// failed change leaves the old field, as the next packet will try again.
static void setouterecn(std::uint8_t ecn)
{
	if (ecn == outerecn)
		return;
	int tos = ecn;
	int r = tunnel.six ? setsockopt(sock, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos)
			   : setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
	if (r == 0)
		outerecn = ecn;
}

// Off, the kernel takes the interface's routes out of use (they show as
// linkdown) and routing daemons see the link go.
static void setcarrier(bool on)
{
	int carrier = on;
	count.carrier_changes++;
	if (ioctl(tun, TUNSETCARRIER, &carrier) != 0)
		complain("ioctl");
}

// The MTU is set outside, and may change while the relay runs, so it is
// asked for each train; should the interface have been renamed, the last
// one known stays.
static std::size_t ifmtu()
{
	ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	memcpy(ifr.ifr_name, tunname, sizeof ifr.ifr_name);
	if (ioctl(sock, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0)
		tunmtu = static_cast<std::size_t>(ifr.ifr_mtu);
	return tunmtu;
}

// A train leaves in segments no longer than its interface's MTU allows,
// nor than the MSS its flow's receiver offered, where its SYN went by.
static std::size_t trainmtu(std::span<const std::uint8_t> pkt, const held &h)
{
	std::size_t mtu = ifmtu();
	auto bound = mss_bound(mss, pkt, h);
	return bound ? std::min(mtu, *bound) : mtu;
}

// A failed or short write loses the packet, as any link may.  Gives
// whether it went whole.
static bool writetun(const iovec *iov, int n, std::size_t len)
{
	if (writev(tun, iov, n) != static_cast<ssize_t>(len)) {
		count.rx_dropped++;
		return false;
	}
	count.rx_packets++;
	count.rx_bytes += len - vnetlen;
	return true;
}

// A packet from the peer goes to the interface as it came; a train that
// the kernel's GRO merged goes whole behind the header that describes it,
// where the interface takes one.
static void writepacket(std::span<std::uint8_t> payload)
{
	held h = gro_held(payload, tunnel);
	auto hdr = vnet_header(h, h.kind == merged::tcp ? trainmtu(payload, h) : 0);
	if (!hdr || (vnetlen == 0 && h.kind != merged::none)) {
		count.rx_train_drops++;
		return;
	}
	iovec iov[] = {{hdr->data(), vnetlen}, {payload.data(), payload.size()}};
	if (writetun(iov, 2, vnetlen + payload.size()) && h.kind == merged::tcp) {
		count.rx_trains++;
		count.rx_train_segments += train_segments(h, *hdr);
	}
}

// The train being joined goes in one write, its segments' payloads where
// they were received.
static void flushtrain()
{
	if (rxtrain.segs == 0)
		return;
	vnethdr hdr = train_close(rxtrain);
	std::array<iovec, 2 + trainmax> iov;
	iov[0] = {hdr.data(), vnetlen};
	iov[1] = {rxtrain.head.data(), rxtrain.headlen};
	for (std::size_t i = 0; i < rxtrain.segs; i++)
		iov[2 + i] = {const_cast<std::uint8_t *>(rxtrain.data[i].data()), rxtrain.data[i].size()};
	std::size_t len = vnetlen + rxtrain.headlen + rxtrain.payload;
	if (writetun(iov.data(), static_cast<int>(2 + rxtrain.segs), len) && rxtrain.segs > 1) {
		count.rx_trains++;
		count.rx_train_segments += rxtrain.segs;
	}
	rxtrain.segs = 0;
}

// A mark of congestion on the underlay goes on to the inner packet's
// receiver; one that the packet cannot carry drops it, as the congested
// queue would have.  An Ethernet frame that holds no IP packet has no
// field to carry it and crosses as it came.  outer is the outer header's
// TOS or Traffic Class.  Where datagrams come in trains, a TCP segment
// joins the train before it when it can; anything else goes after it.
static void deliver(const inner &pkt, std::uint8_t outer)
{
	auto payload = std::span(buf + pkt.off, pkt.len);
	auto ip = gre_ippacket(payload, tunnel);
	if (ip && !ecn_decap(outer, *ip)) {
		count.rx_frame_errors++;
		return;
	}
	if (joins) {
		if (train_take(rxtrain, payload, tunnel))
			return;
		if (rxtrain.segs != 0) {
			flushtrain();
			if (train_take(rxtrain, payload, tunnel))
				return;
		}
	}
	writepacket(payload);
}

// Sends a datagram of len bytes from data to the peer; gives whether it
// went, and counts a failure by its reason.
static bool sendpeer(const void *data, std::size_t len)
{
	if (sendto(sock, data, len, 0, &remote.sa, remotelen) >= 0)
		return true;
	count_senderror(count, errno);
	return false;
}

// A keepalive from the peer is answered with the bare GRE header it
// carries, key and all, to the configured peer alone, whatever its inner
// addresses say: a peer behind NAT writes its private one there.  A bare
// header is the answer to one of ours.  Neither goes to the interface.
static void take(const inner &pkt, std::uint8_t outer)
{
	heard = ticks;
	if (pkt.len == 0) {
		count.keepalive_answers++;
		if (timer >= 0 && answered(alive)) {
			setcarrier(true);
			writeline(STDERR_FILENO, {"peer answers keepalives again: carrier on"});
		}
		return;
	}
	auto frame = std::span(buf + pkt.off - tunnel.inlen, pkt.len + tunnel.inlen);
	if (auto ka = gre_keepalive(frame, tunnel)) {
		setouterecn(notect);
		if (sendpeer(&frame[ka->off], ka->len))
			count.peer_keepalives++;
		return;
	}
	deliver(pkt, outer);
}

// The outer Traffic Class or TOS, given as ancillary data once
// IPV6_RECVTCLASS or IP_RECVTOS is on (an int over IPv6, a byte over
// IPv4); without it the outer field counts as Not-ECT.
static std::uint8_t outerclass(msghdr &msg)
{
	for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
			int tclass;
			memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
			return static_cast<std::uint8_t>(tclass);
		}
		if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
			return *CMSG_DATA(c);
	}
	return notect;
}

// The length of the datagrams that UDP GRO joined into the one received,
// given as ancillary data (all but the last that long); 0 for a datagram
// received as it was sent.
static std::size_t segmentsize(msghdr &msg)
{
	for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
			int size;
			memcpy(&size, CMSG_DATA(c), sizeof size);
			return size > 0 ? static_cast<std::size_t>(size) : 0;
		}
	}
	return 0;
}

// A datagram received into its slot of buf: where it starts, its length,
// its sender and, where the socket gives no outer header, its outer ECN
// field apart.
struct datagram {
	std::size_t at;
	std::size_t len;
	const sockaddrs *from;
	std::uint8_t outer;
	std::size_t segment; // in a train that UDP GRO made, each datagram's length
};

static sockaddrs rxfrom[rxslots];
static mmsghdr rxmsgs[rxslots];
static iovec rxiov[rxslots];
alignas(cmsghdr) static std::uint8_t rxctl[rxslots][2 * CMSG_SPACE(sizeof(int))];
static datagram rx[rxslots];

// Each slot of buf gets a message of its own, with room for its sender
// and its ancillary data, once the slots are known.
static void aimreceives()
{
	for (std::size_t i = 0; i < slots; i++) {
		rxiov[i] = {buf + i * slotsize, bufsize};
		rxmsgs[i].msg_hdr = msghdr{};
		rxmsgs[i].msg_hdr.msg_name = &rxfrom[i];
		rxmsgs[i].msg_hdr.msg_iov = &rxiov[i];
		rxmsgs[i].msg_hdr.msg_iovlen = 1;
		rxmsgs[i].msg_hdr.msg_control = rxctl[i];
	}
}

// One receive for up to slots datagrams, each into a slot of buf of its
// own; gives how many came, those too long for their slot (MSG_TRUNC
// gives their real length) dropped.  recvmmsg is called directly: the C
// libraries' wrappers of 32-bit targets would try a call of 64-bit time
// first, for a timeout the relay never gives.
static std::size_t receiveall()
{
	// a receive shortens what it filled of these two, and only these
	for (std::size_t i = 0; i < slots; i++) {
		rxmsgs[i].msg_hdr.msg_namelen = sizeof rxfrom[i];
		rxmsgs[i].msg_hdr.msg_controllen = sizeof rxctl[i];
	}
	long r = -1;
	if (mmsg) {
		r = syscall(SYS_recvmmsg, sock, rxmsgs, slots, MSG_TRUNC | MSG_DONTWAIT, nullptr);
		if (r < 0 && errno == ENOSYS)
			mmsg = false;
	}
	if (!mmsg) {
		r = recvmsg(sock, &rxmsgs[0].msg_hdr, MSG_TRUNC | MSG_DONTWAIT);
		rxmsgs[0].msg_len = static_cast<unsigned>(r);
		r = r < 0 ? -1 : 1;
	}
	if (r < 0) {
		if (!icmperror(errno))
			complain("recv");
		return 0;
	}
	std::size_t n = 0;
	for (long i = 0; i < r; i++) {
		if (rxmsgs[i].msg_len > bufsize) {
			count.rx_length_errors++;
			continue;
		}
		rx[n++] = datagram{static_cast<std::size_t>(i) * slotsize, rxmsgs[i].msg_len, &rxfrom[i],
				   outerclass(rxmsgs[i].msg_hdr), segmentsize(rxmsgs[i].msg_hdr)};
	}
	return n;
}
// A raw IPv4 socket gives the datagram with its outer header.
static void fromsock4(const datagram &d)
{
	auto pkt = gre_decap(std::span(buf + d.at, d.len), remote.v4.sin_addr.s_addr, tunnel);
	if (!pkt) {
		count.rx_refused++;
		return;
	}
	take(inner{d.at + pkt->off, pkt->len}, buf[d.at + tosoff]);
}

// An IPv6 raw socket and a UDP socket give the datagram from its GRE
// header on; the sender and the outer field come apart.
static void fromsock6(const datagram &d)
{
	auto pkt = gre_decap6(std::span(buf + d.at, d.len), d.from->v6.sin6_addr.s6_addr, remote.v6.sin6_addr.s6_addr,
			      tunnel);
	if (!pkt) {
		count.rx_refused++;
		return;
	}
	take(inner{d.at + pkt->off, pkt->len}, d.outer);
}

// GRE in UDP: the datagram of a sender that may be the peer, accepted as
// ever, moves the peer there when the tunnel follows it, before it is
// taken, so that a keepalive's answer goes where its sender now is.
static void fromudp1(const datagram &d, std::size_t at, std::size_t len)
{
	auto pkt = udp_sender(*d.from, remote, tunnel) ? gre_decapat(std::span(buf + at, len), tunnel) : std::nullopt;
	if (!pkt) {
		count.rx_refused++;
		return;
	}
	if (udp_follow(*d.from, remote, tunnel)) {
		count.peer_moves++;
		char where[INET6_ADDRSTRLEN + sizeof " port 65535"];
		udp_where(remote, where, sizeof where);
		writeline(STDERR_FILENO, {"peer moved: ", where});
	}
	take(inner{at + pkt->off, pkt->len}, d.outer);
}

// A train that UDP GRO made is its datagrams, each taken as if it had come
// alone.
static void fromudp(const datagram &d)
{
	std::size_t step = d.segment != 0 ? d.segment : d.len, end = d.at + d.len;
	for (std::size_t at = d.at; at < end; at += step)
		fromudp1(d, at, std::min(step, end - at));
	if (d.len == 0)
		fromudp1(d, d.at, 0);
}

// How a datagram of this tunnel's socket is taken, chosen once.
static void (*fromdatagram)(const datagram &);

static void choosereceive()
{
	fromdatagram = tunnel.udp ? fromudp : tunnel.six ? fromsock6 : fromsock4;
}

// Everything one receive brought, in order; TCP segments join into
// trains again, the last written once all are taken.
static void fromsock()
{
	std::size_t n = receiveall();
	for (std::size_t i = 0; i < n; i++)
		fromdatagram(rx[i]);
	flushtrain();
}

// The messages of a batch, from first on, sent in as few calls as the
// kernel takes them; gives how many went, and how many failed with
// what error.  sendmmsg is called directly: on 64-bit targets musl's
// wrapper makes a sendmsg of each message.
static int sendmany(mmsghdr *batch, std::size_t n)
{
	if (!mmsg)
		return -1;
	long r = syscall(SYS_sendmmsg, sock, batch, n, 0);
	if (r < 0 && errno == ENOSYS)
		mmsg = false;
	return static_cast<int>(r);
}

// A send that waited out its second: the device is not taking datagrams
// (its queue full, or stuck), and the rest of what was read with it is
// lost at once, not a second each, so that the relay goes on with the
// other direction and its signals.
static bool waitedout(int err)
{
	return err == EAGAIN || err == EWOULDBLOCK;
}

// Counts n datagrams as lost for want of buffer space.
static void loseeach(std::size_t n)
{
	for (std::size_t k = 0; k < n; k++)
		count_senderror(count, ENOBUFS);
}

// Sends frames first to first + n of the batch c, each a datagram of its
// own, and counts what went and what failed.  Gives false when a send
// waited out its second, the rest lost.
static bool sendeach(const cuts &c, std::size_t first, std::size_t n)
{
	for (std::size_t i = 0; i < n; i++) {
		std::size_t k = first + i;
		segiov[k] = {segbuf + c.off[k] - tunnel.outlen, c.len[k] + tunnel.outlen};
		msgs[k].msg_hdr = msghdr{};
		msgs[k].msg_hdr.msg_name = &remote;
		msgs[k].msg_hdr.msg_namelen = remotelen;
		msgs[k].msg_hdr.msg_iov = &segiov[k];
		msgs[k].msg_hdr.msg_iovlen = 1;
	}
	for (std::size_t k = first; k < first + n;) {
		int r = sendmany(msgs + k, first + n - k);
		if (r < 0 && !mmsg) {
			if (sendpeer(segiov[k].iov_base, segiov[k].iov_len)) {
				count.tx_packets++;
				count.tx_bytes += c.len[k];
			}
			k++;
			continue;
		}
		if (r < 0 && waitedout(errno)) {
			loseeach(first + n - k);
			return false;
		}
		if (r < 0) {
			count_senderror(count, errno);
			k++;
			continue;
		}
		for (int i = 0; i < r; i++, k++) {
			count.tx_packets++;
			count.tx_bytes += c.len[k];
		}
	}
	return true;
}

// The largest datagram UDP takes, and so what the segments of one
// message of UDP GSO may add up to.
constexpr std::size_t udpmax = 65507;

// Sends the batch c in UDP as messages of UDP GSO: each message as many
// frames of one length as fit (the batch's last may be shorter), for the
// kernel to cut at that length.  A message the kernel refuses goes as a
// datagram a frame, which the kernel may cut into fragments: for a frame
// longer than the route's MTU (EMSGSIZE, before Linux 6.x EINVAL) this
// once, since the route may change; a refusal that says it never will
// (EIO from a device without checksum offload, a kernel without UDP GSO)
// turns it off.  Any other failure loses the message, each datagram
// counted as a failed send.  Gives false when a send waited out its
// second, the rest lost.
static bool sendgso(const cuts &c)
{
	std::size_t nmsg = 0, seg[gsobatch], segs[gsobatch];
	for (std::size_t k = 0; k < c.count;) {
		std::size_t size = c.len[k] + tunnel.outlen, total = 0, m = 0;
		while (k + m < c.count && c.len[k + m] + tunnel.outlen <= size && total + size <= udpmax) {
			segiov[k + m] = {segbuf + c.off[k + m] - tunnel.outlen, c.len[k + m] + tunnel.outlen};
			total += c.len[k + m] + tunnel.outlen;
			m++;
			if (c.len[k + m - 1] + tunnel.outlen < size)
				break;
		}
		msghdr &h = gsomsgs[nmsg].msg_hdr;
		h = msghdr{};
		h.msg_name = &remote;
		h.msg_namelen = remotelen;
		h.msg_iov = &segiov[k];
		h.msg_iovlen = m;
		if (m > 1) {
			memset(segctl[nmsg], 0, sizeof segctl[nmsg]);
			h.msg_control = segctl[nmsg];
			h.msg_controllen = sizeof segctl[nmsg];
			cmsghdr *cm = CMSG_FIRSTHDR(&h);
			cm->cmsg_level = SOL_UDP;
			cm->cmsg_type = UDP_SEGMENT;
			cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
			auto gso = static_cast<std::uint16_t>(size);
			memcpy(CMSG_DATA(cm), &gso, sizeof gso);
		}
		seg[nmsg] = k;
		segs[nmsg] = m;
		nmsg++;
		k += m;
	}
	for (std::size_t i = 0; i < nmsg;) {
		int r = sendmany(gsomsgs + i, nmsg - i);
		if (r < 0) {
			int err = errno;
			bool longer = err == EINVAL || err == EMSGSIZE;
			bool refused = longer || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP;
			if (waitedout(err)) {
				loseeach(c.count - seg[i]);
				return false;
			}
			if (!mmsg || (segs[i] > 1 && refused)) {
				if (!longer && mmsg)
					udpgso = false;
				if (!sendeach(c, seg[i], segs[i])) {
					loseeach(c.count - seg[i] - segs[i]);
					return false;
				}
			} else {
				for (std::size_t k = 0; k < segs[i]; k++)
					count_senderror(count, err);
			}
			i++;
			continue;
		}
		for (int j = 0; j < r; j++, i++) {
			for (std::size_t k = seg[i]; k < seg[i] + segs[i]; k++) {
				count.tx_packets++;
				count.tx_bytes += c.len[k];
			}
		}
	}
	return true;
}

// A super-packet the kernel left for the interface to cut leaves as the
// segments it would have cut it into, each framed, each batch of them in
// one call.  A read the segments cannot be made of is lost; so are the
// batches after one whose send waited out its second, each segment
// counted.
static void sendsuper(const vnethdr &hdr, std::span<const std::uint8_t> pkt)
{
	std::size_t from = 0;
	bool taking = true;
	do {
		auto c = gso_cut(hdr, pkt, tunnel, from, segbuf, tunnel.outlen);
		if (!c)
			return;
		from = c->next;
		if (!taking) {
			loseeach(c->count);
			continue;
		}
		for (std::size_t k = 0; k < c->count; k++)
			gre_encap(std::span(segbuf + c->off[k] - tunnel.outlen, c->len[k] + tunnel.outlen), c->len[k],
				  tunnel);
		if (udpgso && mmsg)
			taking = sendgso(*c);
		else
			taking = sendeach(*c, 0, c->count);
	} while (from != 0);
}

// A packet read from the interface as it is to leave, n bytes behind
// room for the GRE header in buf.  An unreachable peer is no reason to
// stop; the packet is lost.  The peer is named on every send, since the
// socket may be unconnected.
static void sendone(std::size_t n)
{
	auto len = gre_encap(buf, n, tunnel);
	if (len && sendpeer(buf, *len)) {
		count.tx_packets++;
		count.tx_bytes += n;
	}
}

// A packet the kernel cannot describe in a virtio-net header (a
// segmentation of a kind the header has no type for) fails its read with
// EINVAL and is dropped; the next read goes on.
static bool transient(int err)
{
	return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINVAL;
}

// Gives false when the TUN device has failed for good: once the interface
// is deleted, select reports it readable on every pass and every read
// fails with EBADFD, so going on would only spin.
static bool fromtun()
{
	std::size_t room = tunroom - tunnel.outlen;
	vnethdr hdr{};
	iovec iov[] = {{hdr.data(), vnetlen}, {buf + tunnel.outlen, room}, {&spare, 1}};
	ssize_t r = readv(tun, iov, 3);
	if (r < 0) {
		int err = errno;
		complain("read");
		return transient(err);
	}
	if (static_cast<std::size_t>(r) < vnetlen)
		return true;
	std::size_t n = static_cast<std::size_t>(r) - vnetlen;
	auto pkt = std::span(buf + tunnel.outlen, std::min(n, room));
	if (n > room)
		return true;
	mss_learn(mss, pkt, tunnel);
	auto ip = gre_ippacket(pkt, tunnel);
	setouterecn(ip ? ecn_encap(*ip) : notect);
	if (hdr[vnetgsooff] != gsonone)
		sendsuper(hdr, pkt);
	else if (vnet_outbound(hdr, pkt))
		sendone(n);
	return true;
}

// The timer expired: one keepalive goes out, after the carrier goes off
// if too many before it went unanswered.
static void tick()
{
	std::uint64_t expirations;
	iovec iov{&expirations, sizeof expirations};
	ssize_t r = readv(timer, &iov, 1);
	if (r < 0)
		return;
	ticks++;
	if (sending(alive)) {
		setcarrier(false);
		writeline(STDERR_FILENO, {"peer stopped answering keepalives: carrier off"});
	}
	setouterecn(notect);
	if (sendpeer(kaframe.data(), kalen))
		count.keepalives_sent++;
}

// A signal taken from sigfd: SIGUSR1 has the counters told, SIGTERM and
// SIGINT (under -f) end the relay after them.  Gives whether to go on.
static bool signalled()
{
	signalfd_siginfo si;
	iovec iov{&si, sizeof si};
	if (readv(sigfd, &iov, 1) != static_cast<ssize_t>(sizeof si))
		return true;
	tellcounters();
	return si.ssi_signo == SIGUSR1;
}

// Moves at most one packet each way per wake-up.  Gives the exit status,
// once the counters are told.
static int relay()
{
	int nfds = std::max({tun, sock, timer, sigfd}) + 1;
	for (;;) {
		fd_set rd;
		FD_ZERO(&rd);
		FD_SET(tun, &rd);
		FD_SET(sock, &rd);
		FD_SET(sigfd, &rd);
		if (timer >= 0)
			FD_SET(timer, &rd);
		if (select(nfds, &rd, nullptr, nullptr, nullptr) < 0) {
			if (errno == EINTR)
				continue;
			complain("select");
			tellcounters();
			return 0;
		}
		if (FD_ISSET(sock, &rd))
			fromsock();
		if (FD_ISSET(tun, &rd) && !fromtun()) {
			tellcounters();
			return 1;
		}
		if (timer >= 0 && FD_ISSET(timer, &rd))
			tick();
		if (FD_ISSET(sigfd, &rd) && !signalled())
			return 0;
	}
}

int main(int argc, char **argv)
{
	fillstdio();
	// -f keeps the relay in the process that was started, for a supervisor.
	bool foreground = false;
	// -e carries Ethernet frames through a TAP interface.
	carries what = carries::ip;
	// -u sends GRE in UDP, on port 4754 or -p PORT's; -r follows the peer's
	// port there, -R any address it moves to.
	bool udp = false;
	std::optional<std::uint16_t> udpport;
	follows follow = follows::none;
	// -k SECONDS[,RETRIES] sends keepalives and follows their answers.
	std::optional<keepalive> ka;
	// -K KEY keys both directions, -i IKEY the input and -o OKEY the
	// output alone, as ip-link's key, ikey and okey; the last one given
	// for a direction counts.
	std::optional<grekey> ikey, okey;
	// -O leaves the kernel's offloads off: a packet per read, send and write.
	bool offloads = true;
	int opt;
	opterr = 0;
	while ((opt = getopt(argc, argv, "+efk:K:i:o:Oup:rR")) != -1) {
		if (opt == 'f') {
			foreground = true;
		} else if (opt == 'e') {
			what = carries::ethernet;
		} else if (opt == 'u') {
			udp = true;
		} else if (opt == 'O') {
			offloads = false;
		} else if (opt == 'p') {
			auto p = readport(optarg);
			if (!p) {
				fputs("bad port: a number 1 to 65535\n", stderr);
				return 1;
			}
			udpport = p;
		} else if (opt == 'r') {
			follow = follows::port;
		} else if (opt == 'R') {
			follow = follows::any;
		} else if (opt == 'k') {
			ka = readkeepalive(optarg);
			if (!ka) {
				fputs("bad keepalive: SECONDS[,RETRIES], SECONDS 1 to 32767, RETRIES 1 to 255\n", stderr);
				return 1;
			}
		} else if (opt == 'K' || opt == 'i' || opt == 'o') {
			auto key = readkey(optarg);
			if (!key) {
				fputs("bad key: a number 0 to 4294967295 or a dotted quad\n", stderr);
				return 1;
			}
			if (opt != 'o')
				ikey = key;
			if (opt != 'i')
				okey = key;
		} else {
			break;
		}
	}
	// A port and following are of GRE in UDP alone.
	if (opt != -1 || argc - optind != 3 || (!udp && (udpport || follow != follows::none))) {
		fputs("usage: ", stdout);
		fputs(argv[0], stdout);
		fputs(" [-e] [-f] [-k SECONDS[,RETRIES]] [-K KEY] [-i IKEY] [-o OKEY] [-O] [-u [-p PORT] [-r|-R]]"
		      " <tun> remote local\n", stdout);
		return 1;
	}
	// Taking a peer from any address, only its key tells it from anyone.
	if (follow == follows::any && !ikey) {
		fputs("following any address needs an input key: -K or -i\n", stderr);
		return 1;
	}
	const char *name = argv[optind];
	const char *peerarg = argv[optind + 1];
	const char *localarg = argv[optind + 2];

	int fd = open("/dev/net/tun", O_RDWR);
	if (fd < 0) {
		puts("failed to init tun device");
		return 1;
	}
	// The kernel cuts a name that leaves no room for its terminating zero,
	// and would attach whatever interface the cut name belongs to.
	std::size_t namelen = strlen(name);
	if (namelen >= IFNAMSIZ) {
		puts("failed to init tun device");
		return 1;
	}
	fd = opentun(fd, name, namelen, what == carries::ethernet);
	if (fd < 0) {
		puts("failed to init tun device");
		return 1;
	}
	tun = fd;
	if (offloads)
		offertun();

	// The local address decides the socket's family, so it is read before
	// the socket is opened, and judged after, where it always was.
	sock = socket(addrfamily(localarg), udp ? SOCK_DGRAM : SOCK_RAW, udp ? IPPROTO_UDP : IPPROTO_GRE);
	if (sock < 0) {
		perror("socket");
		return 1;
	}
	auto port = udp ? std::optional(udpport.value_or(greudpport)) : std::nullopt;
	auto local = readlocal(localarg, sock, port);
	if (!local) {
		fwrite("bad local address\n", 1, 18, stderr);
		return 1;
	}
	if (bind(sock, &local->addr.sa, local->len) != 0) {
		perror("bind");
		return 1;
	}

	auto peer = readremote(peerarg, local->addr.sa.sa_family, sock, port);
	if (!peer) {
		fwrite("bad remote address\n", 1, 19, stderr);
		return 1;
	}
	remote = peer->addr;
	remotelen = peer->len;
	tunnel = makeshape(remote.sa.sa_family == AF_INET6, ikey, okey, what, port, follow);
	if (ka && !startkeepalive(*local, *ka))
		return 1;

	if (!takesignals(foreground))
		return 1;
	if (tun >= FD_SETSIZE || sock >= FD_SETSIZE || timer >= FD_SETSIZE || sigfd >= FD_SETSIZE) {
		fputs("descriptor too large for select\n", stderr);
		return 1;
	}

	connectpeer(*local);
	attachfilter();
	recvclass();
	if (offloads)
		offersock();
	sendtimeout();
	prefault();
	aimreceives();
	choosereceive();
	setnonblock(tun);
	dropids();
	if (!foreground)
		detach();
	confine(foreground);
	return relay();
}
