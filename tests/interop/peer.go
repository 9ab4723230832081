// peer.go: the far end of the multiplexer interoperability tests. It runs HashiCorp's yamux
// (the Go library) over one loopback connection and plays one scenario against our C++
// implementation, which drives it through flags, commands on stdin and lines on stdout:
//
//	port N          (with -listen) the port it listens on
//	<step lines>    scenario progress the C++ side waits for
//	FAIL: reason    the scenario failed; exit status 1
//
// The dialling side is the multiplexer's client. -mode names the transport under the
// multiplexer: "plain" is the TCP connection itself; "tls" is TLS 1.3 from crypto/tls with an
// Ed25519 certificate of our own (key from -seed) and the same peer check as the C++ side
// (one Ed25519 certificate, device ID from the key, not our own, the -expect device if given,
// a device of -trust). In that mode the peer first prints
//
//	device ID       its own device ID
//
// and after the handshake
//
//	link ID         the link ID exported from the session
//	peer ID         the device ID of the other side
//
// The scenario "refused" expects the handshake to fail on either side and prints
// "refused: <error>" instead.
// The peer exits 0 once the scenario is done and the C++ side has closed the session.
package main

import (
	"bufio"
	"bytes"
	"crypto/ed25519"
	crand "crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base32"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"math/big"
	"math/rand"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

var (
	dialAddr   = flag.String("dial", "", "address to dial; this side is then the client")
	listenAddr = flag.String("listen", "", "address to listen on; prints 'port N'")
	mode       = flag.String("mode", "plain", "transport under the multiplexer: plain or tls")
	seedHex    = flag.String("seed", "", "tls: the 32-byte Ed25519 seed of this device, hex")
	trustList  = flag.String("trust", "", "tls: device IDs this device trusts, comma-separated")
	expectPeer = flag.String("expect", "", "tls: the device the dialler means to reach")
	scenario   = flag.String("scenario", "", "the scenario to play")
	window     = flag.Uint("window", 256*1024, "MaxStreamWindowSize")
	backlog    = flag.Int("backlog", 256, "AcceptBacklog")
	keepalive  = flag.Duration("keepalive", 0, "keep-alive interval; 0 turns it off")
	// Generous: under sanitizers and a loaded machine, 200 streams' frames queued at once may
	// take long to drain, and no scenario is about this limit.
	writeTimeout = flag.Duration("write-timeout", 60*time.Second, "ConnectionWriteTimeout")
	streams      = flag.Int("streams", 200, "streams to open")
	size         = flag.Int("size", 1<<20, "bytes per stream and direction")
	limit        = flag.Duration("limit", 120*time.Second, "the whole run")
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

func expect(cmd string) {
	select {
	case got, ok := <-commands:
		if !ok {
			fail("stdin ended while waiting for %q", cmd)
		}
		if got != cmd {
			fail("command %q, want %q", got, cmd)
		}
	case <-time.After(*limit):
		fail("no command %q", cmd)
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

// writePattern writes n bytes of the seed's pattern in pieces.
func writePattern(w io.Writer, seed uint64, n int) error {
	p := newPattern(seed)
	buf := make([]byte, 64*1024)
	for n > 0 {
		k := len(buf)
		if n < k {
			k = n
		}
		// Whole steps only, so that pieces join into the same sequence.
		p.fill(buf[:k])
		if _, err := w.Write(buf[:k]); err != nil {
			return err
		}
		n -= k
	}
	return nil
}

// checkPattern reads exactly n bytes and compares them with the seed's pattern.
func checkPattern(r io.Reader, seed uint64, n int) error {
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

func connect() (net.Conn, bool) {
	if *dialAddr != "" {
		c, err := net.DialTimeout("tcp", *dialAddr, 10*time.Second)
		if err != nil {
			fail("dial: %v", err)
		}
		return c, true
	}
	ln, err := net.Listen("tcp", *listenAddr)
	if err != nil {
		fail("listen: %v", err)
	}
	say("port %d", ln.Addr().(*net.TCPAddr).Port)
	c, err := ln.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	ln.Close()
	return c, false
}

// secure puts the transport of -mode under the multiplexer.
func secure(c net.Conn, dialled bool) net.Conn {
	switch *mode {
	case "plain":
		return c
	case "tls":
		return secureTLS(c, dialled)
	}
	fail("unknown mode %q", *mode)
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

func secureTLS(c net.Conn, dialled bool) net.Conn {
	var peer string
	cfg := &tls.Config{
		MinVersion:             tls.VersionTLS13,
		MaxVersion:             tls.VersionTLS13,
		Certificates:           []tls.Certificate{ownCertificate()},
		NextProtos:             []string{"qmr/1"},
		ServerName:             "qmr",
		SessionTicketsDisabled: true,
		InsecureSkipVerify:     true,                  // checkPeer decides
		ClientAuth:             tls.RequestClientCert, // so that checkPeer refuses a missing one
		VerifyPeerCertificate: func(rawCerts [][]byte, _ [][]*x509.Certificate) error {
			id, err := checkPeer(rawCerts)
			peer = id
			return err
		},
	}
	var tc *tls.Conn
	if dialled {
		tc = tls.Client(c, cfg)
	} else {
		tc = tls.Server(c, cfg)
	}
	c.SetDeadline(time.Now().Add(15 * time.Second))
	err := tc.Handshake()
	if err == nil && *scenario == "refused" {
		// A dialler the acceptor refuses finishes its handshake first; the alert comes next.
		var b [1]byte
		_, err = tc.Read(b[:])
		if err == nil {
			err = errors.New("read a byte")
		}
	}
	if *scenario == "refused" {
		say("refused: %v", err)
		os.Exit(0)
	}
	if err != nil {
		fail("handshake: %v", err)
	}
	c.SetDeadline(time.Time{})
	state := tc.ConnectionState()
	id, err := state.ExportKeyingMaterial("EXPORTER-qmr-link", nil, 8)
	if err != nil {
		fail("export: %v", err)
	}
	say("link %s", hex.EncodeToString(id))
	say("peer %s", peer)
	return tc
}

func main() {
	flag.Parse()
	go readCommands()
	time.AfterFunc(*limit, func() { fail("time limit %v passed", *limit) })
	if *mode == "tls" {
		setupIdentity()
	}

	raw, dialled := connect()
	conn := secure(raw, dialled)
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = *backlog
	cfg.EnableKeepAlive = *keepalive > 0
	if *keepalive > 0 {
		cfg.KeepAliveInterval = *keepalive
	}
	cfg.ConnectionWriteTimeout = *writeTimeout
	cfg.MaxStreamWindowSize = uint32(*window)
	cfg.LogOutput = ioutil.Discard
	var sess *yamux.Session
	var err error
	if dialled {
		sess, err = yamux.Client(conn, cfg)
	} else {
		sess, err = yamux.Server(conn, cfg)
	}
	if err != nil {
		fail("session: %v", err)
	}

	play, ok := scenarios[*scenario]
	if !ok {
		fail("unknown scenario %q", *scenario)
	}
	play(sess)
	// The C++ side ends the session; then we are done.
	<-sess.CloseChan()
	say("closed")
}

var scenarios = map[string]func(*yamux.Session){
	"echo":        echo,
	"open-echo":   openEcho,
	"bulk":        bulk,
	"halfclose":   halfClose,
	"backlog-go":  backlogGo,
	"backlog-cpp": backlogCpp,
	"goaway":      goAway,
	"idle":        idle,
	"refused":     nil, // ends in secure()
}

// echo: every stream the C++ side opens is echoed until its FIN, then closed.
func echo(sess *yamux.Session) {
	say("ready")
	go func() {
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				return
			}
			go func() {
				io.Copy(s, s)
				s.Close()
			}()
		}
	}()
}

// openEcho: -streams streams at once, each sending -size random bytes that the C++ side
// echoes; the echo must hash the same.
func openEcho(sess *yamux.Session) {
	var wg sync.WaitGroup
	errs := make(chan error, *streams)
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			s, err := sess.OpenStream()
			if err != nil {
				errs <- fmt.Errorf("open %d: %v", i, err)
				return
			}
			defer s.Close()
			data := make([]byte, *size)
			rand.New(rand.NewSource(int64(i))).Read(data)
			sent := sha256.Sum256(data)
			go s.Write(data)
			h := sha256.New()
			if _, err := io.CopyN(h, s, int64(*size)); err != nil {
				errs <- fmt.Errorf("stream %d: %v", s.StreamID(), err)
				return
			}
			if !bytes.Equal(h.Sum(nil), sent[:]) {
				errs <- fmt.Errorf("stream %d: echo hashes differently", s.StreamID())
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

// bulk: one stream the C++ side opens carries -size bytes each way at once.
func bulk(sess *yamux.Session) {
	say("ready")
	s, err := sess.AcceptStream()
	if err != nil {
		fail("accept: %v", err)
	}
	werr := make(chan error, 1)
	go func() { werr <- writePattern(s, 2, *size) }()
	if err := checkPattern(s, 1, *size); err != nil {
		fail("read: %v", err)
	}
	if err := expectEOF(s); err != nil {
		fail("after the data: %v", err)
	}
	if err := <-werr; err != nil {
		fail("write: %v", err)
	}
	s.Close()
	say("bulk ok")
}

// waitNoStreams waits until the session has freed every stream (both FINs seen).
func waitNoStreams(sess *yamux.Session) {
	deadline := time.Now().Add(*limit)
	for sess.NumStreams() != 0 {
		if time.Now().After(deadline) {
			fail("%d streams left", sess.NumStreams())
		}
		time.Sleep(time.Millisecond)
	}
}

// halfClose: first the C++ side asks on a stream it opened and half-closes, we answer after
// its FIN; then we ask on one we open and close it, and it answers after our FIN.
func halfClose(sess *yamux.Session) {
	say("ready")
	s, err := sess.AcceptStream()
	if err != nil {
		fail("accept: %v", err)
	}
	if err := checkPattern(s, 1, *size); err != nil {
		fail("question: %v", err)
	}
	if err := expectEOF(s); err != nil {
		fail("question end: %v", err)
	}
	if err := writePattern(s, 2, *size); err != nil {
		fail("answer: %v", err)
	}
	s.Close()

	t, err := sess.OpenStream()
	if err != nil {
		fail("open: %v", err)
	}
	if err := writePattern(t, 3, *size); err != nil {
		fail("our question: %v", err)
	}
	t.Close()
	// This library's Read after its own Close reports EOF whenever nothing is buffered, so
	// read the answer once the stream is gone from the table: then all of it has arrived.
	waitNoStreams(sess)
	if err := checkPattern(t, 4, *size); err != nil {
		fail("their answer: %v", err)
	}
	if err := expectEOF(t); err != nil {
		fail("their answer end: %v", err)
	}
	say("streams %d", sess.NumStreams())
}

// backlogGo: with -backlog 4 we accept nothing until told; the C++ side's fifth stream is
// refused. Then the four are accepted and each echoes one byte.
func backlogGo(sess *yamux.Session) {
	say("ready")
	expect("accept")
	for i := 0; i < 4; i++ {
		s, err := sess.AcceptStream()
		if err != nil {
			fail("accept: %v", err)
		}
		var b [1]byte
		if _, err := io.ReadFull(s, b[:]); err != nil {
			fail("stream %d: %v", s.StreamID(), err)
		}
		if _, err := s.Write(b[:]); err != nil {
			fail("stream %d: %v", s.StreamID(), err)
		}
		s.Close()
	}
	say("accepted 4")
}

// backlogCpp: we open 257 streams the C++ side does not accept: the last is refused. Then
// it accepts the others, each echoing one byte.
func backlogCpp(sess *yamux.Session) {
	var opened []*yamux.Stream
	for i := 0; i < 257; i++ {
		s, err := sess.OpenStream()
		if err != nil {
			fail("open %d: %v", i, err)
		}
		opened = append(opened, s)
	}
	last := opened[256]
	last.SetReadDeadline(time.Now().Add(*limit))
	var b [1]byte
	if _, err := last.Read(b[:]); !errors.Is(err, yamux.ErrConnectionReset) {
		fail("stream %d: want a reset, got %v", last.StreamID(), err)
	}
	say("reset %d", last.StreamID())
	for i, s := range opened[:256] {
		b[0] = byte(i)
		if _, err := s.Write(b[:]); err != nil {
			fail("stream %d: %v", s.StreamID(), err)
		}
	}
	for i, s := range opened[:256] {
		if _, err := io.ReadFull(s, b[:]); err != nil || b[0] != byte(i) {
			fail("stream %d: %v, byte %d", s.StreamID(), err, b[0])
		}
		s.Close()
	}
	say("echoed 256")
}

// goAway: we accept one stream and echo on it, send GoAway, and learn of the C++ side's.
func goAway(sess *yamux.Session) {
	say("ready")
	s, err := sess.AcceptStream()
	if err != nil {
		fail("accept: %v", err)
	}
	go func() {
		io.Copy(s, s)
		s.Close()
	}()
	if err := sess.GoAway(); err != nil {
		fail("go away: %v", err)
	}
	say("goaway sent")
	expect("theirs sent")
	// The answer to a ping comes after every frame sent before it: their GoAway included.
	rtt, err := sess.Ping()
	if err != nil {
		fail("ping: %v", err)
	}
	if _, err := sess.OpenStream(); err != yamux.ErrRemoteGoAway {
		fail("open after their GoAway: %v", err)
	}
	say("refused, ping %v", rtt > 0)
}

// idle: nothing but the session; the C++ side stops this process and watches its
// keep-alive fail.
func idle(sess *yamux.Session) {
	say("ready")
}
