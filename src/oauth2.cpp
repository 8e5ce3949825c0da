/*
 * Gets the OAuth2 token that a mailbox logs in with, from a token file or from an HTTPS token
 * endpoint, and holds it for the slot in use. The state lives in namespace-level variables without
 * a lock; selectoauth swaps a slot's whole state in and out, so a slot is chosen before setoauth
 * fills it. gettoken then decides: a held token that lasts long enough serves again, otherwise
 * requesttoken builds the form, connects, reads the response and lets taketoken sort it into held,
 * temporary or permanent. Those steps leave their reason and kind through note, while the checks
 * made on the settings beforehand write theirs into the caller's buffer through explain. Buffers
 * that held a secret are wiped before they are freed or left.
 */
#include "oauth2.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "tcpstuff.h"
#include "tlslayer.h"

namespace {

constexpr char kMicrosoftLogin[] = "https://login.microsoftonline.com/";
constexpr char kMicrosoftTokenPath[] = "/oauth2/v2.0/token";
constexpr char kMicrosoftScope[] = "https://outlook.office365.com/.default";
constexpr char kGoogleScope[] = "https://mail.google.com/";
constexpr char kJwtBearerGrant[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr char kJwtBearerAssertion[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
constexpr int kHttpsPort = 443;
constexpr int kProxyPort = 1080;  // a proxy's port when its URL gives none, as curl has it
constexpr int kHostChars = 255;   // a host name (RFC 1035), or an address in brackets
constexpr int kHeaderLineBytes = 1024;  // a response's header line; a longer one is cut
constexpr int kMostHeaderLines = 100;   // a response's header lines at most
constexpr int kHeadRoom = 1024;         // the request's header lines, before the form
constexpr int kJsonDepth = 32;          // objects and arrays within each other, at most
constexpr int kSignatureBytes = 1024;   // an RSA signature of up to 8192 bits
constexpr int kKeyFileBytes = 16384;    // a service account's JSON key, or a certificate with its key
constexpr int kJtiBytes = 16;           // the JWT ID's random bytes (a UUID's)
constexpr int kSecretRun = 8;           // a reason holding this much of a secret in a row is not shown
constexpr long long kMillisPerSecond = 1000;
constexpr long long kNanosPerMilli = 1000000;
constexpr mode_t kOthersAndGroup = 077;
constexpr int kDecimal = 10;
constexpr int kHex = 16;
// An HTTP status divided by this gives its class: 503 / 100 is 5, a server error.
constexpr int kStatusClass = 100;
constexpr int kTooManyRequests = 429;
constexpr int kRequestTimeout = 408;
// The digits 62 and 63 are '-' and '_', which formfield passes unescaped, so an assertion keeps
// its length when it enters the form.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789ABCDEF";
// The OAuth errors (RFC 6749 section 5.2) that a repeat of the same request
// gets again: the operator must mend the client, its key or its rights.
constexpr const char* kRefusals[] = {"invalid_client", "unauthorized_client", "invalid_grant", "invalid_scope",
                                     "invalid_request", "unsupported_grant_type"};

// The form starts kHeadRoom bytes into the request buffer. Only the assertion's own size is
// settled here; makeform checks at run time that the other fields fit beside it.
static_assert(kHeadRoom + kAssertionBytes <= kRequestBytes, "the assertion must fit the request");
static_assert(kTokenChars + 64 <= kResponseBytes, "a token must fit the response");

// setoauth assigns this whole and splits its URLs into the endpoint and proxy variables below, so
// a change of a URL here alone would not reach the connection.
oauthsettings given;             // the settings of the run
char login[kOauthNameChars + 1]; // the mailbox that sends: Google's sub
// oauthsecret() hands out this very buffer to be filled. setoauth leaves it as it is; a slot
// change moves it and forgetoauth wipes it.
char clientsecret[kClientSecretChars + 1];
// Empty when no token is held. With a token file, the bytes past the text are zeros too, and
// gettoken relies on that when it wipes no more than the text.
char token[kTokenChars + 1];
// Set from the endpoint's expires_in. It stays 0 for a token from a file, whose lifetime is not
// known here.
long long tokenexpiry;           // on the run's clock, in ms
// A later success does not clear it, so it speaks of the last gettoken only when that did not
// return kTokenHeld.
char failure[kTokenReasonBytes];
// Once this is kTokenPermanent, gettoken answers at once without a file read or a request, until
// setoauth or forgetoauth resets it.
int refusedkind = kTokenHeld;    // a permanent failure, once one came
// Steps that return a length or a descriptor can say no more than -1; requesttoken reads here
// whether that failure was temporary or permanent.
int lastkind = kTokenHeld;       // the kind of the last failure set
// An IPv6 address stands here without brackets. Code that writes it before a port has to put them
// back, as connectendpoint and hostfield do.
char endpointhost[kHostChars + 1];
int endpointport;
char endpointpath[kUrlChars + 1];
char proxyhost[kHostChars + 1];  // empty: no proxy
int proxyport;

// The state above of the slots not in use, each secret in one place at a
// time: a slot's state moves in when it is chosen and out when another is.
struct parkedslot {
    // These fields mirror the variables above one by one. A variable added there needs its field
    // here and its movefield in moveslot, or one slot's value would stay in place when another
    // slot is chosen.
    oauthsettings given;
    char login[kOauthNameChars + 1];
    char clientsecret[kClientSecretChars + 1];
    char token[kTokenChars + 1];
    long long tokenexpiry;
    char failure[kTokenReasonBytes];
    int refusedkind;
    int lastkind;
    char endpointhost[kHostChars + 1];
    int endpointport;
    char endpointpath[kUrlChars + 1];
    char proxyhost[kHostChars + 1];
    int proxyport;
};
parkedslot parked[kTokenSlots];
// The entry parked[activeslot] holds zeros, because its state has been moved out into the
// variables above.
int activeslot;

// Moves one field of the state in use out to its parked copy (`out`) or in
// from it, wiping where it came from.
template <typename T>
void movefield(bool out, T& inuse, T& kept) {
    // T is deduced from both arguments, so a parked field whose array size differs from its
    // variable does not compile. The copy is bytewise and thus needs types that memcpy may copy.
    T& to = out ? kept : inuse;
    T& from = out ? inuse : kept;
    memcpy(&to, &from, sizeof to);
    // explicit_bzero, unlike a plain memset, is not dropped by the optimizer when nothing reads
    // the memory afterwards.
    explicit_bzero(&from, sizeof from);
}

// Moves the state in use out to `p` (`out`) or in from it.
void moveslot(parkedslot& p, bool out) {
    movefield(out, given, p.given), movefield(out, login, p.login);
    movefield(out, clientsecret, p.clientsecret), movefield(out, token, p.token);
    movefield(out, tokenexpiry, p.tokenexpiry), movefield(out, failure, p.failure);
    movefield(out, refusedkind, p.refusedkind), movefield(out, lastkind, p.lastkind);
    movefield(out, endpointhost, p.endpointhost), movefield(out, endpointport, p.endpointport);
    movefield(out, endpointpath, p.endpointpath), movefield(out, proxyhost, p.proxyhost);
    movefield(out, proxyport, p.proxyport);
}

// CLOCK_BOOTTIME goes on counting during a suspend and ignores changes of the wall clock, so a
// token that ran out while the machine slept is seen as expired. 5 s and 250000000 ns give 5250.
long long nowms() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * kMillisPerSecond + ts.tv_nsec / kNanosPerMilli;
}

// Writes the message into `dest` (capacity `size`) and returns `result`: 0
// for a check that fails, -1 for a read that does.
int explain(char* dest, int size, int result, const char* format, ...) __attribute__((format(printf, 4, 5)));
int explain(char* dest, int size, int result, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(dest, static_cast<size_t>(size), format, args);
    va_end(args);
    return result;
}

// Sets the reason of the token's failure and its kind; returns `result`:
// the kind, or -1 for a step that returns a length.
int note(int kind, int result, const char* format, ...) __attribute__((format(printf, 3, 4)));
int note(int kind, int result, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The arguments must not point into `failure`, which is the destination: gettoken copies the
    // old reason aside before it puts the endpoint's name in front.
    vsnprintf(failure, sizeof failure, format, args);
    va_end(args);
    lastkind = kind;
    return result;
}

// Splits "SCHEME://HOST[:PORT][/PATH]": the host (an IPv6 address without
// its brackets), the port (`defaultport` when none) and the path ("/" when
// none). False for any other text, or a host that is no address or host name.
bool spliturl(const char* url, const char* scheme, char* host, int* port, char* path, int defaultport) {
    // `host` needs kHostChars + 1 bytes and `path` kUrlChars + 1. The outputs are written as the
    // parse goes on, so after false they may hold parts of the URL. What follows the scheme, as
    // HOST:8443/t, gives HOST, 8443 and "/t".
    size_t n = strlen(scheme);
    if (strncasecmp(url, scheme, n) != 0 || strncmp(url + n, "://", 3) != 0) return false;
    const char* p = url + n + 3;
    const char* hostend = nullptr;
    const char* after = nullptr;
    // Inside brackets the colons belong to the IPv6 address, so the host ends at ']' there and at
    // the first ':' or '/' otherwise.
    if (*p == '[') {
        hostend = strchr(p, ']');
        if (hostend == nullptr) return false;
        ++p;
        after = hostend + 1;
    } else {
        hostend = p + strcspn(p, ":/");
        after = hostend;
    }
    size_t length = static_cast<size_t>(hostend - p);
    if (length == 0 || length > static_cast<size_t>(kHostChars)) return false;
    memcpy(host, p, length);
    host[length] = '\0';
    if (relaykind(host) == 0) return false;
    *port = defaultport;
    if (*after == ':') {
        char* end = nullptr;
        // The digit is tested first because strtol would also take blanks and a sign. Without one
        // `end` stays null and the port is refused, as for ":" or ":+443"; a number too large for
        // long comes back as its limit and fails the range.
        long value = after[1] >= '0' && after[1] <= '9' ? strtol(after + 1, &end, kDecimal) : 0;
        if (end == nullptr || value < 1 || value > 65535 || (*end != '\0' && *end != '/')) return false;
        *port = static_cast<int>(value);
        after = end;
    }
    if (*after != '\0' && *after != '/') return false;
    // The path is copied unchanged into the POST line of the request, where a blank or a line end
    // would split the line. Bytes outside printable ASCII are refused with them.
    for (const char* c = after; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) <= ' ' || static_cast<unsigned char>(*c) >= 0x7f) return false;
    snprintf(path, kUrlChars + 1, "%s", *after == '/' ? after : "/");
    return true;
}

// Reads a file that holds a secret whole into `dest` (capacity `size`,
// terminated): its length, or -1 with the message.
int readsecretfile(const char* path, const char* key, char* dest, int size, char* why, int whysize) {
    if (!oauthcheckfile(path, key, why, whysize)) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return explain(why, whysize, -1, "%s %s cannot be read: %s", key, path, strerror(errno));
    int used = 0;
    for (;;) {
        // One byte of `dest` is kept for the terminator.
        ssize_t n = read(fd, dest + used, static_cast<size_t>(size - 1 - used));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<int>(n);
        // With the buffer full, the next read would ask for 0 bytes and return 0, which looks like
        // the end of the file.
        if (used == size - 1) break;
    }
    char more = 0;
    // One more byte tells a file that just fits from a longer one: with 16384 bytes of room, 16383
    // are taken and 16384 are refused.
    bool longer = used == size - 1 && read(fd, &more, 1) == 1;
    close(fd);
    dest[used] = '\0';
    if (longer) {
        // A cut key is of no use to the caller, so the part already read does not stay behind.
        explicit_bzero(dest, static_cast<size_t>(size));
        return explain(why, whysize, -1, "%s %s is longer than %d bytes", key, path, size - 1);
    }
    return used;
}

// JSON (RFC 8259), read only as far as the token's response and a key file
// need: the members of one object, strings unescaped.
const char* skipspace(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

// Returns 0 to 15, or -1 for another character. readhttpresponse uses it as well, to see that a
// chunk-size line begins with a hex digit.
int hexvalue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + kDecimal;
    if (c >= 'A' && c <= 'F') return c - 'A' + kDecimal;
    return -1;
}

bool hex4(const char* p, const char* end, unsigned* value) {
    // The text is bounded by `end` and not by a terminator, so the four digits must lie before it.
    // "00e9" gives 233.
    if (end - p < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
        int v = hexvalue(p[i]);
        if (v < 0) return false;
        *value = *value * kHex + static_cast<unsigned>(v);
    }
    return true;
}

// Adds one byte to `dest` when it has room; counts it anyway.
void put(char* dest, int size, int* used, char c) {
    // Counting goes on past the end, so callers detect an overflow by comparing `used` with
    // `size`: five characters into size 4 store three and leave 5. The last byte is left for the
    // terminator, which the caller writes.
    if (dest != nullptr && *used < size - 1) dest[*used] = c;
    ++*used;
}

// The string that begins at the quote `p`: after it, or null when broken.
// Its text goes into `dest` (when not null) up to size - 1 bytes; `length`
// gets its whole length, `nul` whether it holds a NUL.
const char* readstring(const char* p, const char* end, char* dest, int size, int* length, bool* nul) {
    int used = 0;
    *nul = false;
    for (++p; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            // A text that is too long is cut at size - 1, while `length` still gets its whole
            // size, so length >= size tells the caller that it was cut. A broken string returns
            // null with `dest` left unterminated.
            if (dest != nullptr) dest[used < size ? used : size - 1] = '\0';
            *length = used;
            return p + 1;
        }
        // JSON allows control characters in a string only in escaped form; a raw line end inside
        // one makes it broken.
        if (c < 0x20) return nullptr;
        if (c != '\\') {
            put(dest, size, &used, static_cast<char>(c));
            continue;
        }
        if (++p >= end) return nullptr;
        switch (*p) {
        case '"': case '\\': case '/': put(dest, size, &used, *p); break;
        case 'b': put(dest, size, &used, '\b'); break;
        case 'f': put(dest, size, &used, '\f'); break;
        case 'n': put(dest, size, &used, '\n'); break;
        case 'r': put(dest, size, &used, '\r'); break;
        case 't': put(dest, size, &used, '\t'); break;
        case 'u': {
            unsigned u = 0;
            if (!hex4(p + 1, end, &u)) return nullptr;
            // This leaves `p` on the last hex digit, and the loop's ++p steps past it.
            p += 4;
            if (u >= 0xD800 && u <= 0xDBFF) {  // a surrogate pair: one code point
                unsigned low = 0;
                if (end - p < 3 || p[1] != '\\' || p[2] != 'u' || !hex4(p + 3, end, &low) || low < 0xDC00 ||
                    low > 0xDFFF)
                    return nullptr;
                // From the last digit of the first escape to the last digit of the second: a
                // backslash, a 'u' and four digits.
                p += 6;
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                // A low surrogate without a high one before it is no character and has no UTF-8
                // form.
                return nullptr;
            }
            if (u == 0) *nul = true;
            // The code point is written as one to four bytes of UTF-8, and `used` counts bytes:
            // 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
            if (u < 0x80) {
                put(dest, size, &used, static_cast<char>(u));
            } else if (u < 0x800) {
                put(dest, size, &used, static_cast<char>(0xC0 | (u >> 6)));
                put(dest, size, &used, static_cast<char>(0x80 | (u & 0x3F)));
            } else if (u < 0x10000) {
                put(dest, size, &used, static_cast<char>(0xE0 | (u >> 12)));
                put(dest, size, &used, static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
                put(dest, size, &used, static_cast<char>(0x80 | (u & 0x3F)));
            } else {
                put(dest, size, &used, static_cast<char>(0xF0 | (u >> 18)));
                put(dest, size, &used, static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
                put(dest, size, &used, static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
                put(dest, size, &used, static_cast<char>(0x80 | (u & 0x3F)));
            }
            break;
        }
        default:
            return nullptr;
        }
    }
    return nullptr;
}

// Declared ahead because skipvalue and skipcomposite call each other.
const char* skipvalue(const char* p, const char* end, int depth);

// An object or an array that begins at `p`: after it, or null.
const char* skipcomposite(const char* p, const char* end, int depth) {
    char close = *p == '{' ? '}' : ']';
    bool object = *p == '{';
    p = skipspace(p + 1, end);
    // An empty object or array ends here. Past this point a member is required, so a trailing
    // comma as in [1,] is refused: after the comma the bracket is taken for a value and fails.
    if (p < end && *p == close) return p + 1;
    for (;;) {
        if (object) {
            int length = 0;
            bool nul = false;
            // No destination is passed, so the name is checked for form and dropped.
            if (p >= end || *p != '"' || (p = readstring(p, end, nullptr, 0, &length, &nul)) == nullptr) return nullptr;
            p = skipspace(p, end);
            if (p >= end || *p != ':') return nullptr;
            p = skipspace(p + 1, end);
        }
        // The depth grows by one per level and skipvalue stops at kJsonDepth, which bounds the
        // recursion and with it the stack that a deeply nested response can use.
        p = skipvalue(p, end, depth + 1);
        if (p == nullptr) return nullptr;
        p = skipspace(p, end);
        if (p < end && *p == close) return p + 1;
        if (p >= end || *p != ',') return nullptr;
        p = skipspace(p + 1, end);
    }
}

// A number: after it, or null.
const char* skipnumber(const char* p, const char* end) {
    const char* start = p;
    if (p < end && *p == '-') ++p;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    // At least one digit, and no leading zero: "0" and "-0" pass, "-" and "01" do not.
    if (p == digits || (*digits == '0' && p - digits > 1)) return nullptr;
    if (p < end && *p == '.') {
        const char* fraction = ++p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        if (p == fraction) return nullptr;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        const char* exponent = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        if (p == exponent) return nullptr;
    }
    return p > start ? p : nullptr;
}

const char* skipvalue(const char* p, const char* end, int depth) {
    // jsonmember starts a member's value at depth 1, so values down to depth 32 are read, and one
    // at depth 33 makes the whole text broken.
    if (p >= end || depth > kJsonDepth) return nullptr;
    if (*p == '{' || *p == '[') return skipcomposite(p, end, depth);
    if (*p == '"') {
        int length = 0;
        bool nul = false;
        return readstring(p, end, nullptr, 0, &length, &nul);
    }
    constexpr const char* kWords[] = {"true", "false", "null"};
    for (const char* word : kWords) {
        size_t n = strlen(word);
        // `p` lands right after the word. A stray character behind it, as in truex, is found by
        // the caller when it looks for a comma or the closing bracket.
        if (static_cast<size_t>(end - p) >= n && strncmp(p, word, n) == 0) return p + n;
    }
    return skipnumber(p, end);
}

// A JSON string of `text`, quotes included, into `dest` at `*used`.
void jsonquote(char* dest, int size, int* used, const char* text) {
    put(dest, size, used, '"');
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') {
            put(dest, size, used, '\\');
            put(dest, size, used, static_cast<char>(*c));
        } else if (*c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", *c);
            for (const char* e = escaped; *e != '\0'; ++e) put(dest, size, used, *e);
        } else {
            put(dest, size, used, static_cast<char>(*c));
        }
    }
    put(dest, size, used, '"');
}

void append(char* dest, int size, int* used, const char* text) {
    for (; *text != '\0'; ++text) put(dest, size, used, *text);
}

void appendnumber(char* dest, int size, int* used, long long value) {
    // The longest value, the lowest long long, takes 20 characters with its sign, plus the
    // terminator.
    char digits[24];
    snprintf(digits, sizeof digits, "%lld", value);
    append(dest, size, used, digits);
}

// A form field, "&name=value" (no "&" for the first), percent-encoded as
// application/x-www-form-urlencoded has it.
void formfield(char* dest, int size, int* used, const char* name, const char* value) {
    // A count of 0 marks the first field, so a form must start with `used` at 0.
    if (*used > 0) put(dest, size, used, '&');
    append(dest, size, used, name);
    put(dest, size, used, '=');
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(value); *c != '\0'; ++c) {
        // Bytes outside this set become % and two hex digits: ':' is %3A and a blank is %20. An
        // '&' or '=' in a value is encoded too, so it cannot begin a field of its own; taketoken's
        // search of the form depends on that.
        bool unreserved = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                          *c == '-' || *c == '.' || *c == '_' || *c == '~';
        if (unreserved) {
            put(dest, size, used, static_cast<char>(*c));
        } else {
            put(dest, size, used, '%');
            put(dest, size, used, kHexDigits[*c >> 4]);
            put(dest, size, used, kHexDigits[*c & 0xF]);
        }
    }
}

