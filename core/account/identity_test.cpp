/*
 * Checks that an Ed25519 identity and its text forms match published test values, that the
 * certificate reads back through GnuTLS with the expected fields, and that loading a key from disk
 * neither loses nor replaces one. The first tests work in memory from one fixed seed whose public
 * key, ID, nonce and signature are constants. The LoadIdentity tests each work in a fresh
 * temporary directory, plant files there, load, and then look at what is on disk as well as at the
 * result. The key store is either the default one with no session bus, which leads to the plain
 * form, or a fake whose items and add count can be inspected.
 */
#include "core/account/identity.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <nettle/eddsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/account/encoding.h"
#include "core/account/key_store.h"
#include "core/account/tls_handles.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_key_store.h"
#include "tests/support/scoped_env.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

namespace fs = std::filesystem;

// Takes two digits at a time, so "9d61" gives 157 and 97. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032 section 7.1, test 1.
const auto kSeed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public key that belongs to kSeed. It is also the second half of the 64-byte private key.
const auto kPub = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// Signature of the empty message under kSeed. Ed25519 signing is deterministic, so the bytes can
// be compared exactly.
const auto kEmptySig = fromHex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
    "f9b46bd25bf5f0595bbe24655141438e7a100b");
// The expected values below are written out rather than computed, so a change in an encoding shows
// up here even if writer and reader change together.
constexpr std::string_view kID = "eh7ddx5bksrgcytl";
constexpr std::string_view kNonce = "If4x36FUomFia_hUBG_SJxt77UtqvkWqWId-9H-XIbk";
// The '_' after "crfVS" is '/' in standard base64; the ParsePub table uses that spelling as a
// refused case.
constexpr std::string_view kPubText = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
// The 7-character tag and 44 characters of padded base64 for the 32 bytes of kSeed, 51 in all.
constexpr std::string_view kPlain = "plain1:nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

// A view, not a copy: `v` must outlive the span and hold at least 32 bytes, which nothing here
// checks.
std::span<const uint8_t, 32> seed32(const std::vector<uint8_t>& v) {
  return std::span<const uint8_t, 32>(v.data(), 32);
}

// Copies the whole of `v`, so it must hold exactly 32 bytes: more would run past the array, fewer
// would leave its tail unset.
PubKey pubOf(const std::vector<uint8_t>& v) {
  PubKey p;
  std::copy(v.begin(), v.end(), p.begin());
  return p;
}

// Removes its directory tree on scope exit, also when an ASSERT returns early. Declared before
// whatever uses the path, it is destroyed after it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qmr-identity-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string, and returns a pointer into it;
    // `path` takes a copy before `tmpl` goes.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports failure instead of throwing, since an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// A file that cannot be opened reads as "", just like an empty one, so tests that care about
