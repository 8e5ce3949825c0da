// tcpstuff: connections raced over a relay's addresses, the lines sent and
// read through one buffer per connection, TLS below them, the name look-ups
// in a thread with a deadline, and the waits that a stop ends.
#include "tcpstuff.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tlslayer.h"

namespace {

constexpr int kAttempts = 2;            // connection attempts at most
constexpr unsigned kPauseSeconds = 1;   // after each failed attempt, the last included
constexpr int kHostNameBytes = 200;     // gethostname's buffer
constexpr int kHostNameLimit = 199;     // the length passed to gethostname
constexpr char kLF = '\n';
constexpr char kCR = '\r';
constexpr char kFallbackHost[] = "localhost";
constexpr long long kNanosPerMilli = 1000000;
constexpr long long kMicrosPerMilli = 1000;
constexpr int kLargestPort = 65535;
constexpr int kDecimal = 10;
constexpr long long kLongestPollMs = INT_MAX;  // poll takes its time-out as an int
constexpr int kServiceNameBytes = 32;  // the service names this program asks for ("smtp")
// Addresses of a relay's name tried in turn: providers publish two to eight
// behind one name, and a relay that none of eight answers is down.
constexpr int kMostRelayAddresses = 8;
constexpr int kAddressBytes = 16;  // an IPv6 address; an IPv4 one takes the first 4
constexpr char kLookedUp = 'A';    // the look-up child's first byte: addresses follow
constexpr char kNoSuchName = 'N';  // the name does not exist
constexpr char kLookupFailed = 'F';
constexpr char kFamily4 = '4';
constexpr char kFamily6 = '6';
constexpr int kLookupReplyBytes = 1 + kMostRelayAddresses * (1 + kAddressBytes);

static_assert(kHostNameLimit < kHostNameBytes, "gethostname's name must stay terminated");

// The reply and connection time-outs in force; settings of the process, not
// of a connection.
long long replytimeoutms = kReplyTimeoutSeconds * kMillisPerSecond;
long long connecttimeoutms = kConnectTimeoutSeconds * kMillisPerSecond;
long long namelookupms = kNameLookupSeconds * kMillisPerSecond;
const volatile sig_atomic_t* stopflag;  // the caller's stop flag, or none
long long exchangedeadline;             // setexchangedeadline's, on the run's clock; 0: none
long long replycapms;                   // capreplies's; 0: none
bool expired;                           // the last wait ran out of time
int lasterror;                          // errno of the last failed socket() or connect()
char lastaddress[INET6_ADDRSTRLEN];     // the address that connect() failed for last
int lastport;                           // the port of the last init_connection, in host order
char tlsreasontext[kTlsReasonBytes];    // why the last starttls failed
bool quickackdue;                       // the first reply after a handshake is still to be read

// What the relay sent on connection `infd` and no line has taken yet:
// inbuf[inhead, intail). It ends with the connection.
char inbuf[kReadBufferBytes];
int inhead;
int intail;
int infd = -1;
// What sendstring1 gathered for connection `outfd`, not yet sent.
char outbuf[kSendBufferBytes];
int outused;
int outfd = -1;

// A new connection on `s`: nothing read, nothing gathered.
void startbuffers(int s) {
    infd = outfd = s;
    inhead = intail = outused = 0;
}

// The port of the service, looked up once: the services database does not
// change during a run, and musl reads the whole of /etc/services for each
// look-up.
char lookedupservice[kServiceNameBytes];
in_port_t lookedupport;  // in network byte order

// One address of the relay.
struct relayaddress {
    int family;  // AF_INET or AF_INET6
    unsigned char bytes[kAddressBytes];
    bool failed;  // its connect failed since the last look-up: tried last
};

// RFC 8305 section 5 (Happy Eyeballs): the next address's connect starts
// this long after the one before it if none has connected yet, as its
// "Connection Attempt Delay" recommends. A name whose first address drops
// the SYN (an IPv6 route to nowhere, a stale A record) then costs a
// quarter of a second, not the whole connect deadline.
constexpr long long kNextAddressMs = 250;

// The relay's name as lookuprelay last looked it up, what came of it, and
// its addresses in getaddrinfo's order (RFC 6724).
char relayname[kHostNameBytes];
int relaystate;  // 0: not looked up; 1: addresses; kNoSuchRelay or kRelayLookupFailed
relayaddress relayaddresses[kMostRelayAddresses];
int relaycount;

bool stopped() { return stopflag != nullptr && *stopflag != 0; }

// A deadline of the transport's, no later than the exchange's.
long long bounded(long long deadline) {
    return exchangedeadline > 0 && deadline > exchangedeadline ? exchangedeadline : deadline;
}

// Acknowledges what the next read takes at once rather than after the
// delayed-ACK timer. A relay whose Nagle holds its next segment (Postfix's
// second session ticket after a full handshake) until this end's ACK would
// otherwise wait some 40 ms each time. Linux clears it again after use; on
// a socket that is no TCP socket it does nothing.
void quickack(int s) {
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Waits until the socket is ready for `events` (POLLIN: it has data or has
// ended; POLLOUT: a connection in progress has come to an end, one way or the
// other) or the deadline passes. Returns 1 when it is ready, 0 when the time
// ran out, -1 on an error, when the descriptor is rejected (what isreadible
// reports as 0) or when the stop flag is set: one poll serves all, so a
// piece of a reply that is already there costs one poll.
int waitfor(int s, short events, long long deadline) {
    deadline = bounded(deadline);
    expired = false;
    for (;;) {
        if (stopped()) return -1;
        long long left = deadline - clockms();
        if (left <= 0) {
            expired = true;
            return 0;
        }
        long long slice = left > kLongestPollMs ? kLongestPollMs : left;
        if (stopflag != nullptr && slice > kStopCheckMs) slice = kStopCheckMs;
        pollfd p{s, events, 0};
        int r = poll(&p, 1, static_cast<int>(slice));
        if (r > 0) return (p.revents & POLLNVAL) ? -1 : 1;
        if (r < 0 && errno != EINTR) return -1;
    }
}

// Appends the n bytes at `piece` to the line without their CRs, as far as
// the line's capacity allows; `used` is the line's length.
void appendpiece(char* line, int size, int* used, const char* piece, int n) {
    for (int i = 0; i < n; ++i) {
        if (piece[i] == kCR) continue;
        if (*used < size - 1) line[(*used)++] = piece[i];
    }
    if (size > 0) line[*used] = '\0';
}


// The thread of a look-up: its stack, room for the C library's resolver
// and NSS modules with a margin over musl's default of 128 KiB (glibc's is
// 8 MiB), and the reply it leaves, the larger of a host name and
// kMostRelayAddresses addresses.
constexpr size_t kLookupStackBytes = 512 * 1024;
constexpr int kJobReplyBytes = kLookupReplyBytes > kHostNameBytes ? kLookupReplyBytes : kHostNameBytes;
constexpr int kHostEntryBytes = 2048;  // gethostbyname_r's buffer: the entry's names and addresses

// One name's look-up, shared by the caller and the thread that runs it.
// The thread fills `reply`, marks it done and writes a byte into the pipe;
// a caller whose deadline or stop came first lets go of it without a wait.
// The last of the two to let go frees it, and its pipe: the thread's write
// never meets a pipe without a reader. `holders` and `done` are read and
// written with the compiler's atomic built-ins (the static programs have
// no C++ library, and so no <atomic>).
struct lookupjob {
    int holders;  // 2 while the caller and the thread both hold it
    int done;     // 1 once `reply` and `used` are the look-up's
    int ends[2];
    bool canonical;  // the host's official name; else the relay's addresses
    char name[kHostNameBytes];
    char reply[kJobReplyBytes];
    int used;
};

void letgo(lookupjob* job) {
    if (__atomic_sub_fetch(&job->holders, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (job->ends[0] >= 0) close(job->ends[0]);
    if (job->ends[1] >= 0) close(job->ends[1]);
    free(job);
}

// The host database's official name for `host` into `dest`: its length
// (cut to `capacity`), 0 when there is none.
int canonicalreply(const char* host, char* dest, int capacity) {
    hostent entry{};
    hostent* found = nullptr;
    char buffer[kHostEntryBytes];
    int error = 0;
    if (gethostbyname_r(host, &entry, buffer, sizeof buffer, &found, &error) != 0 || found == nullptr ||
        found->h_name == nullptr)
        return 0;
    int n = static_cast<int>(strnlen(found->h_name, static_cast<size_t>(capacity)));
    memcpy(dest, found->h_name, static_cast<size_t>(n));
    return n;
}

// What getaddrinfo gives for `name`, IPv4 and IPv6 in its order, into
// `reply`: kLookedUp and the addresses, each its family and 16 bytes;
// kNoSuchName; or kLookupFailed. Returns the bytes written.
int addressreply(const char* name, char* reply) {
    int n = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int r = getaddrinfo(name, nullptr, &hints, &list);
    reply[n++] = r == 0 ? kLookedUp : r == EAI_NONAME ? kNoSuchName : kLookupFailed;
    for (const addrinfo* a = r == 0 ? list : nullptr; a != nullptr && n < kLookupReplyBytes; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            reply[n++] = kFamily4;
            memset(reply + n, 0, kAddressBytes);
            memcpy(reply + n, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, sizeof(in_addr));
            n += kAddressBytes;
        } else if (a->ai_family == AF_INET6) {
            reply[n++] = kFamily6;
            memcpy(reply + n, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, kAddressBytes);
            n += kAddressBytes;
        }
    }
    if (list != nullptr) freeaddrinfo(list);
    return n;
}

void* lookupthread(void* argument) {
    auto* job = static_cast<lookupjob*>(argument);
    job->used = job->canonical ? canonicalreply(job->name, job->reply, kHostNameBytes - 1)
                               : addressreply(job->name, job->reply);
    __atomic_store_n(&job->done, 1, __ATOMIC_RELEASE);
    char byte = 1;
    if (write(job->ends[1], &byte, 1) < 0) {
        // One byte into an empty pipe whose reader is open: it does not fail.
    }
    letgo(job);
    return nullptr;
}

// Starts the job's thread with every signal blocked in it, so that a stop
// signal always reaches the waiting caller. False when it cannot start.
bool startlookup(lookupjob* job) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kLookupStackBytes);
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, lookupthread, job);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return started == 0;
}

// Looks `name` up in a thread of its own, so that a look-up that hangs (a
// DNS server that never answers) costs at most the look-up deadline, and a
// stop ends the wait; a late one is abandoned, never waited for. No
// process is forked: getaddrinfo_a, which would do the same, is glibc's
// alone. Copies the reply (at most `capacity` bytes) into `dest` and
// returns its length; -1 when it came late, a stop came, or it could not
// start.
int lookup(const char* name, bool canonical, char* dest, int capacity) {
    auto* job = static_cast<lookupjob*>(calloc(1, sizeof(lookupjob)));
    if (job == nullptr) return -1;
    job->holders = 1;  // the caller's alone until the thread starts
    job->ends[0] = job->ends[1] = -1;
    job->canonical = canonical;
    snprintf(job->name, sizeof job->name, "%s", name);
    if (pipe2(job->ends, O_CLOEXEC) != 0) {
        letgo(job);
        return -1;
    }
    job->holders = 2;
    if (!startlookup(job)) {
        job->holders = 1;
        letgo(job);
        return -1;
    }
    long long deadline = bounded(clockms() + namelookupms);
    int used = -1;
    if (waitfor(job->ends[0], POLLIN, deadline) == 1 && __atomic_load_n(&job->done, __ATOMIC_ACQUIRE) != 0) {
        used = job->used < capacity ? job->used : capacity;
        memcpy(dest, job->reply, static_cast<size_t>(used));
    }
    letgo(job);
    return used;
}

// The host database's official name for `host`, looked up within the
// deadline. Returns 1 when a name came.
int lookupcanonical(const char* host, char* dest, int size) {
    int used = lookup(host, true, dest, size - 1);
    dest[used > 0 ? used : 0] = '\0';
    return used > 0 ? 1 : 0;
}

// The relay's addresses, looked up within the deadline. Returns what
// lookuprelay returns.
int lookupaddresses(const char* name) {
    relaycount = 0;
    char reply[kLookupReplyBytes];
    int used = lookup(name, false, reply, kLookupReplyBytes);
    if (used <= 0) return kRelayLookupFailed;
    if (reply[0] == kNoSuchName) return kNoSuchRelay;
    if (reply[0] != kLookedUp) return kRelayLookupFailed;
    for (int at = 1; at + 1 + kAddressBytes <= used && relaycount < kMostRelayAddresses; at += 1 + kAddressBytes) {
        relayaddress& a = relayaddresses[relaycount++];
        a.failed = false;
        a.family = reply[at] == kFamily6 ? AF_INET6 : AF_INET;
        memcpy(a.bytes, reply + at + 1, kAddressBytes);
    }
    return relaycount > 0 ? 0 : kNoSuchRelay;  // a name without an address reaches no relay either
}

// An IPv6 address, bare or in brackets.
bool parseipv6(const char* text, in6_addr* out) {
    char bare[INET6_ADDRSTRLEN + 2];
    size_t n = strlen(text);
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
        if (n - 2 >= sizeof bare) return false;
        memcpy(bare, text + 1, n - 2);
        bare[n - 2] = '\0';
        text = bare;
    }
    return inet_pton(AF_INET6, text, out) == 1;
}