// A fresh JWT ID: a random UUID (RFC 9562 version 4).
bool makejti(char* jti, int size) {
    unsigned char bytes[kJtiBytes];
    // With flags 0 the call waits until the kernel's random source is ready. A short or failed
    // result yields no ID, and makeassertion then gives up for now with a temporary failure.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    // The high four bits become the version, 4, and the top two bits of byte 8 the variant, binary
    // 10: 0xAB turns into 0x4B here, 0xFF into 0xBF there. That leaves 122 random bits.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    int used = 0;
    for (int i = 0; i < kJtiBytes; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) put(jti, size, &used, '-');
        put(jti, size, &used, static_cast<char>(tolower(kHexDigits[bytes[i] >> 4])));
        put(jti, size, &used, static_cast<char>(tolower(kHexDigits[bytes[i] & 0xF])));
    }
    jti[used < size ? used : size - 1] = '\0';
    return used < size;
}

// Whether `text` holds kSecretRun characters in a row of `secret` (all of
// it, when shorter).
bool holdsrun(const char* text, const char* secret) {
    // A window of `run` characters slides over the text and is looked up in the whole secret, so a
    // fragment from its middle is found as well. With the secret "abcdefghij", a text holding
    // "cdefghij" matches and one holding just "defghij" does not. An empty secret gives run 0 and
    // matches nothing.
    size_t n = strlen(secret);
    size_t run = n < static_cast<size_t>(kSecretRun) ? n : kSecretRun;
    size_t length = strlen(text);
    for (size_t i = 0; run > 0 && i + run <= length; ++i)
        if (memmem(secret, n, text + i, run) != nullptr) return true;
    return false;
}

