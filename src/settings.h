// settings: the optional lines of the address file that say how to reach
// the relay: its port, TLS, a login and what certificate to trust.
//
// A settings line stands anywhere after the server line and has the form
// "SMTP KEY: VALUE", scanned as the other lines are (the letters and the
// colon exactly, white space as any run, none too). It is read whole, up to
// kSettingsLineChars characters, and never yields a recipient. Every
// settings line of the file is read before the first connection, and one
// that cannot be used stops the run before any mail.
#ifndef EMAILALERT_SETTINGS_H
#define EMAILALERT_SETTINGS_H

#include <stdio.h>

#include "quillo.h"  // kTlsOff, kPinBytes, kSecretBytes, kLoginBytes

constexpr int kSettingsLineChars = 1023;  // a settings line at most, its line end not counted
constexpr int kLoginChars = kLoginBytes - 1;    // RFC 4616: an authcid, as long as relays' API keys need
constexpr int kSecretChars = kSecretBytes - 1;  // the password, as long as any provider's key
constexpr int kCaFileChars = kCaFileBytes - 1;  // a path to a PEM bundle

// Where the program looks for the trusted certificates when SMTP CA FILE is
// not given, in this order: the bundles of Debian and Ubuntu (and Alpine),
// RHEL and its kin (Fedora, Amazon Linux), SUSE, and the BSDs' own.
constexpr const char* kCaFiles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                    "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};

struct relaysettings {
    int port;                        // SMTP PORT, 1 to 65535; 0: not given
    int tls;                         // kTlsOff, kTlsStartTls or kTlsImplicit
    char login[kLoginChars + 1];     // SMTP LOGIN; empty: no login
    char cafile[kCaFileChars + 1];   // SMTP CA FILE, else the first of kCaFiles that exists; empty: none
    unsigned char pin[kPinBytes];    // SMTP CERT SHA256
    int pinned;                      // 1 when pin holds a digest
};

// Reads every settings line of `file`, which stands just after its first
// line, into `settings` and the password into `secret` (capacity
// kSecretChars + 1; only there, and every buffer that held it on the way is
// wiped). `path` names the file in messages. Then checks what the lines ask
// for together: a login needs its password, TLS and a file that only its
// owner (root or the running user) may read; TLS needs trusted
// certificates. Returns 1, with the file back where it stood; or 0, with a
// message for the operator in `why` (capacity `size`) that names the line
// and how to mend it, never the password.
int readsettings(FILE* file, const char* path, relaysettings* settings, char* secret, char* why, int size);

// 1 when the line piece `piece` (as the address file's reader took it)
// begins a settings line: "SMTP", white space or none, then a letter.
int issettingsline(const char* piece);

// Reads on to the end of the line whose first piece was `piece`, so that
// the next read starts at the next line. Returns 0 when the line is longer
// than kSettingsLineChars.
int skipsettingsline(FILE* file, const char* piece);

#endif
