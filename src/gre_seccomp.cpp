#include "gre_seccomp.h"

#include <cstddef>
#include <string_view>

#include <features.h> // __GLIBC__, which musl leaves undefined
#include <linux/audit.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

// Each list holds what its target's relay calls, seen with strace or
// qemu-user's -strace: the wait its C library makes for select, the
// receive (recvmmsg, several datagrams at a time, and recvmsg where the
// kernel lacks it, each for the sender, the Traffic Class or TOS and the
// segment size of a train of datagrams) and send of each
// direction (sendmmsg for the segments of what the interface left to be
// cut), the change of the outer ECN field over
// either underlay, the one write of an error line or of the counters, the
// socket's count of drops as the counters are told (getsockopt
// SO_MEMINFO), the reads of the keepalive timer and of the signals'
// descriptor (readv, as from the interface), the write to the interface
// (writev, a virtio-net header and the packet), the interface's carrier
// and its MTU, by which a train is cut, and exit_group.  musl writes a
// buffered standard output with writev too, glibc with write.  A list is
// an X macro so that the build for its target can check each number
// against its own headers, below; a new call is one line in the list of
// each target: X(name, number), for setsockopt and getsockopt O(name,
// number, level, option), for ioctl I(ioctl, number, request).
// TUNSETCARRIER's number holds the direction bits of the target's _IOW:
// MIPS and PowerPC place them apart from the others.
#define GLIBC_X86_64(X, O, I)                           \
	X(pselect6, 270)                             \
	X(recvfrom, 45)                               \
	X(recvmsg, 47)                               \
	X(recvmmsg, 299)                              \
	X(sendto, 44)                                \
	X(sendmmsg, 307)                              \
	X(readv, 19)                                 \
	X(write, 1)                                  \
	X(writev, 20)                                \
	O(setsockopt, 54, IPPROTO_IP, IP_TOS)        \
	O(setsockopt, 54, IPPROTO_IPV6, IPV6_TCLASS) \
	O(getsockopt, 55, 1, 55)                  \
	I(ioctl, 16, 0x400454E2)\
	I(ioctl, 16, 0x8921)\
	X(exit_group, 231)

#define MUSL_ARM(X, O, I)                                \
	X(_newselect, 142)                            \
	X(recvfrom, 292)                               \
	X(recvmsg, 297)                               \
	X(recvmmsg, 365)                              \
	X(sendto, 290)                                \
	X(sendmmsg, 374)                              \
	X(readv, 145)                                 \
	X(write, 4)                                   \
	X(writev, 146)                                \
	O(setsockopt, 294, IPPROTO_IP, IP_TOS)        \
	O(setsockopt, 294, IPPROTO_IPV6, IPV6_TCLASS) \
	O(getsockopt, 295, 1, 55)                  \
	I(ioctl, 54, 0x400454E2)\
	I(ioctl, 54, 0x8921)\
	X(exit_group, 248)

#define MUSL_X86_64(X, O, I)                            \
	X(select, 23)                                \
	X(recvfrom, 45)                               \
	X(recvmsg, 47)                               \
	X(recvmmsg, 299)                              \
	X(sendto, 44)                                \
	X(sendmmsg, 307)                              \
	X(readv, 19)                                 \
	X(write, 1)                                  \
	X(writev, 20)                                \
	O(setsockopt, 54, IPPROTO_IP, IP_TOS)        \
	O(setsockopt, 54, IPPROTO_IPV6, IPV6_TCLASS) \
	O(getsockopt, 55, 1, 55)                  \
	I(ioctl, 16, 0x400454E2)\
	I(ioctl, 16, 0x8921)\
	X(exit_group, 231)

// musl makes the direct socket calls, which i386 kernels have from 4.3 on;
// before, it falls back to socketcall(2), whose sub-call lies in memory
// the filter cannot read: allowing it would allow every socket call, so
// there the relay ends at its first receive.
#define MUSL_I386(X, O, I)                               \
	X(_newselect, 142)                            \
	X(recvfrom, 371)                               \
	X(recvmsg, 372)                               \
	X(recvmmsg, 337)                              \
	X(sendto, 369)                                \
	X(sendmmsg, 345)                              \
	X(readv, 145)                                 \
	X(write, 4)                                   \
	X(writev, 146)                                \
	O(setsockopt, 366, IPPROTO_IP, IP_TOS)        \
	O(setsockopt, 366, IPPROTO_IPV6, IPV6_TCLASS) \
	O(getsockopt, 365, 1, 55)                  \
	I(ioctl, 54, 0x400454E2)\
	I(ioctl, 54, 0x8921)\
	X(exit_group, 252)

// The kernel's generic numbers, which aarch64 and riscv64 share.
#define MUSL_GENERIC(X, O, I)                            \
	X(pselect6, 72)                               \
	X(recvfrom, 207)                               \
	X(recvmsg, 212)                               \
	X(recvmmsg, 243)                              \
	X(sendto, 206)                                \
	X(sendmmsg, 269)                              \
	X(readv, 65)                                  \
	X(write, 64)                                  \
	X(writev, 66)                                 \
	O(setsockopt, 208, IPPROTO_IP, IP_TOS)        \
	O(setsockopt, 208, IPPROTO_IPV6, IPV6_TCLASS) \
	O(getsockopt, 209, 1, 55)                  \
	I(ioctl, 29, 0x400454E2)\
	I(ioctl, 29, 0x8921)\
	X(exit_group, 94)

