// A classic BPF interpreter for the few instructions gre_filter,
// gre_filter6 and gre_seccomp use.  Over a datagram it runs as the kernel
// runs a socket filter: loads are big-endian, and a load past the
// datagram's end drops it; an absolute load from SKF_NET_OFF on reads the
// network header instead, as the kernel's does.  Over a struct
// seccomp_data it runs as the kernel runs a seccomp filter: loads are
// whole aligned words in the target's byte order.  For the unit tests and
// the fuzzer, which hold the socket filter's verdict against the
// acceptance test's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <linux/filter.h>

enum class bpfdata { packet, seccomplittle, seccompbig };

// Gives the program's result, 0 for a dropped datagram; or nothing when the
// kernel would refuse the program (an instruction unknown here, a jump or
// a run past its end, a seccomp load out of line) or it reaches a part of
// the packet not given.  pkt is what the filter sees from offset 0 on, net
// the packet from its network header on.
inline std::optional<std::uint32_t> cbpf(std::span<const sock_filter> prog,
	std::span<const std::uint8_t> pkt, std::span<const std::uint8_t> net = {},
	bpfdata kind = bpfdata::packet)
{
	std::uint32_t a = 0, x = 0;
	bool seccomp = kind != bpfdata::packet;
	auto byte = [&](std::uint64_t off) { return static_cast<std::uint32_t>(pkt[off]); };
	auto fits = [&](std::uint64_t off, std::uint64_t n) { return off + n <= pkt.size(); };
	auto word = [&](std::span<const std::uint8_t> p, std::uint64_t off) {
		std::uint32_t w = static_cast<std::uint32_t>(p[off]) << 24 | p[off + 1] << 16 | p[off + 2] << 8 | p[off + 3];
		return kind == bpfdata::seccomplittle ? __builtin_bswap32(w) : w;
	};
	constexpr auto netoff = static_cast<std::uint32_t>(SKF_NET_OFF);
	constexpr auto adoff = static_cast<std::uint32_t>(SKF_AD_OFF);
	for (std::size_t pc = 0; pc < prog.size(); pc++) {
		const sock_filter &i = prog[pc];
		std::uint64_t off = i.k;
		switch (i.code) {
		case BPF_LD | BPF_W | BPF_IND:
			if (seccomp)
				return std::nullopt;
			off += x;
			[[fallthrough]];
		case BPF_LD | BPF_W | BPF_ABS:
			if (seccomp && (off % 4 != 0 || !fits(off, 4)))
				return std::nullopt;
			if (i.code == (BPF_LD | BPF_W | BPF_ABS) && i.k >= netoff) {
				if (i.k >= adoff || net.empty())
					return std::nullopt;
				off = i.k - netoff;
				if (off + 4 > net.size())
					return 0;
				a = word(net, off);
				break;
			}
			if (!fits(off, 4))
				return 0;
			a = word(pkt, off);
			break;
		case BPF_LDX | BPF_B | BPF_MSH:
			if (seccomp)
				return std::nullopt;
			if (!fits(off, 1))
				return 0;
			x = (byte(off) & 0x0F) * 4;
			break;
		case BPF_LDX | BPF_W | BPF_IMM:
			x = i.k;
			break;
		case BPF_LD | BPF_W | BPF_LEN:
			if (seccomp)
				return std::nullopt;
			a = static_cast<std::uint32_t>(pkt.size());
			break;
		case BPF_MISC | BPF_TXA:
			a = x;
			break;
		case BPF_ALU | BPF_SUB | BPF_X:
			a -= x;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
			pc += a == i.k ? i.jt : i.jf;
			break;
		case BPF_JMP | BPF_JGE | BPF_K:
			pc += a >= i.k ? i.jt : i.jf;
			break;
		case BPF_RET | BPF_K:
			return i.k;
		default:
			return std::nullopt;
		}
	}
	return std::nullopt;
}
