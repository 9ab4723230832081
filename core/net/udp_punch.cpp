// udp_punch.cpp: the hole-punching side of udpNet (sessions, probes, signals).
// The members are declared in udp_net.h; this file keeps udp_net.cpp to the socket and QUIC.
#include "core/net/udp_net.h"