// The o32 ABI, whose numbers start at 4000.
#define MUSL_MIPS(X, O, I)                                \
	X(_newselect, 4142)                            \
	X(recvfrom, 4176)                               \
	X(recvmsg, 4177)                               \
	X(recvmmsg, 4335)                              \
	X(sendto, 4180)                                \
	X(sendmmsg, 4343)                              \
	X(readv, 4145)                                 \
	X(write, 4004)                                 \
	X(writev, 4146)                                \
	O(setsockopt, 4181, IPPROTO_IP, IP_TOS)        \
	O(setsockopt, 4181, IPPROTO_IPV6, IPV6_TCLASS) \
	O(getsockopt, 4173, 0xffff, 55)                  \
	I(ioctl, 4054, 0x800454E2)\
	I(ioctl, 4054, 0x8921)\
	X(exit_group, 4246)

#define MUSL_PPC(X, O, I)                                \
	X(_newselect, 142)                            \
	X(recvfrom, 337)                               \
	X(recvmsg, 342)                               \
	X(recvmmsg, 343)                              \
	X(sendto, 335)                                \
	X(sendmmsg, 349)                              \
	X(readv, 145)                                 \
	X(write, 4)                                   \
	X(writev, 146)                                \
	O(setsockopt, 339, IPPROTO_IP, IP_TOS)        \
	O(setsockopt, 339, IPPROTO_IPV6, IPV6_TCLASS) \
	O(getsockopt, 340, 1, 55)                  \
	I(ioctl, 54, 0x800454E2)\
	I(ioctl, 54, 0x8921)\
	X(exit_group, 234)

#define ROW(name, nr) {#name, nr},
#define ROWOPT(name, nr, level, option) {#name, nr, 2, level, option},
#define ROWIOCTL(name, nr, request) {#name, nr, 1, request},
#define CHECK(name, nr) static_assert(__NR_##name == (nr), "number of " #name);
// A socket option of SOL_SOCKET is written as its number, which differs
// between architectures (MIPS has its own), and checked against the
// target's headers; the IP levels are the same everywhere.
#define CHECKOPT(name, nr, level, option) \
	CHECK(name, nr)                       \
	static_assert((level) == IPPROTO_IP || (level) == IPPROTO_IPV6 || \
			      ((level) == SOL_SOCKET && (option) == SO_MEMINFO), "socket option");
#define CHECKIOCTL(name, nr, request) \
	CHECK(name, nr) static_assert(TUNSETCARRIER == (request) || SIOCGIFMTU == (request), "ioctl request");

static constexpr syscallnr glibcx86_64[] = {GLIBC_X86_64(ROW, ROWOPT, ROWIOCTL)};
static constexpr syscallnr muslx86_64[] = {MUSL_X86_64(ROW, ROWOPT, ROWIOCTL)};
static constexpr syscallnr musli386[] = {MUSL_I386(ROW, ROWOPT, ROWIOCTL)};
static constexpr syscallnr muslarm[] = {MUSL_ARM(ROW, ROWOPT, ROWIOCTL)};
static constexpr syscallnr muslgeneric[] = {MUSL_GENERIC(ROW, ROWOPT, ROWIOCTL)};
static constexpr syscallnr muslmips[] = {MUSL_MIPS(ROW, ROWOPT, ROWIOCTL)};
static constexpr syscallnr muslppc[] = {MUSL_PPC(ROW, ROWOPT, ROWIOCTL)};

// amd64 is the development build against glibc, the others the release
// artefacts (the amd64 package carries x86-64's).
static constexpr sysrow rows[] = {
	{"amd64", AUDIT_ARCH_X86_64, false, glibcx86_64},
	{"x86-64", AUDIT_ARCH_X86_64, false, muslx86_64},
	{"i386", AUDIT_ARCH_I386, false, musli386},
	{"armhf", AUDIT_ARCH_ARM, false, muslarm},
	{"armel", AUDIT_ARCH_ARM, false, muslarm},
	{"aarch64", AUDIT_ARCH_AARCH64, false, muslgeneric},
	{"riscv64", AUDIT_ARCH_RISCV64, false, muslgeneric},
	{"mipsel", AUDIT_ARCH_MIPSEL, false, muslmips},
	{"mips", AUDIT_ARCH_MIPS, true, muslmips},
	{"powerpc", AUDIT_ARCH_PPC, true, muslppc},
};

static constexpr bool allfit()
{
	for (const sysrow &row : rows)
		if (row.calls.size() > maxcalls)
			return false;
	return true;
}
static_assert(allfit());

