// settings: the address file's reader, which wipes what it hands out, and
// the settings lines of each relay, read and judged before any connection.
#include "settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tcpstuff.h"
#include "tlslayer.h"

namespace {

constexpr int kLineBytes = kSettingsLineChars + 2;      // the line, its LF and the NUL
constexpr char kPrefix[] = "SMTP";
constexpr char kRelayPrefix[] = "SMTP:";
constexpr int kHexDigits = 2 * kPinBytes;
constexpr mode_t kOthersAndGroup = 077;  // a file that holds a password is its owner's alone

// The keys, as they are compared: without their white space.
enum key {
    kPort, kTls, kLogin, kPassword, kCaFile, kCertSha256,
    kOauth, kOauthTenant, kOauthClientId, kOauthClientSecret, kOauthClientCert, kOauthKeyFile, kOauthTokenFile,
    kOauthTokenUrl, kOauthCaFile, kOauthProxy, kOauthScope, kKeys
};
constexpr const char* kKeyNames[kKeys] = {
    "PORT", "TLS", "LOGIN", "PASSWORD", "CAFILE", "CERTSHA256",
    "OAUTH2", "OAUTH2TENANT", "OAUTH2CLIENTID", "OAUTH2CLIENTSECRET", "OAUTH2CLIENTCERT", "OAUTH2KEYFILE",
    "OAUTH2TOKENFILE", "OAUTH2TOKENURL", "OAUTH2CAFILE", "OAUTH2PROXY", "OAUTH2SCOPE"};
// As the operator writes them.
constexpr const char* kKeyShown[kKeys] = {
    "SMTP PORT", "SMTP TLS", "SMTP LOGIN", "SMTP PASSWORD", "SMTP CA FILE", "SMTP CERT SHA256",
    "SMTP OAUTH2", "SMTP OAUTH2 TENANT", "SMTP OAUTH2 CLIENT ID", "SMTP OAUTH2 CLIENT SECRET",
    "SMTP OAUTH2 CLIENT CERT", "SMTP OAUTH2 KEY FILE", "SMTP OAUTH2 TOKEN FILE", "SMTP OAUTH2 TOKEN URL",
    "SMTP OAUTH2 CA FILE", "SMTP OAUTH2 PROXY", "SMTP OAUTH2 SCOPE"};
constexpr int kKeyChars = 32;  // a key as written, white space removed, at most
// The keys whose values are secrets: a line is never quoted past them.
constexpr key kSecretKeys[] = {kPassword, kOauthClientSecret};
// Which token source each OAuth2 line belongs to (kOauthNone: every one
// that fetches a token); SMTP OAUTH2 itself is not listed.
struct oauthline {
    key k;
    int source;
};
constexpr oauthline kOauthLines[] = {
    {kOauthTenant, kOauthMicrosoft}, {kOauthClientId, kOauthMicrosoft}, {kOauthClientSecret, kOauthMicrosoft},
    {kOauthClientCert, kOauthMicrosoft}, {kOauthKeyFile, kOauthGoogle}, {kOauthTokenFile, kOauthFile},
    {kOauthTokenUrl, kOauthNone}, {kOauthCaFile, kOauthNone}, {kOauthProxy, kOauthNone}, {kOauthScope, kOauthNone}};
constexpr const char* kSourceNames[] = {"", "microsoft", "google", "file"};
constexpr int kBlockBytes = 4096;  // one read of the address file
constexpr int kExactSetting = 1;
constexpr int kNearSetting = 2;

// The address file, read through this buffer of the module's own rather
// than stdio's: a byte is wiped from it once it is handed out, so that the
// password line leaves no copy behind in a buffer nobody wipes.
int filefd = -1;
char block[kBlockBytes];
int blockstart;      // the next byte to hand out
int blockend;        // the bytes in the block
long consumed;       // bytes of the file handed out so far
bool fileended;      // the last read found the end (or failed)
bool fileerror;      // a read failed
int readerrno;       // and why

bool fillblock() {
    if (fileended) return false;
    ssize_t n = 0;
    do {
        n = read(filefd, block, sizeof block);
    } while (n < 0 && errno == EINTR);
    blockstart = 0;
    blockend = n > 0 ? static_cast<int>(n) : 0;
    if (n <= 0) fileended = true;
    if (n < 0) {
        fileerror = true;
        readerrno = errno;
    }
    return n > 0;
}

bool isblank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int fail(char* why, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int fail(char* why, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(why, static_cast<size_t>(size), format, args);
    va_end(args);
    return 0;
}

// The value's first token, and whether anything but white space follows it.
bool token(const char* value, char* out, size_t size) {
    size_t n = 0;
    while (value[n] != '\0' && !isblank(value[n])) ++n;
    const char* rest = value + n;
    while (*rest != '\0' && isblank(*rest)) ++rest;
    if (n >= size || *rest != '\0') return false;
    memcpy(out, value, n);
    out[n] = '\0';
    return true;
}

int hexvalue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 64 hex digits, bare or with a colon between each pair, as openssl prints them.
bool parsepin(const char* text, unsigned char* pin) {
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ':') {
            if (digits == 0 || digits % 2 != 0 || p[1] == ':' || p[1] == '\0') return false;
            continue;
        }
        int v = hexvalue(*p);
        if (v < 0 || digits >= kHexDigits) return false;
        if (digits % 2 == 0)
            pin[digits / 2] = static_cast<unsigned char>(v << 4);
        else
            pin[digits / 2] = static_cast<unsigned char>(pin[digits / 2] | v);
        ++digits;
    }
    return digits == kHexDigits;
}

