#include "settings.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kPieceRead = 60;                          // the recipient lines' read limit
constexpr int kLineBytes = kSettingsLineChars + 2;      // the line, its LF and the NUL
constexpr char kPrefix[] = "SMTP";
constexpr int kHexDigits = 2 * kPinBytes;
constexpr long kLargestPort = 65535;
constexpr mode_t kOthersAndGroup = 077;  // a file that holds a password is its owner's alone

// The keys, as they are compared: without their white space.
enum key { kPort, kTls, kLogin, kPassword, kCaFile, kCertSha256, kKeys };
constexpr const char* kKeyNames[kKeys] = {"PORT", "TLS", "LOGIN", "PASSWORD", "CAFILE", "CERTSHA256"};
// As the operator writes them.
constexpr const char* kKeyShown[kKeys] = {"SMTP PORT", "SMTP TLS", "SMTP LOGIN", "SMTP PASSWORD", "SMTP CA FILE",
                                          "SMTP CERT SHA256"};
constexpr int kKeyChars = 32;  // a key as written, white space removed, at most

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

// 64 hex digits, colons anywhere between them.
bool parsepin(const char* text, unsigned char* pin) {
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ':') continue;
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

// One settings line, whole, without its line end. `seen` holds the line of
// each key given so far.
int applyline(char* line, int number, const char* path, relaysettings* settings, char* secret, int* seen,
              char* why, int size) {
    const char* p = line + sizeof kPrefix - 1;
    char key[kKeyChars + 1];
    int n = 0;
    for (; *p != '\0' && *p != ':'; ++p) {
        if (isblank(*p)) continue;
        if (n >= kKeyChars) break;
        key[n++] = *p;
    }
    key[n] = '\0';
    if (*p != ':') return fail(why, size, "Line %d of %s is no setting: it must read SMTP KEY: VALUE", number, path);
    int k = 0;
    while (k < kKeys && strcmp(key, kKeyNames[k]) != 0) ++k;
    if (k == kKeys)
        return fail(why, size,
                    "Line %d of %s has an unknown setting \"SMTP %.32s\": the settings are SMTP PORT, SMTP TLS, "
                    "SMTP LOGIN, SMTP PASSWORD, SMTP CA FILE and SMTP CERT SHA256",
                    number, path, key);
    if (seen[k] != 0)
        return fail(why, size, "Line %d of %s gives %s a second time (first on line %d): keep one", number, path,
                    kKeyShown[k], seen[k]);
    seen[k] = number;
    const char* value = p + 1;
    while (*value != '\0' && isblank(*value)) ++value;
    char word[kLineBytes];
    switch (k) {
    case kPort: {
        char* end = nullptr;
        long port = token(value, word, sizeof word) && word[0] >= '0' && word[0] <= '9' ? strtol(word, &end, 10) : 0;
        if (end == nullptr || *end != '\0' || port < 1 || port > kLargestPort)
            return fail(why, size, "Line %d of %s: SMTP PORT must be a number from 1 to 65535", number, path);
        settings->port = static_cast<int>(port);
        return 1;
    }
    case kTls:
        if (!token(value, word, sizeof word)) word[0] = '\0';
        if (strcmp(word, "off") == 0)
            settings->tls = kTlsOff;
        else if (strcmp(word, "starttls") == 0)
            settings->tls = kTlsStartTls;
        else if (strcmp(word, "tls") == 0)
            settings->tls = kTlsImplicit;
        else
            return fail(why, size, "Line %d of %s: SMTP TLS must be off, starttls or tls", number, path);
        return 1;
    case kLogin:
        if (!token(value, settings->login, sizeof settings->login) || settings->login[0] == '\0')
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
    case kCaFile: {
        size_t length = strlen(value);
        while (length > 0 && isblank(value[length - 1])) --length;
        if (length == 0 || length > static_cast<size_t>(kCaFileChars))
            return fail(why, size, "Line %d of %s: SMTP CA FILE must name a file of trusted certificates", number,
                        path);
        memcpy(settings->cafile, value, length);
        settings->cafile[length] = '\0';
        FILE* bundle = fopen(settings->cafile, "r");
        if (bundle == nullptr)
            return fail(why, size, "Line %d of %s: SMTP CA FILE %s cannot be read: %s", number, path,
                        settings->cafile, strerror(errno));
        fclose(bundle);
        return 1;
    }
    default:
        if (!token(value, word, sizeof word) || !parsepin(word, settings->pin))
            return fail(why, size,
                        "Line %d of %s: SMTP CERT SHA256 must be the certificate's SHA-256 as 64 hex digits, as "
                        "openssl x509 -noout -fingerprint -sha256 prints it",
                        number, path);
        settings->pinned = 1;
        return 1;
    }
}

