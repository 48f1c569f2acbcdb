#include "gre_seccomp.h"

#include "cbpf.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <linux/audit.h>
#include <linux/if_tun.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

// sysrow lives in the global namespace, where GoogleTest looks for this.
void PrintTo(const sysrow &row, std::ostream *os)
{
	*os << row.target;
}

namespace {

using calls = std::map<std::string, std::uint32_t>;

// Calls the relay must never make, by their numbers on each target (from
// its kernel headers), where the target has them: the generic numbers of
// 64-bit ARM and RISC-V have no open or fork, 32-bit ARM maps memory only
// with mmap2.  getpid is the call the
// end-to-end test makes the running daemon attempt.
const calls x86_64bad{{"open", 2}, {"openat", 257}, {"socket", 41}, {"connect", 42},
	{"execve", 59}, {"clone", 56}, {"fork", 57}, {"ptrace", 101}, {"mmap", 9},
	{"mprotect", 10}, {"kill", 62}, {"getpid", 39}};
const calls armbad{{"open", 5}, {"openat", 322}, {"socket", 281}, {"connect", 283},
	{"execve", 11}, {"clone", 120}, {"fork", 2}, {"ptrace", 26}, {"mmap2", 192},
	{"mprotect", 125}, {"kill", 37}, {"getpid", 20}};
const calls genericbad{{"openat", 56}, {"socket", 198}, {"connect", 203}, {"execve", 221},
	{"clone", 220}, {"ptrace", 117}, {"mmap", 222}, {"mprotect", 226}, {"kill", 129},
	{"getpid", 172}};
const calls mipsbad{{"open", 4005}, {"openat", 4288}, {"socket", 4183}, {"connect", 4170},
	{"execve", 4011}, {"clone", 4120}, {"fork", 4002}, {"ptrace", 4026}, {"mmap", 4090},
	{"mmap2", 4210}, {"mprotect", 4125}, {"kill", 4037}, {"getpid", 4020}};

// socketcall(2) too where it exists: its sub-call lies in memory that no
// filter can read, so it would let every socket call through.
const calls i386bad{{"open", 5}, {"openat", 295}, {"socket", 359}, {"connect", 362},
	{"execve", 11}, {"clone", 120}, {"fork", 2}, {"ptrace", 26}, {"mmap", 90},
	{"mmap2", 192}, {"mprotect", 125}, {"kill", 37}, {"getpid", 20}, {"socketcall", 102}};
const calls ppcbad{{"open", 5}, {"openat", 286}, {"socket", 326}, {"connect", 328},
	{"execve", 11}, {"clone", 120}, {"fork", 2}, {"ptrace", 26}, {"mmap", 90},
	{"mmap2", 192}, {"mprotect", 125}, {"kill", 37}, {"getpid", 20}, {"socketcall", 102}};

const std::map<std::string, const calls *> forbidden{
	{"amd64", &x86_64bad},
	{"x86-64", &x86_64bad},
	{"i386", &i386bad},
	{"armhf", &armbad},
	{"armel", &armbad},
	{"aarch64", &genericbad},
	{"riscv64", &genericbad},
	{"mipsel", &mipsbad},
	{"mips", &mipsbad},
	{"powerpc", &ppcbad},
};

// Every architecture value a call may arrive with on the machines the
// targets run on, 64-bit kernels' other ABIs included.
const std::vector<std::uint32_t> archs{AUDIT_ARCH_X86_64, AUDIT_ARCH_I386, AUDIT_ARCH_ARM,
	AUDIT_ARCH_AARCH64, AUDIT_ARCH_MIPS, AUDIT_ARCH_MIPSEL, AUDIT_ARCH_MIPS64,
	AUDIT_ARCH_MIPSEL64, AUDIT_ARCH_MIPS64N32, AUDIT_ARCH_MIPSEL64N32, AUDIT_ARCH_RISCV64,
	AUDIT_ARCH_RISCV32, AUDIT_ARCH_PPC, AUDIT_ARCH_PPC64, AUDIT_ARCH_PPC64LE};

constexpr std::uint32_t x32bit = 0x40000000;

// The verdict of row's program on a call, as the kernel would reach it:
// struct seccomp_data in the target's byte order, arguments in 64 bits.
std::uint32_t verdict(const sysrow &row, std::uint32_t arch, std::uint32_t nr,
	std::uint32_t level = 0, std::uint32_t option = 0)
{
	std::array<std::uint8_t, sizeof(seccomp_data)> d{};
	auto put = [&](std::size_t off, std::uint64_t v, std::size_t n) {
		for (std::size_t i = 0; i < n; i++) {
			std::size_t at = row.bigendian ? off + n - 1 - i : off + i;
			d[at] = static_cast<std::uint8_t>(v >> (8 * i));
		}
	};
	put(offsetof(seccomp_data, nr), nr, 4);
	put(offsetof(seccomp_data, arch), arch, 4);
	const std::uint64_t args[] = {3, level, option, 0xFFFF, 4, 0};
	for (std::size_t i = 0; i < std::size(args); i++)
		put(offsetof(seccomp_data, args) + 8 * i, args[i], 8);
	auto prog = gre_seccomp(row);
	auto got = cbpf(std::span(prog.code.data(), prog.len), d, {},
		row.bigendian ? bpfdata::seccompbig : bpfdata::seccomplittle);
	EXPECT_TRUE(got.has_value()) << row.target << ": a program the kernel would refuse";
	return got.value_or(SECCOMP_RET_ALLOW);
}

class Row : public testing::TestWithParam<sysrow> {};

TEST_P(Row, AllowsEachOfItsCalls)
{
	const sysrow &row = GetParam();
	for (const syscallnr &c : row.calls)
		EXPECT_EQ(verdict(row, row.arch, c.nr, c.arg1, c.arg2), SECCOMP_RET_ALLOW) << c.name;
}

// setsockopt passes with its one level and option alone: not with another
// option of the level, the option's value at another level, or the socket
// filter's, which the start-up sets.  ioctl passes with its one request
// alone: not with another, the attach that the start-up makes among them.
TEST_P(Row, AllowsCheckedCallsForTheirArgumentsOnly)
{
	const sysrow &row = GetParam();
	using args = std::pair<std::uint32_t, std::uint32_t>;
	for (const syscallnr &c : row.calls) {
		std::vector<args> wrong;
		if (c.checked == 2)
			wrong = {{c.arg1, c.arg2 + 1}, {c.arg1 + 1, c.arg2}, {SOL_SOCKET, SO_ATTACH_FILTER}};
		else if (c.checked == 1)
			wrong = {{c.arg1 + 1, 0}, {c.arg1 ^ 0x0E, 0}, {TUNSETIFF, 0}, {0, 0}};
		for (auto [arg1, arg2] : wrong)
			EXPECT_EQ(verdict(row, row.arch, c.nr, arg1, arg2), SECCOMP_RET_KILL_PROCESS)
				<< c.name << " " << arg1 << " " << arg2;
	}
}

TEST_P(Row, KillsCallsTheRelayNeverMakes)
{
	const sysrow &row = GetParam();
	ASSERT_TRUE(forbidden.contains(row.target)) << "no forbidden calls listed for " << row.target;
	for (const auto &[name, nr] : *forbidden.at(row.target))
		EXPECT_EQ(verdict(row, row.arch, nr), SECCOMP_RET_KILL_PROCESS) << name;
}

// Every number of every ABI's range, MIPS's o32, n64 and n32 from 4000,
// 5000 and 6000, amd64's x32 with bit 30, and -1, which a tracer sets to
// skip a call: only the row's own calls pass.
TEST_P(Row, KillsEveryOtherNumberAndAbi)
{
	const sysrow &row = GetParam();
	std::set<std::uint32_t> own;
	for (const syscallnr &c : row.calls)
		if (c.checked == 0) // the others pass with their arguments alone, not with 0
			own.insert(c.nr);
	std::vector<std::uint32_t> nrs{0xFFFFFFFF};
	for (std::uint32_t nr = 0; nr < 7000; nr++) {
		nrs.push_back(nr);
		nrs.push_back(nr | x32bit);
	}
	for (std::uint32_t nr : nrs) {
		std::uint32_t want = own.contains(nr) ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS;
		ASSERT_EQ(verdict(row, row.arch, nr), want) << nr;
	}
}

TEST_P(Row, KillsItsCallsFromAnyOtherArchitecture)
{
	const sysrow &row = GetParam();
	for (std::uint32_t arch : archs) {
		if (arch == row.arch)
			continue;
		for (const syscallnr &c : row.calls)
			EXPECT_EQ(verdict(row, arch, c.nr), SECCOMP_RET_KILL_PROCESS)
				<< c.name << " from arch " << std::hex << arch;
	}
}

INSTANTIATE_TEST_SUITE_P(Targets, Row, testing::ValuesIn(sysrows()),
	[](const auto &info) {
		// GoogleTest takes letters, digits and underscores alone
		std::string name = info.param.target;
		std::ranges::replace(name, '-', '_');
		return name;
	});

// Every release target has its row, so none is shipped unconfined.
TEST(Rows, EveryReleaseTargetHasOne)
{
	std::ifstream f(GRE_TARGETS);
	ASSERT_TRUE(f) << GRE_TARGETS;
	std::string line;
	int n = 0;
	while (std::getline(f, line)) {
		std::istringstream words(line);
		std::string target;
		if (!(words >> target) || target.starts_with("#"))
			continue;
		n++;
		EXPECT_TRUE(std::ranges::any_of(sysrows(),
			[&](const sysrow &r) { return target == r.target; })) << target;
	}
	EXPECT_GT(n, 0);
}

} // namespace