// Whether the key as written (white space removed) begins with a key whose
// value is a secret: the line is then not quoted past it.
const char* secretkey(const char* key) {
    for (::key k : kSecretKeys)
        if (strncasecmp(key, kKeyNames[k], strlen(kKeyNames[k])) == 0) return kKeyShown[k];
    return nullptr;
}

// The rest of the line, its blanks at the end removed, as a path into
// `dest` (capacity `size`): false when empty or too long.
bool pathvalue(const char* value, char* dest, size_t size) {
    size_t length = strlen(value);
    while (length > 0 && isblank(value[length - 1])) --length;
    if (length == 0 || length >= size) return false;
    memcpy(dest, value, length);
    dest[length] = '\0';
    return true;
}

// A file of trusted certificates, given on line `number` for `keyshown`.
int checkbundle(const char* file, const char* keyshown, int number, const char* path, char* why, int size) {
    if (tlsbuilt() && tlsload() != 0) return fail(why, size, "Line %d of %s: %s", number, path, tlsreason());
    int usable = tlsbuilt() ? tlsbundleusable(file) : access(file, R_OK) == 0 ? 1 : -1;
    if (usable < 0)
        return fail(why, size, "Line %d of %s: %s %s cannot be read: %s", number, path, keyshown, file,
                    strerror(errno));
    if (usable == 0)
        return fail(why, size,
                    "Line %d of %s: %s %s holds no certificate in PEM form: name a bundle of "
                    "\"-----BEGIN CERTIFICATE-----\" blocks, such as %s",
                    number, path, keyshown, file, kCaFiles[0]);
    return 1;
}

// Whether every byte of `text` is one of `allowed` or a letter or digit.
bool madeof(const char* text, const char* allowed) {
    for (const char* c = text; *c != '\0'; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              strchr(allowed, *c) != nullptr))
            return false;
    return true;
}

// A line of the OAuth2 settings that says where the token comes from: the
// token URL, the proxy, the scope.
int applyoauthendpoint(int k, const char* value, int number, const char* path, oauthsettings* o, char* why,
                       int size) {
    switch (k) {
    case kOauthTokenUrl:
        if (!token(value, o->tokenurl, sizeof o->tokenurl) || !checkurl(o->tokenurl, "https"))
            return fail(why, size, "Line %d of %s: SMTP OAUTH2 TOKEN URL must be https://HOST/PATH, at most %d characters",
                        number, path, kUrlChars);
        return 1;
    case kOauthProxy: {
        // The URL may hold the proxy's password: it goes into the record's
        // login alone, and this copy is wiped.
        char url[kLineBytes];
        bool split = token(value, url, sizeof url) && splitproxy(url, o->proxy, o->proxylogin);
        explicit_bzero(url, sizeof url);
        if (!split)
            return fail(why, size, "Line %d of %s: SMTP OAUTH2 PROXY must be http://HOST:PORT, or "
                        "http://USER:PASSWORD@HOST:PORT for a proxy that wants a login: an HTTP proxy that takes "
                        "CONNECT", number, path);
        return 1;
    }
    case kOauthScope:
        if (!token(value, o->scope, sizeof o->scope) || o->scope[0] == '\0')
            return fail(why, size, "Line %d of %s: SMTP OAUTH2 SCOPE must be one scope, such as "
                        "https://outlook-dod.office365.us/.default, at most %d characters", number, path, kUrlChars);
        return 1;
    default:
        return 0;
    }
}

