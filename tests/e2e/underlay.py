"""A congested queue on the underlay, made of nftables rules on the
ingress of a namespace's underlay interface, for the tests and the
benchmark alike: every 50th GRE
datagram meets congestion.  A queue that marks, as ECN-capable ones do,
marks an ECT(0) datagram CE and drops any other; a queue that cannot mark
drops the ECT(0) datagrams the other would mark.  Those are the new data
segments of an ECN-capable TCP connection, each of which the sender must
send again once dropped, where a pure acknowledgement or the kernel's own
IPv6 housekeeping through the tunnel would be lost for good.  A counter
rather than chance, so that each run sees the same pattern; the first
ones pass, a connection's handshake among them.

The rules sit on the interface's ingress hook (family netdev) rather than
on the ip6 family's prerouting: on some kernels (seen on 7.3) a rule of the
ip6 family's hooks, or of an egress hook, that sets the ECN field counts
the datagram and leaves its header as it was, while one on the ingress
hook sets it.  Each rule names its family, since the hook sees every
frame."""

NAME = "underlay"
CONGESTED = "numgen inc mod 50 == 49 counter"
# {ip} is the underlay's family in nftables' words, {gre} its match for GRE
QUEUES = {
    "marking": [f"{{gre}} {{ip}} ecn ect0 {CONGESTED} {{ip}} ecn set ce",
                f"{{gre}} {{ip}} ecn not-ect {CONGESTED} drop"],
    "dropping": [f"{{gre}} {{ip}} ecn ect0 {CONGESTED} drop"],
}
# meta l4proto looks past IPv6 extension headers, such as the kernel's
# tunnel encapsulation limit
GRE = {"ip": "ip protocol gre", "ip6": "meta l4proto gre"}
# what a rule of the ingress hook matches first: the frame's family
PROTOCOL = {"ip": "meta protocol ip", "ip6": "meta protocol ip6"}


def table():
    """The queue's table, as nft names it: family and name."""
    return ("netdev", NAME)


def ruleset(queue, dev, six=False):
    """What nft -f takes to put the queue in place of any before it on the
    ingress of dev, on an IPv4 underlay or with six on an IPv6 one."""
    family, name = table()
    ip = "ip6" if six else "ip"
    rules = [f"{PROTOCOL[ip]} " + r.format(ip=ip, gre=GRE[ip]) for r in QUEUES[queue]]
    return (f"table {family} {name}\nflush table {family} {name}\n"
            f"table {family} {name} {{\n chain congested {{\n"
            f"  type filter hook ingress device \"{dev}\" priority 0\n"
            + "".join(f"  {rule}\n" for rule in rules) + " }\n}\n")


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


# GRO as a real NIC's: the kernel's generic receive offload on at the
# receiving end of the veth pair, and its poll held back a little after
# each round, as a loaded NIC's interrupt moderation holds it, so that a
# burst of datagrams is merged into trains before any socket sees them.
# A veth hands a packet to its peer's GRO only when the sending end
# offers no TSO (veth_skb_is_eligible_for_gro), so that end has it off.
GRO_FLUSH_NS = 200000  # gro_flush_timeout: how long merged packets may wait
GRO_DEFER = 2          # napi_defer_hard_irqs: empty polls before it stops waiting


def gro(rx, tx):
    """The commands that put the underlay from tx to rx in GRO mode, each
    a (namespace, device) pair of one end of a veth pair: (namespace,
    command) pairs, to be run in turn, each in its namespace (where /sys
    is that namespace's).  For both ways, ask for both."""
    (rxns, rxdev), (txns, txdev) = rx, tx
    sysfs = f"/sys/class/net/{rxdev}"
    return [(rxns, ("ethtool", "-K", rxdev, "gro", "on")),
            (rxns, ("sh", "-c", f"echo {GRO_FLUSH_NS} > {sysfs}/gro_flush_timeout")),
            (rxns, ("sh", "-c", f"echo {GRO_DEFER} > {sysfs}/napi_defer_hard_irqs")),
            (txns, ("ethtool", "-K", txdev, "tso", "off"))]
