"""A congested queue on the underlay, made of nftables rules on a
namespace's input, for the tests and the benchmark alike: every 50th GRE
datagram meets congestion.  A queue that marks, as ECN-capable ones do,
marks an ECT(0) datagram CE and drops any other; a queue that cannot mark
drops each.  A counter rather than chance, so that each run sees the same
pattern; the first ones pass, a connection's handshake among them."""

TABLE = ("ip", "underlay")
CONGESTED = "numgen inc mod 50 == 49 counter"
QUEUES = {
    "marking": [f"ip protocol gre ip ecn ect0 {CONGESTED} ip ecn set ce",
                f"ip protocol gre ip ecn not-ect {CONGESTED} drop"],
    "dropping": [f"ip protocol gre {CONGESTED} drop"],
}


def ruleset(queue):
    """What nft -f takes to put the queue in place of any before it."""
    family, name = TABLE
    return (f"table {family} {name}\nflush table {family} {name}\n"
            f"table {family} {name} {{\n chain congested {{\n"
            "  type filter hook prerouting priority mangle\n"
            + "".join(f"  {rule}\n" for rule in QUEUES[queue]) + " }\n}\n")


def counted(listing):
    """How many datagrams the queue has marked and how many it has dropped,
    from nft list table's output."""
    marked = dropped = 0
    for line in listing.splitlines():
        if "counter packets" in line:
            n = int(line.split("counter packets")[1].split()[0])
            if line.rstrip().endswith("drop"):
                dropped += n
            else:
                marked += n
    return marked, dropped
