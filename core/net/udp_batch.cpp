/*
 * Moves datagrams in groups between one UDP socket and fixed buffers. Received datagrams lie in
 * equal slots, found again by index. Outgoing packets are written back to back through room() and
 * queue(), which tracks the segment size and calls send() when the batch must end. send() empties
 * the batch first, then picks a plain, a segmented or a multi-message send.
 */
#include "core/net/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qmr {
namespace {

bool interrupted() { return errno == EINTR; }
bool bufferFull() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS; }

}  // namespace

UdpBatch::UdpBatch(int fd) : fd(fd) {}

// The headers are rebuilt on each call because the kernel overwrites the name length and the
// message length with what it received.
unsigned UdpBatch::receive() {
  for (unsigned i = 0; i < kRecvPerCall; i++) {
    inVecs[i] = {in.data() + i * kRecvSlot, kRecvSlot};
    inMsgs[i] = {};
    inMsgs[i].msg_hdr.msg_name = &from[i];
    inMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    inMsgs[i].msg_hdr.msg_iov = &inVecs[i];
    inMsgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = ::recvmmsg(fd, inMsgs.data(), kRecvPerCall, MSG_DONTWAIT, nullptr);
  return n <= 0 ? 0 : unsigned(n);
}

std::span<const uint8_t> UdpBatch::datagram(unsigned i) const {
  return {in.data() + size_t(i) * kRecvSlot, inMsgs[i].msg_len};
}

SockAddr UdpBatch::sender(unsigned i) const {
  return sockAddrFrom(reinterpret_cast<const sockaddr*>(&from[i]), inMsgs[i].msg_hdr.msg_namelen);
}

std::span<uint8_t> UdpBatch::room() { return {batch.data() + used, batch.size() - used}; }

void UdpBatch::clear() { used = segment = count = 0; }

// With packets of 1200, 1200 and 300 bytes the first sets the segment size, and the third, being
// shorter, sends all three. With 100 and then 1200, the 100 goes out alone and the 1200 starts a
// new batch.
bool UdpBatch::queue(size_t len, const SockAddr& to) {
  if (count > 0 && len > segment) {
    // Only the last segment may be shorter: send what is there, then start over with this one.
    uint8_t* p = batch.data() + used;
    // Copied aside because source and target may overlap: after one 100-byte packet, the new one
    // starts at offset 100 and has to move to 0.
    std::vector<uint8_t> keep(p, p + len);
    if (!send(to)) return false;
    std::memcpy(batch.data(), keep.data(), len);
  }
  if (count == 0) segment = len;
  used += len;
  count++;
  // A short packet ends the batch, as does a full one.
  if (len < segment || count == kSegmentsPerSend) return send(to);
  return true;
}

bool UdpBatch::sendOne(std::span<const uint8_t> data, const SockAddr& to) {
  for (;;) {
    ssize_t n = ::sendto(fd, data.data(), data.size(), 0, to.get(), to.len);
    if (n >= 0) return true;
    // Only a full buffer gives false; after any other error the caller goes on with its next
    // packet.
    if (!interrupted()) return !bufferFull();
  }
}

bool UdpBatch::send(const SockAddr& to) {
  size_t bytes = std::exchange(used, 0), seg = std::exchange(segment, 0),
         packets = std::exchange(count, 0);
  if (packets == 0) return true;
  if (packets == 1) return sendOne({batch.data(), bytes}, to);
  if (segmentOffload) {
    iovec iov{batch.data(), bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to.get());
    m.msg_namelen = to.len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segLen = uint16_t(seg);
    std::memcpy(CMSG_DATA(cm), &segLen, sizeof segLen);
    for (;;) {
      ssize_t n = ::sendmsg(fd, &m, 0);
      if (n >= 0) return true;
      if (interrupted()) continue;
      if (bufferFull()) return false;
      break;
    }
    // The kernel or the route cannot segment: one datagram per packet from now on.
    segmentOffload = false;
  }
  std::vector<mmsghdr> msgs(packets);
  std::vector<iovec> iovs(packets);
  // Cuts the batch at segment borders; 2700 bytes at 1200 give 1200, 1200 and 300.
  for (size_t i = 0, off = 0; i < packets; i++, off += seg) {
    iovs[i] = {batch.data() + off, std::min(seg, bytes - off)};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.get());
    msgs[i].msg_hdr.msg_namelen = to.len;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // The kernel may take fewer messages than offered, so the loop resumes after those it took.
  for (size_t done = 0; done < packets;) {
    int n = ::sendmmsg(fd, msgs.data() + done, unsigned(packets - done), 0);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && interrupted()) continue;
    return !(n < 0 && bufferFull());
  }
  return true;
}

}  // namespace qmr
