// udp_batch.h: batched datagram I/O on one UDP socket, for the QUIC loop. Reading takes up to
// kRecvPerCall datagrams per system call (recvmmsg). Sending gathers the packets one flush of
// one connection makes and sends them together: one segmented send (UDP_SEGMENT) where the
// kernel takes it, else one sendmmsg of a datagram per packet; the first segmented send the
// kernel or the route refuses turns segmenting off for good.
//
// Owned by the QUIC loop (quic_loop.h), which keeps the socket open for the life of this
// object; used on the loop thread only. No lock. Never waits: the socket is read and written
// without blocking, and a full socket buffer is reported, not waited out.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/sock_addr.h"

namespace qmr {

inline constexpr size_t kMaxUdpPayload = 1452;  // what we send; the peer may allow less
inline constexpr size_t kRecvSlot = 2048;       // one datagram read; peers are told to stay within
inline constexpr unsigned kRecvPerCall = 64;    // datagrams one recvmmsg may return
inline constexpr size_t kSegmentsPerSend = 44;  // packets one segmented send carries (< 64 KiB)

class UdpBatch {
 public:
  explicit UdpBatch(int fd);  // `fd`: the loop's socket, not owned

  // Reads the datagrams waiting, at most kRecvPerCall, and returns how many (0 when none or
  // on an error). A datagram longer than kRecvSlot arrives cut. Each stays readable through
  // datagram(i) and sender(i) until the next receive().
  unsigned receive();
  std::span<const uint8_t> datagram(unsigned i) const;
  SockAddr sender(unsigned i) const;

  // Where the next packet of the batch is written: a packet written there joins the batch
  // through queue(); one that is not is overwritten by the next.
  std::span<uint8_t> room();
  // Takes the `len` bytes just written at room() into the batch: equal-sized segments, the
  // last one possibly shorter. Sends the batch to `to` when it is full or cannot grow (a
  // packet longer than the segments sends those before it and starts the batch anew). False
  // when the socket's buffer is full: the packets are lost (QUIC resends what matters) and
  // the caller stops sending for now rather than stall the loop.
  bool queue(size_t len, const SockAddr& to);
  // Sends the batch to `to` and empties it either way. False as for queue.
  bool send(const SockAddr& to);
  size_t queued() const { return count; }  // packets in the batch
  void clear();                            // forgets the batch unsent

  // One datagram outside the batch, retried only when interrupted. False as for queue.
  bool sendOne(std::span<const uint8_t> data, const SockAddr& to);

 private:
  const int fd;

  std::vector<uint8_t> in = std::vector<uint8_t>(kRecvPerCall * kRecvSlot);
  std::vector<sockaddr_storage> from = std::vector<sockaddr_storage>(kRecvPerCall);
  std::vector<iovec> inVecs = std::vector<iovec>(kRecvPerCall);
  std::vector<mmsghdr> inMsgs = std::vector<mmsghdr>(kRecvPerCall);

  std::vector<uint8_t> batch = std::vector<uint8_t>(kSegmentsPerSend * kMaxUdpPayload);
  size_t used = 0, segment = 0, count = 0;
  bool segmentOffload = true;  // the kernel takes segmented sends until it says no
};

}  // namespace qmr
