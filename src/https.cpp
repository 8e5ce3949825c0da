// https: one POST over TLS, directly or through a CONNECT tunnel, and its
// response, read as RFC 9112 frames it.
#include "https.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>
#include <unistd.h>

#include "base64.h"
#include "tcpstuff.h"

namespace {

constexpr int kHeaderLineBytes = 1024;  // a response's header line; a longer one is cut
constexpr int kMostHeaderLines = 100;   // a response's header lines at most
constexpr int kAuthorityBytes = kHostChars + 16;  // a host in brackets, a colon and a port
constexpr int kDecimal = 10;
constexpr int kHex = 16;
constexpr int kStatusClass = 100;
constexpr int kSuccessClass = 2;
constexpr int kInterimClass = 1;
constexpr int kMostInterimResponses = 10;  // 1xx before the final response, at most
// "Proxy-Authorization: Basic " and the base64 of the login, with its CR LF.
constexpr int kProxyAuthorizationBytes = 64 + base64bytes(kProxyLoginChars);

}  // namespace

int spliturl(const char* url, const char* scheme, char* host, int* port, char* path, int defaultport) {
    size_t n = strlen(scheme);
    if (strncasecmp(url, scheme, n) != 0 || strncmp(url + n, "://", 3) != 0) return 0;
    const char* p = url + n + 3;
    const char* hostend = nullptr;
    const char* after = nullptr;
    if (*p == '[') {
        hostend = strchr(p, ']');
        if (hostend == nullptr) return 0;
        ++p;
        after = hostend + 1;
    } else {
        hostend = p + strcspn(p, ":/");
        after = hostend;
    }
    size_t length = static_cast<size_t>(hostend - p);
    if (length == 0 || length > static_cast<size_t>(kHostChars)) return 0;
    memcpy(host, p, length);
    host[length] = '\0';
    if (relaykind(host) == 0) return 0;
    *port = defaultport;
    if (*after == ':') {
        const char* end = nullptr;
        *port = portnumber(after + 1, &end);
        if (*port == 0 || (*end != '\0' && *end != '/')) return 0;
        after = end;
    }
    if (*after != '\0' && *after != '/') return 0;
    for (const char* c = after; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) <= ' ' || static_cast<unsigned char>(*c) >= 0x7f) return 0;
    snprintf(path, kUrlChars + 1, "%s", *after == '/' ? after : "/");
    return 1;
}

int checkurl(const char* url, const char* scheme) {
    char host[kHostChars + 1];
    char path[kUrlChars + 1];
    int port = 0;
    if (strlen(url) > static_cast<size_t>(kUrlChars)) return 0;
    bool https = strcmp(scheme, "https") == 0;
    if (!spliturl(url, scheme, host, &port, path, https ? kHttpsPort : kProxyPort)) return 0;
    return https || strcmp(path, "/") == 0 ? 1 : 0;
}

int makeendpoint(const char* url, const char* proxy, const char* proxylogin, httpsendpoint* endpoint) {
    *endpoint = httpsendpoint{};
    endpoint->proxylogin = proxylogin;
    char path[kUrlChars + 1];
    if (proxy[0] != '\0' && !spliturl(proxy, "http", endpoint->proxyhost, &endpoint->proxyport, path, kProxyPort))
        endpoint->proxyhost[0] = '\0';
    return spliturl(url, "https", endpoint->host, &endpoint->port, endpoint->path, kHttpsPort);
}

namespace {

int hexdigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The `n` bytes at `text` percent-decoded (RFC 3986 section 2.1) after what
// `dest` (capacity `size`) holds: false when a % has no two hex digits, a
// byte decodes to a control character, or it does not fit.
bool appenddecoded(const char* text, size_t n, char* dest, size_t size) {
    size_t used = strlen(dest);
    for (size_t i = 0; i < n; ++i) {
        int c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= n) return false;
            int high = hexdigit(text[i + 1]);
            int low = hexdigit(text[i + 2]);
            if (high < 0 || low < 0) return false;
            c = high * 16 + low;
            i += 2;
        }
        if (c < ' ' || c == 0x7f || used + 1 >= size) return false;
        dest[used++] = static_cast<char>(c);
    }
    dest[used] = '\0';
    return true;
}

}  // namespace