// The addresses that `server` names: the one it is, or its name's.
// Returns their count, or kNoSuchRelay or kRelayLookupFailed.
int relaycandidates(const char* server, relayaddress* out) {
    in6_addr v6{};
    out[0] = relayaddress{};
    if (relaykind(server) != kRelayName) {
        if (parseipv6(server, &v6)) {
            out[0].family = AF_INET6;
            memcpy(out[0].bytes, &v6, sizeof v6);
            return 1;
        }
        // Never a host-name look-up for other text: bad text gives
        // INADDR_NONE, and the attempt goes there.
        out[0].family = AF_INET;
        in_addr_t a = inet_addr(server);
        memcpy(out[0].bytes, &a, sizeof a);
        return 1;
    }
    if (relaystate == 0 || strcmp(relayname, server) != 0) lookuprelay(server);
    if (relaystate != 1) return relaystate;
    // Those whose connect failed since the look-up go last, in their order.
    int n = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < relaycount; ++i)
            if (relayaddresses[i].failed == (pass == 1)) out[n++] = relayaddresses[i];
    return n;
}

// The record for `a` on `port` (network byte order): exactly family, port
// and address, every other byte zero. Returns its length.
socklen_t makerecord(const relayaddress& a, in_port_t port, sockaddr_storage* addr) {
    memset(addr, 0, sizeof *addr);
    if (a.family == AF_INET6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(addr);
        six->sin6_family = AF_INET6;
        six->sin6_port = port;
        memcpy(&six->sin6_addr, a.bytes, sizeof six->sin6_addr);
        return sizeof *six;
    }
    auto* four = reinterpret_cast<sockaddr_in*>(addr);
    four->sin_family = AF_INET;
    four->sin_port = port;
    memcpy(&four->sin_addr, a.bytes, sizeof four->sin_addr);
    return sizeof *four;
}

