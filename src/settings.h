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

#include "oauth2.h"  // oauthsettings, the client secret's buffer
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
    oauthsettings oauth;             // the SMTP OAUTH2 lines; source kOauthNone: none
};

// The address file, read through a buffer of this module's own: every byte
// is wiped from it as it is handed out, and the rest when the file is closed
// or read again, so that no copy of the password line stays behind (stdio's
// buffer would hold it for the whole run).
// Opens the file at `path` for reading: 0, or -1 with errno.
int openaddressfile(const char* path);

// Reads as fgets does: up to size - 1 bytes, ending after the first LF,
// into `dest`, terminated. Returns the count of bytes read, NUL bytes
// included, so that a caller can tell a NUL in a line from its end: 0 at
// the end of the file or on a read error.
int readpiece(char* dest, int size);

// The offset of the next byte readpiece gives, and a return to one:
// 0, or -1 with errno.
long addressfileoffset();
int seekaddressfile(long offset);

// Closes the file and wipes the buffer: close's result, or -1 when a read
// had failed. Does nothing (0) when no file is open.
int closeaddressfile();

// Reads every settings line of the open address file from where it stands
// (just after its first line) into `settings` and the password into
// `secret` (capacity kSecretChars + 1; only there, and every buffer that
// held it on the way is wiped). `path` names the file in messages. A line
// is judged whole: one that reads as an attempt at a setting (white space
// before it, "smtp" in other letters, "_" or "-" after it, a colon later)
// but is not one exactly, one that holds a NUL byte and one longer than
// kSettingsLineChars are refused, and no message quotes a line past a key
// that holds a secret. Then checks what the lines ask for together: a
// login needs its password, TLS and a file that only its owner (root or
// the running user) may read; TLS needs trusted certificates, a bundle
// that holds at least one; SMTP CA FILE and SMTP CERT SHA256 need TLS.
// Returns 1, with the file back where it stood; or 0, with a message for
// the operator in `why` (capacity `size`) that names the line and how to
// mend it, never the password.
int readsettings(const char* path, relaysettings* settings, char* secret, char* why, int size);

// 1 when the piece `piece`, the start of a line as the address file's
// reader took it, begins a settings line ("SMTP" and more): such a line
// never yields a recipient.
int issettingsline(const char* piece);

// Reads on to the end of the line whose first piece `piece` (capacity
// `size`) holds, so that the next read starts at the next line, and wipes
// the piece.
void skipsettingsline(char* piece, int size);

// 1 when `text` (the rest of the server line) holds a setting: "SMTP", a
// key and a colon, in any letters. Else 0.
int holdsasetting(const char* text);

#endif
