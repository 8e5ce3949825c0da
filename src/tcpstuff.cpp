#include "tcpstuff.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kAttempts = 2;            // connection attempts at most
constexpr unsigned kPauseSeconds = 1;   // after each failed attempt, the last included
constexpr int kPeekBytes = 50;          // one peek never reads past the line it returns
constexpr int kHostNameBytes = 200;     // gethostname's buffer
constexpr int kHostNameLimit = 199;     // the length passed to gethostname
constexpr char kLF = '\n';
constexpr char kCR = '\r';
constexpr char kFallbackHost[] = "localhost";
constexpr long long kMillisPerSecond = 1000;
constexpr long long kNanosPerMilli = 1000000;
constexpr long long kLongestPollMs = INT_MAX;  // poll takes its time-out as an int
constexpr int kServiceNameBytes = 32;  // the service names this program asks for ("smtp")

static_assert(kHostNameLimit < kHostNameBytes, "gethostname's name must stay terminated");

// The reply and connection time-outs in force; settings of the process, not
// of a connection.
long long replytimeoutms = kReplyTimeoutSeconds * kMillisPerSecond;
long long connecttimeoutms = kConnectTimeoutSeconds * kMillisPerSecond;
long long namelookupms = kNameLookupSeconds * kMillisPerSecond;
const volatile sig_atomic_t* stopflag;  // the caller's stop flag, or none
int lasterror;                          // errno of the last failed socket() or connect()

// The port of the service, looked up once: the services database does not
// change during a run, and musl reads the whole of /etc/services for each
// look-up.
char lookedupservice[kServiceNameBytes];
in_port_t lookedupport;  // in network byte order

bool stopped() { return stopflag != nullptr && *stopflag != 0; }

long long nowms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * kMillisPerSecond + ts.tv_nsec / kNanosPerMilli;
}

// Waits until the socket is ready for `events` (POLLIN: it has data or has
// ended; POLLOUT: a connection in progress has come to an end, one way or the
// other) or the deadline passes. Returns 1 when it is ready, 0 when the time
// ran out, -1 on an error, when the descriptor is rejected (what isreadible
// reports as 0) or when the stop flag is set: one poll serves all, so a
// piece of a reply that is already there costs one poll.
int waitfor(int s, short events, long long deadline) {
    for (;;) {
        if (stopped()) return -1;
        long long left = deadline - nowms();
        if (left <= 0) return 0;
        long long slice = left > kLongestPollMs ? kLongestPollMs : left;
        if (stopflag != nullptr && slice > kStopCheckMs) slice = kStopCheckMs;
        pollfd p{s, events, 0};
        int r = poll(&p, 1, static_cast<int>(slice));
        if (r > 0) return (p.revents & POLLNVAL) ? -1 : 1;
        if (r < 0 && errno != EINTR) return -1;
    }
}

// connect with a deadline: the socket is non-blocking while the connection
// is made and blocking again once it stands. Returns 0 when connected.
int connectwithin(int s, const sockaddr_in* addr, long long timeoutms) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    long long deadline = nowms() + timeoutms;
    int r = connect(s, reinterpret_cast<const sockaddr*>(addr), sizeof *addr);
    // An interrupted connect goes on in the background like one in progress.
    if (r != 0 && (errno == EINPROGRESS || errno == EINTR) && waitfor(s, POLLOUT, deadline) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        r = (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) ? 0 : -1;
        if (r != 0) errno = error;
    }
    if (r != 0 && errno == EINPROGRESS) errno = ETIMEDOUT;  // the wait ran out, or a stop ended it
    if (r == 0 && fcntl(s, F_SETFL, flags) != 0) r = -1;
    return r == 0 ? 0 : -1;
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