// A line of the OAuth2 settings.
int applyoauth(int k, const char* value, int number, const char* path, oauthsettings* o, char* why, int size) {
    char word[kLineBytes];
    switch (k) {
    case kOauth:
        if (!token(value, word, sizeof word)) word[0] = '\0';
        for (int source = kOauthMicrosoft; source <= kOauthFile; ++source)
            if (strcmp(word, kSourceNames[source]) == 0) o->source = source;
        if (o->source == kOauthNone)
            return fail(why, size, "Line %d of %s: SMTP OAUTH2 must be microsoft, google or file", number, path);
        return 1;
    case kOauthTenant:
        if (!token(value, o->tenant, sizeof o->tenant) || o->tenant[0] == '\0' || !madeof(o->tenant, ".-"))
            return fail(why, size,
                        "Line %d of %s: SMTP OAUTH2 TENANT must be the tenant's ID or its domain, such as "
                        "contoso.onmicrosoft.com",
                        number, path);
        return 1;
    case kOauthClientId:
        if (!token(value, o->clientid, sizeof o->clientid) || o->clientid[0] == '\0' || !madeof(o->clientid, ".-_"))
            return fail(why, size, "Line %d of %s: SMTP OAUTH2 CLIENT ID must be the app registration's ID", number,
                        path);
        return 1;
    case kOauthClientSecret: {
        size_t length = strlen(value);
        if (length == 0 || length > static_cast<size_t>(kClientSecretChars))
            return fail(why, size, "Line %d of %s: SMTP OAUTH2 CLIENT SECRET must have 1 to %d characters", number,
                        path, kClientSecretChars);
        memcpy(o->clientsecret, value, length + 1);
        return 1;
    }
    case kOauthTokenUrl:
    case kOauthProxy:
    case kOauthScope:
        return applyoauthendpoint(k, value, number, path, o, why, size);
    default: {
        char* dest = k == kOauthClientCert ? o->certfile
                     : k == kOauthKeyFile  ? o->keyfile
                     : k == kOauthTokenFile ? o->tokenfile
                                            : o->cafile;
        if (!pathvalue(value, dest, kOauthPathChars + 1))
            return fail(why, size, "Line %d of %s: %s must name a file, at most %d characters", number, path,
                        kKeyShown[k], kOauthPathChars);
        if (k == kOauthCaFile) return checkbundle(o->cafile, kKeyShown[k], number, path, why, size);
        return 1;
    }
    }
}

// A line that cannot be used: -1, once `failed` (fail's 0) wrote why.
int unusable(int failed) { return failed - 1; }

// The key of one settings line, whole, without its line end: its index,
// with `value` at the first non-blank after the colon; or -1 with the
// message. `seen` holds the line of each key given so far.
int readkey(const char* line, int number, const char* path, int* seen, const char** value, char* why, int size) {
    const char* p = line + sizeof kPrefix - 1;
    char key[kKeyChars + 1];
    int n = 0;
    for (; *p != '\0' && *p != ':'; ++p) {
        if (isblank(*p)) continue;
        if (n >= kKeyChars) break;
        key[n++] = *p;
    }
    key[n] = '\0';
    if (*p != ':')
        return unusable(fail(why, size, "Line %d of %s is no setting: it must read SMTP KEY: VALUE", number, path));
    int k = 0;
    while (k < kKeys && strcmp(key, kKeyNames[k]) != 0) ++k;
    if (k == kKeys && secretkey(key) != nullptr)
        return unusable(fail(why, size,
                    "Line %d of %s has an unknown setting that begins with %s: it must read %s: followed by the "
                    "%s",
                    number, path, secretkey(key), secretkey(key),
                    strcmp(secretkey(key), kKeyShown[kPassword]) == 0 ? "password" : "client secret"));
    if (k == kKeys)
        return unusable(fail(why, size,
                    "Line %d of %s has an unknown setting \"SMTP %.32s\": the settings are SMTP PORT, SMTP TLS, "
                    "SMTP LOGIN, SMTP PASSWORD, SMTP CA FILE, SMTP CERT SHA256 and the SMTP OAUTH2 lines of "
                    "EmailAlert(8)",
                    number, path, key));
    if (seen[k] != 0)
        return unusable(fail(why, size, "Line %d of %s gives %s a second time (first on line %d): keep one", number, path,
                    kKeyShown[k], seen[k]));
    seen[k] = number;
    *value = p + 1;
    while (**value != '\0' && isblank(**value)) ++*value;
    return k;
}