// The address `a` failed to connect: later connections until the next
// look-up try it last.
void markfailed(const relayaddress& a) {
    if (inet_ntop(a.family, a.bytes, lastaddress, sizeof lastaddress) == nullptr) lastaddress[0] = '\0';
    for (int i = 0; i < relaycount; ++i)
        if (relayaddresses[i].family == a.family && memcmp(relayaddresses[i].bytes, a.bytes, kAddressBytes) == 0)
            relayaddresses[i].failed = true;
}

// A connection attempt under way.
struct pendingconnect {
    int fd;
    long long deadline;  // its own connect deadline
    int index;           // into the candidates
};

// One attempt at the candidates: the connects under way, and what came of
// those that ended.
struct race {
    const relayaddress* candidates;
    int count;
    in_port_t port;
    pendingconnect pending[kMostRelayAddresses];
    sockaddr_storage records[kMostRelayAddresses];
    int open;        // connects under way, in pending[0, open)
    int next;        // the next candidate to start
    int nosocket;    // candidates whose socket() failed
    int winner;      // the pending connect that connected; -1: none yet
    long long nextstart;
};

// Starts the next candidate's connect.
void startnext(race& r, long long now) {
    int i = r.next++;
    int s = socket(r.candidates[i].family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        lasterror = errno;
        ++r.nosocket;
        return;
    }
    socklen_t length = makerecord(r.candidates[i], r.port, &r.records[i]);
    int c = connect(s, reinterpret_cast<const sockaddr*>(&r.records[i]), length);
    if (c == 0) {
        r.pending[r.open++] = {s, bounded(now + connecttimeoutms), i};
        r.winner = r.open - 1;
    } else if (errno == EINPROGRESS || errno == EINTR) {  // an interrupted connect goes on
        r.pending[r.open++] = {s, bounded(now + connecttimeoutms), i};
        r.nextstart = now + kNextAddressMs;
    } else {
        lasterror = errno;
        close(s);
        markfailed(r.candidates[i]);
    }
}

