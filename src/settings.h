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
// not given and the system has no hashed directory (tlslayer.h's
// kTrustDirectories), in this order: the bundles of Debian and Ubuntu (and
// Alpine), RHEL and its kin (Fedora, Amazon Linux), SUSE, and the BSDs' own.
constexpr const char* kCaFiles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                    "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};

// Relays a file may name: the first, and two to fall back on when it is
// down. Sites have a provider's relay and their own, or one in each data
// centre; a fourth would only lengthen the wait before an alert's fate.
constexpr int kMostRelays = 3;
constexpr int kRelayNameChars = 79;  // a relay's address or host name, as the first line reads it
constexpr int kMessageChars = 511;   // a message of the reader's at most

// One relay: a line "SMTP: NAME" and the settings lines below it, up to
// the next relay's line; everything the run keeps of the relay, its
// password, client secret and token among them, each in this record alone.
struct relaysettings {
    char server[kRelayNameChars + 1];  // its address or host name
    int line;                          // the line that names it
    // SMTP PORT (0: not given), SMTP TLS, SMTP LOGIN, SMTP PASSWORD, SMTP CA
    // FILE (else the system's hashed directory, or the first of kCaFiles
    // that holds a certificate; empty: none), SMTP CERT
    // SHA256; and, while the run logs in with a token, that token.
    smtprelay smtp;
    tokensource oauth;  // the SMTP OAUTH2 lines; settings.source kOauthNone: none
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

// The system's error of the address file's failed read (EISDIR for a
// directory), or 0 while every read has succeeded.
int addressfilereaderror();

// Closes the file and wipes the buffer: close's result, or -1 when a read
// had failed. Does nothing (0) when no file is open.
int closeaddressfile();

// Reads every settings line of the open address file from where it stands
// (just after its first line, which names the first relay, `server`) into
// `relays` (kMostRelays of them) and their count into `count`. A later
// line "SMTP: NAME", at the very start of the line as the first one has
// it, begins the next relay, at most kMostRelays; every settings line
// belongs to the relay whose line stands last above it. Each relay's
// password and client secret go into its record, and only there: every
// buffer that held one on the way is wiped. `path`
// names the file in messages. A line is judged whole: one that reads as an
// attempt at a setting or a relay line (white space before it, "smtp" in
// other letters, "_" or "-" after it, a colon later) but is not one
// exactly, one that holds a NUL byte and one longer than
// kSettingsLineChars are refused, and no message quotes a line past a key
// that holds a secret. Then checks what each relay's lines ask for
// together: a login needs its password, TLS and a file that only its owner
// (root or the running user) may read; TLS needs trusted certificates, a
// bundle that holds at least one; SMTP CA FILE and SMTP CERT SHA256 need
// TLS. Returns 1, with the file back where it stood; or 0, with every
// secret wiped and a message for the operator in `why` (capacity `size`)
// that names the line and how to mend it (and, in a file of several
// relays, the relay), never a secret.
int readsettings(const char* path, const char* server, relaysettings* relays, int* count, char* why, int size);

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
