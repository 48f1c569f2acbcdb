#include "gre_addr.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

struct addrcase {
	std::string name;
	const char *text;
	// The address as inet_ntop writes it, or nothing when refused.
	std::optional<std::string> read;
	int family = AF_INET;
	const char *scope = nullptr;
};

void PrintTo(const addrcase &c, std::ostream *os)
{
	*os << c.name;
}

std::string written(const endpoint &e)
{
	char text[INET6_ADDRSTRLEN];
	const void *a = e.addr.sa.sa_family == AF_INET6 ? static_cast<const void *>(&e.addr.v6.sin6_addr)
	                                                : static_cast<const void *>(&e.addr.v4.sin_addr);
	return inet_ntop(e.addr.sa.sa_family, a, text, sizeof text);
}

class Readaddr : public testing::TestWithParam<addrcase> {};

TEST_P(Readaddr, Reads)
{
	const auto &c = GetParam();
	auto e = readaddr(c.text);
	ASSERT_EQ(e.has_value(), c.read.has_value());
	if (!e)
		return;
	EXPECT_EQ(written(*e), *c.read);
	EXPECT_EQ(e->addr.sa.sa_family, c.family);
	if (c.family == AF_INET6) {
		EXPECT_EQ(e->len, sizeof(sockaddr_in6));
		EXPECT_EQ(ntohs(e->addr.v6.sin6_port), IPPROTO_GRE);
		EXPECT_EQ(e->addr.v6.sin6_scope_id, 0u);
	} else {
		EXPECT_EQ(e->len, sizeof(sockaddr_in));
		EXPECT_EQ(ntohs(e->addr.v4.sin_port), IPPROTO_GRE);
	}
	if (c.scope) {
		ASSERT_NE(e->scope, nullptr);
		EXPECT_STREQ(e->scope, c.scope);
	} else {
		EXPECT_EQ(e->scope, nullptr);
	}
}

INSTANTIATE_TEST_SUITE_P(Forms, Readaddr,
	testing::Values(
		// What inet_addr reads reads as ever.
		addrcase{"dotted", "198.18.0.1", "198.18.0.1"},
		addrcase{"threeparts", "198.18.1", "198.18.0.1"},
		addrcase{"onenumber", "3323068417", "198.18.0.1"},
		addrcase{"octal", "0306.022.0.01", "198.18.0.1"},
		addrcase{"hex", "0xC6120001", "198.18.0.1"},
		addrcase{"anyv4", "0.0.0.0", "0.0.0.0"},
		addrcase{"allones", "255.255.255.255", std::nullopt},
		addrcase{"word", "local", std::nullopt},
		addrcase{"empty", "", std::nullopt},
		// IPv6 as inet_pton reads it.
		addrcase{"full", "2001:0db8:0018:0000:0000:0000:0000:0001", "2001:db8:18::1", AF_INET6},
		addrcase{"compressed", "2001:db8:18::1", "2001:db8:18::1", AF_INET6},
		addrcase{"upper", "2001:DB8:18::A", "2001:db8:18::a", AF_INET6},
		addrcase{"dottedtail", "64:ff9b::198.18.0.1", "64:ff9b::c612:1", AF_INET6},
		addrcase{"anyv6", "::", "::", AF_INET6},
		addrcase{"loopback", "::1", "::1", AF_INET6},
		addrcase{"linklocal", "fe80::1%veth0", "fe80::1", AF_INET6, "veth0"},
		addrcase{"globalscoped", "2001:db8:18::1%veth0", "2001:db8:18::1", AF_INET6, "veth0"},
		addrcase{"longestname", "fe80::1%abcdefghijklmno", "fe80::1", AF_INET6, "abcdefghijklmno"},
		addrcase{"linklocalbare", "fe80::1", std::nullopt},
		addrcase{"emptyscope", "fe80::1%", std::nullopt},
		addrcase{"nametoolong", "fe80::1%abcdefghijklmnop", std::nullopt},
		addrcase{"mapped", "::ffff:198.18.0.1", std::nullopt},
		addrcase{"mappedhex", "::ffff:c612:1", std::nullopt},
		addrcase{"twogaps", "2001::18::1", std::nullopt},
		addrcase{"ninegroups", "2001:db8:18:0:0:0:0:0:1", std::nullopt},
		addrcase{"prefix", "2001:db8:18::1/64", std::nullopt},
		addrcase{"bracketed", "[2001:db8:18::1]", std::nullopt},
		addrcase{"beyondbuffer", "0000:0000:0000:0000:0000:0000:0000:0000:0000:0001", std::nullopt}),
	[](const auto &info) { return info.param.name; });

struct peercase {
	std::string name;
	const char *text;
	sa_family_t local;
	bool read;
};

void PrintTo(const peercase &c, std::ostream *os)
{
	*os << c.name;
}

class Readpeer : public testing::TestWithParam<peercase> {};

TEST_P(Readpeer, Reads)
{
	const auto &c = GetParam();
	EXPECT_EQ(readpeer(c.text, c.local).has_value(), c.read);
}

INSTANTIATE_TEST_SUITE_P(Peers, Readpeer,
	testing::Values(
		peercase{"v4", "198.18.0.2", AF_INET, true},
		peercase{"v4any", "0.0.0.0", AF_INET, true},
		peercase{"v6", "2001:db8:18::2", AF_INET6, true},
		peercase{"v6linklocal", "fe80::2%veth0", AF_INET6, true},
		peercase{"v6any", "::", AF_INET6, false},
		peercase{"v6tov4", "2001:db8:18::2", AF_INET, false},
		peercase{"v4tov6", "198.18.0.2", AF_INET6, false},
		peercase{"v6mapped", "::ffff:198.18.0.2", AF_INET6, false},
		peercase{"v6linklocalbare", "fe80::2", AF_INET6, false}),
	[](const auto &info) { return info.param.name; });

TEST(Anyaddr, OnlyTheAddressOfNoHost)
{
	EXPECT_TRUE(anyaddr(*readaddr("0.0.0.0")));
	EXPECT_TRUE(anyaddr(*readaddr("::")));
	EXPECT_FALSE(anyaddr(*readaddr("198.18.0.1")));
	EXPECT_FALSE(anyaddr(*readaddr("2001:db8:18::1")));
	EXPECT_FALSE(anyaddr(*readaddr("::1")));
}

} // namespace