// The error of pending connect k, as poll left it: 0 while it goes on or
// once it connected (`ended` tells which), else why it failed.
int connectoutcome(const race& r, int k, const pollfd& fd, int polled, long long now, bool* ended) {
    *ended = polled > 0 && (fd.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    if (!*ended) return now >= r.pending[k].deadline ? ETIMEDOUT : 0;
    // Linux reports a connect that failed with POLLERR; one that stands
    // only with POLLOUT, and has no error to ask for.
    if ((fd.revents & (POLLERR | POLLHUP)) == 0) return 0;
    int error = 0;
    socklen_t errorlength = sizeof error;
    if (getsockopt(r.pending[k].fd, SOL_SOCKET, SO_ERROR, &error, &errorlength) != 0) error = errno;
    return error != 0 ? error : ECONNREFUSED;
}

// Waits for the first of: a connect that ends, the next start, a
// deadline, the next look at the stop flag; then settles each connect that
// ended. False when the poll failed.
bool awaitconnects(race& r) {
    long long now = clockms();
    long long wake = r.next < r.count ? r.nextstart : r.pending[0].deadline;
    pollfd fds[kMostRelayAddresses];
    for (int k = 0; k < r.open; ++k) {
        fds[k] = pollfd{r.pending[k].fd, POLLOUT, 0};
        if (r.pending[k].deadline < wake) wake = r.pending[k].deadline;
    }
    long long slice = wake - now;
    if (slice < 0) slice = 0;
    if (stopflag != nullptr && slice > kStopCheckMs) slice = kStopCheckMs;
    int polled = poll(fds, static_cast<nfds_t>(r.open), static_cast<int>(slice));
    if (polled < 0 && errno != EINTR) return false;
    now = clockms();
    for (int k = 0; k < r.open && r.winner < 0;) {
        bool ended = false;
        int error = connectoutcome(r, k, fds[k], polled, now, &ended);
        if (ended && error == 0) {
            r.winner = k;
            break;
        }
        if (error == 0) {
            ++k;
            continue;
        }
        lasterror = error;
        close(r.pending[k].fd);
        markfailed(r.candidates[r.pending[k].index]);
        r.pending[k] = r.pending[--r.open];
        fds[k] = fds[r.open];
        r.nextstart = now;  // a failure starts the next address at once
    }
    return true;
}

// The winner's socket with `addr` its record, the others closed; -1 when
// none connected.
int settlerace(race& r, sockaddr_storage* addr) {
    int s = -1;
    for (int k = 0; k < r.open; ++k) {
        if (k == r.winner) {
            s = r.pending[k].fd;
            *addr = r.records[r.pending[k].index];
        } else {
            // Slower than a later address: it goes last for the later
            // recipients too, which then reach the relay at once.
            if (r.winner >= 0 && r.pending[k].index < r.pending[r.winner].index)
                markfailed(r.candidates[r.pending[k].index]);
            close(r.pending[k].fd);
        }
    }
    return s;
}

// One attempt at the candidates on `port`, raced (RFC 8305): the first
// address's connect starts at once, each next one kNextAddressMs after the
// one before, or at once when every one under way has failed. Each has its
// own deadline; the first that connects wins and the others are closed. An
// address whose socket() fails is passed over. Returns the connected
// socket, blocking, with `addr` its record; kNoSocket when no address got a
// socket; else kNotConnected, with lasterror the last connect's error
// (ETIMEDOUT past a deadline, EINTR for a stop).
int raceaddresses(const relayaddress* candidates, int count, in_port_t port, sockaddr_storage* addr) {
    race r{};
    r.candidates = candidates;
    r.count = count;
    r.port = port;
    r.winner = -1;
    r.nextstart = clockms();
    while (r.winner < 0 && !stopped()) {
        if (r.next < count && (r.open == 0 || clockms() >= r.nextstart)) {
            startnext(r, clockms());
            continue;
        }
        if (r.open == 0) break;  // every address tried, none under way
        if (!awaitconnects(r)) break;
    }
    int s = settlerace(r, addr);
    if (s < 0) {
        if (stopped()) lasterror = EINTR;
        return r.nosocket == count ? kNoSocket : kNotConnected;
    }
    if (fcntl(s, F_SETFL, 0) != 0) {  // blocking again: O_NONBLOCK off, its only status flag
        lasterror = errno;
        close(s);
        return kNotConnected;
    }
    return s;
}

}  // namespace