// The file that holds a password: its owner's alone, and owned by root or
// by the user who runs the program, as ssh and msmtp have it.
int checkfile(FILE* file, const char* path, char* why, int size) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0)
        return fail(why, size, "%s cannot be checked: %s", path, strerror(errno));
    if ((st.st_mode & kOthersAndGroup) != 0)
        return fail(why, size, "%s holds SMTP PASSWORD and others may read or write it: chmod 600 %s", path, path);
    if (st.st_uid != 0 && st.st_uid != getuid())
        return fail(why, size, "%s holds SMTP PASSWORD and belongs to another user: chown root %s", path, path);
    return 1;
}

// What the lines ask for together.
int checktogether(FILE* file, const char* path, relaysettings* settings, const char* secret, const int* seen,
                  char* why, int size) {
    bool login = settings->login[0] != '\0';
    bool password = secret[0] != '\0';
    if (login != password)
        return fail(why, size, "%s has %s on line %d but no %s: give both, or neither", path,
                    kKeyShown[login ? kLogin : kPassword], seen[login ? kLogin : kPassword],
                    kKeyShown[login ? kPassword : kLogin]);
    if (login && settings->tls == kTlsOff)
        return fail(why, size,
                    "%s has SMTP LOGIN without TLS, and a password never crosses a plain connection: add SMTP TLS: "
                    "starttls (or tls, for a relay that speaks TLS from the first byte)",
                    path);
    if (password && !checkfile(file, path, why, size)) return 0;
    if (settings->tls == kTlsOff || settings->pinned || settings->cafile[0] != '\0') return 1;
    for (const char* candidate : kCaFiles) {
        if (access(candidate, R_OK) == 0) {
            snprintf(settings->cafile, sizeof settings->cafile, "%s", candidate);
            return 1;
        }
    }
    return fail(why, size,
                "%s asks for TLS, but no trusted certificates were found (%s and the like): install the "
                "ca-certificates package, or name a bundle with SMTP CA FILE, or the relay's certificate with "
                "SMTP CERT SHA256",
                path, kCaFiles[0]);
}

}  // namespace

int issettingsline(const char* piece) {
    if (strncmp(piece, kPrefix, sizeof kPrefix - 1) != 0) return 0;
    const char* p = piece + sizeof kPrefix - 1;
    while (*p != '\0' && isblank(*p)) ++p;
    return (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ? 1 : 0;
}

int skipsettingsline(FILE* file, const char* piece) {
    size_t length = strlen(piece);
    bool ended = length > 0 && piece[length - 1] == '\n';
    char rest[kPieceRead];
    while (!ended && fgets(rest, sizeof rest, file) != nullptr) {
        size_t n = strlen(rest);
        length += n;
        ended = n > 0 && rest[n - 1] == '\n';
    }
    explicit_bzero(rest, sizeof rest);
    return length - (ended ? 1 : 0) <= static_cast<size_t>(kSettingsLineChars) ? 1 : 0;
}

int readsettings(FILE* file, const char* path, relaysettings* settings, char* secret, char* why, int size) {
    *settings = relaysettings{};
    secret[0] = '\0';
    why[0] = '\0';
    long start = ftell(file);
    int seen[kKeys] = {};
    int number = 2;  // the line the next piece begins; the server line is the first
    int ok = 1;
    char line[kLineBytes];
    while (ok && fgets(line, kPieceRead, file) != nullptr) {
        size_t length = strlen(line);
        int here = number;
        bool settingsline = issettingsline(line);
        while (settingsline && (length == 0 || line[length - 1] != '\n') && length < sizeof line - 1 &&
               fgets(line + length, static_cast<int>(sizeof line - length), file) != nullptr)
            length += strlen(line + length);
        bool ended = length > 0 && line[length - 1] == '\n';
        if (ended) ++number;
        // Every piece counts as a line of its own, as the sending pass reads
        // them; a settings line is read whole.
        if (!settingsline) continue;
        if (!ended && !feof(file)) {
            ok = fail(why, size, "Line %d of %s is longer than %d characters", here, path, kSettingsLineChars);
            break;
        }
        if (ended) line[--length] = '\0';
        if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
        ok = applyline(line, here, path, settings, secret, seen, why, size);
    }
    explicit_bzero(line, sizeof line);
    if (ok) ok = checktogether(file, path, settings, secret, seen, why, size);
    if (!ok) explicit_bzero(secret, kSecretChars + 1);
    if (ok && (start < 0 || fseek(file, start, SEEK_SET) != 0))
        ok = fail(why, size, "%s cannot be read twice: %s", path, strerror(errno));
    return ok;
}
