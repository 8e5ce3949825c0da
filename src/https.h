// https: the one HTTPS request of the token's path: a POST of a form to an
// endpoint over TLS (chain, name and dates checked by the TLS layer),
// directly or through an HTTP proxy's CONNECT tunnel, and the reading of
// its response. HTTP/1.1, Connection: close, no redirect followed; every
// wait is the transport's, with its stop and its deadlines.
#ifndef EMAILALERT_HTTPS_H
#define EMAILALERT_HTTPS_H

constexpr int kUrlChars = 511;   // a URL the settings take: the token URL, the proxy's
constexpr int kHostChars = 255;  // a host name (RFC 1035), or an address without its brackets
constexpr int kHttpsPort = 443;
constexpr int kProxyPort = 1080;  // a proxy's port when its URL gives none, as curl has it

// A proxy's login, "user:password" (each percent-decoded), at most.
constexpr int kProxyLoginChars = 511;

// Where a request goes: the endpoint's host, port and path, and the proxy
// that tunnels to it (an empty proxyhost: none) with its login, a secret
// that the caller keeps (null or empty: none).
struct httpsendpoint {
    char host[kHostChars + 1];
    int port;
    char path[kUrlChars + 1];
    char proxyhost[kHostChars + 1];
    int proxyport;
    const char* proxylogin;
};

// Splits "SCHEME://HOST[:PORT][/PATH]": the host (an IPv6 address without
// its brackets) into `host` (kHostChars + 1), the port (`defaultport` when
// none) and the path ("/" when none) into `path` (kUrlChars + 1). 1, or 0
// for any other text, or a host that is no address or host name.
int spliturl(const char* url, const char* scheme, char* host, int* port, char* path, int defaultport);

// A URL as the settings take it: "https://HOST[:PORT]/PATH" (`scheme`
// "https") or "http://HOST[:PORT]" (a proxy's, "http"), at most kUrlChars.
// 1 or 0.
int checkurl(const char* url, const char* scheme);

// A proxy's URL as a site writes it, "http://[USER:PASSWORD@]HOST[:PORT][/]",
// into the URL without its login and its trailing slash (`url`, kUrlChars
// + 1) and the login, "USER:PASSWORD" percent-decoded (`login`,
// kProxyLoginChars + 1; empty when there is none). 1; or 0 for a URL of
// another scheme, or one that cannot be read, with both wiped.
int splitproxy(const char* text, char* url, char* login);

// The endpoint of the https URL `url` and the proxy of the http URL `proxy`
// (empty: none) with the login at `proxylogin`: 1, or 0 when `url` cannot
// be split.
int makeendpoint(const char* url, const char* proxy, const char* proxylogin, httpsendpoint* endpoint);

// POSTs the form that `buffer` holds at `buffer + headroom` (`formlength`
// bytes) to the endpoint, the whole exchange (the proxy's tunnel, the
// connection, TLS, the request and the response) within `seconds`: the
// request's head is written just before the form, so that head and form
// leave in one send. TLS trusts the PEM bundle `cafile`. A proxy with a
// login gets it in Proxy-Authorization: Basic (RFC 9110 section 11.7.1).
// Returns the response's body length, with its status in `status` and the
// body in `body` (capacity `size`, terminated); else one of these, with the
// reason in `why` (capacity `whysize`).
constexpr int kHttpsHeadTooLong = -10;  // the head does not fit `headroom`: the URL is too long
constexpr int kHttpsNoConnection = -11;  // no connection, no tunnel, or no TLS session
constexpr int kHttpsNoAnswer = -12;      // as kHttpNoAnswer, kHttpBroken, kHttpTooLong below
constexpr int kHttpsBroken = -13;
constexpr int kHttpsTooLong = -14;
constexpr int kHttpsProxyRefused = -15;  // the proxy answered CONNECT with `status`, not 2xx
int httpspost(const httpsendpoint* endpoint, const char* cafile, int seconds, char* buffer, int headroom,
              int formlength, int* status, char* body, int size, char* why, int whysize);

// Reads one HTTP/1.1 response from connection `s` within the reply
// deadline, past the interim ones (1xx, RFC 9110 section 15.2): its final
// status and its body (sized by Content-Length, by
// chunked transfer coding or by the connection's end) into `body`
// (capacity `size`, terminated). Returns the body's length, or one of these.
constexpr int kHttpNoAnswer = -1;  // the connection ended, failed or timed out before the response ended
constexpr int kHttpBroken = -2;    // not HTTP/1.x, or a framing that cannot be read
constexpr int kHttpTooLong = -3;   // a body longer than size - 1
int readhttpresponse(int s, int* status, char* body, int size);

#endif