int lookuprelay(const char* name) {
    snprintf(relayname, sizeof relayname, "%s", name);
    int r = lookupaddresses(name);
    relaystate = r == 0 ? 1 : r;
    return r;
}

int relayaddresstext(const char* server, char* dest, int size) {
    dest[0] = '\0';
    relayaddress candidates[kMostRelayAddresses];
    int count = relaycandidates(server, candidates);
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(candidates[i].family, candidates[i].bytes, text, sizeof text) == nullptr) continue;
        int n = snprintf(dest + used, static_cast<size_t>(size) - used, "%s%s", used > 0 ? "," : "", text);
        if (n < 0 || static_cast<size_t>(n) >= static_cast<size_t>(size) - used) break;  // the rest does not fit
        used += static_cast<size_t>(n);
    }
    return count;
}

int peeraddresstext(int s, char* dest, int size) {
    dest[0] = '\0';
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
    const void* bytes = peer.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                                                   : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
    in_port_t port = peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&peer)->sin_port;
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(peer.ss_family, bytes, text, sizeof text) == nullptr) return 0;
    snprintf(dest, static_cast<size_t>(size), peer.ss_family == AF_INET6 ? "[%s]:%d" : "%s:%d", text, ntohs(port));
    return 1;
}

int relaykind(const char* text) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_aton(text, &v4) != 0 || parseipv6(text, &v6)) return kRelayAddress;
    return ishostname(text) ? kRelayName : 0;
}

long long clockms() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * kMillisPerSecond + ts.tv_nsec / kNanosPerMilli;
}

int portnumber(const char* text, const char** end) {
    char* stop = nullptr;
    long value = text[0] >= '0' && text[0] <= '9' ? strtol(text, &stop, kDecimal) : 0;
    if (stop == nullptr || value < 1 || value > kLargestPort) return 0;
    if (end != nullptr) *end = stop;
    return static_cast<int>(value);
}

int startwinsockets() { return 0; }

void stopwinsockets() {}

