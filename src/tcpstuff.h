// tcpstuff: the program's whole contact with the network.
//
// A TCP connection to a server given as an IPv4 or IPv6 address or a host
// name, and a service name or a port, the sending of one formatted protocol
// line, the reading of one reply line, and this machine's canonical name and
// domain. The descriptor and the address record belong to the caller. The
// module keeps two buffers for the connection in use: what one read took
// beyond the line that getline returned (the next call's), and the lines
// sent with kMoreFollows that wait for the next one. Both end with the
// connection: init_connection starts them anew and stoptls ends them.
#ifndef EMAILALERT_TCPSTUFF_H
#define EMAILALERT_TCPSTUFF_H

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

// Capacity of sendstring's format buffer, terminator included. A longer
// formatted text is cut to this capacity less 1 characters.
constexpr int kFormatBytes = 26000;

// How long one reply may take, counted for the whole reply (RFC 5321 section
// 4.5.3.2 gives servers five minutes). A reader that reaches it gives up.
constexpr int kReplyTimeoutSeconds = 300;

// How long one connection attempt may take before it counts as failed, like
// a refused one (Postfix's smtp_connect_timeout). Without it a server whose
// firewall drops the SYN holds each attempt for the kernel's SYN retries,
// about two minutes.
constexpr int kConnectTimeoutSeconds = 30;

// The port when the services database has no entry for the service: 25,
// IANA's port for SMTP (RFC 5321 section 4.5.4.2). Minimal and container
// images often come without /etc/services.
constexpr in_port_t kSmtpPort = 25;

// How long the look-up of this host's canonical name may take. A host
// database that asks a DNS server which never answers takes 10 s and more
// (two tries of the resolver's 5 s); a relay drops an idle client after 10 s
// under stress, so the name is looked up before connecting, within this.
constexpr int kNameLookupSeconds = 5;

// init_connection results besides a descriptor.
constexpr int kNoSocket = -1;       // socket() failed for every address; perror("socket") has written why
constexpr int kNotConnected = -3;   // both connection attempts failed
constexpr int kNoSuchRelay = -4;    // the relay's name does not exist, or has no address
constexpr int kRelayLookupFailed = -5;  // the relay's name could not be looked up (no answer in time)

// A flag for sendstring: more lines follow before a reply is awaited, so
// they wait in the send buffer and leave together with the next line sent
// without it. The bytes on the wire are the same.
constexpr int kMoreFollows = MSG_MORE;

// The connection's read buffer: one read takes what the relay has sent, a
// whole reply of any usual size (an EHLO reply of 20 lines is some 500
// bytes), and the lines are cut from it.
constexpr int kReadBufferBytes = 4096;
// The send buffer, where the lines that more follow wait: a mail's header
// and its longest body leave in one send.
constexpr int kSendBufferBytes = 16384;

// Start hook of one dialogue: 0 when the network may be used. Always 0 here.
int startwinsockets();

// Stop hook of one dialogue. Does nothing here.
void stopwinsockets();

// Connects to `server` on `port` (1 to 65535), else (0) on that of
// `service` in the services database (protocol "tcp"), or kSmtpPort when the
// database has no such entry; the service's port is looked up at the first
// connection of the process and kept. `server` is a dotted IPv4 address, an
// IPv6 address (bare or in brackets) or a host name, whose addresses
// lookuprelay gave (it is looked up here when lookuprelay last looked up
// another name); any other text gives INADDR_NONE, and the attempt goes
// there.
// Fills `addr` with exactly family, port and address, every other byte zero.
// Makes at most two attempts, and pauses 1 second after each failed
// attempt, the last included. An attempt races the addresses (RFC 8305):
// each on a socket of its own (an address for which socket() fails is
// passed over), the next one's connect 250 ms after the one before while
// none has connected (at once after a failure); the first that connects
// wins, and the others are closed. One that failed, or lost to a later
// one, goes last until the next lookuprelay. A connection that has not
// connected within kConnectTimeoutSeconds (or what setconnecttimeout set)
// fails like a refused one. The descriptor returned is in blocking mode.
// A send on it that the peer does not take within the reply time-out fails.
// Returns the connected descriptor (0 or more), kNoSocket, kNotConnected
// (also at once, without a further attempt, once the stop flag is set), or
// what the look-up of the relay's name gave: kNoSuchRelay or
// kRelayLookupFailed. Only the sockets of failed attempts are closed here.
// With `hurriedms` above 0 (another relay remains to take the mail) it makes
// one attempt only, whose addresses together have that many milliseconds at
// most (and no more than their own deadlines), and no pause after it: the
// caller moves on at once.
int init_connection(const char* server, const char* service, int port, sockaddr_storage* addr, int hurriedms = 0);

