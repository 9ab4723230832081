// quic_peer.go: the far end of the QUIC link interoperability tests. It runs quic-go over
// loopback UDP with the link security both sides use (TLS 1.3, ALPN "qmr/1", server name "qmr",
// an Ed25519 certificate of its own both ways, the same peer check as the C++ side) and plays
// one scenario against our C++ implementation, which drives it through flags, commands on stdin
// and lines on stdout:
//
//	device ID       its own device ID (first)
//	port N          (with -listen) the UDP port it listens on
//	link ID         after the handshake: the link ID exported from the session
//	peer ID         the device ID of the other side
//	<step lines>    scenario progress the C++ side waits for
//	closed HOW      how the connection ended (see describe)
//	FAIL: reason    the scenario failed; exit status 1
//
// The scenario "refused" expects the handshake to fail on either side and prints
// "refused: <error>" instead; the peer then stays until its stdin ends, so that the connection
// close it sent reaches the other side. With -hangup the peer closes the connection itself
// (application code 0) once its scenario is done; otherwise it waits for the other side to.
// The peer exits 0 once the scenario is done and the connection has ended.
//
// The small helpers (pattern, device ID, certificate, peer check) repeat peer.go's on purpose:
// each peer is one file that `go build` takes alone.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/ed25519"
	crand "crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base32"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"hash"
	"io"
	"math/big"
	"math/rand"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
)

var (
	dialAddr   = flag.String("dial", "", "UDP address to dial; this side is then the client")
	listenAddr = flag.String("listen", "", "UDP address to listen on; prints 'port N'")
	seedHex    = flag.String("seed", "", "the 32-byte Ed25519 seed of this device, hex")
	certMode   = flag.String("cert", "own", "certificate to present: own, rsa (a new RSA key's), none")
	trustList  = flag.String("trust", "", "device IDs this device trusts, comma-separated")
	expectPeer = flag.String("expect", "", "the device the dialler means to reach")
	alpn       = flag.String("alpn", "qmr/1", "the one ALPN protocol offered")
	scenario   = flag.String("scenario", "", "the scenario to play")
	streams    = flag.Int("streams", 200, "streams to open")
	size       = flag.Int("size", 1<<20, "bytes per stream and direction")
	idle       = flag.Duration("idle", 45*time.Second, "MaxIdleTimeout")
	keepalive  = flag.Duration("keepalive", 0, "KeepAlivePeriod; 0 turns it off")
	retry      = flag.Bool("retry", false, "listener: validate every client's address by a Retry")
	cidLen     = flag.Int("cidlen", 0, "dialler: connection ID length (0: quic-go's default)")
	hangup     = flag.Bool("hangup", false, "close the connection (code 0) after the scenario")
	limit      = flag.Duration("limit", 120*time.Second, "the whole run")
)

var outMu sync.Mutex

func say(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(os.Stdout, format+"\n", args...)
}

func fail(format string, args ...interface{}) {
	say("FAIL: "+format, args...)
	os.Exit(1)
}

// commands delivers stdin lines; closed when stdin ends.
var commands = make(chan string, 16)

func readCommands() {
	sc := bufio.NewScanner(os.Stdin)
	for sc.Scan() {
		commands <- sc.Text()
	}
	close(commands)
}

// awaitStdinEnd returns once the C++ side has closed our stdin (commands are ignored).
func awaitStdinEnd() {
	for range commands {
	}
}

// pattern is the byte sequence both sides generate from a seed: xorshift64, 8 bytes a step,
// little-endian. Must match the C++ test's generator.
type pattern struct{ x uint64 }

func newPattern(seed uint64) *pattern { return &pattern{x: seed*0x9E3779B97F4A7C15 + 1} }

func (p *pattern) fill(b []byte) {
	for i := range b {
		if i%8 == 0 {
			p.x ^= p.x << 13
			p.x ^= p.x >> 7
			p.x ^= p.x << 17
		}
		b[i] = byte(p.x >> (8 * uint(i%8)))
	}
}

// writePattern writes n bytes of the seed's pattern in pieces, hashing what it sent.
func writePattern(w io.Writer, seed uint64, n int, h hash.Hash) error {
	p := newPattern(seed)
	buf := make([]byte, 64*1024)
	for n > 0 {
		k := len(buf)
		if n < k {
			k = n
		}
		// Whole steps only, so that pieces join into the same sequence.
		p.fill(buf[:k])
		h.Write(buf[:k])
		if _, err := w.Write(buf[:k]); err != nil {
			return err
		}
		n -= k
	}
	return nil
}