int splitproxy(const char* text, char* url, char* login) {
    url[0] = login[0] = '\0';
    constexpr char kScheme[] = "http://";
    size_t n = strlen(text);
    if (n > static_cast<size_t>(kUrlChars + kProxyLoginChars + 1)) return 0;
    if (strncasecmp(text, kScheme, sizeof kScheme - 1) != 0) return 0;
    const char* authority = text + sizeof kScheme - 1;
    size_t length = strcspn(authority, "/");
    const char* at = static_cast<const char*>(memrchr(authority, '@', length));
    bool ok = true;
    if (at != nullptr) {
        const char* colon = static_cast<const char*>(memchr(authority, ':', static_cast<size_t>(at - authority)));
        size_t userlength = static_cast<size_t>((colon != nullptr ? colon : at) - authority);
        ok = userlength > 0 && appenddecoded(authority, userlength, login, kProxyLoginChars + 1);
        if (ok && colon != nullptr) {
            ok = appenddecoded(":", 1, login, kProxyLoginChars + 1) &&
                 appenddecoded(colon + 1, static_cast<size_t>(at - colon - 1), login, kProxyLoginChars + 1);
        }
    }
    const char* host = at != nullptr ? at + 1 : authority;
    ok = ok && snprintf(url, kUrlChars + 1, "%s%s", kScheme, host) <= kUrlChars;
    size_t urllength = ok ? strlen(url) : 0;
    if (urllength > 0 && url[urllength - 1] == '/') url[--urllength] = '\0';
    if (ok && checkurl(url, "http")) return 1;
    explicit_bzero(url, kUrlChars + 1);
    explicit_bzero(login, kProxyLoginChars + 1);
    return 0;
}