in_port_t serviceport(const char* service) {
    if (lookedupservice[0] != '\0' && strcmp(lookedupservice, service) == 0) return lookedupport;
    // s_port is already in network byte order.
    const servent* entry = getservbyname(service, "tcp");
    in_port_t port = entry != nullptr ? static_cast<in_port_t>(entry->s_port) : htons(kSmtpPort);
    if (strlen(service) < sizeof lookedupservice) {
        snprintf(lookedupservice, sizeof lookedupservice, "%s", service);
        lookedupport = port;
    }
    return port;
}

namespace {

// One attempt of a relay that another one follows: no more than
// `hurriedms` for its addresses together, no second attempt, no pause.
int hurriedattempt(const relayaddress* candidates, int count, in_port_t port, sockaddr_storage* addr,
                   int hurriedms) {
    long long before = exchangedeadline;
    exchangedeadline = bounded(clockms() + hurriedms);
    int s = raceaddresses(candidates, count, port, addr);
    exchangedeadline = before;
    return s;
}

// Every protocol line goes out in a send of its own; without TCP_NODELAY
// Nagle's algorithm holds the second header line until the server's delayed
// acknowledgement of the first, some 40 ms per mail. The bytes on the wire
// stay the same. A relay that stops reading holds a send no longer than a
// reply.
int connected(int s) {
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval limit{static_cast<time_t>(replytimeoutms / kMillisPerSecond),
                  static_cast<suseconds_t>(replytimeoutms % kMillisPerSecond * kMicrosPerMilli)};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    startbuffers(s);
    return s;
}

}  // namespace

int init_connection(const char* server, const char* service, int relayport, sockaddr_storage* addr, int hurriedms) {
    int failed = 0;
    lasterror = 0;
    memset(addr, 0, sizeof *addr);
    relayaddress candidates[kMostRelayAddresses];
    int count = relaycandidates(server, candidates);
    if (count < 0) return count;
    in_port_t port =
        relayport > 0 && relayport <= kLargestPort ? htons(static_cast<in_port_t>(relayport)) : serviceport(service);
    lastport = ntohs(port);
    lastaddress[0] = '\0';
    for (;;) {
        int s = hurriedms > 0 ? hurriedattempt(candidates, count, port, addr, hurriedms)
                              : raceaddresses(candidates, count, port, addr);
        if (s >= 0) return connected(s);
        if (s == kNoSocket) {
            perror("socket");
            return kNoSocket;
        }
        if (hurriedms > 0 || stopped() || (exchangedeadline > 0 && clockms() >= exchangedeadline))
            return kNotConnected;
        sleep(kPauseSeconds);  // a stop signal ends it early
        if (++failed >= kAttempts || stopped()) return kNotConnected;
    }
}

int connectionerror() { return lasterror; }

const char* connectionaddress() { return lastaddress; }

int connectionport() { return lastport; }

void setstopflag(const volatile sig_atomic_t* flag) { stopflag = flag; }

int stoprequested() { return stopped() ? 1 : 0; }

int stopsignal() { return stopflag != nullptr ? *stopflag : 0; }

long long setexchangedeadline(long long atms) {
    long long before = exchangedeadline;
    exchangedeadline = atms > 0 ? atms : 0;
    return before;
}