// checkPattern reads exactly n bytes, hashing them, and compares them with the seed's pattern.
func checkPattern(r io.Reader, seed uint64, n int, h hash.Hash) error {
	p := newPattern(seed)
	want := make([]byte, 64*1024)
	got := make([]byte, 64*1024)
	done := 0
	for done < n {
		k := len(want)
		if n-done < k {
			k = n - done
		}
		p.fill(want[:k])
		if _, err := io.ReadFull(r, got[:k]); err != nil {
			return fmt.Errorf("after %d bytes: %v", done, err)
		}
		h.Write(got[:k])
		if !bytes.Equal(got[:k], want[:k]) {
			return fmt.Errorf("bytes differ within [%d, %d)", done, done+k)
		}
		done += k
	}
	return nil
}

func expectEOF(r io.Reader) error {
	var b [1]byte
	n, err := r.Read(b[:])
	if n != 0 || err != io.EOF {
		return fmt.Errorf("want EOF, got %d bytes, %v", n, err)
	}
	return nil
}

var ownKey ed25519.PrivateKey

// deviceID is the device ID of a public key: the first 10 bytes of its SHA-256 in lower-case
// base32 without padding.
func deviceID(pub ed25519.PublicKey) string {
	sum := sha256.Sum256(pub)
	enc := base32.StdEncoding.WithPadding(base32.NoPadding)
	return strings.ToLower(enc.EncodeToString(sum[:10]))
}

// setupIdentity derives the key from -seed and prints the device ID.
func setupIdentity() {
	seed, err := hex.DecodeString(*seedHex)
	if err != nil || len(seed) != ed25519.SeedSize {
		fail("bad -seed %q", *seedHex)
	}
	ownKey = ed25519.NewKeyFromSeed(seed)
	say("device %s", deviceID(ownKey.Public().(ed25519.PublicKey)))
}