// The private key's PEM text for the assertion: the certificate's file,
// or the key file's private_key. Its length, or -1 with failure set.
int readprivatekey(char* pem, int size) {
    char why[kTokenReasonBytes];
    const char* path = given.source == kOauthGoogle ? given.keyfile : given.certfile;
    const char* key = given.source == kOauthGoogle ? "SMTP OAUTH2 KEY FILE" : "SMTP OAUTH2 CLIENT CERT";
    // A certificate's file is passed on whole, as PEM text that holds the key too; the service
    // account's key has to be taken out of its JSON first.
    if (given.source != kOauthGoogle) {
        int n = readsecretfile(path, key, pem, size, why, sizeof why);
        if (n < 0) note(kTokenPermanent, kTokenPermanent, "%s", why);
        return n;
    }
    char* json = static_cast<char*>(malloc(kKeyFileBytes));
    if (json == nullptr) return note(kTokenTemporary, -1, "no memory for the key file");
    int n = readsecretfile(path, key, json, kKeyFileBytes, why, sizeof why);
    // jsonmember unescapes the string, which turns the \n sequences of the JSON into the real line
    // ends that PEM needs.
    int got = n < 0 ? kJsonBroken : jsonmember(json, static_cast<size_t>(n), "private_key", pem, size);
    // The JSON text holds the private key as well, so it is wiped on success and on failure,
    // before `n` and `got` are looked at.
    explicit_bzero(json, kKeyFileBytes);
    free(json);
    if (n < 0) return note(kTokenPermanent, -1, "%s", why);
    if (got != kJsonText) return note(kTokenPermanent, -1, "%s %s holds no private_key", key, path);
    return static_cast<int>(strlen(pem));
}

// The signed assertion of the settings into `dest`: its length, or -1
// with failure set.
int makeassertion(char* dest, int size) {
    char jti[40];
    if (!makejti(jti, sizeof jti)) return note(kTokenTemporary, -1, "no random bytes for the assertion: %s",
                                                 strerror(errno));
    // The claims need seconds of the wall clock, since the endpoint compares them with its own
    // time; nowms() counts from boot and would not serve. The ID is fresh for each assertion.
    int n = signinginput(dest, size, static_cast<long long>(time(nullptr)), jti);
    if (n < 0) return note(kTokenPermanent, -1, "the assertion is longer than %d bytes", size);
    char pem[kKeyFileBytes];
    // The key is read from its file for each signature and wiped right after it, so it does not
    // stay in memory between token requests.
    int pemlength = readprivatekey(pem, sizeof pem);
    if (pemlength < 0) {
        explicit_bzero(pem, sizeof pem);
        return -1;
    }
    unsigned char signature[kSignatureBytes];
    // The flag is 1 where signinginput writes the PS256 header and 0 where it writes RS256. The
    // two choices must change together, or the signature would not be of the kind that the header
    // names.
    int signed_ = tlssign(pem, static_cast<size_t>(pemlength), given.source == kOauthMicrosoft ? 1 : 0, dest,
                          static_cast<size_t>(n), signature, sizeof signature);
    explicit_bzero(pem, sizeof pem);
    if (signed_ < 0) return note(kTokenPermanent, -1, "the assertion: %s", tlsreason());
    // The signature covers "HEADER.CLAIMS" as it stands in `dest`; the second dot and the coded
    // signature are added after signing and must still fit behind it.
    if (n + 1 >= size) return note(kTokenPermanent, -1, "the assertion is longer than %d bytes", size);
    dest[n++] = '.';
    int coded = base64url(signature, signed_, dest + n, size - n);
    explicit_bzero(signature, sizeof signature);
    if (coded < 0) return note(kTokenPermanent, -1, "the assertion is longer than %d bytes", size);
    return n + coded;
}