// One settings line, whole, without its line end, into the relay's record
// and, for SMTP PASSWORD, `secret`. `seen` holds the line of each key
// given so far.
int applyline(char* line, int number, const char* path, relaysettings* settings, char* secret, int* seen,
              char* why, int size) {
    const char* value = nullptr;
    int k = readkey(line, number, path, seen, &value, why, size);
    if (k < 0) return 0;
    char word[kLineBytes];
    switch (k) {
    case kPort: {
        const char* end = nullptr;
        int port = token(value, word, sizeof word) ? portnumber(word, &end) : 0;
        if (port == 0 || *end != '\0')
            return fail(why, size, "Line %d of %s: SMTP PORT must be a number from 1 to 65535", number, path);
        settings->smtp.port = port;
        return 1;
    }
    case kTls:
        if (!token(value, word, sizeof word)) word[0] = '\0';
        if (strcmp(word, "off") == 0)
            settings->smtp.tls = kTlsOff;
        else if (strcmp(word, "starttls") == 0)
            settings->smtp.tls = kTlsStartTls;
        else if (strcmp(word, "tls") == 0)
            settings->smtp.tls = kTlsImplicit;
        else
            return fail(why, size, "Line %d of %s: SMTP TLS must be off, starttls or tls", number, path);
        return 1;
    case kLogin:
        if (!token(value, settings->smtp.login, sizeof settings->smtp.login) || settings->smtp.login[0] == '\0')
            return fail(why, size, "Line %d of %s: SMTP LOGIN must be one name of at most %d characters", number,
                        path, kLoginChars);
        return 1;
    case kPassword: {
        // The rest of the line, blanks included; the line end is gone already.
        size_t length = strlen(value);
        if (length == 0 || length > static_cast<size_t>(kSecretChars))
            return fail(why, size, "Line %d of %s: SMTP PASSWORD must have 1 to %d characters", number, path,
                        kSecretChars);
        memcpy(secret, value, length + 1);
        return 1;
    }
    case kCaFile:
        if (!pathvalue(value, settings->smtp.cafile, sizeof settings->smtp.cafile))
            return fail(why, size, "Line %d of %s: SMTP CA FILE must name a file of trusted certificates", number,
                        path);
        return checkbundle(settings->smtp.cafile, kKeyShown[k], number, path, why, size);
    case kCertSha256:
        if (!token(value, word, sizeof word) || !parsepin(word, settings->smtp.pin))
            return fail(why, size,
                        "Line %d of %s: SMTP CERT SHA256 must be the certificate's SHA-256 as 64 hex digits, as "
                        "openssl x509 -noout -fingerprint -sha256 prints it",
                        number, path);
        settings->smtp.pinned = 1;
        return 1;
    default:
        return applyoauth(k, value, number, path, &settings->oauth.settings, why, size);
    }
}

// The file that holds a password: its owner's alone, and owned by root or
// by the user who runs the program, as ssh and msmtp have it.
int checkfile(const char* path, const char* keyshown, char* why, int size) {
    struct stat st {};
    if (fstat(filefd, &st) != 0)
        return fail(why, size, "%s cannot be checked: %s", path, strerror(errno));
    if ((st.st_mode & kOthersAndGroup) != 0)
        return fail(why, size, "%s holds %s and others may read or write it: chmod 600 %s", path, keyshown, path);
    if (st.st_uid != 0 && st.st_uid != getuid())
        return fail(why, size, "%s holds %s and belongs to another user: chown root %s", path, keyshown, path);
    return 1;
}

