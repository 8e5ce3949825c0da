// Fuzzes the settings lines of the address file: runalert over the bytes
// as a file, with what the run applies of them (the relay's security, login
// and port, the password's buffer) caught at link time (-Wl,--wrap), and
// compared with a small reference reader written from the manual page.
// Nothing is sent and nothing is logged: Send, the syslog writer and the
// error reporter are replaced too. A configuration failure must find the
// password's buffer wiped and never quote the password.
#include <cctype>
#include <dirent.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "EmailAlert.h"
#include "quillo.h"
#include "settings.h"
#include "tcpstuff.h"
#include "invariant.h"

namespace {

// A bundle of one certificate, at a fixed path so that the seed corpus can
// name it: the one CA file that the reference takes for usable.
constexpr char kCaPath[] = "/tmp/emailalert-fuzz-settings-ca.pem";
constexpr char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBejCCASGgAwIBAgIUH78k1qJVifGGt7tpDNV5hjSsh4MwCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHdGVzdC1jYTAgFw0yNjEyMTkwNTE1MTJaGA8yMTI2MTEyNTA1\n"
    "MTUxMlowEjEQMA4GA1UEAwwHdGVzdC1jYTBZMBMGByqGSM49AgEGCCqGSM49AwEH\n"
    "A0IABJKwcn7fd8wR51EpIkDU45azRZ0SJxS/9O5sEnrQhvh3e9YEvhDauVDa+T7J\n"
    "Dl3lO5Vhtk5VhNvWeDedsIlcAIyjUzBRMB0GA1UdDgQWBBSj82snqb3mO888eqHY\n"
    "KiwzCEQ+mTAfBgNVHSMEGDAWgBSj82snqb3mO888eqHYKiwzCEQ+mTAPBgNVHRMB\n"
    "Af8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIDtdURf9HRQomPKWav3orkBfej1n\n"
    "DN0Ao9r73XgtbmsGAiBv792cU3FnR9Dgc/yXMpzwUn0a6Tr9xAl4kZXlwDec0g==\n"
    "-----END CERTIFICATE-----\n";
// The hashed certificate directories the program trusts before any bundle,
// as the manual lists them: the TLS library's own default first (Debian's
// OpenSSL, which the fuzzers run with, has /usr/lib/ssl/certs).
constexpr const char* kHashedDirectories[] = {"/usr/lib/ssl/certs", "/etc/ssl/certs",
                                              "/etc/pki/ca-trust/extracted/pem/directory-hash",
                                              "/etc/pki/ca-trust/extracted/pem", "/var/lib/ca-certificates/openssl"};
// The system bundles the program falls back to, as the manual lists them.
constexpr const char* kSystemBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                          "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
constexpr size_t kLongestLine = 1023;
constexpr size_t kLongestValue = 255;  // a login or a password
constexpr size_t kLongestPath = 511;

std::string path;

// What the run applied, caught at the seams.
struct applied {
    bool set;
    int tls;
    std::string cafile;
    std::string pin;  // 32 bytes, or empty
    std::string login;
    std::string secret;
    int port;
};
applied got;
relaysettings* records;  // the run's relays, once the reader has them
std::string password;  // the reference's, to look for in messages
std::string messages;

// The reference reader: what the manual page says of the address file.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// 0: no setting; 1: a setting in its exact form; 2: one in a near form.
int form(const std::string& line) {
    size_t p = 0;
    while (p < line.size() && blank(line[p])) ++p;
    if (line.size() - p < 4) return 0;
    for (size_t i = 0; i < 4; ++i)
        if (upper(line[p + i]) != "SMTP"[i]) return 0;
    bool exact = p == 0 && line.compare(0, 4, "SMTP") == 0;
    size_t q = p + 4;
    bool separated = false;
    for (; q < line.size() && (blank(line[q]) || line[q] == '_' || line[q] == '-'); ++q)
        if (line[q] == '_' || line[q] == '-') separated = true;
    if (q >= line.size() || !letter(line[q])) return 0;
    if (exact && !separated) return 1;
    return line.find(':', q) != std::string::npos ? 2 : 0;
}

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (blank(s[b]) || s[b] == '\n')) ++b;
    while (e > b && (blank(s[e - 1]) || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

bool onetoken(const std::string& s) {
    for (char c : s)
        if (blank(c) || c == '\n') return false;
    return !s.empty();
}

// Whether the directory holds a link named as c_rehash names them: eight
// hexadecimal digits, a dot and a number.
bool hasheddirectory(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return false;
    bool found = false;
    for (dirent* e = readdir(dir); e != nullptr && !found; e = readdir(dir)) {
        std::string name = e->d_name;
        size_t dot = name.find('.');
        found = dot == 8 && name.size() > 9 &&
                name.find_first_not_of("0123456789abcdefABCDEF") == 8 &&
                name.find_first_not_of("0123456789", 9) == std::string::npos;
    }
    closedir(dir);
    return found;
}

bool usablebundle(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return false;
    struct stat st {};
    bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    std::string text;
    char chunk[4096];
    size_t n;
    while (regular && text.size() < 1 << 20 && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    std::fclose(f);
    return text.find("-----BEGIN CERTIFICATE-----\n") != std::string::npos;
}

bool pinof(const std::string& text, std::string* pin) {
    std::string hex;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':') {
            if (hex.empty() || hex.size() % 2 != 0 || i + 1 >= text.size() || text[i + 1] == ':') return false;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
        hex += text[i];
    }
    if (hex.size() != 64) return false;
    pin->clear();
    for (size_t i = 0; i < 64; i += 2) pin->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return true;
}

// One settings line in its exact form, its line end gone.
bool apply(const std::string& line, applied* want, std::string* secret, bool* seen) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string key;
    for (size_t i = 4; i < colon; ++i)
        if (!blank(line[i])) key += line[i];
    const char* keys[] = {"PORT", "TLS", "LOGIN", "PASSWORD", "CAFILE", "CERTSHA256"};
    int k = 0;
    while (k < 6 && key != keys[k]) ++k;
    if (k == 6 || seen[k]) return false;
    seen[k] = true;
    size_t v = colon + 1;
    while (v < line.size() && blank(line[v])) ++v;
    std::string value = line.substr(v);
    std::string word = trimmed(value);
    switch (k) {
    case 0: {
        if (!onetoken(word) || word.find_first_not_of("0123456789") != std::string::npos) return false;
        long port = std::strtol(word.c_str(), nullptr, 10);
        want->port = static_cast<int>(port);
        return port >= 1 && port <= 65535;
    }
    case 1:
        if (word == "off") want->tls = kTlsOff;
        else if (word == "starttls") want->tls = kTlsStartTls;
        else if (word == "tls") want->tls = kTlsImplicit;
        else return false;
        return true;
    case 2:
        want->login = word;
        return onetoken(word) && word.size() <= kLongestValue;
    case 3:
        *secret = value;
        return !value.empty() && value.size() <= kLongestValue;
    case 4: {
        std::string file = value;
        while (!file.empty() && blank(file.back())) file.pop_back();
        want->cafile = file;
        return !file.empty() && file.size() <= kLongestPath && usablebundle(file);
    }
    default:
        return onetoken(word) && pinof(word, &want->pin);
    }
}

// The reference's verdict on the whole file: true, with what must be
// applied, or false for a configuration failure.
bool reference(const std::string& file, applied* want, std::string* secret) {
    *want = applied{};
    secret->clear();
    // The first line: one read of at most 79 characters.
    size_t first = file.find('\n');
    size_t piece = first == std::string::npos ? file.size() : first + 1;
    if (piece > 79) piece = 79;
    std::string server = file.substr(0, piece);
    if (server.empty() || server.compare(0, 5, "SMTP:") != 0) return false;
    std::string rest = server.substr(5);
    size_t t = rest.find_first_not_of(" \t\n\v\f\r");
    if (t == std::string::npos || rest.find('\0') < t) return false;
    size_t tend = rest.find_first_of(std::string(" \t\n\v\f\r\0", 7), t);
    std::string token = rest.substr(t, tend == std::string::npos ? std::string::npos : tend - t);
    // The token's form is the transport's to judge.
    if (relaykind(token.c_str()) == 0) return false;
    std::string after = tend == std::string::npos ? "" : rest.substr(tend);
    after = after.substr(0, after.find('\0'));
    for (size_t i = 0; i < after.size(); ++i)
        if ((i == 0 || blank(after[i - 1]) || after[i - 1] == '\n') && form(after.substr(i)) != 0) return false;
    bool seen[6] = {};
    for (size_t at = piece; at < file.size();) {
        size_t end = file.find('\n', at);
        std::string line = file.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? file.size() : end + 1;
        int f = form(line.substr(0, kLongestLine + 1));
        if (f == 0) continue;
        if (line.size() > kLongestLine) return false;
        if (line.find('\0') != std::string::npos || f == 2) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!apply(line, want, secret, seen)) return false;
    }
    bool login = !want->login.empty();
    if (login != !secret->empty()) return false;
    if (want->tls == kTlsOff && (seen[4] || seen[5] || login)) return false;
    if (want->tls != kTlsOff && want->pin.empty() && want->cafile.empty()) {
        for (const char* directory : kHashedDirectories)
            if (want->cafile.empty() && hasheddirectory(directory)) want->cafile = directory;
        for (const char* bundle : kSystemBundles)
            if (want->cafile.empty() && access(bundle, R_OK) == 0 && usablebundle(bundle)) {
                want->cafile = bundle;
                break;
            }
        if (want->cafile.empty()) return false;
    }
    if (want->port == 0 && want->tls == kTlsImplicit) want->port = 465;
    return true;
}

}  // namespace