// The request's form into `dest`: its length, or -1 with failure set.
int makeform(char* dest, int size) {
    int used = 0;
    char* assertion = nullptr;
    // An assertion is needed for Google, and for Microsoft when a certificate is set; otherwise
    // the client secret goes into the form instead.
    if (given.source == kOauthGoogle || given.certfile[0] != '\0') {
        assertion = static_cast<char*>(malloc(kAssertionBytes));
        if (assertion == nullptr) return note(kTokenTemporary, -1, "no memory for the assertion");
        // The heap copy is wiped even after a failure, since it may already hold the claims.
        if (makeassertion(assertion, kAssertionBytes) < 0) {
            explicit_bzero(assertion, kAssertionBytes);
            free(assertion);
            return -1;
        }
    }
    if (given.source == kOauthGoogle) {
        formfield(dest, size, &used, "grant_type", kJwtBearerGrant);
        formfield(dest, size, &used, "assertion", assertion);
    } else {
        formfield(dest, size, &used, "grant_type", "client_credentials");
        formfield(dest, size, &used, "client_id", given.clientid);
        if (assertion == nullptr) {
            formfield(dest, size, &used, "client_secret", clientsecret);
        } else {
            formfield(dest, size, &used, "client_assertion_type", kJwtBearerAssertion);
            formfield(dest, size, &used, "client_assertion", assertion);
        }
        formfield(dest, size, &used, "scope", kMicrosoftScope);
    }
    if (assertion != nullptr) {
        // The form keeps its own copy of the assertion, which requesttoken wipes with the request
        // buffer.
        explicit_bzero(assertion, kAssertionBytes);
        free(assertion);
    }
    // put went on counting past the end, so an oversized form shows here as one failure, and a cut
    // form is not sent. The request fails as permanent, because the same settings would give the
    // same length again.
    if (used >= size) return note(kTokenPermanent, -1, "the token request is longer than %d bytes", size);
    dest[used] = '\0';
    return used;
}

// A connection to the endpoint, through the proxy if there is one: the
// descriptor, with TLS on; or -1 with failure set.
int connectendpoint() {
    bool viaproxy = proxyhost[0] != '\0';
    const char* host = viaproxy ? proxyhost : endpointhost;
    // init_connection takes no port argument; the port comes from a setting shared with the mail
    // relay. It is put back right after the call, before the result is looked at, so that no
    // failure path leaves the relay's port changed.
    int saved = getrelayport();
    setrelayport(viaproxy ? proxyport : endpointport);
    sockaddr_storage addr{};
    int s = init_connection(host, "https", &addr);
    setrelayport(saved);
    const char* which = viaproxy ? " (its proxy)" : "";
    // Failures to reach the endpoint or its proxy count as temporary, so a later gettoken tries
    // again.
    if (s == kNoSuchRelay) return note(kTokenTemporary, -1, "no such host %s%s", host, which);
    if (s == kRelayLookupFailed)
        return note(kTokenTemporary, -1, "the name %s%s could not be looked up", host, which);
    if (s < 0)
        return note(kTokenTemporary, -1, "%s%s: %s", viaproxy ? "no connection to its proxy " : "no connection",
                          viaproxy ? proxyhost : "",
                          connectionerror() != 0 ? strerror(connectionerror()) : "no socket");
    if (viaproxy) {
        // RFC 9110 section 9.3.6: a tunnel to the endpoint, then TLS through it.
        char authority[kHostChars + 16];
        // The colon before the port could not be told from those of an IPv6 address, hence the
        // brackets that spliturl took off.
        bool v6 = strchr(endpointhost, ':') != nullptr;
        snprintf(authority, sizeof authority, "%s%s%s:%d", v6 ? "[" : "", endpointhost, v6 ? "]" : "", endpointport);
        // CONNECT goes to the proxy in plain text and names just the host and port. The token
        // request follows inside TLS, which the proxy passes on without reading it.
        sendstring(s, 0, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", authority, authority);
        char line[kHeaderLineBytes];
        // One deadline covers the proxy's whole answer; it does not start anew with each line.
        replydeadline_t deadline = replydeadline();
        int r = getlineuntil(s, line, sizeof line, deadline);
        // In "HTTP/1.1 200 OK" the status begins at index 9, and the 12 characters asked for reach
        // its last digit. Another form gives 0, which is refused below.
        int status = r == 0 && strlen(line) >= 12 && strncmp(line, "HTTP/1.", 7) == 0 ? atoi(line + 9) : 0;
        // The header is read up to its empty line, because the next byte on the connection must be
        // the first of the TLS handshake.
        for (int lines = 0; r == 0 && line[0] != '\0' && lines < kMostHeaderLines; ++lines)
            r = getlineuntil(s, line, sizeof line, deadline);
        // Refused are a lost or late answer, a header that has not ended after kMostHeaderLines
        // lines, and a status outside 2xx.
        if (r != 0 || line[0] != '\0' || status / kStatusClass != 2) {
            stoptls(s);
            close(s);
            if (r != 0) return note(kTokenTemporary, -1, "its proxy %s did not answer CONNECT", proxyhost);
            return note(kTokenTemporary, -1, "its proxy %s refused CONNECT with HTTP %d", proxyhost, status);
        }
    }
    // The name given is the endpoint's, also through a proxy: the tunnel's far end is the peer of
    // this TLS session.
    if (starttls(s, endpointhost, given.cafile, nullptr) != 0) {
        note(kTokenTemporary, kTokenTemporary, "%s", starttlsreason());
        stoptls(s);
        close(s);
        return -1;
    }
    return s;
}

// The Host field of the request (RFC 9110 section 7.2): the port only when
// it is not the scheme's.
void hostfield(char* dest, int size) {
    bool v6 = strchr(endpointhost, ':') != nullptr;
    if (endpointport == kHttpsPort)
        snprintf(dest, static_cast<size_t>(size), "%s%s%s", v6 ? "[" : "", endpointhost, v6 ? "]" : "");
    else
        snprintf(dest, static_cast<size_t>(size), "%s%s%s:%d", v6 ? "[" : "", endpointhost, v6 ? "]" : "",
                 endpointport);
}

bool refusal(const char* error) {
    for (const char* r : kRefusals)
        if (strcmp(error, r) == 0) return true;
    return false;
}

// Printable ASCII of `text` up to its first line end, others as '?'.
void firstline(const char* text, char* dest, int size) {
    int used = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0' && *c != '\n' &&
                                                                                *c != '\r';
         ++c)
        put(dest, size, &used, *c >= 0x20 && *c < 0x7f ? static_cast<char>(*c) : '?');
    dest[used < size ? used : size - 1] = '\0';
}