// The system's trusted certificates, into `dest`: its hashed directory
// (tlstrustdirectory), else the first of its bundles that holds a certificate.
bool systembundle(char* dest, size_t size) {
    if (tlsbuilt() && tlstrustdirectory(dest, size)) return true;
    for (const char* candidate : kCaFiles) {
        if (access(candidate, R_OK) == 0 && (!tlsbuilt() || tlsbundleusable(candidate) == 1)) {
            snprintf(dest, size, "%s", candidate);
            return true;
        }
    }
    return false;
}

// What the OAuth2 lines ask for together.
int checkoauth(const char* path, relaysettings* settings, const char* secret, const int* seen, char* why, int size) {
    oauthsettings* o = &settings->oauth.settings;
    for (const oauthline& line : kOauthLines) {
        if (seen[line.k] == 0) continue;
        if (o->source == kOauthNone)
            return fail(why, size, "Line %d of %s: %s needs SMTP OAUTH2: microsoft, google or file", seen[line.k], path,
                        kKeyShown[line.k]);
        bool belongs = line.source == o->source || (line.source == kOauthNone && o->source != kOauthFile);
        if (!belongs)
            return fail(why, size, "Line %d of %s: %s is no setting of SMTP OAUTH2: %s: remove it", seen[line.k], path,
                        kKeyShown[line.k], kSourceNames[o->source]);
    }
    if (o->source == kOauthNone) return 1;
    if (secret[0] != '\0')
        return fail(why, size, "%s has SMTP OAUTH2 on line %d and SMTP PASSWORD on line %d: XOAUTH2 takes the "
                    "token in place of the password, so remove SMTP PASSWORD",
                    path, seen[kOauth], seen[kPassword]);
    if (settings->smtp.login[0] == '\0')
        return fail(why, size, "%s has SMTP OAUTH2 on line %d but no SMTP LOGIN: name the mailbox that sends", path,
                    seen[kOauth]);
    if (settings->smtp.tls == kTlsOff)
        return fail(why, size, "%s has SMTP OAUTH2 without TLS, and a token never crosses a plain connection: add "
                    "SMTP TLS: starttls (or tls)",
                    path);
    constexpr int kNeeded[][2] = {{kOauthTenant, kOauthMicrosoft}, {kOauthClientId, kOauthMicrosoft},
                                  {kOauthKeyFile, kOauthGoogle}, {kOauthTokenFile, kOauthFile}};
    for (const auto& need : kNeeded)
        if (need[1] == o->source && seen[need[0]] == 0)
            return fail(why, size, "%s has SMTP OAUTH2: %s on line %d but no %s", path, kSourceNames[o->source],
                        seen[kOauth], kKeyShown[need[0]]);
    // A build without TLS refuses the file for its TLS, after the lines are read.
    if (!tlsbuilt()) return 1;
    if (tlsload() != 0) return fail(why, size, "%s asks for TLS: %s", path, tlsreason());
    if (o->source == kOauthMicrosoft) {
        bool given = o->clientsecret[0] != '\0';
        if (given == (o->certfile[0] != '\0'))
            return fail(why, size, "%s has SMTP OAUTH2: microsoft on line %d: give exactly one of SMTP OAUTH2 CLIENT "
                        "SECRET and SMTP OAUTH2 CLIENT CERT",
                        path, seen[kOauth]);
        if (given && !checkfile(path, kKeyShown[kOauthClientSecret], why, size)) return 0;
        if (!given && !oauthcheckcertificate(o, why, size)) return 0;
    }
    if (o->source == kOauthGoogle && !oauthcheckkeyfile(o, why, size)) return 0;
    if (o->proxylogin[0] != '\0' && !checkfile(path, kKeyShown[kOauthProxy], why, size)) return 0;
    if (o->source == kOauthFile) return 1;
    if (o->cafile[0] == '\0' && !systembundle(o->cafile, sizeof o->cafile))
        return fail(why, size, "%s has SMTP OAUTH2: %s, but no trusted certificates for the token endpoint were "
                    "found (%s and the like): install the ca-certificates package, or name a bundle with SMTP "
                    "OAUTH2 CA FILE",
                    path, kSourceNames[o->source], kCaFiles[0]);
    return oauthcomplete(o, why, size);
}