// existence ask for it separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode is set by chmod after the write, because the stream creates files with a mode cut down
// by the umask. The result is exactly `mode`, whatever the umask.
void writeFile(const std::string& path, std::string_view data, mode_t mode = 0600) {
  {
    // The inner block closes the stream, so the data is flushed before the mode changes and before
    // a caller reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

// lstat does not follow links, so a symlink is seen as a symlink and not as its target. The value
// holds the type bits too: callers mask with 07777 for the permissions.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The umask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process: a file made by another thread in between would get wider permissions.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(Identity, KnownSeedGivesTheKnownTextForms) {
  auto id = IdentityFromSeed(seed32(kSeed));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ((*id)->pub, pubOf(kPub));
  EXPECT_EQ((*id)->id, kID);
  EXPECT_EQ(DeviceIDFromPub(pubOf(kPub)), kID);
  EXPECT_EQ(PubText((*id)->pub), kPubText);
  EXPECT_EQ(DeviceNonce((*id)->pub), kNonce);
  // Pins the layout of `priv`: the seed in bytes 0 to 31, the public key from byte 32.
  EXPECT_TRUE(std::equal(kSeed.begin(), kSeed.end(), (*id)->priv.begin()));
  EXPECT_TRUE(std::equal(kPub.begin(), kPub.end(), (*id)->priv.begin() + 32));

  // An empty span may carry a null pointer, so this also covers signing with no data at all.
  auto sig = (*id)->sign({});
  EXPECT_TRUE(std::equal(kEmptySig.begin(), kEmptySig.end(), sig.begin()));
  std::string msg = "challenge";
  auto msgSig = (*id)->sign(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  // Nettle checks the signature directly against the public key; it returns 1 for a valid one.
  EXPECT_EQ(
      nettle_ed25519_sha512_verify((*id)->pub.data(), msg.size(),
                                   reinterpret_cast<const uint8_t*>(msg.data()), msgSig.data()),
      1);
}

TEST(Identity, DeviceIDsAreSixteenBase32LetterDigits) {
  for (int i = 0; i < 64; i++) {
    PubKey pub;
    // The cast wraps modulo 256: i = 7, j = 0 gives 259, stored as 3. As 37 is odd, the 64 keys
    // differ in their first byte.
    for (size_t j = 0; j < pub.size(); j++) pub[j] = uint8_t(i * 37 + j * 11);
    std::string id = DeviceIDFromPub(pub);
    SCOPED_TRACE(id);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    // A second call must agree, as the ID depends on the key alone.
    EXPECT_EQ(DeviceIDFromPub(pub), id);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(DeviceNonce(pub).size(), 43u);
    EXPECT_EQ(PubText(pub).size(), 43u);
  }
}

TEST(Identity, NewIdentityRefusesAPublicHalfThatTheSeedDoesNotGive) {
  // GnuTLS would import such a pair silently and sign certificates that name the wrong key.
  std::array<uint8_t, 64> priv{};
  std::copy(kSeed.begin(), kSeed.end(), priv.begin());
  std::copy(kPub.begin(), kPub.end(), priv.begin() + 32);
  auto good = NewIdentity(priv);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ((*good)->id, kID);

  // Byte 63 is the last of the public half (0x1a becomes 0x1b). The seed is untouched, so only a
  // comparison with the key derived from it can notice.
  priv[63] ^= 1;
  auto bad = NewIdentity(priv);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::Invalid);
  EXPECT_EQ(bad.error().text(), "the private key does not match its public key");
}

TEST(Identity, ParsePubAcceptsOnlyThe43CharacterUrlForm) {
  // The 31- and 33-byte cases are well-formed base64url (42 and 44 characters), so only the length
  // rules them out. In "stray low bits" the last character is 'p' (41, binary 101001) instead of
  // 'o' (40, binary 101000): 43 characters carry 258 bits, and the two spare ones must be zero, or
  // one key would have several texts.
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"canonical", std::string(kPubText), true},
      {"padded", std::string(kPubText) + "=", false},
      {"standard alphabet", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", false},
      {"31 bytes", base64UrlNoPad(std::span(kPub).first(31)), false},
      {"33 bytes", base64UrlNoPad(std::vector<uint8_t>(33, 7)), false},
      {"empty", "", false},
      {"trailing newline", std::string(kPubText) + "\n", false},
      {"leading space", " " + std::string(kPubText), false},
      {"stray low bits", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePub(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, pubOf(kPub));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, Code::Invalid);
      EXPECT_EQ(got.error().text(), "bad public key");
    }
  }
}