// The token of a response with status `status` and body `body`.
int taketoken(int status, const char* body, int length, const char* request) {
    char error[kOauthNameChars + 1] = "";
    char description[kTokenReasonBytes] = "";
    char text[kTokenReasonBytes] = "";
    // The description is read only when `error` is a text; without one the reason shows the status
    // alone.
    if (jsonmember(body, static_cast<size_t>(length), "error", error, sizeof error) == kJsonText &&
        jsonmember(body, static_cast<size_t>(length), "error_description", text, sizeof text) >= kJsonAbsent)
        firstline(text, description, sizeof description);
    firstline(error, text, sizeof text);
    snprintf(error, sizeof error, "%s", text);
    // An endpoint that echoes a secret of the request does not get it
    // quoted: the client secret, or the assertion (a bearer proof while it
    // lasts). The field names and the client ID are no secrets.
    char* assertion = static_cast<char*>(malloc(kAssertionBytes));
    // This finds Google's "assertion=" and the end of Microsoft's "client_assertion=". The field
    // client_assertion_type does not match, as an underscore follows the word there, and values
    // hold no raw '='. With a client secret there is no such field, and the copy stays empty.
    const char* field = strstr(request, "assertion=");
    if (assertion != nullptr) {
        size_t n = field != nullptr ? strcspn(field + strlen("assertion="), "&") : 0;
        if (n >= static_cast<size_t>(kAssertionBytes)) n = kAssertionBytes - 1;
        if (n > 0) memcpy(assertion, field + strlen("assertion="), n);
        assertion[n] = '\0';
    }
    bool echoed = false;
    const char* secrets[] = {clientsecret, assertion};
    for (const char* secret : secrets)
        if (secret != nullptr && secret[0] != '\0' && (holdsrun(description, secret) || holdsrun(error, secret)))
            echoed = true;
    if (assertion != nullptr) explicit_bzero(assertion, kAssertionBytes);
    free(assertion);
    if (echoed) {
        // Both texts go, as either may hold the secret. With `error` emptied, a 4xx status still
        // counts as permanent below.
        snprintf(description, sizeof description, "a text that repeats a secret of the request, not shown");
        error[0] = '\0';
    }
    const char* colon = description[0] != '\0' ? ": " : "";
    if (status == 200) {
        long long seconds = 0;
        char lifetime[24];
        int kind = jsonmember(body, static_cast<size_t>(length), "expires_in", lifetime, sizeof lifetime);
        // The lifetime is taken as a number or as a text, 3599 or "3599". Without one `seconds`
        // stays 0, and the token counts as expired from the moment it is taken: it serves this
        // login but is not kept for a later one.
        if (kind == kJsonNumber || kind == kJsonText) seconds = atoll(lifetime);
        // The token goes straight into its lasting place, which is why the failures below wipe it.
        int got = jsonmember(body, static_cast<size_t>(length), "access_token", token, sizeof token);
        if (got == kJsonTooLong) {
            explicit_bzero(token, sizeof token);
            return note(kTokenPermanent, kTokenPermanent, "its token is longer than %d characters", kTokenChars);
        }
        // A token is one run of printable ASCII without blanks. Bytes from 0x80 up fail whether
        // char is signed (they are negative) or not (they are above 0x7e).
        bool usable = got == kJsonText && token[0] != '\0';
        for (const char* c = token; usable && *c != '\0'; ++c)
            usable = *c > ' ' && *c < 0x7f;
        if (!usable) {
            explicit_bzero(token, sizeof token);
            return note(kTokenTemporary, kTokenTemporary, "HTTP 200 without a token%s%s", error[0] != '\0' ? ": " : "", error);
        }
        // 3599 seconds from now are 3599000 ms on the clock of nowms(). A negative lifetime counts
        // as 0.
        tokenexpiry = nowms() + (seconds > 0 ? seconds : 0) * kMillisPerSecond;
        return kTokenHeld;
    }
    // Following it would carry the client's secret or assertion to an address that the settings do
    // not name.
    if (status / kStatusClass == 3) return note(kTokenTemporary, kTokenTemporary, "HTTP %d, a redirect, which is not followed", status);
    // 429, 408 and the 5xx statuses speak of the endpoint's state and not of the client, so a
    // later request may succeed.
    if (status == kTooManyRequests || status == kRequestTimeout || status / kStatusClass == 5)
        return note(kTokenTemporary, kTokenTemporary, "HTTP %d%s%s%s%s", status, error[0] != '\0' ? ": " : "", error, colon,
                      description);
    if (status / kStatusClass == 4 && (error[0] == '\0' || refusal(error)))
        return note(kTokenPermanent, kTokenPermanent, "HTTP %d%s%s%s%s", status, error[0] != '\0' ? ": " : "", error, colon,
                      description);
    // A 2xx other than 200, 204 for instance, ends up here and counts as temporary.
    int kind = status / kStatusClass == 4 ? kTokenPermanent : kTokenTemporary;
    return note(kind, kind, "HTTP %d%s%s%s%s", status,
                  error[0] != '\0' ? ": " : "", error, colon, description);
}

// One request to the endpoint for a token.
int requesttoken() {
    char* request = static_cast<char*>(malloc(kRequestBytes));
    char* body = static_cast<char*>(malloc(kResponseBytes));
    if (request == nullptr || body == nullptr) {
        free(request);
        free(body);
        return note(kTokenTemporary, kTokenTemporary, "no memory for the token request");
    }
    int result = kTokenTemporary;
    // The form is made first, at a fixed distance into the buffer, because Content-Length needs
    // its size. The header is then set directly in front of it.
    int form = makeform(request + kHeadRoom, kRequestBytes - kHeadRoom);
    if (form >= 0) {
        char head[kHeadRoom];
        char host[kHostChars + 16];
        hostfield(host, sizeof host);
        int headlength = snprintf(head, sizeof head,
                                  "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: "
                                  "application/x-www-form-urlencoded\r\nAccept: application/json\r\n"
                                  "Content-Length: %d\r\nConnection: close\r\n\r\n",
                                  endpointpath, host, form);
        if (headlength <= 0 || headlength >= kHeadRoom) {
            result = note(kTokenPermanent, kTokenPermanent, "the token URL is too long for a request");
        } else {
            // The header ends where the form begins: one of 250 bytes starts at 1024 - 250 = 774.
            // Header and form are thus one text that a single call sends, without copying the
            // form.
            char* start = request + kHeadRoom - headlength;
            // The header's terminator is not copied; it would fall on the first byte of the form
            // and end the request there.
            memcpy(start, head, static_cast<size_t>(headlength));
            int s = connectendpoint();
            if (s >= 0) {
                int sent = sendstring1(s, start, 0);
                int status = 0;
                // A request that did not go out whole is not waited for; it counts as no answer.
                int length = sent == headlength + form ? readhttpresponse(s, &status, body, kResponseBytes)
                                                       : kHttpNoAnswer;
                stoptls(s);
                close(s);
                if (length == kHttpNoAnswer)
                    result = note(kTokenTemporary, kTokenTemporary, "no answer (the connection ended or the time ran out)");
                else if (length == kHttpBroken)
                    result = note(kTokenTemporary, kTokenTemporary, "an answer that is no HTTP/1.1 response");
                else if (length == kHttpTooLong)
                    result = note(kTokenTemporary, kTokenTemporary, "an answer longer than %d bytes", kResponseBytes - 1);
                else
                    result = taketoken(status, body, length, request + kHeadRoom);
            } else {
                // connectendpoint has set the reason already and returned -1; its kind is in
                // lastkind. The same holds for makeform below.
                result = lastkind;
            }
        }
    } else {
        result = lastkind;
    }
    // The request holds the client secret or the assertion and the body may hold the token, so
    // both are wiped whole on success and failure alike.
    explicit_bzero(request, kRequestBytes);
    explicit_bzero(body, kResponseBytes);
    free(request);
    free(body);
    return result;
}

// The token file's first line, read anew at each login.
int readtokenfile() {
    const char* path = given.tokenfile;
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; the check
    // for a regular file then refuses it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A missing file is temporary, since the program that writes the tokens may still create it.
    if (fd < 0 && errno == ENOENT) return note(kTokenTemporary, kTokenTemporary, "SMTP OAUTH2 TOKEN FILE %s does not exist (yet)", path);
    if (fd < 0) return note(kTokenTemporary, kTokenTemporary, "SMTP OAUTH2 TOKEN FILE %s cannot be read: %s", path, strerror(errno));
    struct stat st {};
    int kind = kTokenHeld;
    // The checks use the open descriptor, so they hold for the very file that is read, even if the
    // path is replaced meanwhile. Mode 0640 & 077 leaves 040 and is refused; 0600 passes. These
    // failures are permanent, and gettoken then reads the file no more.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        kind = note(kTokenPermanent, kTokenPermanent, "SMTP OAUTH2 TOKEN FILE %s is no regular file", path);
    else if ((st.st_mode & kOthersAndGroup) != 0)
        kind = note(kTokenPermanent, kTokenPermanent, "SMTP OAUTH2 TOKEN FILE %s may be read or written by others: chmod 600 %s", path,
                      path);
    else if (st.st_uid != 0 && st.st_uid != getuid())
        kind = note(kTokenPermanent, kTokenPermanent, "SMTP OAUTH2 TOKEN FILE %s belongs to another user: chown root %s", path, path);
    if (kind != kTokenHeld) {
        close(fd);
        return kind;
    }
    int used = 0;
    for (;;) {
        ssize_t n = read(fd, token + used, sizeof token - 1 - static_cast<size_t>(used));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<int>(n);
        // Reading stops once the first line is complete, so the file may go on after it to any
        // length.
        if (memchr(token, '\n', static_cast<size_t>(used)) != nullptr || used == kTokenChars) break;
    }
    char more = 0;
    // A token of exactly kTokenChars characters is fine when the file or the line ends there,
    // which takes one more byte to tell; another character means that the token was cut.
    bool longer = used == kTokenChars && memchr(token, '\n', static_cast<size_t>(used)) == nullptr &&
                  read(fd, &more, 1) == 1 && more != '\n' && more != '\r';
    close(fd);
    token[used] = '\0';
    // Cuts at the first CR or LF, so a file with CR LF line ends works too.
    token[strcspn(token, "\r\n")] = '\0';
    size_t length = strlen(token);
    while (length > 0 && (token[length - 1] == ' ' || token[length - 1] == '\t')) token[--length] = '\0';
    // The rest of the file goes: past the token the buffer holds only zeros,
    // so that the next login wipes the token alone.
    if (static_cast<size_t>(used) > length) explicit_bzero(token + length, static_cast<size_t>(used) - length);
    if (longer) {
        explicit_bzero(token, sizeof token);
        return note(kTokenPermanent, kTokenPermanent, "SMTP OAUTH2 TOKEN FILE %s holds a token longer than %d characters", path,
                      kTokenChars);
    }
    // Temporary, as for a missing file: the first line may not have been written yet.
    if (length == 0) {
        explicit_bzero(token, sizeof token);
        return note(kTokenTemporary, kTokenTemporary, "SMTP OAUTH2 TOKEN FILE %s is empty", path);
    }
    for (size_t i = 0; i < length; ++i) {
        if (token[i] <= ' ' || token[i] >= 0x7f) {
            explicit_bzero(token, sizeof token);
            return note(kTokenPermanent, kTokenPermanent, "SMTP OAUTH2 TOKEN FILE %s holds a byte that no token holds on its first line",
                          path);
        }
    }
    return kTokenHeld;
}

}  // namespace

