/*
 * Turns two NAT descriptions into a role and an address to aim at, and draws spray ports without
 * repeats. The role and target functions keep no state and answer None or nullopt for input they
 * cannot use. A SprayPorts settles on its source of random bits at construction, which is when it
 * looks at the process-wide hook under that hook's lock.
 */
#include "core/net/birthday_rules.h"

#include "core/account/secure_random.h"
#include "core/base/mutex.h"
#include "core/net/resolver.h"

namespace qmr {
namespace {

bool easyOrOpen(NatKind kind) { return kind == NatKind::Easy || kind == NatKind::Open; }

Mutex hookMu{"leaf"};
SprayPorts::Draw drawHook QMR_GUARDED_BY(hookMu);

// High byte first: 0x12 and 0x34 give 0x1234. Each value comes from exactly one byte pair, so
// uniform bytes stay uniform.
Result<uint16_t> secureDraw() {
  uint8_t b[2];
  if (auto r = secureRandom(b); !r) return r.error();
  return uint16_t(b[0] << 8 | b[1]);
}

// Far more draws than a uniform source ever needs to find one of the free ports.
constexpr size_t kMaxDraws = 1 << 20;

}  // namespace

std::string_view toText(BirthdayRole r) {
  switch (r) {
    case BirthdayRole::None:
      return "";
    case BirthdayRole::Hard:
      return "hard";
    case BirthdayRole::Easy:
      return "easy";
  }
  return "";
}

BirthdayRole birthdayRole(const natInfo& mine, const std::optional<natInfo>& peer) {
  if (!peer || mine.Public4.empty() || peer->Public4.empty()) return BirthdayRole::None;
  if (mine.Kind == NatKind::Hard && easyOrOpen(peer->Kind)) return BirthdayRole::Hard;
  if (easyOrOpen(mine.Kind) && peer->Kind == NatKind::Hard) return BirthdayRole::Easy;
  return BirthdayRole::None;
}

std::optional<IP> sprayTarget(const natInfo& peer) {
  auto ip = IP::parse(peer.Public4);
  if (!ip) return std::nullopt;
  IP plain = ip->unmapped();
  if (!plain.v4) return std::nullopt;
  return plain;
}

std::optional<SockAddr> birthdayTarget(const natInfo& peer) {
  auto ip = sprayTarget(peer);
  if (!ip || peer.Ports.empty()) return std::nullopt;
  int port = peer.Ports.front();  // checked as int: narrowing first would turn 65537 into 1
  if (port < 1 || port > 65535) return std::nullopt;
  return sockAddrOf(*ip, uint16_t(port));
}

SprayPorts::SprayPorts(Draw d) : draw(std::move(d)) {
  if (draw) return;
  Lock l(hookMu);
  draw = drawHook ? drawHook : Draw(secureDraw);
}

Result<uint16_t> SprayPorts::next() {
  constexpr size_t kRange = kSprayHigh - kSprayLow + 1;
  if (count >= kRange) return fail(Code::Internal, "no spray port left");
  for (size_t i = 0; i < kMaxDraws; i++) {
    auto v = draw();
    if (!v) return v.error();
    // Unfit values are drawn again, not folded into the range: 65536 values modulo 64511 ports
    // would make 1025 of them twice as likely.
    if (*v < kSprayLow || *v > kSprayHigh || used[*v]) continue;
    used[*v] = true;
    count++;
    return *v;
  }
  return fail(Code::Internal, "no spray port left");
}

void SprayPorts::setDrawForTest(Draw d) {
  Lock l(hookMu);
  drawHook = std::move(d);
}

}  // namespace qmr