TEST(Identity, CertificateReadsBackWithTheFieldsItShouldHave) {
  // The clock is read on both sides of the build, because the certificate takes its time somewhere
  // in between; the validity checks below allow that whole span.
  time_t before = std::time(nullptr);
  auto id = IdentityFromSeed(seed32(kSeed));
  time_t after = std::time(nullptr);
  ASSERT_TRUE(id) << id.error().text();

  auto crt = parseCertDer((*id)->certDer);
  ASSERT_TRUE(crt) << crt.error().text();
  gnutls_x509_crt_t c = crt->get();

  EXPECT_EQ(gnutls_x509_crt_get_version(c), 3);
  uint8_t serial[16];
  // In and out: the buffer's room going in, the serial's length coming out.
  size_t serialLen = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(c, serial, &serialLen), 0);
  ASSERT_EQ(serialLen, 1u);
  EXPECT_EQ(serial[0], 1);

  // GnuTLS allocates the name, so it is copied into a string and then released with gnutls_free.
  // The check is an EXPECT because an ASSERT cannot return from a lambda that yields a value.
  auto dn = [](auto getter, gnutls_x509_crt_t cert) {
    gnutls_datum_t d{nullptr, 0};
    EXPECT_EQ(getter(cert, &d, 0), 0);
    std::string s(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    return s;
  };
  // Subject and issuer are the same name, as befits a self-signed certificate, and both carry the
  // device ID.
  EXPECT_EQ(dn(gnutls_x509_crt_get_dn3, c), "CN=" + std::string(kID));
  EXPECT_EQ(dn(gnutls_x509_crt_get_issuer_dn3, c), "CN=" + std::string(kID));

  time_t from = gnutls_x509_crt_get_activation_time(c);
  time_t until = gnutls_x509_crt_get_expiration_time(c);
  // Validity starts one day before the build, which tolerates a peer whose clock is behind. With
  // before = 1000000 and after = 1000001, `from` must be 913600 or 913601. The end is 7300 days
  // ahead, that is 20 years of 365 days.
  EXPECT_GE(from, before - 24 * 3600);
  EXPECT_LE(from, after - 24 * 3600);
  EXPECT_GE(until, before + 7300LL * 24 * 3600);
  EXPECT_LE(until, after + 7300LL * 24 * 3600);

  unsigned usage = 0;
  unsigned critical = 0;
  ASSERT_EQ(gnutls_x509_crt_get_key_usage(c, &usage, &critical), 0);
  // Compared whole, not as a bit test, so an additional usage fails as well.
  EXPECT_EQ(usage, unsigned(GNUTLS_KEY_DIGITAL_SIGNATURE));

  std::vector<std::string> purposes;
  // GnuTLS has no count to ask for: the index runs until it answers that there is no such entry.
  // `size` is set anew in each round because the call overwrites it.
  for (unsigned i = 0;; i++) {
    char oid[128];
    size_t size = sizeof oid;
    int rc = gnutls_x509_crt_get_key_purpose_oid(c, i, oid, &size, nullptr);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    ASSERT_EQ(rc, 0);
    purposes.emplace_back(oid);
  }
  // A vector comparison, so the order of the purposes counts too.
  EXPECT_EQ(purposes,
            (std::vector<std::string>{GNUTLS_KP_TLS_WWW_CLIENT, GNUTLS_KP_TLS_WWW_SERVER}));

  // Nothing but the two usage extensions: no alternative names, no basic constraints.
  std::vector<std::string> extensions;
  for (unsigned i = 0;; i++) {
    char oid[128];
    size_t size = sizeof oid;
    int rc = gnutls_x509_crt_get_extension_info(c, i, oid, &size, nullptr);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    ASSERT_EQ(rc, 0);
    extensions.emplace_back(oid);
  }
  // The object identifiers of key usage and extended key usage, in the order they stand in the
  // certificate.
  EXPECT_EQ(extensions, (std::vector<std::string>{"2.5.29.15", "2.5.29.37"}));

  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(c), GNUTLS_SIGN_EDDSA_ED25519);
  auto key = ed25519KeyOf(c);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, pubOf(kPub));
  unsigned status = 0;
  gnutls_x509_crt_t self[1] = {c};
  // The certificate is offered as its own issuer. It has no basic constraints and so is not marked
  // as a CA; without the flag GnuTLS would reject it as a signer.
  ASSERT_EQ(gnutls_x509_crt_verify(c, self, 1, GNUTLS_VERIFY_DISABLE_CA_SIGN, &status), 0);
  // A return of 0 above only says that the verification ran. The verdict is in the status bits,
  // where 0 means nothing was found wrong.
  EXPECT_EQ(status, 0u) << "self-signature does not verify";
}

// ---- LoadIdentity ----

struct Paths {
  // `tmp` is the name a new key is written under first; a finished load must not leave it behind.
  std::string dir, key, tmp;
};

// Only puts names together and creates nothing, so a test can name a directory that LoadIdentity
// has yet to make.
Paths pathsIn(const std::string& dir) {
  return {dir, dir + "/device.key", dir + "/device.key.tmp"};
}