// Looks the relay's host name up (getaddrinfo, IPv4 and IPv6, in its order)
// and keeps its first addresses for init_connection, which connects to them
// until the next look-up. The look-up runs in a thread of its own within
// kNameLookupSeconds, as getmachinename's, and a stop ends the wait; a
// late one is abandoned, never waited for. Returns 0;
// kNoSuchRelay when the name does not exist (EAI_NONAME) or has no address;
// kRelayLookupFailed when it failed otherwise or ran out of time.
int lookuprelay(const char* name);

// The addresses that init_connection would try for `server`, in its
// order, as text joined by commas (those that fit `size`), into `dest`;
// a name is looked up as init_connection would. Returns their count, or
// kNoSuchRelay or kRelayLookupFailed (then `dest` is empty).
int relayaddresstext(const char* server, char* dest, int size);

// The address and port of connection `s`'s peer, "192.0.2.25:25" or
// "[2001:db8::25]:587", into `dest`: 1, or 0 when it has none.
int peeraddresstext(int s, char* dest, int size);

// What the text names: kRelayAddress for an IPv4 address (as inet_aton
// reads it) or an IPv6 address, bare or in brackets; kRelayName for a host
// name, which lookuprelay looks up; 0 for anything else.
constexpr int kRelayAddress = 1;
constexpr int kRelayName = 2;
int relaykind(const char* text);

// The number at the start of `text` as a TCP port, 1 to 65535 (decimal
// digits, no sign): the port, with `end` (when not null) just after its
// digits; 0 for any other text.
int portnumber(const char* text, const char** end);

// The run's clock in milliseconds: monotonic, and counting the time the
// machine was suspended (CLOCK_BOOTTIME), so that a deadline is one of the
// world's time. Every wait and deadline of the program reads it.
long long clockms();
constexpr long long kMillisPerSecond = 1000;  // clockms's units in a second

// The system's error of the last init_connection that failed: errno of its
// socket() (kNoSocket) or of its last connect() (kNotConnected; ETIMEDOUT
// past the connect deadline, EINTR for a stop). 0 after one that connected.
int connectionerror();

// The address that the last init_connection's last failed connect() was
// for ("" when none failed), and the port it connected to or tried.
const char* connectionaddress();
int connectionport();

// Makes every wait of the transport end when `*flag` is set (a stop signal
// came): a connection attempt, a reply line, a send and the name look-up
// give up within kStopCheckMs of it, as if the time had run out, and no
// further connection is attempted. The flag belongs to the caller, who sets
// it from a signal handler; null: waits end only at their deadlines.
void setstopflag(const volatile sig_atomic_t* flag);

// 1 once the stop flag is set, else 0.
int stoprequested();

// What the stop flag holds: 0 before a stop, else its caller's value (the
// signal's number, as EmailAlert sets it).
int stopsignal();

// Ends every later wait of the transport (a connection, its attempts and
// their pauses, a name's look-up, a line, a send, a TLS handshake) by the
// point `atms` on the run's clock (clockms) at the latest, as if its own
// time had run out, so that a caller bounds a whole exchange of several
// steps; 0 or less: each wait has its own deadline alone again. Returns
// the deadline it replaces (0: none), for a caller within another's
// exchange to put back.
long long setexchangedeadline(long long atms);

// 1 when connection `s` holds bytes that no read has taken yet: in the read
// buffer, or waiting on the socket. Else 0. Takes none of them.
int pendingdata(int s);

// How soon a wait notices the stop flag, at the latest.
constexpr int kStopCheckMs = 200;

// Sets the connection time-out in milliseconds (tests shorten it); a value
// of 0 or less restores kConnectTimeoutSeconds.
void setconnecttimeout(int milliseconds);