// The buffer has room for kClientSecretChars characters and a terminator. It belongs to the slot
// in use: after selectoauth the same address holds the other slot's secret.
char* oauthsecret() { return clientsecret; }

// A number out of range chooses slot 0. The state in use must move out before the other moves in,
// or it would be overwritten. A slot that was not used before comes in as zeros, with no settings
// and no token until setoauth.
void selectoauth(int slot) {
    if (slot < 0 || slot >= kTokenSlots) slot = 0;
    if (slot == activeslot) return;
    moveslot(parked[activeslot], true);
    moveslot(parked[slot], false);
    activeslot = slot;
}

int activeoauth() { return activeslot; }

// Empty when the token comes from a file, since setoauth then sets no endpoint.
const char* tokenendpoint() { return endpointhost; }

long long tokenseconds() {
    if (token[0] == '\0') return 0;
    // Whole seconds, rounded down: 1999 ms left give 1. A token from a file has expiry 0 and gives
    // 0, so a result of 0 does not mean that no token is held.
    long long left = (tokenexpiry - nowms()) / kMillisPerSecond;
    return left > 0 ? left : 0;
}

// Returns 1 when the file can serve, or 0 with the reason in `why`. It must be a regular file
// without rights for group or others, and belong to root or to the user who runs the program.
int oauthcheckfile(const char* path, const char* key, char* why, int size) {
    struct stat st {};
    if (stat(path, &st) != 0) return explain(why, size, 0, "%s %s cannot be read: %s", key, path, strerror(errno));
    if (!S_ISREG(st.st_mode)) return explain(why, size, 0, "%s %s is no regular file", key, path);
    if ((st.st_mode & kOthersAndGroup) != 0)
        return explain(why, size, 0, "%s %s may be read or written by others: chmod 600 %s", key, path, path);
    if (st.st_uid != 0 && st.st_uid != getuid())
        return explain(why, size, 0, "%s %s belongs to another user: chown root %s", key, path, path);
    return 1;
}

// Besides checking, this fills settings->thumbprint, which signinginput puts into the assertion's
// header. It therefore has to run before setoauth copies the settings.
int oauthcheckcertificate(oauthsettings* settings, char* why, int size) {
    constexpr char kKey[] = "SMTP OAUTH2 CLIENT CERT";
    char pem[kKeyFileBytes];
    int n = readsecretfile(settings->certfile, kKey, pem, sizeof pem, why, size);
    if (n < 0) return 0;
    int r = tlscertificatekey(pem, static_cast<size_t>(n), settings->thumbprint);
    explicit_bzero(pem, sizeof pem);
    if (r != 0)
        return explain(why, size, 0,
                    "%s %s must hold the app's certificate and its unencrypted RSA private key in PEM form: %s", kKey,
                    settings->certfile, tlsreason());
    return 1;
}

// Besides checking, this fills clientemail and keyid, which the assertion needs, and the token URL
// when none is set. It therefore has to run before oauthcomplete, which refuses an empty token URL
// for Google.
int oauthcheckkeyfile(oauthsettings* settings, char* why, int size) {
    constexpr char kKey[] = "SMTP OAUTH2 KEY FILE";
    char* json = static_cast<char*>(malloc(kKeyFileBytes));
    char* pem = static_cast<char*>(malloc(kKeyFileBytes));
    int ok = 1;
    if (json == nullptr || pem == nullptr) ok = explain(why, size, 0, "%s: no memory to read it", kKey);
    int n = ok ? readsecretfile(settings->keyfile, kKey, json, kKeyFileBytes, why, size) : -1;
    if (n < 0) ok = 0;
    char type[32] = "";
    char uri[kUrlChars + 1] = "";
    const char* missing = nullptr;
    if (ok) {
        size_t length = static_cast<size_t>(n);
        // The chain stops at the first member that is missing or unfit, and the message names that
        // one.
        if (jsonmember(json, length, "type", type, sizeof type) != kJsonText || strcmp(type, "service_account") != 0)
            missing = "\"type\": \"service_account\"";
        else if (jsonmember(json, length, "client_email", settings->clientemail, sizeof settings->clientemail) !=
                 kJsonText || settings->clientemail[0] == '\0')
            missing = "client_email";
        else if (jsonmember(json, length, "private_key_id", settings->keyid, sizeof settings->keyid) != kJsonText ||
                 settings->keyid[0] == '\0')
            missing = "private_key_id";
        else if (jsonmember(json, length, "token_uri", uri, sizeof uri) != kJsonText || !oauthcheckurl(uri, "https"))
            missing = "token_uri, an https URL";
        else if (jsonmember(json, length, "private_key", pem, kKeyFileBytes) != kJsonText)
            missing = "private_key";
        if (missing != nullptr)
            ok = explain(why, size, 0,
                      "%s %s is not a service account's JSON key as Google's console writes it: it lacks %s", kKey,
                      settings->keyfile, missing);
        else if (tlsrsakey(pem, strlen(pem)) != 0)
            ok = explain(why, size, 0, "%s %s: its private_key: %s", kKey, settings->keyfile, tlsreason());
    }
    // A token URL from the settings goes before the key file's token_uri; the latter is taken over
    // only after the whole file has passed.
    if (ok && settings->tokenurl[0] == '\0') snprintf(settings->tokenurl, sizeof settings->tokenurl, "%s", uri);
    // explicit_bzero needs a valid pointer, while free accepts null; either allocation may have
    // failed.
    if (json != nullptr) explicit_bzero(json, kKeyFileBytes);
    if (pem != nullptr) explicit_bzero(pem, kKeyFileBytes);
    free(json);
    free(pem);
    return ok;
}

int oauthcheckurl(const char* url, const char* scheme) {
    char host[kHostChars + 1];
    char path[kUrlChars + 1];
    int port = 0;
    // This bound lets the path fit the arrays of kUrlChars + 1 bytes here and in setoauth.
    if (strlen(url) > static_cast<size_t>(kUrlChars)) return 0;
    bool https = strcmp(scheme, "https") == 0;
    if (!spliturl(url, scheme, host, &port, path, https ? kHttpsPort : kProxyPort)) return 0;
    // A proxy has no use for a path, so only none or "/" passes, and spliturl gives "/" for both.
    // For a token URL the path is left open.
    return https || strcmp(path, "/") == 0 ? 1 : 0;
}

namespace {

// Whether no_proxy's list names `host`: "*", or an entry that is the host
// or a domain it lies in (a leading dot or none), as curl reads it.
bool bypassesproxy(const char* list, const char* host) {
    size_t hostlength = strlen(host);
    for (const char* p = list; *p != '\0';) {
        while (*p == ',' || *p == ' ') ++p;
        const char* end = p + strcspn(p, ", ");
        const char* entry = *p == '.' ? p + 1 : p;
        size_t n = static_cast<size_t>(end - entry);
        // A star counts only as an entry of its own; "*.HOST" is compared as plain text.
        if (end - p == 1 && *p == '*') return true;
        // The entry must equal the end of the host and begin at a dot or at the host's start.
        // Entry example.com matches login.example.com, where 17 - 11 - 1 = 5 is the index of a
        // dot, but not badexample.com.
        if (n > 0 && n <= hostlength && strncasecmp(host + hostlength - n, entry, n) == 0 &&
            (n == hostlength || host[hostlength - n - 1] == '.'))
            return true;
        p = end;
    }
    return false;
}

}  // namespace