TEST(LoadIdentity, FreshDirectoryGetsAPlainKeyWithTheDefaultStoreAndNoSessionBus) {
  // Makes the outcome independent of the desktop the test runs on: with no bus to reach, the
  // default store declines and the key goes into the file.
  ScopedEnv noSessionBus(
      {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
  TempDir t;
  // Three levels that do not exist yet, so the load has to create the parents too.
  Paths p = pathsIn(t.path + "/a/b/data");
  auto store = makeDefaultKeyStore();
  auto first = LoadIdentity(p.dir, *store);
  ASSERT_TRUE(first) << first.error().text();

  // Directories are made with 0755 less the umask: 0755 under umask 022, 0700 under 077. The key
  // file below is 0600 in either case.
  EXPECT_EQ(modeOf(t.path + "/a") & 07777, 0755 & ~currentUmask());
  EXPECT_EQ(modeOf(p.dir) & 07777, 0755 & ~currentUmask());
  EXPECT_TRUE(S_ISREG(modeOf(p.key)));
  EXPECT_EQ(modeOf(p.key) & 07777, 0600u);
  // symlink_status looks at the name itself, so even a dangling link left there would fail the
  // check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.tmp)));
  std::string content = readFile(p.key);
  ASSERT_EQ(content.size(), 51u);
  EXPECT_TRUE(content.starts_with("plain1:"));
  // Skips the 7 characters of "plain1:"; what follows must be the seed half of the private key
  // just returned.
  auto seed = decodeBase64Std(std::string_view(content).substr(7));
  ASSERT_TRUE(seed);
  EXPECT_TRUE(std::equal(seed->begin(), seed->end(), (*first)->priv.begin()));

  // Now the file exists, so this load has to read it. Equal identities and unchanged content show
  // that no second key was made.
  auto second = LoadIdentity(p.dir, *store);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->id, (*first)->id);
  EXPECT_EQ((*second)->pub, (*first)->pub);
  EXPECT_EQ(readFile(p.key), content);
}

TEST(LoadIdentity, FreshDirectoryWithAWorkingStoreWritesOnlyTheReference) {
  TempDir t;
  Paths p = pathsIn(t.path);
  FakeKeyStore store;
  auto first = LoadIdentity(p.dir, store);
  ASSERT_TRUE(first) << first.error().text();
  std::string content = readFile(p.key);
  // 10 characters of "keychain1:", 7 of "device-" and 24 hex digits make 41. Offset 17 below is
  // where the digits start, and offset 10 where the item's name starts.
  ASSERT_EQ(content.size(), 41u) << content;
  EXPECT_TRUE(content.starts_with("keychain1:device-"));
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef", 17), std::string::npos);
  ASSERT_EQ(store.items.size(), 1u);
  EXPECT_EQ(store.items.begin()->first, content.substr(10));
  EXPECT_EQ(modeOf(p.key) & 07777, 0600u);

  auto second = LoadIdentity(p.dir, store);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->id, (*first)->id);
  // Still one add after two loads: the second took the seed out of the store and did not protect
  // it again.
  EXPECT_EQ(store.adds, 1);
}

TEST(LoadIdentity, ExistingContentIsReadOrRefusedAndNeverReplaced) {
  std::string valid = std::string(kPlain);
  std::string sixteen = "plain1:" + base64Std(std::vector<uint8_t>(16, 1));
  FakeKeyStore storeWithItem;
  storeWithItem.items["device-000000000000000000000001"] = kSeed;
  // One byte more than the 64 that unprotectKey offers the store, so reading it ends in -50.
  storeWithItem.items["device-00000000000000000000long"] = std::vector<uint8_t>(65, 1);
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // "" when the known identity is expected
    // The default fits the malformed contents; only the cases where the store fails to deliver
    // name another code.
    Code code = Code::Invalid;
  } cases[] = {
      {"plain", valid, ""},
      {"keychain", "keychain1:device-000000000000000000000001", ""},
      {"garbled", "garbage", "the device key could not be read: unknown key format"},
      {"empty", "", "the device key could not be read: unknown key format"},
      {"16-byte seed", sixteen, "the device key could not be read: wrong key length (16 bytes)"},
      {"trailing newline", valid + "\n",
       "the device key could not be read: illegal base64 data at input byte 44"},
      {"leading space", " " + valid, "the device key could not be read: unknown key format"},
      {"upper-case tag", "PLAIN1:" + valid.substr(7),
       "the device key could not be read: unknown key format"},
      {"unpadded", valid.substr(0, valid.size() - 1),
       "the device key could not be read: illegal base64 data at input byte 43"},
      {"missing keychain item", "keychain1:device-0000000000000000000000ff",
       "the device key could not be read: keychain item not readable (OSStatus -25300)",
       Code::Unavailable},
      {"oversized keychain item", "keychain1:device-00000000000000000000long",
       "the device key could not be read: keychain item not readable (OSStatus -50)",
       Code::Unavailable},
  };
  // In the base64 errors the position counts from after the tag: the 44 characters are bytes 0 to
  // 43, so a trailing newline is byte 44, and a missing '=' is noticed at byte 43.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    Paths p = pathsIn(t.path);
    writeFile(p.key, c.content);
    auto got = LoadIdentity(p.dir, storeWithItem);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ((*got)->id, kID);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got, FailsWith(c.code, c.error));
    }
    // Checked for successes and failures alike: overwriting an unreadable key would lose the
    // device's identity for good.
    EXPECT_EQ(readFile(p.key), c.content);
    EXPECT_EQ(modeOf(p.key) & 07777, 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.tmp)));
  }
  // The store is shared by the cases, so this one count shows that none of them tried to store a
  // new key.
  EXPECT_EQ(storeWithItem.adds, 0);
}