extern "C" {

int __wrap__Z4SendPKcS0_S0_S0_S0_(const char*, const char*, const char*, const char*, const char*) { return 1; }
FILE* __wrap_popen(const char*, const char*) { return std::fopen("/dev/null", "r"); }
int __wrap_pclose(FILE* f) { return std::fclose(f); }
void __wrap__Z14getmachinenamePci(char* dest, int size) { std::snprintf(dest, static_cast<size_t>(size), "fuzzhost"); }
int __wrap__Z11lookuprelayPKc(const char*) { return 0; }
void __wrap__Z7maillogiPKcz(int, const char*, ...) {}

// The relays' records that the reader fills, caught on the way.
int __real__Z12readsettingsPKcS0_P13relaysettingsPiPci(const char*, const char*, relaysettings*, int*, char*, int);
int __wrap__Z12readsettingsPKcS0_P13relaysettingsPiPci(const char* path, const char* server, relaysettings* relays,
                                                        int* count, char* why, int size) {
    records = relays;
    return __real__Z12readsettingsPKcS0_P13relaysettingsPiPci(path, server, relays, count, why, size);
}

// A configuration failure: every password's buffer is wiped by then.
void __wrap__Z11reporterrorP8_IO_FILEPKcS2_S2_(FILE*, const char* shown, const char*, const char*) {
    for (int r = 0; records != nullptr && r < kMostRelays; ++r)
        for (int i = 0; i < kSecretBytes; ++i)
            check(records[r].smtp.password[i] == '\0', "a failed read leaves the password's buffer zero");
    messages += shown;
}

// The first relay chosen: what the run applies of the settings.
void __wrap__Z8userelayPK9smtprelay9readiness(const smtprelay* relay, readiness) {
    if (got.set || relay == nullptr) return;
    got.set = true;
    got.tls = relay->tls;
    got.cafile = relay->cafile;
    got.pin = relay->pinned ? std::string(reinterpret_cast<const char*>(relay->pin), kPinBytes) : "";
    got.login = relay->login;
    got.secret = relay->password;
    got.port = relay->port != 0 ? relay->port : relay->tls == kTlsImplicit ? 465 : 0;
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// The messages hold the password's text: quoted, or a text of the
// program's own that happens to hold it (the password "LS: starttls" in
// "add SMTP TLS: starttls"). The same file with x in place of each of the
// password's bytes tells: a quote goes with the password, the program's
// text stays. The x keep every length, and so what the reader decides.
bool quoted(const std::string& file, int status) {
    std::string first = messages;
    applied firstgot = got;
    std::string other = file;
    other.replace(other.find(password), password.size(), std::string(password.size(), 'x'));
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fwrite(other.data(), 1, other.size(), f);
    std::fclose(f);
    messages.clear();
    got = applied{};
    int again = runalert("test", path.c_str());
    std::string second = messages;
    got = firstgot;
    messages = first;
    return again == status && occurrences(first, password) > occurrences(second, password);
}

int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);  // the configuration messages
    setroundwaits(0, 0, 0);
    FILE* ca = std::fopen(kCaPath, "w");
    if (ca != nullptr) {
        std::fputs(kCertificate, ca);
        std::fclose(ca);
    }
    char name[] = "/tmp/emailalert-fuzz-settings-XXXXXX";
    int fd = mkstemp(name);  // mode 0600, this user's: a password may stand in it
    if (fd >= 0) close(fd);
    path = name;
    return 0;
}

