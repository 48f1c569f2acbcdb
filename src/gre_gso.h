// The interface's segmentation offloads, both ways.  Offered TSO and USO,
// the kernel hands over a TCP or UDP super-packet of up to 64 KB behind a
// virtio-net header, for the device to cut into segments: here it is cut
// as the kernel's own segmentation cuts it, each segment a packet the
// tunnel could have been handed one by one.  The other way, consecutive
// TCP segments of one flow that came from the peer together are joined
// into one train, as the kernel's GRO would join them, and written in one
// write.  Pure functions over bytes.
#pragma once

#include "gre_frame.h"
#include "gre_offload.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

constexpr std::uint8_t gsoudpl4 = 5;       // gso_type: UDP segmentation
// Segments cut per batch, each batch sent in one call: UDP GSO's limit of
// segments per datagram on older kernels.
constexpr std::size_t gsobatch = 64;
// The longest headers a super-packet may have to be cut: Ethernet with
// two tags, an IPv6 header with extension headers or IPv4 with options,
// and TCP with options.
constexpr std::size_t gsohdrmax = 256;
// Room for a batch: its payload, a copy of the headers and headroom for
// the GRE header in front of each segment.
constexpr std::size_t gsoroom = bufsize + gsobatch * (gsohdrmax + keyhdrlen);

// A batch of segments cut from a super-packet into a buffer: segment i's
// packet starts at off[i], with headroom free bytes in front of it, and is
// len[i] bytes long.  next is where the payload goes on in the next batch,
// or 0 when this batch ends the super-packet.
struct cuts {
	std::size_t count;
	std::size_t next;
	std::array<std::size_t, gsobatch> off;
	std::array<std::size_t, gsobatch> len;
};

// Cuts the super-packet pkt of t, read behind hdr, into segments of the
// header's segment size, from payload offset from on (0 for the first
// batch), into out: every segment's IP length, IPv4 id (the first's plus
// its number), TCP sequence number or UDP length and checksums as the
// device would make them, PSH and FIN only on the last, CWR only on the
// first.  Gives nothing for a read to drop: one whose header asks no
// segmentation or one of another kind, whose headers are not what its
// header says, or longer than gsohdrmax, or of a segment size of 0.
std::optional<cuts> gso_cut(std::span<const std::uint8_t, vnethdrlen> hdr, std::span<const std::uint8_t> pkt,
			    const shape &t, std::size_t from, std::span<std::uint8_t> out, std::size_t headroom);

// A train of TCP segments being joined: a copy of its first segment's
// headers, which become the train's, and where each segment's payload lies
// in the buffer it was received into.  segs is 0 for no train.
constexpr std::size_t trainmax = 64;

struct train {
	std::size_t segs;
	std::array<std::uint8_t, gsohdrmax> head;
	std::size_t headlen;   // the headers' length, up to the TCP payload
	std::size_t ipoff;     // where the IP packet starts in them
	std::size_t tcpoff;    // where the TCP header starts
	bool six;
	bool ended;            // its last segment was short, or had PSH or FIN
	std::size_t gso;       // the first segment's payload, the size of all but the last
	std::size_t payload;   // the payload of all segments taken
	std::uint32_t nextseq; // the sequence number the next segment must have
	std::uint16_t nextid;  // and over IPv4 its id
	std::array<std::span<const std::uint8_t>, trainmax> data;
};

// Takes pkt, an inner packet of t that arrived from the peer, into tr: as
// its first segment when tr holds none, else as its next.  Gives false
// when pkt cannot join: it is no TCP segment with data whose checksum
// verifies (which GRO would not join either), or it carries SYN, RST,
// URG or CWR, or as a first segment PSH or FIN, or it does not follow the
// segments taken: headers other than theirs but for lengths, ids,
// checksums, sequence numbers and PSH or FIN, or a sequence number or an
// IPv4 id that does not come next, or a payload larger than the first's,
// or one that would make the train longer than an IP packet can be.  pkt
// must stay in place until the train is written.
bool train_take(train &tr, std::span<const std::uint8_t> pkt, const shape &t);

// Makes tr's headers the train's: its IP length, IPv4 checksum, PSH and
// FIN of its last segment, the TCP checksum field the pseudo-header's sum
// for the kernel to complete, and gives the virtio-net header to write in
// front of them and the payloads: segments of the first's size.  A train
// of one segment is left as it came, behind an empty header.
vnethdr train_close(train &tr);
