// test_cert.h: a throw-away certificate authority and a server certificate signed by it, for
// tests that run qmr-service over https/wss. Made with OpenSSL in a directory the test owns.
// Pure function of its inputs plus fresh keys; any thread.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"

namespace qmr::svc {

struct TestPki {
  std::string caFile;    // PEM: the authority's certificate (the client's trust anchor)
  std::string certFile;  // PEM: the server's certificate
  std::string keyFile;   // PEM: the server's private key
};

// Writes "test-ca.pem", "server.pem" and "server.key" into `dir`. `hosts` become the server
// certificate's names: IP addresses as IP entries, anything else as DNS entries; the first is
// also its common name. Valid from an hour ago for a day. Errors: Internal with OpenSSL's
// reason, Io for the files.
Result<TestPki> makeTestPki(const std::string& dir, const std::vector<std::string>& hosts);

}  // namespace qmr::svc
