// tlslayer: one TLS client session on a connected socket, below the
// transport's line functions.
//
// The transport owns the socket, the waits and their deadlines; this module
// owns the session and its checks: TLS 1.2 or later, SNI for a relay named
// by its host name, the chain checked against the trusted certificates, the
// relay's name (or address) checked against the certificate, or, in their
// place, the certificate's SHA-256 pinned. One session at a time. Every
// call that would wait returns kTlsWantRead or kTlsWantWrite instead; the
// socket is non-blocking while the session stands.
#ifndef EMAILALERT_TLSLAYER_H
#define EMAILALERT_TLSLAYER_H

#include <stddef.h>
#include <sys/types.h>

constexpr int kTlsWantRead = -2;   // call again once the socket can be read
constexpr int kTlsWantWrite = -3;  // call again once the socket can be written
constexpr int kTlsFailed = -1;
constexpr int kTlsReasonBytes = 256;  // tlsreason()'s text and its NUL: a library's error and the mend

// 1 when this build speaks TLS, else 0 (every other call then fails).
int tlsbuilt();

// Makes OpenSSL ready: the static programs have it linked; the dynamic
// build loads libssl.so.3 with dlopen at the first call (a plain run never
// does), and takes every function it uses into one table. Returns 0, or -1
// with tlsreason() naming the library and the package that brings it (none
// found, or one older than OpenSSL 3.0); every call that needs OpenSSL
// then fails.
int tlsload();

// The TLS library's name and version, as it says them ("OpenSSL 3.0.15 ..."),
// "none", or that libssl.so.3 cannot be loaded (it loads it).
const char* tlsversion();

// Begins a session on the connected socket `s` with the relay `relay` (an
// IPv4 or IPv6 address, bare or in brackets, or a host name): trusting the
// certificates of the PEM bundle `cafile`, or, when `pin` is not null, the
// one certificate whose DER form has that SHA-256 (32 bytes) in place of
// the chain and name checks. Returns 0, or kTlsFailed with tlsreason().
int tlsbegin(int s, const char* relay, const char* cafile, const unsigned char* pin);

// Goes on with the handshake: 0 once it is done and every check passed,
// kTlsWantRead or kTlsWantWrite, or kTlsFailed with tlsreason(), such as
// "certificate verify failed: hostname mismatch (smtp.example.com)".
int tlshandshake();

// 1 while the session stands on `s`.
int tlson(int s);

// Bytes of decrypted data the session holds already (readable without the socket).
int tlspending();

// Reads up to `n` decrypted bytes into `buffer`, leaving them in the
// session when `peek` is 1. Returns the count, 0 when the relay ended the
// session, kTlsWantRead/kTlsWantWrite, or kTlsFailed.
ssize_t tlsread(char* buffer, size_t n, int peek);

// Writes `n` bytes: the count written, kTlsWantRead/kTlsWantWrite, or
// kTlsFailed.
ssize_t tlswrite(const char* buffer, size_t n);

// Ends the session: a session that passed its checks and had no failed
// read or write sends its close_notify, without waiting for the relay's,
// and is kept to be resumed by the next session with the same relay,
// trusting the same certificates. The socket stays open, the caller's.
// No byte of the session ever raises SIGPIPE: it goes out with
// MSG_NOSIGNAL, and a relay that has gone makes the write fail instead.
void tlsend();

// Forgets the kept context and session too (the end of a run).
void tlsforget();

// Whether the PEM bundle at `path` holds a certificate, as the trusted
// certificates are loaded: 1; 0 for a file that holds none (empty, DER, a
// key), that does not load, or is no regular file; -1 when it cannot be
// opened (errno says why). A usable bundle is read whole here and kept
// until tlsforget: the sessions that trust it take what was read.
int tlsbundleusable(const char* path);

// The hashed certificate directories of the distributions, after the TLS
// library's own (the system OpenSSL's default directory; not that of one
// linked into the program, which names its build folder), in this order: Debian,
// Ubuntu and Alpine; Fedora, RHEL 9 and Amazon Linux 2023; RHEL 8 and its
// kin; SUSE. A hashed directory is read as a chain needs it: only the
// issuers looked for, not every certificate of a bundle.
constexpr const char* kTrustDirectories[] = {"/etc/ssl/certs", "/etc/pki/ca-trust/extracted/pem/directory-hash",
                                             "/etc/pki/ca-trust/extracted/pem", "/var/lib/ca-certificates/openssl"};

// The first of those that is a hashed directory (it holds a link named as
// c_rehash names them, such as 4042bcee.0) into `dest`: 1; 0 when none is,
// or the TLS library cannot be loaded. The sessions take a directory where
// they take a bundle.
int tlstrustdirectory(char* dest, size_t size);

// The private keys of the OAuth2 assertions, given as PEM text of `n`
// bytes: the first private key in it, which must be an unencrypted RSA key
// of 2048 bits or more. The text belongs to the caller, who wipes it.
//
// Whether the text holds such a key: 0, or kTlsFailed with tlsreason().
int tlsrsakey(const char* pem, size_t n);
// Whether it holds the key and, before or after it, the certificate whose
// key it is: 0 with the SHA-256 of the certificate's DER form in `digest`
// (32 bytes), or kTlsFailed with tlsreason().
int tlscertificatekey(const char* pem, size_t n, unsigned char* digest);
// Signs `length` bytes of `data` with the key, SHA-256 as the hash:
// RSASSA-PSS with MGF1 (SHA-256) and a salt of 32 bytes when `pss` is 1
// (JWS's PS256), else RSASSA-PKCS1-v1_5 (RS256). Returns the signature's
// length, written into `signature` (capacity `capacity`), or kTlsFailed
// with tlsreason().
int tlssign(const char* pem, size_t n, int pss, const char* data, size_t length, unsigned char* signature,
            size_t capacity);

// What the session's handshake showed of the relay, for an operator's
// check: the protocol and cipher, the certificate's subject and issuer (as
// one line, "/CN=smtp.example.com"), its DNS names and addresses (joined by
// commas), when it expires, and whether the pin or the chain and name
// accepted it.
constexpr int kTlsPeerTextBytes = 256;
struct tlspeer {
    char protocol[16];  // "TLSv1.3"
    char cipher[64];    // "TLS_AES_256_GCM_SHA384"
    char subject[kTlsPeerTextBytes];
    char issuer[kTlsPeerTextBytes];
    char names[kTlsPeerTextBytes];
    long long notafter;  // seconds of the epoch; 0: unknown
    int pinned;
};
// Fills `out` for the session that stands and passed its checks: 0, or
// kTlsFailed (no such session).
int tlspeerinfo(tlspeer* out);

// Why the last call failed.
const char* tlsreason();

#endif