// Formats like printf into a buffer of kFormatBytes (a longer text is cut)
// and sends it with one sendstring1. Adds no line end. Returns what
// sendstring1 returns, or -1 when the format itself fails.
int sendstring(int s, int flags, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Sends `text` without its NUL. With kMoreFollows in `flags` (and room in
// the send buffer, kSendBufferBytes with what waits there) it is only
// gathered; otherwise what was gathered and the text go out together, in
// one send where they fit, whole and within the reply time-out. Returns
// the bytes of `text` taken, or -1 when they or what was gathered before
// them did not all go out. A connection that the peer has dropped makes it
// fail with -1; it never raises SIGPIPE. Sends nothing and returns -1 once
// the stop flag is set.
int sendstring1(int s, const char* text, int flags);

// Speaks TLS on connection `s` from now on: the handshake with the relay
// `relay` (its address or host name, as init_connection took it) within the
// reply time-out, trusting the PEM bundle `cafile`, or, when `pin` is not
// null, the one certificate whose DER form has that SHA-256 (32 bytes). See
// tlslayer.h for the checks. A byte that the relay sent after the reply
// that began it (in the read buffer or waiting on the socket) ends it before
// the handshake (RFC 3207 section 4.2): "the relay sent data after its
// STARTTLS reply". Every later sendstring, sendstring1 and getline on `s`
// goes through the session. Returns 0, or -1 with starttlsreason(); the
// session is gone then.
int starttls(int s, const char* relay, const char* cafile, const unsigned char* pin);

// Why the last starttls failed, such as "certificate verify failed:
// hostname mismatch (smtp.example.com)".
const char* starttlsreason();

// Ends the TLS session of `s`, if any, before the caller closes it, and
// what the buffers hold of the connection (wiped, after TLS). The next starttls with the same
// relay and trust resumes the session where it can.
void stoptls(int s);

// Forgets what TLS kept between connections (the end of a run).
void forgettls();

// 1 when this build speaks TLS, else 0; and the TLS library's version
// ("none" without one).
int hastls();

// Makes the TLS library ready (tlsload): 0, or -1 with starttlsreason()
// naming the library and the package that brings it.
int loadtls();
const char* tlslibrary();

// Reads one line into `line` (capacity `size`), without its CR and LF: every
// CR of the line is removed, and characters beyond size - 1 are dropped while
// the line is still taken up to and including its LF. One read of the
// connection takes what is there (kReadBufferBytes at most); what follows
// the line waits in the read buffer for the next call. Waits at most
// kReplyTimeoutSeconds (or what setreplytimeout set) for the whole line.
// Returns 0 for a line ended by LF; -1 when the connection ended, failed or
// the time ran out, with what had arrived left in `line`.
// (An overload of the C library's getline, with which it shares only the name.)
int getline(int s, char* line, int size);

// A point in time on the run's clock (clockms), in milliseconds.
using replydeadline_t = long long;

// The deadline of a reply that starts now: now plus `timeouts` times the
// reply time-out (capped by capreplies).
replydeadline_t replydeadline(int timeouts = 1);

// Caps the reply time-out, for every reply and TLS handshake from now on,
// at `milliseconds`; 0 or less: no cap. Returns the cap it replaces (0:
// none), for the caller to put back.
long long capreplies(long long milliseconds);

// 1 when the transport's last wait (a line, a byte, a send's, a handshake's
// step) ended because its deadline, or the exchange's, had passed; else 0.
int waitexpired();

// getline with a deadline that the caller fixed, so that the lines of one
// reply share it.
int getlineuntil(int s, char* line, int size, replydeadline_t deadline);

// Reads exactly `n` bytes into `dest` (no terminator added), through the
// read buffer that getline uses, so that lines and bytes can follow each
// other on one connection (an HTTP response's header and its body), all
// within `deadline`. Returns `n`; fewer when the peer ended the connection
// in order first (over TLS: with its close_notify); -1 when it failed, the
// time ran out or a stop came.
int readbytesuntil(int s, char* dest, int n, replydeadline_t deadline);

// Sets the reply time-out in milliseconds (tests shorten it); a value of 0 or
// less restores kReplyTimeoutSeconds.
void setreplytimeout(int milliseconds);

// Readiness poll that never waits: 0 when the descriptor is rejected (closed,
// invalid) or the poll fails, otherwise 1, also when nothing is waiting yet.
int isreadible(int s);

// 1 when `text` is a host name: labels of letters, digits and hyphens,
// none empty, joined by single dots (RFC 1123 section 2.1). Else 0.
int ishostname(const char* text);

// Writes this host's canonical name (the host database's official name for
// the name gethostname gives) into `dest`, cut to size - 1 characters. The
// look-up runs in a thread of its own and takes at most kNameLookupSeconds
// (or what setnamelookuptimeout set); a look-up that is late, or a stop,
// leaves it behind, never waited for. A host without an entry, or whose
// look-up is late,
// gives the name gethostname gave. Only a host name (ishostname) is taken
// from either; a host without one gives "localhost": the result is never
// empty and never holds a byte outside a host name's.
void getmachinename(char* dest, int size);

// Sets the name look-up's deadline in milliseconds (tests shorten it); a
// value of 0 or less restores kNameLookupSeconds.
void setnamelookuptimeout(int milliseconds);

// Writes the address literal of the local end of connection `s`, as HELO
// carries it for a host without a domain name (RFC 5321 sections 4.1.1.1
// and 4.1.3): "[192.0.2.10]" or "[IPv6:2001:db8::10]", cut to size - 1
// characters. Returns 1, or 0 when the socket has no IP local address (then
// `dest` is empty).
int getaddressliteral(int s, char* dest, int size);

// Writes the text after the first dot of the canonical name into `dest`, cut
// to size - 1 characters; a name without a dot gives itself.
void getdomainname1(char* dest, int size);

// Writes this machine's IPv4 address in dotted form into `dest` (at most
// size - 1 characters): the address of the interface `preferred` when it has
// one, else the first IPv4 address, in the order getifaddrs lists them, of an
// interface that is up and is not loopback. Empty when there is none.
// Returns 1 when an address was written, else 0.
int getinterfaceaddress(const char* preferred, char* dest, int size);

#endif