TEST(LoadIdentity, SpecialFileInPlaceOfTheKeyFailsAtOnceAndStays) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    bool (*still)(const fs::path&);
  } cases[] = {
      {"directory", [](const std::string& p) { fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    Paths p = pathsIn(t.path);
    c.make(p.key);
    FakeKeyStore store;
    // Opening a FIFO for reading normally blocks until a writer comes, so a careless open would
    // hang here rather than fail.
    auto got = LoadIdentity(p.dir, store);
    ASSERT_FALSE(got);
    EXPECT_THAT(got, FailsWith(Code::Io, "device.key: not a regular file"));
    EXPECT_TRUE(c.still(p.key));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.tmp)));
    EXPECT_EQ(store.adds, 0);
  }
}

TEST(LoadIdentity, DataDirectoryThatIsAFileFails) {
  TempDir t;
  std::string file = t.path + "/data";
  writeFile(file, "x");
  FakeKeyStore store;
  auto got = LoadIdentity(file, store);
  ASSERT_FALSE(got);
  // The failure is ENOTDIR, not a missing file, so it must surface as an error and not count as a
  // first start.
  EXPECT_THAT(got, FailsWith(Code::Io, "open device.key: Not a directory"));
  EXPECT_EQ(readFile(file), "x");
}

TEST(LoadIdentity, FailedWriteLeavesEverythingAsItWasAndTheNextOpenWorks) {
  ScopedEnv noSessionBus(
      {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
  TempDir t;
  Paths p = pathsIn(t.path);
  writeFile(p.dir + "/config.json", "{\"kept\": true}");
  fs::create_directory(p.tmp);  // fails the write even for root
  // With a file inside, the directory cannot be removed by a plain unlink or rmdir either, so the
  // obstacle stays in place.
  writeFile(p.tmp + "/inside", "x");
  auto store = makeDefaultKeyStore();
  auto got = LoadIdentity(p.dir, *store);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, Code::Io);
  EXPECT_EQ(got.error().text(), "create device.key.tmp: File exists");
  // No key file may appear after a failed write: the next open would take it for the device's key.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.key)));
  EXPECT_EQ(readFile(p.dir + "/config.json"), "{\"kept\": true}");
  EXPECT_EQ(readFile(p.tmp + "/inside"), "x");  // the write did not remove what was there

  // With the obstacle gone, the same directory must work without any other repair.
  fs::remove_all(p.tmp);
  auto again = LoadIdentity(p.dir, *store);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(modeOf(p.key) & 07777, 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.tmp)));
}

TEST(LoadIdentity, StaleTemporaryFileNeitherWidensNorRedirectsTheKey) {
  ScopedEnv noSessionBus(
      {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
  struct Case {
    std::string name;
    bool symlink;
  } cases[] = {{"leftover 0644 file", false}, {"symlink", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // The data directory is one level down, so that the link's target lies outside it.
    Paths p = pathsIn(t.path + "/data");
    fs::create_directory(p.dir);
    std::string target = t.path + "/elsewhere";
    writeFile(target, "target", 0644);
    if (c.symlink) {
      fs::create_symlink(target, p.tmp);
    } else {
      // If the leftover were reused instead of replaced, the key would inherit its 0644 and be
      // readable by others.
      writeFile(p.tmp, "stale", 0644);
    }
    auto store = makeDefaultKeyStore();
    auto got = LoadIdentity(p.dir, *store);
    ASSERT_TRUE(got) << got.error().text();
    // The key must be a regular file of its own, not the planted link under a new name.
    EXPECT_TRUE(S_ISREG(modeOf(p.key)));
    EXPECT_EQ(modeOf(p.key) & 07777, 0600u);
    EXPECT_TRUE(readFile(p.key).starts_with("plain1:"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.tmp)));
    // Content and mode are both checked: neither the write nor a mode change may have gone through
    // the link.
    EXPECT_EQ(readFile(target), "target");
    EXPECT_EQ(modeOf(target) & 07777, 0644u);
  }
}

}  // namespace
}  // namespace qmr