// The relay line `line` (whole, without its line end) begins relay
// `relay`: its name, checked as the first line's is.
int relayline(const char* line, int number, const char* path, relaysettings* relay, char* why, int size) {
    const char* p = line + sizeof kRelayPrefix - 1;
    while (*p != '\0' && isblank(*p)) ++p;
    size_t n = 0;
    while (p[n] != '\0' && !isblank(p[n])) ++n;
    if (n == 0)
        return fail(why, size, "Line %d of %s begins a relay but names none: it must read SMTP: followed by the "
                    "relay's address or host name", number, path);
    if (n > static_cast<size_t>(kRelayNameChars))
        return fail(why, size, "Line %d of %s names a relay longer than %d characters", number, path, kRelayNameChars);
    memcpy(relay->server, p, n);
    relay->server[n] = '\0';
    relay->line = number;
    if (relaykind(relay->server) == 0)
        return fail(why, size, "Line %d of %s: the relay \"%s\" is not an address or a host name: it must be a "
                    "dotted IPv4 address such as 192.0.2.25, an IPv6 address such as 2001:db8::25, or a host name "
                    "such as smtp.example.com", number, path, relay->server);
    if (holdsasetting(p + n))
        return fail(why, size, "Line %d of %s holds a setting after the relay: give each setting a line of its own, "
                    "SMTP KEY: VALUE", number, path);
    return 1;
}

// How a line reads as a relay line: kExactSetting for "SMTP:" at its very
// start, as the first line has it; kNearSetting for white space first,
// "smtp" in other letters, or blanks, "_" or "-" before the colon; else 0.
int relayform(const char* line, size_t length) {
    const char* end = line + length;
    const char* p = line;
    while (p < end && isblank(*p) && *p != '\n') ++p;
    if (end - p < static_cast<long>(sizeof kPrefix - 1) || strncasecmp(p, kPrefix, sizeof kPrefix - 1) != 0) return 0;
    const char* q = p + sizeof kPrefix - 1;
    if (p == line && strncmp(p, kRelayPrefix, sizeof kRelayPrefix - 1) == 0) return kExactSetting;
    while (q < end && ((isblank(*q) && *q != '\n') || *q == '_' || *q == '-')) ++q;
    return q < end && *q == ':' ? kNearSetting : 0;
}

// What the lines ask for together.
int checktogether(const char* path, relaysettings* settings, const char* secret, const int* seen, char* why,
                  int size) {
    bool login = settings->smtp.login[0] != '\0';
    // Trust without TLS would be ignored, and the mail go in clear.
    constexpr key kTrustKeys[] = {kCaFile, kCertSha256};
    for (key k : kTrustKeys)
        if (settings->smtp.tls == kTlsOff && seen[k] != 0)
            return fail(why, size, "Line %d of %s: %s needs SMTP TLS: starttls or tls", seen[k], path, kKeyShown[k]);
    bool password = secret[0] != '\0' || settings->oauth.settings.source != kOauthNone;
    if (!checkoauth(path, settings, secret, seen, why, size)) return 0;
    if (login != password)
        return fail(why, size, "%s has %s on line %d but no %s: give both, or neither", path,
                    kKeyShown[login ? kLogin : kPassword], seen[login ? kLogin : kPassword],
                    kKeyShown[login ? kPassword : kLogin]);
    if (login && settings->smtp.tls == kTlsOff)
        return fail(why, size,
                    "%s has SMTP LOGIN without TLS, and a password never crosses a plain connection: add SMTP TLS: "
                    "starttls (or tls, for a relay that speaks TLS from the first byte)",
                    path);
    if (secret[0] != '\0' && !checkfile(path, kKeyShown[kPassword], why, size)) return 0;
    if (settings->smtp.tls == kTlsOff) return 1;
    if (tlsbuilt() && tlsload() != 0) return fail(why, size, "%s asks for TLS: %s", path, tlsreason());
    if (settings->smtp.pinned || settings->smtp.cafile[0] != '\0') return 1;
    if (systembundle(settings->smtp.cafile, sizeof settings->smtp.cafile)) return 1;
    return fail(why, size,
                "%s asks for TLS, but no trusted certificates were found (%s and the like): install the "
                "ca-certificates package, or name a bundle with SMTP CA FILE, or the relay's certificate with "
                "SMTP CERT SHA256",
                path, kCaFiles[0]);
}