// Whether a line after the first reads as a relay line, even a near one
// ("smtp", blanks, "_" or "-", then a colon): the reference reads the
// settings of one relay.
// The rest of a first line past its 79 characters is read as a line too.
bool namesanotherrelay(const std::string& file) {
    std::vector<size_t> starts;
    if (file.find('\n') > 79 && file.size() > 79) starts.push_back(79);
    for (size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1)) starts.push_back(at + 1);
    for (size_t p : starts) {
        while (p < file.size() && std::isspace(static_cast<unsigned char>(file[p])) && file[p] != '\n') ++p;
        if (file.size() - p < 4 || strncasecmp(file.c_str() + p, "smtp", 4) != 0) continue;
        p += 4;
        while (p < file.size() && (file[p] == ' ' || file[p] == '\t' || file[p] == '_' || file[p] == '-' ||
                                   (std::isspace(static_cast<unsigned char>(file[p])) && file[p] != '\n')))
            ++p;
        if (p < file.size() && file[p] == ':') return true;
    }
    return false;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file(reinterpret_cast<const char*>(data), size);
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    got = applied{};
    messages.clear();
    applied want;
    bool ok = reference(file, &want, &password);
    int status = runalert("test", path.c_str());
    // The OAuth2 lines ask for files and keys that the reference does not
    // judge: the program only runs on them.
    if (file.find("OAUTH2") != std::string::npos) return 0;
    // Several relays: the run alone, and its invariants.
    if (namesanotherrelay(file)) return 0;
    check((status == -1) == !ok, "the program and the reference agree whether the file can be used");
    // A message may name another line's value, such as a CA file's path; only when
    // the password's text stands nowhere else in the file must no message hold it.
    bool onlyitsline = file.find(password) == file.rfind(password);
    if (password.size() >= 8 && onlyitsline && messages.find(password) != std::string::npos)
        check(!quoted(file, status), "no message quotes the password");
    if (!ok) return 0;
    check(got.set, "the settings are applied");
    check(got.tls == want.tls, "SMTP TLS");
    check(got.login == want.login, "SMTP LOGIN");
    check(got.secret == password, "SMTP PASSWORD");
    check(got.port == want.port, "SMTP PORT");
    check(got.pin == want.pin, "SMTP CERT SHA256");
    check(want.tls == kTlsOff || !want.pin.empty() || got.cafile == want.cafile, "SMTP CA FILE");
    return 0;
}

}  // extern "C"