func ownCertificate() tls.Certificate {
	pub := ownKey.Public().(ed25519.PublicKey)
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: deviceID(pub)},
		NotBefore:    time.Now().Add(-24 * time.Hour),
		NotAfter:     time.Now().Add(20 * 365 * 24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth, x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(crand.Reader, tmpl, tmpl, pub, ownKey)
	if err != nil {
		fail("certificate: %v", err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: ownKey}
}

// rsaCertificate is a self-signed certificate of a fresh RSA key: not a device's.
func rsaCertificate() tls.Certificate {
	key, err := rsa.GenerateKey(crand.Reader, 2048)
	if err != nil {
		fail("rsa key: %v", err)
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "rsa"},
		NotBefore:    time.Now().Add(-24 * time.Hour),
		NotAfter:     time.Now().Add(20 * 365 * 24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth, x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(crand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		fail("certificate: %v", err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

// checkPeer is the peer check both sides run instead of chain validation.
func checkPeer(rawCerts [][]byte) (string, error) {
	if len(rawCerts) != 1 {
		return "", errors.New("expected exactly one certificate")
	}
	cert, err := x509.ParseCertificate(rawCerts[0])
	if err != nil {
		return "", err
	}
	pub, ok := cert.PublicKey.(ed25519.PublicKey)
	if !ok {
		return "", errors.New("not an Ed25519 key")
	}
	id := deviceID(pub)
	if bytes.Equal(pub, ownKey.Public().(ed25519.PublicKey)) {
		return "", errors.New("connected to itself")
	}
	if *expectPeer != "" && id != *expectPeer {
		return "", fmt.Errorf("expected device %s, got %s", *expectPeer, id)
	}
	for _, t := range strings.Split(*trustList, ",") {
		if t == id {
			return id, nil
		}
	}
	return "", errors.New("device is not on this account")
}

// refused reports a failed handshake in the "refused" scenario and stays until stdin ends;
// in any other scenario the failure fails the run.
func refused(err error) {
	if *scenario != "refused" {
		fail("handshake: %v", err)
	}
	say("refused: %v", err)
	awaitStdinEnd()
	os.Exit(0)
}

// tlsConfig is the link security of both sides; the peer check's verdict on the other side's
// certificate is stored in *peer.
func tlsConfig(peer *string) *tls.Config {
	cfg := &tls.Config{
		MinVersion:             tls.VersionTLS13,
		MaxVersion:             tls.VersionTLS13,
		NextProtos:             []string{*alpn},
		ServerName:             "qmr",
		SessionTicketsDisabled: true,
		InsecureSkipVerify:     true, // checkPeer decides
		ClientAuth:             tls.RequireAnyClientCert,
		VerifyPeerCertificate: func(rawCerts [][]byte, _ [][]*x509.Certificate) error {
			id, err := checkPeer(rawCerts)
			if err != nil && *listenAddr != "" {
				// A listener hears nothing more of a connection whose handshake it failed: report
				// here, and let the handshake send its alert (the peer exits when stdin ends).
				if *scenario != "refused" {
					fail("handshake: %v", err)
				}
				say("refused: %v", err)
			}
			*peer = id
			return err
		},
	}
	switch *certMode {
	case "own":
		cfg.Certificates = []tls.Certificate{ownCertificate()}
	case "rsa":
		cfg.Certificates = []tls.Certificate{rsaCertificate()}
	case "none":
	default:
		fail("unknown -cert %q", *certMode)
	}
	return cfg
}

func quicConfig() *quic.Config {
	return &quic.Config{
		MaxIdleTimeout:                 *idle,
		KeepAlivePeriod:                *keepalive,
		HandshakeIdleTimeout:           8 * time.Second,
		InitialStreamReceiveWindow:     1 << 20,
		MaxStreamReceiveWindow:         16 << 20,
		InitialConnectionReceiveWindow: 2 << 20,
		MaxConnectionReceiveWindow:     64 << 20,
		MaxIncomingStreams:             1000,
		MaxIncomingUniStreams:          -1,
		ConnectionIDLength:             *cidLen,
		RequireAddressValidation:       func(net.Addr) bool { return *retry },
	}
}

// connect dials or accepts one connection and checks its handshake.
func connect() quic.Connection {
	var peer string
	tlsConf := tlsConfig(&peer)
	var conn quic.Connection
	var err error
	ctx, cancel := context.WithTimeout(context.Background(), 15*time.Second)
	defer cancel()
	if *dialAddr != "" {
		conn, err = quic.DialAddrContext(ctx, *dialAddr, tlsConf, quicConfig())
		if err != nil {
			refused(err)
		}
	} else {
		ln, err := quic.ListenAddr(*listenAddr, tlsConf, quicConfig())
		if err != nil {
			fail("listen: %v", err)
		}
		say("port %d", ln.Addr().(*net.UDPAddr).Port)
		// No time-out here: a listener the C++ side never reaches (it refused our certificate)
		// waits for its stdin to end.
		if *scenario == "refused" {
			go func() {
				awaitStdinEnd()
				os.Exit(0)
			}()
		}
		conn, err = ln.Accept(context.Background())
		if err != nil {
			fail("accept: %v", err)
		}
	}
	if *scenario == "refused" {
		// A dialler the acceptor refuses completes its side of the handshake first; the
		// connection close comes next.
		select {
		case <-conn.Context().Done():
			_, err := conn.AcceptStream(context.Background())
			refused(err)
		case <-time.After(15 * time.Second):
			fail("the handshake was not refused")
		}
	}
	state := conn.ConnectionState().TLS
	if state.NegotiatedProtocol != *alpn {
		fail("ALPN %q", state.NegotiatedProtocol)
	}
	id, err := state.ExportKeyingMaterial("EXPORTER-qmr-link", nil, 8)
	if err != nil {
		fail("export: %v", err)
	}
	say("link %s", hex.EncodeToString(id))
	say("peer %s", peer)
	return conn
}

// describe says how a connection ended, from the error its calls return afterwards.
func describe(err error) string {
	var app *quic.ApplicationError
	var idleErr *quic.IdleTimeoutError
	var tr *quic.TransportError
	switch {
	case errors.As(err, &app) && app.Remote:
		return fmt.Sprintf("code %d", app.ErrorCode)
	case errors.As(err, &app):
		return fmt.Sprintf("by us, code %d", app.ErrorCode)
	case errors.As(err, &idleErr):
		return "idle"
	case errors.As(err, &tr):
		return fmt.Sprintf("transport error 0x%x", uint64(tr.ErrorCode))
	}
	return err.Error()
}

// The streams the other side opens, from the one task that accepts them; closed once the
// connection has ended, when connEnd holds the accept's error.
var (
	incoming = make(chan quic.Stream, 1024)
	connEnd  error
)

func acceptAll(conn quic.Connection) {
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			connEnd = err
			close(incoming)
			return
		}
		incoming <- s
	}
}

func nextStream() quic.Stream {
	select {
	case s, ok := <-incoming:
		if !ok {
			fail("the connection ended: %s", describe(connEnd))
		}
		return s
	case <-time.After(*limit):
		fail("no stream")
	}
	return nil
}

func main() {
	flag.Parse()
	go readCommands()
	time.AfterFunc(*limit, func() { fail("time limit %v passed", *limit) })
	setupIdentity()
	conn := connect()
	go acceptAll(conn)

	play, ok := scenarios[*scenario]
	if !ok {
		fail("unknown scenario %q", *scenario)
	}
	play(conn)
	if *hangup {
		conn.CloseWithError(0, "")
	}
	for range incoming {
		// Streams opened after the scenario are not read.
	}
	say("closed %s", describe(connEnd))
}

var scenarios = map[string]func(quic.Connection){
	"echo":       echo,
	"open-echo":  openEcho,
	"sequential": sequential,
	"bulk":       bulk,
	"close":      closeSeen,
	"idle":       idleScenario,
	"refused":    nil, // ends in connect()
}

func echoStream(s quic.Stream) {
	io.Copy(s, s)
	s.Close()
}

// echo: every stream the other side opens is echoed until its FIN, then closed; the
// scenario ends with the connection.
func echo(conn quic.Connection) {
	say("ready")
	for s := range incoming {
		go echoStream(s)
	}
}

// roundTrip sends -size random bytes from seed i on a fresh stream, half-closes, and checks
// that the echo hashes the same.
func roundTrip(conn quic.Connection, i int) error {
	ctx, cancel := context.WithTimeout(context.Background(), *limit)
	defer cancel()
	s, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return fmt.Errorf("open %d: %v", i, err)
	}
	data := make([]byte, *size)
	rand.New(rand.NewSource(int64(i))).Read(data)
	sent := sha256.Sum256(data)
	werr := make(chan error, 1)
	go func() {
		_, err := s.Write(data)
		if err == nil {
			err = s.Close()
		}
		werr <- err
	}()
	h := sha256.New()
	n, err := io.Copy(h, s)
	if err != nil {
		return fmt.Errorf("stream %d: %v", s.StreamID(), err)
	}
	if err := <-werr; err != nil {
		return fmt.Errorf("stream %d: write: %v", s.StreamID(), err)
	}
	if n != int64(*size) || !bytes.Equal(h.Sum(nil), sent[:]) {
		return fmt.Errorf("stream %d: echo of %d bytes hashes differently", s.StreamID(), n)
	}
	return nil
}

// openEcho: -streams streams at once, each a round trip of -size bytes the other side echoes.
func openEcho(conn quic.Connection) {
	var wg sync.WaitGroup
	errs := make(chan error, *streams)
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			if err := roundTrip(conn, i); err != nil {
				errs <- err
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	say("echoed %d", *streams)
}

// sequential: -streams round trips one after another, each on a fresh stream: the other side
// must keep granting streams as the old ones close.
func sequential(conn quic.Connection) {
	for i := 0; i < *streams; i++ {
		if err := roundTrip(conn, i); err != nil {
			fail("%v", err)
		}
	}
	say("sequential %d", *streams)
}

// bulk: one stream the other side opens carries -size bytes each way at once: the pattern of
// seed 1 towards us, of seed 2 back. Prints the SHA-256 of both.
func bulk(conn quic.Connection) {
	say("ready")
	s := nextStream()
	sent := sha256.New()
	werr := make(chan error, 1)
	go func() { werr <- writePattern(s, 2, *size, sent) }()
	got := sha256.New()
	if err := checkPattern(s, 1, *size, got); err != nil {
		fail("read: %v", err)
	}
	if err := expectEOF(s); err != nil {
		fail("after the data: %v", err)
	}
	if err := <-werr; err != nil {
		fail("write: %v", err)
	}
	s.Close()
	say("bulk got %x sent %x", got.Sum(nil), sent.Sum(nil))
}

// closeSeen: the other side writes on a stream and closes it at once. We read all of it and
// the end, then write until the other side's refusal to read arrives and report its code.
func closeSeen(conn quic.Connection) {
	say("ready")
	s := nextStream()
	n, err := io.Copy(io.Discard, s)
	if err != nil {
		fail("read: %v", err)
	}
	say("read %d then end", n)
	buf := make([]byte, 1024)
	s.SetWriteDeadline(time.Now().Add(*limit))
	for {
		_, err := s.Write(buf)
		if err == nil {
			continue
		}
		var se *quic.StreamError
		if errors.As(err, &se) {
			say("write refused, code %d", se.ErrorCode)
		} else {
			say("write: %v", err)
		}
		break
	}
}

// idleScenario: nothing but the connection; the C++ side stops this process and watches its
// idle limit end the link.
func idleScenario(conn quic.Connection) {
	say("ready")
}