// Fills in what the settings leave open, the token URL and the proxy, and checks both. It returns
// 1, or 0 with the reason. setoauth splits the URLs without looking at the result, so this must
// have passed first.
int oauthcomplete(oauthsettings* settings, char* why, int size) {
    if (settings->tokenurl[0] == '\0' && settings->source == kOauthMicrosoft)
        snprintf(settings->tokenurl, sizeof settings->tokenurl, "%s%s%s", kMicrosoftLogin, settings->tenant,
                 kMicrosoftTokenPath);
    if (settings->source == kOauthFile || settings->source == kOauthNone) return 1;
    char host[kHostChars + 1];
    char path[kUrlChars + 1];
    int port = 0;
    if (!spliturl(settings->tokenurl, "https", host, &port, path, kHttpsPort))
        return explain(why, size, 0, "the token URL %.200s is no https://HOST/PATH", settings->tokenurl);
    // A proxy from the settings goes before the environment, and no_proxy does not apply to it.
    if (settings->proxy[0] != '\0') return 1;
    const char* names[] = {"https_proxy", "HTTPS_PROXY"};
    for (const char* name : names) {
        const char* value = getenv(name);
        // An empty variable counts as unset; the first one with a value decides, the lower-case
        // name before the other.
        if (value == nullptr || value[0] == '\0') continue;
        const char* bypass = getenv("no_proxy");
        // The upper-case name is asked only when no_proxy is not set at all; an empty no_proxy
        // hides it.
        if (bypass == nullptr) bypass = getenv("NO_PROXY");
        if (bypass != nullptr && bypassesproxy(bypass, host)) return 1;
        char url[kUrlChars + 1];
        // curl takes a proxy without a scheme as an HTTP proxy.
        snprintf(url, sizeof url, "%s%s", strstr(value, "://") == nullptr ? "http://" : "", value);
        size_t length = strlen(url);
        if (length > 0 && url[length - 1] == '/') url[length - 1] = '\0';
        // The message names the variable and leaves out its value, since a proxy URL may carry a
        // password.
        if (!oauthcheckurl(url, "http"))
            return explain(why, size, 0,
                        "the environment's %s, the proxy for the token endpoint, must be http://HOST:PORT (an "
                        "HTTP proxy that takes CONNECT)",
                        name);
        snprintf(settings->proxy, sizeof settings->proxy, "%s", url);
        return 1;
    }
    return 1;
}

// Starts the slot in use afresh: the token of the former settings is wiped and a permanent refusal
// is lifted. The client secret stays, so it may be filled in before or after this call.
void setoauth(const oauthsettings* settings, const char* mailbox) {
    explicit_bzero(token, sizeof token);
    failure[0] = '\0';
    refusedkind = kTokenHeld;
    tokenexpiry = 0;
    endpointhost[0] = proxyhost[0] = '\0';
    given = *settings;
    snprintf(login, sizeof login, "%s", mailbox);
    char path[kUrlChars + 1];
    if (given.source == kOauthMicrosoft || given.source == kOauthGoogle)
        spliturl(given.tokenurl, "https", endpointhost, &endpointport, endpointpath, kHttpsPort);
    // An empty proxyhost means a direct connection. The path is needed for the call alone and
    // dropped.
    if (given.proxy[0] != '\0') spliturl(given.proxy, "http", proxyhost, &proxyport, path, kProxyPort);
}

int gettoken() {
    // The reason of that first refusal still stands in `failure`.
    if (refusedkind == kTokenPermanent) return kTokenPermanent;
    if (given.source == kOauthNone) return note(kTokenPermanent, kTokenPermanent, "no OAuth2 settings");
    if (given.source == kOauthFile) {
        explicit_bzero(token, strnlen(token, sizeof token));  // zeros past it, as readtokenfile leaves them
        int kind = readtokenfile();
        if (kind == kTokenPermanent) refusedkind = kind;
        return kind;
    }
    // The margin ensures that a token handed out does not run out in the moments before the login
    // uses it.
    if (token[0] != '\0' && nowms() + kTokenMarginSeconds * kMillisPerSecond < tokenexpiry) return kTokenHeld;
    // The old token goes before the request, so that a failure leaves none behind to be taken for
    // a new one.
    explicit_bzero(token, sizeof token);
    int kind = requesttoken();
    if (kind == kTokenHeld) return kind;
    // The endpoint's words come after its name.
    char reason[kTokenReasonBytes];
    // note formats into `failure`, so the old text cannot be its argument and is copied first. The
    // result is cut when the name and the reason together are too long.
    snprintf(reason, sizeof reason, "%s", failure);
    note(kind, kind, "token endpoint %s: %s", endpointhost, reason);
    explicit_bzero(reason, sizeof reason);
    if (kind == kTokenPermanent) refusedkind = kind;
    return kind;
}

// The pointer stays the same while the content changes: gettoken, setoauth, selectoauth and
// forgetoauth may replace or wipe the text behind it.
const char* oauthtoken() { return token; }
const char* tokenfailure() { return failure; }

// Reaches the parked slots as well as the one in use, so the secrets of the whole run are gone
// afterwards. Slot 0 is then chosen, and without settings gettoken fails.
void forgetoauth() {
    explicit_bzero(parked, sizeof parked);
    activeslot = 0;
    explicit_bzero(token, sizeof token);
    explicit_bzero(clientsecret, sizeof clientsecret);
    explicit_bzero(&given, sizeof given);
    explicit_bzero(login, sizeof login);
    failure[0] = '\0';
    refusedkind = kTokenHeld;
    tokenexpiry = 0;
    endpointhost[0] = proxyhost[0] = '\0';
}

// Looks at the members of the outermost object alone: in {"a":{"error":"x"},"error":"y"} the key
// error gives y. The first match ends the search, and the text after it is not checked.
int jsonmember(const char* json, size_t n, const char* key, char* dest, int size) {
    const char* end = json + n;
    const char* p = skipspace(json, end);
    if (p >= end || *p != '{') return kJsonBroken;
    p = skipspace(p + 1, end);
    if (p < end && *p == '}') return kJsonAbsent;
    char name[kOauthNameChars + 1];
    for (;;) {
        int length = 0;
        bool nul = false;
        if (p >= end || *p != '"' || (p = readstring(p, end, name, sizeof name, &length, &nul)) == nullptr)
            return kJsonBroken;
        // A name that was cut to fit the buffer, or that holds a NUL, must not match by its
        // visible part.
        bool match = !nul && length < static_cast<int>(sizeof name) && strcmp(name, key) == 0;
        p = skipspace(p, end);
        if (p >= end || *p != ':') return kJsonBroken;
        p = skipspace(p + 1, end);
        if (match) {
            if (p < end && *p == '"') {
                if (readstring(p, end, dest, size, &length, &nul) == nullptr) return kJsonBroken;
                // A cut text would look like a whole one to the caller, so `dest` is wiped. A text
                // with a NUL in it gets the same result, since a C string cannot show it all.
                if (nul || length >= size) {
                    explicit_bzero(dest, static_cast<size_t>(size));
                    return kJsonTooLong;
                }
                return kJsonText;
            }
            const char* after = skipvalue(p, end, 1);
            if (after == nullptr) return kJsonBroken;
            // A number is handed over as it is written, for the caller to convert. true, false,
            // null, objects and arrays give kJsonOther and leave `dest` as it was.
            if (*p == '-' || (*p >= '0' && *p <= '9')) {
                if (after - p >= size) return kJsonTooLong;
                memcpy(dest, p, static_cast<size_t>(after - p));
                dest[after - p] = '\0';
                return kJsonNumber;
            }
            return kJsonOther;
        }
        p = skipvalue(p, end, 1);
        if (p == nullptr) return kJsonBroken;
        p = skipspace(p, end);
        if (p < end && *p == '}') return kJsonAbsent;
        if (p >= end || *p != ',') return kJsonBroken;
        p = skipspace(p + 1, end);
    }
}

int base64url(const unsigned char* in, int n, char* out, int size) {
    // Three bytes make four digits, and a rest of one or two bytes makes two or three, without '='
    // padding: 32 bytes give 40 + 3 = 43. One byte more is needed for the terminator.
    int need = n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
    if (need >= size) return -1;
    int o = 0;
    for (int i = 0; i < n; i += 3) {
        // Missing bytes count as zeros, and only the digits that carry data are written: the
        // single byte 0xFF gives the digits 63 and 48, "_w".
        unsigned v = static_cast<unsigned>(in[i]) << 16;
        if (i + 1 < n) v |= static_cast<unsigned>(in[i + 1]) << 8;
        if (i + 2 < n) v |= in[i + 2];
        int digits = i + 2 < n ? 4 : i + 1 < n ? 3 : 2;
        for (int d = 0; d < digits; ++d) out[o++] = kBase64Url[(v >> (18 - 6 * d)) & 63];
    }
    out[o] = '\0';
    return o;
}

namespace {

// One member of a JWT's header or claims: a text, or (text null) a number.
struct jwtmember {
    const char* name;
    // Null marks a number member, so the texts passed in must not be null themselves.
    const char* text;
    long long number;
};

// The members as one JSON object into `dest`: its length, or -1 when it
// does not fit.
int jsonobject(char* dest, int size, const jwtmember* members, size_t count) {
    int used = 0;
    for (size_t i = 0; i < count; ++i) {
        // The opening brace comes with the first member, so the list must hold at least one.
        put(dest, size, &used, i == 0 ? '{' : ',');
        jsonquote(dest, size, &used, members[i].name);
        put(dest, size, &used, ':');
        if (members[i].text != nullptr)
            jsonquote(dest, size, &used, members[i].text);
        else
            appendnumber(dest, size, &used, members[i].number);
    }
    put(dest, size, &used, '}');
    return used < size ? used : -1;
}

}  // namespace