// This build's row, by its architecture and C library, checked against
// the numbers of its own headers.
#if defined(__x86_64__) && !defined(__ILP32__) && defined(__GLIBC__)
GLIBC_X86_64(CHECK, CHECKOPT, CHECKIOCTL)
#define HERE "amd64"
#elif defined(__x86_64__) && !defined(__ILP32__) && !defined(__GLIBC__)
MUSL_X86_64(CHECK, CHECKOPT, CHECKIOCTL)
#define HERE "x86-64"
#elif defined(__i386__) && !defined(__GLIBC__)
MUSL_I386(CHECK, CHECKOPT, CHECKIOCTL)
#define HERE "i386"
#elif defined(__arm__) && !defined(__GLIBC__) && defined(__ARM_PCS_VFP)
MUSL_ARM(CHECK, CHECKOPT, CHECKIOCTL)
#define HERE "armhf"
#elif defined(__arm__) && !defined(__GLIBC__)
MUSL_ARM(CHECK, CHECKOPT, CHECKIOCTL)
#define HERE "armel"
#elif defined(__aarch64__) && !defined(__GLIBC__)
MUSL_GENERIC(CHECK, CHECKOPT, CHECKIOCTL)
#define HERE "aarch64"
#elif defined(__riscv) && __riscv_xlen == 64 && !defined(__GLIBC__)
MUSL_GENERIC(CHECK, CHECKOPT, CHECKIOCTL)
#define HERE "riscv64"
#elif defined(__mips__) && _MIPS_SIM == _ABIO32 && defined(__MIPSEL__) && !defined(__GLIBC__)
MUSL_MIPS(CHECK, CHECKOPT, CHECKIOCTL)
#define HERE "mipsel"
#elif defined(__mips__) && _MIPS_SIM == _ABIO32 && !defined(__GLIBC__)
MUSL_MIPS(CHECK, CHECKOPT, CHECKIOCTL)
#define HERE "mips"
#elif defined(__powerpc__) && !defined(__powerpc64__) && !defined(__GLIBC__)
MUSL_PPC(CHECK, CHECKOPT, CHECKIOCTL)
#define HERE "powerpc"
#endif

std::span<const sysrow> sysrows()
{
	return rows;
}

#ifdef HERE
static constexpr std::size_t find(std::string_view target)
{
	std::size_t i = 0;
	while (i < std::size(rows) && target != rows[i].target)
		i++;
	return i;
}
static constexpr std::size_t here = find(HERE);
static_assert(here < std::size(rows));
static_assert(rows[here].bigendian == (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__));

const sysrow &sysrow_here()
{
	return rows[here];
}
#endif

seccompprog gre_seccomp(const sysrow &row)
{
	// The architecture is checked before the number, since the same number
	// names another call in another architecture's table (an int 0x80
	// call on amd64 arrives as i386).  Comparing numbers exactly also
	// refuses the other ABIs of an architecture: x32 calls carry bit 30
	// on amd64, and a MIPS kernel reads o32, n64 and n32 from 4000, 5000
	// and 6000 on.
	constexpr std::uint32_t archoff = offsetof(seccomp_data, arch);
	constexpr std::uint32_t nroff = offsetof(seccomp_data, nr);
	// setsockopt's level and option are ints and ioctl's request an
	// unsigned int, of which the kernel reads the low word alone.
	std::uint32_t low = row.bigendian ? 4 : 0;
	const std::uint32_t argoff[] = {static_cast<std::uint32_t>(offsetof(seccomp_data, args[1]) + low),
				       static_cast<std::uint32_t>(offsetof(seccomp_data, args[2]) + low)};

	// A call with checked arguments takes its number's test, a load and a
	// test per argument, and the number loaded again.
	auto size = [](const syscallnr &c) -> std::size_t { return c.checked == 0 ? 1 : 2 + 2 * c.checked; };
	std::size_t len = 3 + 2;
	for (const syscallnr &c : row.calls)
		len += size(c);
	std::size_t kill = len - 2, allow = len - 1;
	seccompprog p{};
	auto put = [&p](sock_filter i) { p.code[p.len++] = i; };
	// A jump counts the instructions it passes over.
	auto to = [&p](std::size_t target) { return static_cast<std::uint8_t>(target - p.len - 1); };
	auto load = [&put](std::uint32_t off) { put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, off)); };
	auto jeq = [&put](std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
		put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf));
	};

	load(archoff);
	jeq(row.arch, 0, to(kill));
	load(nroff);
	for (const syscallnr &c : row.calls) {
		if (c.checked == 0) {
			jeq(c.nr, to(allow), 0);
			continue;
		}
		// Another value goes on with the next call, the number loaded
		// again.
		std::size_t next = p.len + size(c), reload = next - 1;
		jeq(c.nr, 0, to(next));
		const std::uint32_t want[] = {c.arg1, c.arg2};
		for (unsigned a = 0; a < c.checked; a++) {
			load(argoff[a]);
			bool last = a + 1 == c.checked;
			jeq(want[a], last ? to(allow) : 0, to(reload));
		}
		load(nroff);
	}
	// The whole process, not the calling thread: there is only one.
	put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
	put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	return p;
}