namespace {

int fail(char* why, int whysize, int result, const char* format, ...) __attribute__((format(printf, 4, 5)));
int fail(char* why, int whysize, int result, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(why, static_cast<size_t>(whysize), format, args);
    va_end(args);
    return result;
}

// "HOST:PORT", a v6 address in brackets; the port left out when it is
// `implied` (the Host field's, RFC 9110 section 7.2).
void authority(const char* host, int port, int implied, char* dest, int size) {
    bool v6 = strchr(host, ':') != nullptr;
    if (port == implied)
        snprintf(dest, static_cast<size_t>(size), "%s%s%s", v6 ? "[" : "", host, v6 ? "]" : "");
    else
        snprintf(dest, static_cast<size_t>(size), "%s%s%s:%d", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

// The status of a status line, "HTTP/1.1 200 OK": the version, a blank,
// three digits, a blank or the end. 0 for any other line.
int statusof(const char* line) {
    if (strncmp(line, "HTTP/1.", 7) != 0 || line[7] < '0' || line[7] > '9' || line[8] != ' ' || line[9] < '1' ||
        line[9] > '5' || line[10] < '0' || line[10] > '9' || line[11] < '0' || line[11] > '9' ||
        (line[12] != ' ' && line[12] != '\0'))
        return 0;
    return atoi(line + 9);
}

// "Proxy-Authorization: Basic ..." with its CR LF for the endpoint's
// proxy login, into `dest` (kProxyAuthorizationBytes); empty without one.
void proxyauthorization(const httpsendpoint* e, char* dest) {
    dest[0] = '\0';
    if (e->proxylogin == nullptr || e->proxylogin[0] == '\0') return;
    constexpr char kField[] = "Proxy-Authorization: Basic ";
    memcpy(dest, kField, sizeof kField);
    int n = base64(reinterpret_cast<const unsigned char*>(e->proxylogin), static_cast<int>(strlen(e->proxylogin)),
                   dest + sizeof kField - 1);
    memcpy(dest + sizeof kField - 1 + n, "\r\n", 3);
}

// RFC 9110 section 9.3.6: a tunnel to the endpoint through the proxy on
// `s`. 0; kHttpsProxyRefused with the proxy's status; or -1, with the
// reason for both.
int tunnel(int s, const httpsendpoint* e, int* status, char* why, int whysize) {
    char target[kAuthorityBytes];
    authority(e->host, e->port, 0, target, sizeof target);
    char login[kProxyAuthorizationBytes];
    proxyauthorization(e, login);
    sendstring(s, 0, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n%s\r\n", target, target, login);
    explicit_bzero(login, sizeof login);
    char line[kHeaderLineBytes];
    replydeadline_t deadline = replydeadline();
    int r = getlineuntil(s, line, sizeof line, deadline);
    *status = r == 0 ? statusof(line) : 0;
    for (int lines = 0; r == 0 && line[0] != '\0' && lines < kMostHeaderLines; ++lines)
        r = getlineuntil(s, line, sizeof line, deadline);
    if (r != 0) return fail(why, whysize, -1, "its proxy %s did not answer CONNECT", e->proxyhost);
    if (line[0] != '\0' || *status / kStatusClass != kSuccessClass)
        return fail(why, whysize, kHttpsProxyRefused, "its proxy %s refused CONNECT with HTTP %d", e->proxyhost,
                    *status);
    // The endpoint speaks first only once TLS is on: bytes now are the proxy's.
    if (pendingdata(s))
        return fail(why, whysize, -1, "its proxy %s sent data after its answer to CONNECT", e->proxyhost);
    return 0;
}

// A connection to the endpoint, through the proxy if there is one: the
// descriptor, with TLS on; or -1 or kHttpsProxyRefused (the proxy's
// status in `status`) with the reason.
int connectendpoint(const httpsendpoint* e, const char* cafile, int* status, char* why, int whysize) {
    bool viaproxy = e->proxyhost[0] != '\0';
    const char* host = viaproxy ? e->proxyhost : e->host;
    sockaddr_storage addr{};
    int s = init_connection(host, "https", viaproxy ? e->proxyport : e->port, &addr);
    const char* which = viaproxy ? " (its proxy)" : "";
    if (s == kNoSuchRelay) return fail(why, whysize, -1, "no such host %s%s", host, which);
    if (s == kRelayLookupFailed) return fail(why, whysize, -1, "the name %s%s could not be looked up", host, which);
    if (s < 0)
        return fail(why, whysize, -1, "%s%s: %s", viaproxy ? "no connection to its proxy " : "no connection",
                    viaproxy ? e->proxyhost : "", connectionerror() != 0 ? strerror(connectionerror()) : "no socket");
    int tunnelled = viaproxy ? tunnel(s, e, status, why, whysize) : 0;
    if (tunnelled != 0 || starttls(s, e->host, cafile, nullptr) != 0) {
        if (tunnelled == 0) fail(why, whysize, -1, "%s", starttlsreason());
        stoptls(s);
        close(s);
        return tunnelled != 0 ? tunnelled : -1;
    }
    return s;
}

}  // namespace

namespace {

// The request on the connection `s`, and the response.
int exchange(int s, const char* request, int length, int* status, char* body, int size, char* why, int whysize) {
    int sent = sendstring1(s, request, 0);
    int got = sent == length ? readhttpresponse(s, status, body, size) : kHttpNoAnswer;
    if (got == kHttpNoAnswer)
        return fail(why, whysize, kHttpsNoAnswer, "no answer (the connection ended or the time ran out)");
    if (got == kHttpBroken) return fail(why, whysize, kHttpsBroken, "an answer that is no HTTP/1.1 response");
    if (got == kHttpTooLong) return fail(why, whysize, kHttpsTooLong, "an answer longer than %d bytes", size - 1);
    return got;
}

}  // namespace

int httpspost(const httpsendpoint* endpoint, const char* cafile, int seconds, char* buffer, int headroom,
              int formlength, int* status, char* body, int size, char* why, int whysize) {
    char head[kHeaderLineBytes];
    char host[kAuthorityBytes];
    authority(endpoint->host, endpoint->port, kHttpsPort, host, sizeof host);
    int headlength = snprintf(head, sizeof head,
                              "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nAccept: application/json\r\n"
                              "Content-Length: %d\r\nConnection: close\r\n\r\n",
                              endpoint->path, host, formlength);
    if (headlength <= 0 || headlength >= headroom || headlength >= static_cast<int>(sizeof head))
        return fail(why, whysize, kHttpsHeadTooLong, "the token URL is too long for a request");
    char* start = buffer + headroom - headlength;
    memcpy(start, head, static_cast<size_t>(headlength));
    explicit_bzero(head, sizeof head);
    *status = 0;
    // Within the caller's exchange, if it has one (a check's share of its time), and no later.
    long long mine = clockms() + seconds * kMillisPerSecond;
    long long outer = setexchangedeadline(mine);
    if (outer > 0 && outer < mine) setexchangedeadline(outer);
    int s = connectendpoint(endpoint, cafile, status, why, whysize);
    int length = s >= 0 ? exchange(s, start, headlength + formlength, status, body, size, why, whysize)
                 : s == kHttpsProxyRefused ? kHttpsProxyRefused
                                           : kHttpsNoConnection;
    setexchangedeadline(outer);
    if (s >= 0) {
        stoptls(s);
        close(s);
    }
    return length;
}

namespace {

// One line of a response's header within `deadline`: 0, -1 as getline, or
// kHttpBroken for a line that holds a NUL byte (RFC 9110 section 5.5),
// which the line's text alone would not tell from its end.
int headerline(int s, char* line, int size, replydeadline_t deadline) {
    memset(line, 1, static_cast<size_t>(size));
    if (getlineuntil(s, line, size, deadline) != 0) return -1;
    const void* end = memrchr(line, '\0', static_cast<size_t>(size));
    return end == line + strlen(line) ? 0 : kHttpBroken;
}

// headerline's result as readhttpresponse gives it.
int lineresult(int r) { return r == kHttpBroken ? r : kHttpNoAnswer; }

// Whether the header line's field name is `name`; `value` gets the value.
bool field(const char* line, const char* name, const char** value) {
    const char* colon = strchr(line, ':');
    size_t n = static_cast<size_t>(colon - line);
    if (n != strlen(name) || strncasecmp(line, name, n) != 0) return false;
    *value = colon + 1;
    while (**value == ' ' || **value == '\t') ++*value;
    return true;
}

// The header's fields up to the empty line: the body's length (-1: none)
// and whether it is chunked. 0, or a kHttp failure.
int readheader(int s, replydeadline_t deadline, long long* contentlength, bool* chunked) {
    char line[kHeaderLineBytes];
    for (int lines = 0;; ++lines) {
        if (lines >= kMostHeaderLines) return kHttpBroken;
        int r = headerline(s, line, sizeof line, deadline);
        if (r != 0) return lineresult(r);
        if (line[0] == '\0') return 0;
        if (strchr(line, ':') == nullptr) return kHttpBroken;
        const char* value = nullptr;
        if (field(line, "Content-Length", &value)) {
            char* end = nullptr;
            long long n = *value >= '0' && *value <= '9' ? strtoll(value, &end, kDecimal) : -1;
            while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
            if (n < 0 || end == nullptr || *end != '\0' || (*contentlength >= 0 && n != *contentlength))
                return kHttpBroken;
            *contentlength = n;
        } else if (field(line, "Transfer-Encoding", &value)) {
            // RFC 9112 section 6.1: chunked is the last coding, or the framing is unknown.
            size_t length = strlen(value);
            while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t')) --length;
            if (length < 7 || strncasecmp(value + length - 7, "chunked", 7) != 0) return kHttpBroken;
            *chunked = true;
        }
    }
}

// A chunked body into `body`: its length, or a kHttp failure.
int readchunks(int s, replydeadline_t deadline, char* body, int size) {
    char line[kHeaderLineBytes];
    int used = 0;
    int r = 0;
    for (;;) {
        if ((r = headerline(s, line, sizeof line, deadline)) != 0) return lineresult(r);
        char* end = nullptr;
        long long n = isxdigit(static_cast<unsigned char>(line[0])) ? strtoll(line, &end, kHex) : -1;
        while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
        if (n < 0 || end == nullptr || (*end != '\0' && *end != ';')) return kHttpBroken;
        if (n == 0) break;
        if (n >= size - used) return kHttpTooLong;
        int got = readbytesuntil(s, body + used, static_cast<int>(n), deadline);
        if (got != n) return kHttpNoAnswer;
        used += got;
        if ((r = headerline(s, line, sizeof line, deadline)) != 0) return lineresult(r);
        if (line[0] != '\0') return kHttpBroken;
    }
    // The trailer fields, up to the empty line.
    for (int trailers = 0;; ++trailers) {
        if (trailers >= kMostHeaderLines) return kHttpBroken;
        if ((r = headerline(s, line, sizeof line, deadline)) != 0) return lineresult(r);
        if (line[0] == '\0') return used;
    }
}

// A body sized by the connection's end: over TLS only a close_notify ends
// it, so a response cut by an attacker's FIN is no answer.
int readtoend(int s, replydeadline_t deadline, char* body, int size) {
    int used = readbytesuntil(s, body, size - 1, deadline);
    if (used < 0) return kHttpNoAnswer;
    char more = 0;
    if (used == size - 1 && readbytesuntil(s, &more, 1, deadline) != 0) return kHttpTooLong;
    return used;
}

}  // namespace

int readhttpresponse(int s, int* status, char* body, int size) {
    char line[kHeaderLineBytes];
    replydeadline_t deadline = replydeadline();
    *status = 0;
    body[0] = '\0';
    long long contentlength = -1;
    bool chunked = false;
    for (int interim = 0;; ++interim) {
        int r = headerline(s, line, sizeof line, deadline);
        if (r != 0) return lineresult(r);
        *status = statusof(line);
        if (*status == 0 || interim > kMostInterimResponses) return kHttpBroken;
        contentlength = -1;
        chunked = false;
        r = readheader(s, deadline, &contentlength, &chunked);
        if (r != 0) return r;
        if (*status / kStatusClass != kInterimClass) break;  // 100 Continue, 103 Early Hints: the final follows
    }
    int used = 0;
    if (chunked) {
        used = readchunks(s, deadline, body, size);
    } else if (contentlength >= 0) {
        if (contentlength >= size) return kHttpTooLong;
        used = readbytesuntil(s, body, static_cast<int>(contentlength), deadline);
        if (used != contentlength) return kHttpNoAnswer;
    } else {
        used = readtoend(s, deadline, body, size);
    }
    if (used < 0) return used;
    body[used] = '\0';
    return used;
}
