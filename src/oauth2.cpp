// oauth2: the token's policy (one kept while it lasts, a refused client
// asked no more), its sources (the client-credentials grant with a client
// secret or a signed assertion, a token file), and the checks of their
// settings. The request itself goes through the HTTPS client.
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

#include "base64.h"
#include "json.h"
#include "secretrun.h"
#include "tcpstuff.h"
#include "tlslayer.h"

namespace {

constexpr char kMicrosoftLogin[] = "https://login.microsoftonline.com/";
constexpr char kMicrosoftTokenPath[] = "/oauth2/v2.0/token";
// The scope of each of Microsoft's clouds, by its login host: the public
// cloud's is the default, for every other token URL too.
struct cloud {
    const char* login;
    const char* scope;
};
constexpr cloud kMicrosoftClouds[] = {
    {"login.microsoftonline.us", "https://outlook.office365.us/.default"},          // US Government (GCC High)
    {"login.partner.microsoftonline.cn", "https://partner.outlook.cn/.default"},  // China (21Vianet)
    {"login.chinacloudapi.cn", "https://partner.outlook.cn/.default"},
};
constexpr char kMicrosoftScope[] = "https://outlook.office365.com/.default";
constexpr char kGoogleScope[] = "https://mail.google.com/";
constexpr char kJwtBearerGrant[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr char kJwtBearerAssertion[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
constexpr int kHeadRoom = 1024;         // the request's header lines, before the form
constexpr int kSignatureBytes = 1024;   // an RSA signature of up to 8192 bits
constexpr int kKeyFileBytes = 16384;    // a service account's JSON key, or a certificate with its key
constexpr int kJtiBytes = 16;           // the JWT ID's random bytes (a UUID's)
constexpr mode_t kOthersAndGroup = 077;
constexpr int kStatusClass = 100;
constexpr int kTooManyRequests = 429;
constexpr int kRequestTimeout = 408;
constexpr char kHexDigits[] = "0123456789ABCDEF";
static_assert(kHeadRoom + kAssertionBytes <= kRequestBytes, "the assertion must fit the request");
static_assert(kTokenChars + 64 <= kResponseBytes, "a token must fit the response");

// The source whose token gettoken is making ready; null between calls.
tokensource* fetching;

// The scope a token is asked for (see oauthscope).
const char* scopeof(const oauthsettings& given) {
    if (given.scope[0] != '\0') return given.scope;
    if (given.source == kOauthGoogle) return kGoogleScope;
    char host[kHostChars + 1];
    char path[kUrlChars + 1];
    int port = 0;
    if (!spliturl(given.tokenurl, "https", host, &port, path, kHttpsPort)) return kMicrosoftScope;
    for (const cloud& c : kMicrosoftClouds)
        if (strcasecmp(host, c.login) == 0) return c.scope;
    return kMicrosoftScope;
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
    vsnprintf(fetching->failure, sizeof fetching->failure, format, args);
    va_end(args);
    fetching->lastkind = kind;
    return result;
}

// Adds one byte to `dest` when it has room; counts it anyway.
void put(char* dest, int size, int* used, char c) {
    // Counting goes on past the end, so callers detect an overflow by comparing `used` with
    // `size`: five characters into size 4 store three and leave 5. The last byte is left for the
    // terminator, which the caller writes.
    if (dest != nullptr && *used < size - 1) dest[*used] = c;
    ++*used;
}

void append(char* dest, int size, int* used, const char* text) {
    for (; *text != '\0'; ++text) put(dest, size, used, *text);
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

// A form field, "&name=value" (no "&" for the first), percent-encoded as
// application/x-www-form-urlencoded has it.
void formfield(char* dest, int size, int* used, const char* name, const char* value) {
    if (*used > 0) put(dest, size, used, '&');
    append(dest, size, used, name);
    put(dest, size, used, '=');
    int room = dest != nullptr && *used < size ? size - *used : 0;
    *used += percentencode(value, false, room > 0 ? dest + *used : nullptr, room);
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

// The private key's PEM text for the assertion: the certificate's file,
// or the key file's private_key. Its length, or -1 with failure set.
int readprivatekey(char* pem, int size) {
    const oauthsettings& given = fetching->settings;
    char why[kTokenReasonBytes];
    const char* path = given.source == kOauthGoogle ? given.keyfile : given.certfile;
    const char* key = given.source == kOauthGoogle ? "SMTP OAUTH2 KEY FILE" : "SMTP OAUTH2 CLIENT CERT";
    if (given.source != kOauthGoogle) {
        int n = readsecretfile(path, key, pem, size, why, sizeof why);
        if (n < 0) note(kTokenPermanent, kTokenPermanent, "%s", why);
        return n;
    }
    char* json = static_cast<char*>(malloc(kKeyFileBytes));
    if (json == nullptr) return note(kTokenTemporary, -1, "no memory for the key file");
    int n = readsecretfile(path, key, json, kKeyFileBytes, why, sizeof why);
    int got = n < 0 ? kJsonBroken : jsonmember(json, static_cast<size_t>(n), "private_key", pem, size);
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
    int n = signinginput(fetching, dest, size, static_cast<long long>(time(nullptr)), jti);
    if (n < 0) return note(kTokenPermanent, -1, "the assertion is longer than %d bytes", size);
    char pem[kKeyFileBytes];
    int pemlength = readprivatekey(pem, sizeof pem);
    if (pemlength < 0) {
        explicit_bzero(pem, sizeof pem);
        return -1;
    }
    unsigned char signature[kSignatureBytes];
    int pss = fetching->settings.source == kOauthMicrosoft ? 1 : 0;
    int signed_ = tlssign(pem, static_cast<size_t>(pemlength), pss, dest,
                          static_cast<size_t>(n), signature, sizeof signature);
    explicit_bzero(pem, sizeof pem);
    if (signed_ < 0) return note(kTokenPermanent, -1, "the assertion: %s", tlsreason());
    if (n + 1 >= size) return note(kTokenPermanent, -1, "the assertion is longer than %d bytes", size);
    dest[n++] = '.';
    int coded = base64url(signature, signed_, dest + n, size - n);
    explicit_bzero(signature, sizeof signature);
    if (coded < 0) return note(kTokenPermanent, -1, "the assertion is longer than %d bytes", size);
    return n + coded;
}

// The request's form into `dest`: its length, or -1 with failure set.
int makeform(char* dest, int size) {
    const oauthsettings& given = fetching->settings;
    const char* clientsecret = given.clientsecret;
    int used = 0;
    char* assertion = nullptr;
    if (given.source == kOauthGoogle || given.certfile[0] != '\0') {
        assertion = static_cast<char*>(malloc(kAssertionBytes));
        if (assertion == nullptr) return note(kTokenTemporary, -1, "no memory for the assertion");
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
        formfield(dest, size, &used, "scope", scopeof(given));
    }
    if (assertion != nullptr) {
        explicit_bzero(assertion, kAssertionBytes);
        free(assertion);
    }
    if (used >= size) return note(kTokenPermanent, -1, "the token request is longer than %d bytes", size);
    dest[used] = '\0';
    return used;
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
// Whether `text` repeats a secret of the request, in any form (see
// holdssecret): the client secret, the assertion (a bearer proof while it
// lasts), the proxy's password. The field names and the client ID are no
// secrets.
bool repeatssecret(const char* text, const char* request) {
    char* assertion = static_cast<char*>(malloc(kAssertionBytes));
    const char* field = strstr(request, "assertion=");
    if (assertion != nullptr) {
        size_t n = field != nullptr ? strcspn(field + strlen("assertion="), "&") : 0;
        if (n >= static_cast<size_t>(kAssertionBytes)) n = kAssertionBytes - 1;
        if (n > 0) memcpy(assertion, field + strlen("assertion="), n);
        assertion[n] = '\0';
    }
    const char* password = strchr(fetching->settings.proxylogin, ':');
    bool echoed = false;
    const char* secrets[] = {fetching->settings.clientsecret, assertion, password != nullptr ? password + 1 : ""};
    for (const char* secret : secrets)
        if (secret != nullptr && secret[0] != '\0' && holdssecret(text, secret)) echoed = true;
    if (assertion != nullptr) explicit_bzero(assertion, kAssertionBytes);
    free(assertion);
    return echoed;
}

// The endpoint's words for a reason, into `words` (capacity `size`): its
// error code and the first line of its description, however long, shown
// safely; the description alone left out when it repeats a secret of the
// request, both when the code does. Empty when it gave no error code.
void endpointwords(const char* body, int length, const char* request, char* words, int size) {
    char error[kOauthNameChars + 1] = "";
    words[0] = '\0';
    if (jsonmember(body, static_cast<size_t>(length), "error", error, sizeof error) != kJsonText) return;
    char* text = static_cast<char*>(malloc(kResponseBytes));
    char* description = static_cast<char*>(malloc(kResponseBytes));
    if (text != nullptr && description != nullptr) {
        description[0] = '\0';
        if (jsonmember(body, static_cast<size_t>(length), "error_description", text, kResponseBytes) == kJsonText)
            firstline(text, description, kResponseBytes);
        firstline(error, text, kResponseBytes);
        snprintf(error, sizeof error, "%s", text);
        if (repeatssecret(error, request))
            snprintf(words, static_cast<size_t>(size),
                     "(the endpoint's words repeat a secret of the request, not shown)");
        else if (description[0] != '\0' && repeatssecret(description, request))
            snprintf(words, static_cast<size_t>(size),
                     "%s (the description repeats a secret of the request, not shown)", error);
        else
            snprintf(words, static_cast<size_t>(size), "%s%s%s", error, description[0] != '\0' ? ": " : "",
                     description);
    }
    if (text != nullptr) explicit_bzero(text, kResponseBytes);
    if (description != nullptr) explicit_bzero(description, kResponseBytes);
    free(text);
    free(description);
}

// The token of a 200, whose error code (if any) is `error`.
int takeaccesstoken(const char* body, int length, const char* words) {
    char (&token)[kTokenChars + 1] = fetching->token;
    long long seconds = tokenlifetime(body, static_cast<size_t>(length));
    int got = jsonmember(body, static_cast<size_t>(length), "access_token", token, sizeof token);
    if (got == kJsonTooLong)
        return note(kTokenPermanent, kTokenPermanent, "its token is longer than %d characters", kTokenChars);
    if (got == kJsonHoldsNul) return note(kTokenPermanent, kTokenPermanent, "its token holds a NUL byte (\\u0000)");
    bool usable = got == kJsonText && token[0] != '\0';
    for (const char* c = token; usable && *c != '\0'; ++c)
        usable = *c > ' ' && *c < 0x7f;
    if (!usable) {
        explicit_bzero(token, sizeof token);
        return note(kTokenTemporary, kTokenTemporary, "HTTP 200 without a token%s%s", words[0] != '\0' ? ": " : "",
                    words);
    }
    fetching->expiry = clockms() + seconds * kMillisPerSecond;
    return kTokenHeld;
}

// The token of a response with status `status` and body `body`.
int taketoken(int status, const char* body, int length, const char* request) {
    char words[kTokenReasonBytes];
    endpointwords(body, length, request, words, sizeof words);
    if (status == 200) return takeaccesstoken(body, length, words);
    if (status / kStatusClass == 3)
        return note(kTokenTemporary, kTokenTemporary, "HTTP %d, a redirect, which is not followed", status);
    // A 4yz is the client's to mend (RFC 6749 section 5.2's errors among
    // them), but for a timeout and a rate limit; a 5yz is the endpoint's.
    int kind = status / kStatusClass == 4 && status != kTooManyRequests && status != kRequestTimeout ? kTokenPermanent
                                                                                                  : kTokenTemporary;
    return note(kind, kind, "HTTP %d%s%s", status, words[0] != '\0' ? ": " : "", words);
}

// A request that got no response of the endpoint's: a proxy that wants a
// login, or refuses the tunnel (403), asks the operator to mend it; a URL
// too long for a request too; anything else may pass.
int exchangefailure(int result, int status, const char* why) {
    constexpr int kProxyLoginWanted = 407;
    constexpr int kForbidden = 403;
    const httpsendpoint& e = fetching->endpoint;
    if (result == kHttpsProxyRefused && status == kProxyLoginWanted && fetching->settings.proxylogin[0] == '\0')
        return note(kTokenPermanent, kTokenPermanent,
                    "its proxy %s wants a login: SMTP OAUTH2 PROXY: http://user:password@%s:%d", e.proxyhost,
                    e.proxyhost, e.proxyport);
    if (result == kHttpsProxyRefused && status == kProxyLoginWanted)
        return note(kTokenPermanent, kTokenPermanent, "its proxy %s refused the login of its URL (HTTP 407)",
                    e.proxyhost);
    bool permanent = result == kHttpsHeadTooLong || (result == kHttpsProxyRefused && status == kForbidden);
    int kind = permanent ? kTokenPermanent : kTokenTemporary;
    return note(kind, kind, "%s", why);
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
    int form = makeform(request + kHeadRoom, kRequestBytes - kHeadRoom);
    if (form >= 0) {
        int status = 0;
        char why[kTokenReasonBytes];
        int length = httpspost(&fetching->endpoint, fetching->settings.cafile, kTokenFetchSeconds, request, kHeadRoom,
                               form, &status, body, kResponseBytes, why, sizeof why);
        result = length >= 0 ? taketoken(status, body, length, request + kHeadRoom)
                             : exchangefailure(length, status, why);
    } else {
        result = fetching->lastkind;
    }
    explicit_bzero(request, kRequestBytes);
    explicit_bzero(body, kResponseBytes);
    free(request);
    free(body);
    return result;
}

// The token file's first line, read anew at each login.
int readtokenfile() {
    const char* path = fetching->settings.tokenfile;
    char (&token)[kTokenChars + 1] = fetching->token;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return note(kTokenTemporary, kTokenTemporary, "SMTP OAUTH2 TOKEN FILE %s does not exist (yet)", path);
    if (fd < 0) return note(kTokenTemporary, kTokenTemporary, "SMTP OAUTH2 TOKEN FILE %s cannot be read: %s", path, strerror(errno));
    struct stat st {};
    int kind = kTokenHeld;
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
        if (memchr(token, '\n', static_cast<size_t>(used)) != nullptr || used == kTokenChars) break;
    }
    char more = 0;
    bool longer = used == kTokenChars && memchr(token, '\n', static_cast<size_t>(used)) == nullptr &&
                  read(fd, &more, 1) == 1 && more != '\n' && more != '\r';
    close(fd);
    token[used] = '\0';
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
        if (jsonmember(json, length, "type", type, sizeof type) != kJsonText || strcmp(type, "service_account") != 0)
            missing = "\"type\": \"service_account\"";
        else if (jsonmember(json, length, "client_email", settings->clientemail, sizeof settings->clientemail) !=
                 kJsonText || settings->clientemail[0] == '\0')
            missing = "client_email";
        else if (jsonmember(json, length, "private_key_id", settings->keyid, sizeof settings->keyid) != kJsonText ||
                 settings->keyid[0] == '\0')
            missing = "private_key_id";
        else if (jsonmember(json, length, "token_uri", uri, sizeof uri) != kJsonText || !checkurl(uri, "https"))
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
    if (ok && settings->tokenurl[0] == '\0') snprintf(settings->tokenurl, sizeof settings->tokenurl, "%s", uri);
    if (json != nullptr) explicit_bzero(json, kKeyFileBytes);
    if (pem != nullptr) explicit_bzero(pem, kKeyFileBytes);
    free(json);
    free(pem);
    return ok;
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

namespace {

// The proxy of https_proxy or HTTPS_PROXY for the endpoint's `host`, unless
// no_proxy names it; one the program cannot use becomes proxyproblem.
void environmentproxy(oauthsettings* settings, const char* host) {
    const char* names[] = {"https_proxy", "HTTPS_PROXY"};
    for (const char* name : names) {
        const char* value = getenv(name);
        if (value == nullptr || value[0] == '\0') continue;
        const char* bypass = getenv("no_proxy");
        if (bypass == nullptr) bypass = getenv("NO_PROXY");
        if (bypass != nullptr && bypassesproxy(bypass, host)) return;
        char* url = static_cast<char*>(malloc(kUrlChars + kProxyLoginChars + 16));
        if (url == nullptr) return;
        // curl takes a proxy without a scheme as an HTTP proxy.
        snprintf(url, kUrlChars + kProxyLoginChars + 16, "%s%s", strstr(value, "://") == nullptr ? "http://" : "",
                 value);
        if (!splitproxy(url, settings->proxy, settings->proxylogin))
            snprintf(settings->proxyproblem, sizeof settings->proxyproblem,
                     "the environment's %s is no proxy the program can use: it takes an HTTP proxy that takes "
                     "CONNECT, http://[USER:PASSWORD@]HOST:PORT; or name one with SMTP OAUTH2 PROXY",
                     name);
        explicit_bzero(url, kUrlChars + kProxyLoginChars + 16);
        free(url);
        return;
    }
}

}  // namespace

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
    if (settings->proxy[0] == '\0') environmentproxy(settings, host);
    return 1;
}

void preparetoken(tokensource* source, const char* mailbox) {
    explicit_bzero(source->token, sizeof source->token);
    source->failure[0] = '\0';
    source->refusedkind = source->lastkind = kTokenHeld;
    source->expiry = 0;
    snprintf(source->login, sizeof source->login, "%s", mailbox);
    source->endpoint = httpsendpoint{};
    if (source->settings.source == kOauthMicrosoft || source->settings.source == kOauthGoogle)
        makeendpoint(source->settings.tokenurl, source->settings.proxy, source->settings.proxylogin, &source->endpoint);
}

namespace {

// A token file's token that is a JWT (RFC 7519: three base64url parts)
// whose claims give an exp that has passed is no token to send: the tool
// that keeps the file fresh has stopped. kTokenHeld for any other.
int checkfiletoken() {
    long long when = jwtexpiry(fetching->token);
    if (when < 0 || when > static_cast<long long>(time(nullptr))) return kTokenHeld;
    explicit_bzero(fetching->token, sizeof fetching->token);
    char expired[40] = "an unknown time";
    time_t at = static_cast<time_t>(when);
    tm utc{};
    if (gmtime_r(&at, &utc) != nullptr) strftime(expired, sizeof expired, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return note(kTokenTemporary, kTokenTemporary,
                "SMTP OAUTH2 TOKEN FILE %s holds a token that expired at %s: the tool that keeps it fresh has stopped",
                fetching->settings.tokenfile, expired);
}

// A new token from the endpoint, or the token file's anew.
int fetchtoken() {
    if (fetching->settings.source == kOauthFile) {
        explicit_bzero(fetching->token, strnlen(fetching->token, sizeof fetching->token));  // zeros past it
        int kind = readtokenfile();
        if (kind == kTokenHeld) kind = checkfiletoken();
        if (kind == kTokenPermanent) fetching->refusedkind = kind;
        return kind;
    }
    explicit_bzero(fetching->token, sizeof fetching->token);
    int kind = requesttoken();
    if (kind == kTokenHeld) return kind;
    // The endpoint's words come after its name.
    char reason[kTokenReasonBytes];
    snprintf(reason, sizeof reason, "%s", fetching->failure);
    note(kind, kind, "token endpoint %s: %s", fetching->endpoint.host, reason);
    explicit_bzero(reason, sizeof reason);
    if (kind == kTokenPermanent) fetching->refusedkind = kind;
    return kind;
}

}  // namespace

int gettoken(tokensource* source) {
    if (source->refusedkind == kTokenPermanent) return kTokenPermanent;
    fetching = source;
    int kind = kTokenHeld;
    if (source->settings.source == kOauthNone) {
        kind = note(kTokenPermanent, kTokenPermanent, "no OAuth2 settings");
    } else if (source->settings.proxyproblem[0] != '\0') {
        kind = note(kTokenPermanent, kTokenPermanent, "token endpoint %s: %s", source->endpoint.host,
                    source->settings.proxyproblem);
        source->refusedkind = kind;
    } else if (source->settings.source == kOauthFile || source->token[0] == '\0' ||
             clockms() + kTokenMarginSeconds * kMillisPerSecond >= source->expiry) {
        kind = fetchtoken();
    }
    fetching = nullptr;
    return kind;
}

long long tokenseconds(const tokensource* source) {
    if (source->token[0] == '\0') return 0;
    long long left = (source->expiry - clockms()) / kMillisPerSecond;
    return left > 0 ? left : 0;
}

void forgettoken(tokensource* source) { explicit_bzero(source, sizeof *source); }

int signinginput(const tokensource* source, char* dest, int size, long long now, const char* jti) {
    const oauthsettings& given = source->settings;
    const char* login = source->login;
    char header[kOauthNameChars * 2 + 128];
    char claims[kUrlChars * 2 + kOauthNameChars * 4 + 256];
    char thumbprint[64];
    base64url(given.thumbprint, kThumbprintBytes, thumbprint, sizeof thumbprint);
    // RFC 7515 and RFC 7523; Microsoft's certificate credentials; Google's
    // service accounts.
    const jsonfield microsoftheader[] = {{"alg", "PS256", 0}, {"typ", "JWT", 0}, {"x5t#S256", thumbprint, 0}};
    const jsonfield microsoftclaims[] = {{"aud", given.tokenurl, 0}, {"iss", given.clientid, 0},
                                         {"sub", given.clientid, 0},   {"jti", jti, 0},
                                         {"nbf", nullptr, now},        {"iat", nullptr, now},
                                         {"exp", nullptr, now + kMicrosoftAssertionSeconds}};
    const jsonfield googleheader[] = {{"alg", "RS256", 0}, {"typ", "JWT", 0}, {"kid", given.keyid, 0}};
    const jsonfield googleclaims[] = {{"iss", given.clientemail, 0}, {"sub", login, 0},
                                      {"scope", scopeof(given), 0},   {"aud", given.tokenurl, 0},
                                      {"iat", nullptr, now},          {"exp", nullptr, now + kGoogleAssertionSeconds}};
    bool microsoft = given.source == kOauthMicrosoft;
    int h = microsoft ? jsonobject(header, sizeof header, microsoftheader, sizeof microsoftheader / sizeof *microsoftheader)
                      : jsonobject(header, sizeof header, googleheader, sizeof googleheader / sizeof *googleheader);
    int c = microsoft ? jsonobject(claims, sizeof claims, microsoftclaims, sizeof microsoftclaims / sizeof *microsoftclaims)
                      : jsonobject(claims, sizeof claims, googleclaims, sizeof googleclaims / sizeof *googleclaims);
    if (h < 0 || c < 0) return -1;
    int a = base64url(reinterpret_cast<const unsigned char*>(header), h, dest, size);
    if (a < 0 || a + 1 >= size) return -1;
    dest[a++] = '.';
    int b = base64url(reinterpret_cast<const unsigned char*>(claims), c, dest + a, size - a);
    return b < 0 ? -1 : a + b;
}

const char* oauthscope(const oauthsettings* settings) { return scopeof(*settings); }

long long tokenlifetime(const char* body, size_t n) {
    char lifetime[24];
    int kind = jsonmember(body, n, "expires_in", lifetime, sizeof lifetime);
    if (kind != kJsonNumber && kind != kJsonText) return 0;
    // strtoll saturates where atoll would overflow; the whole seconds of a fraction count.
    long long seconds = lifetime[0] >= '0' && lifetime[0] <= '9' ? strtoll(lifetime, nullptr, 10) : 0;
    return seconds > kLongestTokenSeconds ? kLongestTokenSeconds : seconds;
}

long long jwtexpiry(const char* token) {
    const char* first = strchr(token, '.');
    const char* second = first != nullptr ? strchr(first + 1, '.') : nullptr;
    if (second == nullptr || strchr(second + 1, '.') != nullptr) return -1;
    char claims[kTokenChars];
    int n = unbase64url(first + 1, static_cast<int>(second - first - 1), reinterpret_cast<unsigned char*>(claims),
                        sizeof claims);
    char exp[24] = "";
    bool dated = n > 0 && jsonmember(claims, static_cast<size_t>(n), "exp", exp, sizeof exp) == kJsonNumber;
    explicit_bzero(claims, sizeof claims);
    char* end = nullptr;
    long long when = dated ? strtoll(exp, &end, 10) : -1;
    return dated && end != nullptr && *end == '\0' && when >= 0 ? when : -1;
}