// The host database's official name for `host`, looked up in a child
// process so that a look-up that hangs (a DNS server that never answers)
// costs at most the deadline: the child writes the name into a pipe, and one
// that is late is killed and reaped. fork rather than getaddrinfo_a, which a
// static build against musl does not have. Returns 1 when a name came.
int lookupcanonical(const char* host, char* dest, int size) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return 0;
    pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return 0;
    }
    if (child == 0) {
        close(ends[0]);
        const hostent* entry = gethostbyname(host);
        if (entry != nullptr && entry->h_name != nullptr) {
            size_t n = strnlen(entry->h_name, kHostNameBytes - 1);
            if (write(ends[1], entry->h_name, n) < 0) _exit(1);
        }
        _exit(0);
    }
    close(ends[1]);
    long long deadline = nowms() + namelookupms;
    int used = 0;
    bool ended = false;
    while (!ended && used < size - 1 && waitfor(ends[0], POLLIN, deadline) == 1) {
        ssize_t n = read(ends[0], dest + used, static_cast<size_t>(size - 1 - used));
        if (n > 0) used += static_cast<int>(n);
        else if (n == 0 || errno != EINTR) ended = true;
    }
    dest[used] = '\0';
    bool whole = ended || used == size - 1;  // a name that fills dest is cut like any other
    close(ends[0]);
    if (!ended) kill(child, SIGKILL);  // late, or nothing more is wanted from it
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return whole && used > 0 ? 1 : 0;
}

}  // namespace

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

int init_connection(const char* server, const char* service, sockaddr_in* addr) {
    int failed = 0;
    lasterror = 0;
    for (;;) {
        memset(addr, 0, sizeof *addr);
        if (stopped()) {
            lasterror = EINTR;
            return kNotConnected;
        }
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) {
            lasterror = errno;
            perror("socket:");
            return kNoSocket;
        }
        addr->sin_family = AF_INET;
        addr->sin_port = serviceport(service);
        // Never a host-name look-up: bad text gives INADDR_NONE, and the
        // attempt goes there.
        addr->sin_addr.s_addr = inet_addr(server);
        if (connectwithin(s, addr, connecttimeoutms) == 0) {
            // Every protocol line goes out in a send of its own; without this
            // Nagle's algorithm holds the second header line until the server's
            // delayed acknowledgement of the first, some 40 ms per mail. The
            // bytes on the wire stay the same.
            int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // A relay that stops reading holds a send no longer than a reply.
            timeval limit{static_cast<time_t>(replytimeoutms / kMillisPerSecond),
                          static_cast<suseconds_t>(replytimeoutms % kMillisPerSecond * 1000)};
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            return s;
        }
        lasterror = errno;
        close(s);
        if (!stopped()) sleep(kPauseSeconds);  // a stop signal ends it early
        if (++failed >= kAttempts || stopped()) return kNotConnected;
    }
}

int connectionerror() { return lasterror; }

void setstopflag(const volatile sig_atomic_t* flag) { stopflag = flag; }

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

int sendstring1(int s, const char* text, int flags) {
    if (stopped()) return -1;
    return static_cast<int>(send(s, text, strlen(text), flags | MSG_NOSIGNAL));
}

int isreadible(int s) {
    pollfd p{s, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0) return 0;
    if (r > 0 && (p.revents & POLLNVAL)) return 0;
    return 1;
}

replydeadline_t replydeadline(int timeouts) { return nowms() + replytimeoutms * timeouts; }

void setreplytimeout(int milliseconds) {
    replytimeoutms = milliseconds > 0 ? milliseconds : kReplyTimeoutSeconds * kMillisPerSecond;
}

int getline(int s, char* line, int size) { return getlineuntil(s, line, size, replydeadline()); }

int getlineuntil(int s, char* line, int size, replydeadline_t deadline) {
    int used = 0;
    if (size > 0) line[0] = '\0';
    for (;;) {
        if (waitfor(s, POLLIN, deadline) != 1) return -1;
        char peek[kPeekBytes + 1];
        // The wait above said there is something to read; DONTWAIT keeps a
        // peek that finds nothing after all from blocking past the deadline.
        ssize_t n = recv(s, peek, kPeekBytes, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return -1;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -1;
        }
        const void* lf = memchr(peek, kLF, static_cast<size_t>(n));
        int k = lf ? static_cast<int>(static_cast<const char*>(lf) - peek) : static_cast<int>(n);
        if (k > 0) {
            ssize_t got = recv(s, peek, static_cast<size_t>(k), 0);
            if (got <= 0) return -1;
            appendpiece(line, size, &used, peek, static_cast<int>(got));
            if (got < k) continue;  // the rest of the piece comes with the next peek
        }
        if (lf) {
            char end;
            return recv(s, &end, 1, 0) == 1 ? 0 : -1;
        }
    }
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
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr)
        return 0;
    snprintf(dest, static_cast<size_t>(size), "[%s]", text);
    return 1;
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