// How a line reads, from its start: kExactSetting for "SMTP", white space
// or none, then a letter; kNearSetting for what reads as an attempt at one
// (white space first, "smtp" in other letters, or "_" or "-" after it,
// then a letter, and a colon later on the line); else 0.
int settingform(const char* line, size_t length) {
    const char* end = line + length;
    const char* p = line;
    while (p < end && isblank(*p) && *p != '\n') ++p;
    if (end - p < static_cast<long>(sizeof kPrefix - 1) || strncasecmp(p, kPrefix, sizeof kPrefix - 1) != 0) return 0;
    bool exact = p == line && strncmp(p, kPrefix, sizeof kPrefix - 1) == 0;
    const char* q = p + sizeof kPrefix - 1;
    bool separated = false;
    while (q < end && ((isblank(*q) && *q != '\n') || *q == '_' || *q == '-')) {
        if (*q == '_' || *q == '-') separated = true;
        ++q;
    }
    bool letter = q < end && ((*q >= 'A' && *q <= 'Z') || (*q >= 'a' && *q <= 'z'));
    if (!letter) return 0;
    if (exact && !separated) return kExactSetting;
    return memchr(q, ':', static_cast<size_t>(end - q)) != nullptr ? kNearSetting : 0;
}

}  // namespace

int openaddressfile(const char* path) {
    closeaddressfile();
    filefd = open(path, O_RDONLY | O_CLOEXEC);
    if (filefd < 0) return -1;
    // The file is read from here on; a FIFO or a device is read as a file would be.
    blockstart = blockend = 0;
    consumed = 0;
    fileended = fileerror = false;
    return 0;
}

int readpiece(char* dest, int size) {
    int n = 0;
    while (n < size - 1) {
        if (blockstart >= blockend && !fillblock()) break;
        char c = block[blockstart];
        block[blockstart++] = '\0';  // handed out: wiped
        dest[n++] = c;
        if (c == '\n') break;
    }
    if (size > 0) dest[n] = '\0';
    consumed += n;
    return n;
}

long addressfileoffset() { return consumed; }

int addressfilereaderror() { return fileerror ? readerrno : 0; }

int seekaddressfile(long offset) {
    explicit_bzero(block, sizeof block);
    blockstart = blockend = 0;
    fileended = fileerror = false;
    if (lseek(filefd, offset, SEEK_SET) != offset) return -1;
    consumed = offset;
    return 0;
}

int closeaddressfile() {
    explicit_bzero(block, sizeof block);
    blockstart = blockend = 0;
    if (filefd < 0) return 0;
    int r = close(filefd);
    filefd = -1;
    return fileerror ? -1 : r;
}

int issettingsline(const char* piece) {
    return strncmp(piece, kPrefix, sizeof kPrefix - 1) == 0 ? 1 : 0;
}

void skipsettingsline(char* piece, int size) {
    size_t length = strlen(piece);
    bool ended = length > 0 && piece[length - 1] == '\n';
    while (!ended) {
        int n = readpiece(piece, size);
        if (n == 0) break;
        ended = piece[n - 1] == '\n';
    }
    explicit_bzero(piece, static_cast<size_t>(size));
}

namespace {

// Wipes every relay's password and client secret.
void wipesecrets(relaysettings* relays) {
    for (int r = 0; r < kMostRelays; ++r) {
        explicit_bzero(relays[r].smtp.password, sizeof relays[r].smtp.password);
        explicit_bzero(relays[r].oauth.settings.clientsecret, sizeof relays[r].oauth.settings.clientsecret);
        explicit_bzero(relays[r].oauth.settings.proxylogin, sizeof relays[r].oauth.settings.proxylogin);
    }
}

// A message about a later relay's settings names the relay too.
void namerelay(const relaysettings* relay, char* why, int size) {
    char message[kMessageChars + 1];
    snprintf(message, sizeof message, "%s", why);
    snprintf(why, static_cast<size_t>(size), "The relay %s of line %d: %s", relay->server, relay->line, message);
}

// Each relay's lines together; a message for a file of several relays
// names the relay too.
int checkeachrelay(const char* path, relaysettings* relays, int count, int (*seen)[kKeys], char* why, int size) {
    for (int r = 0; r < count; ++r) {
        if (checktogether(path, &relays[r], relays[r].smtp.password, seen[r], why, size)) continue;
        if (count > 1) namerelay(&relays[r], why, size);
        return 0;
    }
    return 1;
}

}  // namespace