int pendingdata(int s) {
    char extra;
    return (infd == s && inhead < intail) || recv(s, &extra, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? 1 : 0;
}

void setconnecttimeout(int milliseconds) {
    connecttimeoutms = milliseconds > 0 ? milliseconds : kConnectTimeoutSeconds * kMillisPerSecond;
}

int sendstring(int s, int flags, const char* format, ...) {
    char text[kFormatBytes];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return -1;
    return sendstring1(s, text, flags);
}

namespace {

// Every byte of `data` on `s`, in the session's records over TLS: 0, or
// -1 when the connection fails or the reply time-out passes first.
int sendall(int s, const char* data, size_t length) {
    size_t put = 0;
    long long deadline = clockms() + replytimeoutms;
    while (put < length) {
        if (stopped()) return -1;
        ssize_t n = 0;
        if (tlson(s)) {
            n = tlswrite(data + put, length - put);
            if (n == kTlsWantRead || n == kTlsWantWrite) {
                if (waitfor(s, n == kTlsWantRead ? POLLIN : POLLOUT, deadline) != 1) return -1;
                continue;
            }
        } else {
            n = send(s, data + put, length - put, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
        }
        if (n <= 0) return -1;
        put += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int sendstring1(int s, const char* text, int flags) {
    if (stopped()) {
        outused = 0;
        return -1;
    }
    if (outfd != s) {
        outfd = s;
        outused = 0;
    }
    size_t length = strlen(text);
    size_t room = sizeof outbuf - static_cast<size_t>(outused);
    // Gathered: it leaves with the next text sent without kMoreFollows.
    if ((flags & kMoreFollows) && length <= room) {
        memcpy(outbuf + outused, text, length);
        outused += static_cast<int>(length);
        return static_cast<int>(length);
    }
    // Nothing gathered: the text goes from where it is, and a line that
    // holds a secret leaves no copy behind in the buffer.
    if (outused == 0) return sendall(s, text, length) == 0 ? static_cast<int>(length) : -1;
    if (length <= room) {
        memcpy(outbuf + outused, text, length);
        int all = outused + static_cast<int>(length);
        outused = 0;
        return sendall(s, outbuf, static_cast<size_t>(all)) == 0 ? static_cast<int>(length) : -1;
    }
    int gathered = outused;
    outused = 0;
    if (gathered > 0 && sendall(s, outbuf, static_cast<size_t>(gathered)) != 0) return -1;
    return sendall(s, text, length) == 0 ? static_cast<int>(length) : -1;
}

int starttls(int s, const char* relay, const char* cafile, const unsigned char* pin) {
    // RFC 3207 section 4.2: bytes that came with or after the 220 were sent
    // before the session and are no part of it; taken for its first reply,
    // they would be an attacker's (curl's CVE-2021-22947).
    if (pendingdata(s)) {
        inhead = intail = 0;
        snprintf(tlsreasontext, sizeof tlsreasontext, "the relay sent data after its STARTTLS reply");
        return -1;
    }
    startbuffers(s);
    if (tlsbegin(s, relay, cafile, pin) != 0) {
        snprintf(tlsreasontext, sizeof tlsreasontext, "%s", tlsreason());
        return -1;
    }
    long long deadline = replydeadline();
    for (;;) {
        int r = tlshandshake();
        if (r == 0) {
            quickackdue = true;
            return 0;
        }
        if (r == kTlsFailed) break;
        if (r == kTlsWantRead) quickack(s);
        int w = waitfor(s, r == kTlsWantRead ? POLLIN : POLLOUT, deadline);
        if (w != 1) {
            tlsend();
            snprintf(tlsreasontext, sizeof tlsreasontext, "TLS handshake failed: %s",
                     w == 0 ? "no answer in time" : stopped() ? "stopped" : "the connection failed");
            return -1;
        }
    }
    snprintf(tlsreasontext, sizeof tlsreasontext, "%s", tlsreason());
    tlsend();
    return -1;
}

const char* starttlsreason() { return tlsreasontext; }

void stoptls(int s) {
    bool secured = tlson(s);
    if (secured) tlsend();
    if (infd == s) infd = -1;  // what the reader held of the connection ends with it
    if (outfd == s) outfd = -1;
    inhead = intail = outused = 0;
    // Secrets cross only a TLS connection (a login, a token's request and
    // response): what the buffers held of it goes with it.
    if (secured) {
        explicit_bzero(inbuf, sizeof inbuf);
        explicit_bzero(outbuf, sizeof outbuf);
    }
}

void forgettls() { tlsforget(); }

int hastls() { return tlsbuilt(); }

int loadtls() {
    if (tlsload() == 0) return 0;
    snprintf(tlsreasontext, sizeof tlsreasontext, "%s", tlsreason());
    return -1;
}
const char* tlslibrary() { return tlsversion(); }

int isreadible(int s) {
    pollfd p{s, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0) return 0;
    if (r > 0 && (p.revents & POLLNVAL)) return 0;
    return 1;
}

replydeadline_t replydeadline(int timeouts) {
    long long each = replycapms > 0 && replycapms < replytimeoutms ? replycapms : replytimeoutms;
    return clockms() + each * timeouts;
}

long long capreplies(long long milliseconds) {
    long long before = replycapms;
    replycapms = milliseconds > 0 ? milliseconds : 0;
    return before;
}

int waitexpired() { return expired ? 1 : 0; }

void setreplytimeout(int milliseconds) {
    replytimeoutms = milliseconds > 0 ? milliseconds : kReplyTimeoutSeconds * kMillisPerSecond;
}

int getline(int s, char* line, int size) { return getlineuntil(s, line, size, replydeadline()); }

namespace {

// Takes what the connection has into the read buffer, waiting for it
// within `deadline`: over TLS the decrypted bytes the session holds or
// reads. Returns the count; 0 when the peer ended the connection in order
// (a FIN; over TLS its close_notify); -1 when it failed, the time ran out
// or a stop came.
int fillbuffer(int s, replydeadline_t deadline) {
    inhead = intail = 0;
    if (tlson(s)) {
        if (quickackdue) quickack(s);  // the session tickets that follow a handshake
        quickackdue = false;
        for (;;) {
            ssize_t n = tlspending() > 0 ? tlsread(inbuf, sizeof inbuf, 0) : kTlsWantRead;
            if (n == kTlsWantRead || n == kTlsWantWrite) {
                if (waitfor(s, n == kTlsWantRead ? POLLIN : POLLOUT, deadline) != 1) return -1;
                n = tlsread(inbuf, sizeof inbuf, 0);
                if (n == kTlsWantRead || n == kTlsWantWrite) continue;
            }
            if (n < 0) return -1;
            intail = static_cast<int>(n);
            return intail;
        }
    }
    for (;;) {
        if (waitfor(s, POLLIN, deadline) != 1) return -1;
        // The wait above said there is something to read; DONTWAIT keeps a
        // read that finds nothing after all from blocking past the deadline.
        ssize_t n = recv(s, inbuf, sizeof inbuf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return -1;
        intail = static_cast<int>(n);
        return intail;
    }
}

}  // namespace

int getlineuntil(int s, char* line, int size, replydeadline_t deadline) {
    if (infd != s) {  // another connection than the one read last
        infd = s;
        inhead = intail = 0;
    }
    int used = 0;
    if (size > 0) line[0] = '\0';
    for (;;) {
        if (inhead < intail) {
            const char* start = inbuf + inhead;
            int available = intail - inhead;
            const void* lf = memchr(start, kLF, static_cast<size_t>(available));
            int k = lf ? static_cast<int>(static_cast<const char*>(lf) - start) : available;
            appendpiece(line, size, &used, start, k);
            inhead += lf ? k + 1 : k;
            if (lf) return 0;
        }
        if (fillbuffer(s, deadline) <= 0) return -1;
    }
}

int readbytesuntil(int s, char* dest, int n, replydeadline_t deadline) {
    if (infd != s) {
        infd = s;
        inhead = intail = 0;
    }
    int used = 0;
    while (used < n) {
        if (inhead < intail) {
            int k = intail - inhead < n - used ? intail - inhead : n - used;
            memcpy(dest + used, inbuf + inhead, static_cast<size_t>(k));
            inhead += k;
            used += k;
            continue;
        }
        int got = fillbuffer(s, deadline);
        if (got < 0) return -1;
        if (got == 0) break;
    }
    return used;
}

int ishostname(const char* text) {
    bool labelstarted = false;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == '.') {
            if (!labelstarted) return 0;
            labelstarted = false;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            labelstarted = true;
        } else {
            return 0;
        }
    }
    return labelstarted ? 1 : 0;
}

void getmachinename(char* dest, int size) {
    if (size <= 0) return;
    char host[kHostNameBytes] = {};
    if (gethostname(host, kHostNameLimit) != 0) host[0] = '\0';
    host[kHostNameBytes - 1] = '\0';
    char canonical[kHostNameBytes];
    const char* name = host;
    if (ishostname(host) && lookupcanonical(host, canonical, sizeof canonical) && ishostname(canonical))
        name = canonical;
    // Only a host name ever reaches the wire: any other byte of the
    // system's name could end a protocol line or begin another.
    if (!ishostname(name)) name = kFallbackHost;
    snprintf(dest, static_cast<size_t>(size), "%s", name);
}

void setnamelookuptimeout(int milliseconds) {
    namelookupms = milliseconds > 0 ? milliseconds : kNameLookupSeconds * kMillisPerSecond;
}

int getaddressliteral(int s, char* dest, int size) {
    if (size <= 0) return 0;
    dest[0] = '\0';
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    char text[INET6_ADDRSTRLEN];
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, text, sizeof text) != nullptr) {
        snprintf(dest, static_cast<size_t>(size), "[%s]", text);
        return 1;
    }
    // RFC 5321 section 4.1.3: an IPv6 address literal names its tag.
    if (local.ss_family == AF_INET6 &&
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, text, sizeof text) != nullptr) {
        snprintf(dest, static_cast<size_t>(size), "[IPv6:%s]", text);
        return 1;
    }
    return 0;
}

void getdomainname1(char* dest, int size) {
    if (size <= 0) return;
    char name[kHostNameBytes];
    getmachinename(name, sizeof name);
    const char* dot = strchr(name, '.');
    snprintf(dest, static_cast<size_t>(size), "%s", dot ? dot + 1 : name);
}

int getinterfaceaddress(const char* preferred, char* dest, int size) {
    if (size <= 0) return 0;
    dest[0] = '\0';
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    const sockaddr_in* chosen = nullptr;
    for (const ifaddrs* i = list; i != nullptr && chosen == nullptr; i = i->ifa_next)
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET && strcmp(i->ifa_name, preferred) == 0)
            chosen = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    for (const ifaddrs* i = list; i != nullptr && chosen == nullptr; i = i->ifa_next)
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) &&
            !(i->ifa_flags & IFF_LOOPBACK))
            chosen = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    bool found = chosen != nullptr && inet_ntop(AF_INET, &chosen->sin_addr, text, sizeof text) != nullptr;
    freeifaddrs(list);
    if (!found) return 0;
    snprintf(dest, static_cast<size_t>(size), "%s", text);
    return 1;
}
