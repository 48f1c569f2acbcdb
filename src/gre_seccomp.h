// The system calls the relay makes once it runs, one row per target, and
// the seccomp filter that allows exactly those.  Data and a pure function,
// so that every target's program is checked on any machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <linux/filter.h>

// A call by its name and its number on the row's target.  setsockopt is
// allowed with one level and option only, its second and third arguments;
// ioctl with one request, its second; any other call whatever its
// arguments.
struct syscallnr {
	const char *name;
	std::uint32_t nr;
	unsigned checked = 0; // how many of args[1] and args[2] must match
	std::uint32_t arg1 = 0;
	std::uint32_t arg2 = 0;
};

// A target's row: the kernel's audit value for its architecture and ABI,
// the byte order that places an argument's low word in its 64-bit slot,
// and the calls of its relay, error paths included, with its C library.
struct sysrow {
	const char *target;
	std::uint32_t arch;
	bool bigendian;
	std::span<const syscallnr> calls;
};

constexpr std::size_t maxcalls = 15;
constexpr std::size_t maxcheck = 6;                    // instructions a call of two checked arguments takes
constexpr std::size_t maxseccomp = maxcalls * maxcheck + 5; // of gre_seccomp at most

// Every row of the table.
std::span<const sysrow> sysrows();

// The row this build runs with, by its architecture and C library.  A
// build that has no row (the cross builds against glibc, which only run
// the unit tests) lacks this function, so that a daemon with the filter
// cannot link there.
const sysrow &sysrow_here();

struct seccompprog {
	std::array<sock_filter, maxseccomp> code;
	std::size_t len;
};

// The filter for row: a call of the row's architecture whose number is
// one of the row's is allowed; any other call, a call from another
// architecture and a call in another ABI of the same one end the process.
seccompprog gre_seccomp(const sysrow &row);