namespace {

// The line `line` (its first piece, `length` bytes) as the reader takes it:
// 0 for a line that is neither a setting nor a relay line (read on to its
// end), kExactSetting for a settings line, kRelayLine for a relay line,
// each whole and without its line end; -1 with the message for a line that
// cannot be used.
constexpr int kRelayLine = 3;
int readline(char* line, int length, int number, const char* path, char* why, int size) {
    bool ended = line[length - 1] == '\n';
    int form = settingform(line, static_cast<size_t>(length));
    int relaywise = relayform(line, static_cast<size_t>(length));
    if (!ended) {
        // Longer than a settings line may be, or the file's last line.
        char rest[kLineBytes];
        int more = readpiece(rest, sizeof rest);
        // A line of kSettingsLineChars + 1 characters fills the buffer whole, also at the file's end.
        bool longer = more > 0 || length > kSettingsLineChars;
        while (more > 0 && rest[more - 1] != '\n') more = readpiece(rest, sizeof rest);
        explicit_bzero(rest, sizeof rest);
        if (longer && (form != 0 || relaywise != 0))
            return unusable(fail(why, size, "Line %d of %s is longer than %d characters", number, path, kSettingsLineChars));
    }
    if (form == 0 && relaywise == 0) return 0;
    if (memchr(line, '\0', static_cast<size_t>(length)) != nullptr)
        return unusable(fail(why, size, "Line %d of %s holds a NUL byte: a settings line is text, SMTP KEY: VALUE", number,
                    path));
    if (relaywise == kNearSetting)
        return unusable(fail(why, size,
                    "Line %d of %s reads like a relay line but is none: a relay line begins with SMTP: in capital "
                    "letters, such as SMTP: smtp.example.com",
                    number, path));
    if (form == kNearSetting)
        return unusable(fail(why, size,
                    "Line %d of %s reads like a setting but is none: a setting begins the line with SMTP in "
                    "capital letters, a blank, the key and a colon, such as SMTP TLS: starttls",
                    number, path));
    if (ended) line[--length] = '\0';
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    return relaywise == kExactSetting ? kRelayLine : kExactSetting;
}

}  // namespace

int readsettings(const char* path, const char* server, relaysettings* relays, int* count, char* why, int size) {
    wipesecrets(relays);
    for (int r = 0; r < kMostRelays; ++r) memset(&relays[r], 0, sizeof relays[r]);
    snprintf(relays[0].server, sizeof relays[0].server, "%s", server);
    relays[0].line = 1;
    *count = 1;
    int relay = 0;
    why[0] = '\0';
    long start = addressfileoffset();
    int seen[kMostRelays][kKeys] = {};
    int ok = 1;
    char line[kLineBytes];
    for (int number = 2; ok; ++number) {
        // The whole line, or its first kSettingsLineChars + 1 bytes.
        int length = readpiece(line, sizeof line);
        if (length == 0) break;
        int kind = readline(line, length, number, path, why, size);
        if (kind < 0) ok = 0;
        if (kind <= 0) continue;
        if (kind == kRelayLine && *count == kMostRelays) {
            ok = fail(why, size, "Line %d of %s begins relay %d: a file names at most %d relays, the first and %d "
                      "to fall back on", number, path, kMostRelays + 1, kMostRelays, kMostRelays - 1);
        } else if (kind == kRelayLine) {
            relay = (*count)++;
            ok = relayline(line, number, path, &relays[relay], why, size);
        } else {
            ok = applyline(line, number, path, &relays[relay], relays[relay].smtp.password, seen[relay], why, size);
            if (!ok && relay > 0) namerelay(&relays[relay], why, size);
        }
    }
    explicit_bzero(line, sizeof line);
    if (ok) ok = checkeachrelay(path, relays, *count, seen, why, size);
    if (!ok) wipesecrets(relays);
    if (ok && seekaddressfile(start) != 0)
        ok = fail(why, size, "%s cannot be read twice: %s", path, strerror(errno));
    return ok;
}

int holdsasetting(const char* text) {
    for (const char* p = text; *p != '\0'; ++p)
        if ((p == text || isblank(p[-1])) && settingform(p, strlen(p)) != 0) return 1;
    return 0;
}