int signinginput(char* dest, int size, long long now, const char* jti) {
    // Twice the length covers texts whose every character is a quote or backslash. Control
    // characters grow more than that, and jsonobject then reports -1 instead of cutting.
    char header[kOauthNameChars * 2 + 128];
    char claims[kUrlChars * 2 + kOauthNameChars * 4 + 256];
    char thumbprint[64];
    base64url(given.thumbprint, kThumbprintBytes, thumbprint, sizeof thumbprint);
    // RFC 7515 and RFC 7523; Microsoft's certificate credentials; Google's
    // service accounts.
    const jwtmember microsoftheader[] = {{"alg", "PS256", 0}, {"typ", "JWT", 0}, {"x5t#S256", thumbprint, 0}};
    // The client stands for itself, as issuer and subject alike, and is known by the certificate
    // whose thumbprint is in the header.
    const jwtmember microsoftclaims[] = {{"aud", given.tokenurl, 0}, {"iss", given.clientid, 0},
                                         {"sub", given.clientid, 0},   {"jti", jti, 0},
                                         {"nbf", nullptr, now},        {"exp", nullptr, now + kMicrosoftAssertionSeconds}};
    const jwtmember googleheader[] = {{"alg", "RS256", 0}, {"typ", "JWT", 0}, {"kid", given.keyid, 0}};
    // The service account issues the assertion for the mailbox in `login`, in whose name the token
    // will act.
    const jwtmember googleclaims[] = {{"iss", given.clientemail, 0}, {"sub", login, 0},
                                      {"scope", kGoogleScope, 0},     {"aud", given.tokenurl, 0},
                                      {"iat", nullptr, now},          {"exp", nullptr, now + kGoogleAssertionSeconds}};
    bool microsoft = given.source == kOauthMicrosoft;
    int h = microsoft ? jsonobject(header, sizeof header, microsoftheader, sizeof microsoftheader / sizeof *microsoftheader)
                      : jsonobject(header, sizeof header, googleheader, sizeof googleheader / sizeof *googleheader);
    int c = microsoft ? jsonobject(claims, sizeof claims, microsoftclaims, sizeof microsoftclaims / sizeof *microsoftclaims)
                      : jsonobject(claims, sizeof claims, googleclaims, sizeof googleclaims / sizeof *googleclaims);
    if (h < 0 || c < 0) return -1;
    // The result is "HEADER.CLAIMS", both in base64url: exactly the bytes that makeassertion
    // signs. The room for the dot is checked before it is written.
    int a = base64url(reinterpret_cast<const unsigned char*>(header), h, dest, size);
    if (a < 0 || a + 1 >= size) return -1;
    dest[a++] = '.';
    int b = base64url(reinterpret_cast<const unsigned char*>(claims), c, dest + a, size - a);
    return b < 0 ? -1 : a + b;
}

namespace {

// One line of a response's header within `deadline`: 0, -1 as getline, or
// kHttpBroken for a line that holds a NUL byte (RFC 9110 section 5.5),
// which the line's text alone would not tell from its end.
int headerline(int s, char* line, int size, replydeadline_t deadline) {
    // With the buffer full of ones, its last zero is the terminator that the reader wrote. If the
    // first zero comes earlier, the line itself held a NUL: for "ab", NUL, "c" strlen gives 2
    // while the last zero is at index 4.
    memset(line, 1, static_cast<size_t>(size));
    if (getlineuntil(s, line, size, deadline) != 0) return -1;
    const void* end = memrchr(line, '\0', static_cast<size_t>(size));
    return end == line + strlen(line) ? 0 : kHttpBroken;
}

}  // namespace

int readhttpresponse(int s, int* status, char* body, int size) {
    char line[kHeaderLineBytes];
    // One deadline covers the whole response, so a peer that sends it in small pieces cannot
    // stretch the wait.
    replydeadline_t deadline = replydeadline();
    *status = 0;
    body[0] = '\0';
    int r = headerline(s, line, sizeof line, deadline);
    if (r != 0) return r == kHttpBroken ? r : kHttpNoAnswer;
    // "HTTP/1.1 200 OK": the version, a blank, three digits, a blank or the end.
    if (strncmp(line, "HTTP/1.", 7) != 0 || line[7] < '0' || line[7] > '9' || line[8] != ' ' ||
        line[9] < '1' || line[9] > '5' || line[10] < '0' || line[10] > '9' || line[11] < '0' || line[11] > '9' ||
        (line[12] != ' ' && line[12] != '\0'))
        return kHttpBroken;
    *status = atoi(line + 9);
    // -1 means that no Content-Length came, which differs from a length of 0.
    long long contentlength = -1;
    bool chunked = false;
    int lines = 0;
    for (;; ++lines) {
        if (lines >= kMostHeaderLines) return kHttpBroken;
        r = headerline(s, line, sizeof line, deadline);
        if (r != 0) return r == kHttpBroken ? r : kHttpNoAnswer;
        if (line[0] == '\0') break;
        const char* colon = strchr(line, ':');
        if (colon == nullptr) return kHttpBroken;
        const char* value = colon + 1;
        while (*value == ' ' || *value == '\t') ++value;
        size_t name = static_cast<size_t>(colon - line);
        // The lengths are compared first, because strncasecmp alone would accept a name that is
        // just the beginning of this one.
        if (name == strlen("Content-Length") && strncasecmp(line, "Content-Length", name) == 0) {
            char* end = nullptr;
            long long n = *value >= '0' && *value <= '9' ? strtoll(value, &end, kDecimal) : -1;
            while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
            // Two Content-Length fields that differ leave the body's end unclear, so the response
            // is refused; equal ones pass. A sign, an empty value or text after the number is
            // refused too.
            if (n < 0 || end == nullptr || *end != '\0' || (contentlength >= 0 && n != contentlength))
                return kHttpBroken;
            contentlength = n;
        } else if (name == strlen("Transfer-Encoding") && strncasecmp(line, "Transfer-Encoding", name) == 0) {
            // RFC 9112 section 6.1: chunked is the last coding, or the framing is unknown.
            size_t length = strlen(value);
            while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t')) --length;
            if (length < 7 || strncasecmp(value + length - 7, "chunked", 7) != 0) return kHttpBroken;
            chunked = true;
        }
    }
    int used = 0;
    // Chunked framing goes before a Content-Length when both are present, as RFC 9112 has it.
    if (chunked) {
        for (;;) {
            if ((r = headerline(s, line, sizeof line, deadline)) != 0) return r == kHttpBroken ? r : kHttpNoAnswer;
            char* end = nullptr;
            // Sizes are hexadecimal, and an extension after ';' is ignored: "1a;x=1" means 26
            // bytes. The test of the first character keeps out the sign and blanks that strtoll
            // would take.
            long long n = hexvalue(line[0]) >= 0 ? strtoll(line, &end, kHex) : -1;
            while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
            if (n < 0 || end == nullptr || (*end != '\0' && *end != ';')) return kHttpBroken;
            if (n == 0) break;
            // Keeps a byte for the terminator: with size 100 and 60 used, a chunk of 39 fits and
            // one of 40 does not. It also bounds `n` before the cast to int below.
            if (n >= size - used) return kHttpTooLong;
            int got = readbytesuntil(s, body + used, static_cast<int>(n), deadline);
            if (got != n) return kHttpNoAnswer;
            used += got;
            // The line end after a chunk's data reads as an empty line; anything else there means
            // that the stated size was wrong.
            if ((r = headerline(s, line, sizeof line, deadline)) != 0) return r == kHttpBroken ? r : kHttpNoAnswer;
            if (line[0] != '\0') return kHttpBroken;
        }
        // The trailer fields, up to the empty line.
        for (int trailers = 0;; ++trailers) {
            // Trailer fields are read past and dropped, within the same limit as the header's
            // lines.
            if (trailers >= kMostHeaderLines) return kHttpBroken;
            if ((r = headerline(s, line, sizeof line, deadline)) != 0) return r == kHttpBroken ? r : kHttpNoAnswer;
            if (line[0] == '\0') break;
        }
    } else if (contentlength >= 0) {
        if (contentlength >= size) return kHttpTooLong;
        used = readbytesuntil(s, body, static_cast<int>(contentlength), deadline);
        // A body shorter than promised is not handed on, since a cut JSON text or token must not
        // pass for a whole one.
        if (used != contentlength) return kHttpNoAnswer;
    } else {
        // Sized by the connection's end: over TLS only a close_notify ends it,
        // so a response cut by an attacker's FIN is no answer.
        used = readbytesuntil(s, body, size - 1, deadline);
        if (used < 0) return kHttpNoAnswer;
        char more = 0;
        // A full buffer may hold exactly the whole body. One more read tells: only a clean end, 0
        // bytes, lets it pass.
        if (used == size - 1 && readbytesuntil(s, &more, 1, deadline) != 0) return kHttpTooLong;
    }
    // The limits above keep `used` at size - 1 or less, so the terminator fits.
    body[used] = '\0';
    return used;
}
