#include "tlslayer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

constexpr int kPinBytes = 32;  // SHA-256
constexpr int kRelayBytes = 256;
// OpenSSL's level 2: RSA and DH keys of 2048 bits or more, ECC of 224 and
// more, no SHA-1 signatures. Debian's OpenSSL has it by default; one built
// from the upstream source has level 1, so the program sets it for every
// build to refuse the same certificates everywhere.
constexpr int kSecurityLevel = 2;

SSL_CTX* context;
SSL* session;
// The context of the run's relay, kept for its later connections: its
// trusted certificates are loaded once, and the last session is offered for
// resumption (RFC 8446 section 2.2), which spares the relay and this machine
// a full handshake.
char contextfile[kRelayBytes * 2];
SSL_SESSION* resumable;
char resumablerelay[kRelayBytes];
int sessionfd = -1;
int savedflags;
bool verified;  // the handshake passed every check
bool broken;    // a read or a write failed: no close_notify on this session
BIO_METHOD* nosignal;  // the socket BIO of the session
bool pinned;
unsigned char pinvalue[kPinBytes];
char relayname[kRelayBytes];  // as checked, without brackets
char reason[kTlsReasonBytes];

// The reason, cut to its buffer.
void setreasonf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void setreasonf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
}

void setreason(const char* what) { setreasonf("%s", what); }

// The library's own words for its last error.
void setlibraryreason(const char* what) {
    unsigned long code = ERR_get_error();
    char text[kTlsReasonBytes];
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    else
        snprintf(text, sizeof text, "%s", errno != 0 ? strerror(errno) : "the connection ended");
    setreasonf("%s: %s", what, text);
    ERR_clear_error();
}

// The address that `text` names, in the form the certificate check takes:
// an IPv6 address as it is, an IPv4 address in any form the transport
// connects to (inet_aton's: "127.1" is 127.0.0.1) in dotted form. False for
// a host name.
bool addressform(const char* text, char* out, size_t size) {
    unsigned char bytes[16];
    in_addr v4{};
    if (inet_pton(AF_INET6, text, bytes) == 1)
        return inet_ntop(AF_INET6, bytes, out, static_cast<socklen_t>(size)) != nullptr;
    if (inet_aton(text, &v4) == 0) return false;
    return inet_ntop(AF_INET, &v4, out, static_cast<socklen_t>(size)) != nullptr;
}

// After the handshake: the pin, or the verification's verdict.
int checkpeer() {
    X509* certificate = SSL_get1_peer_certificate(session);
    if (certificate == nullptr) {
        setreason("the relay sent no certificate");
        return kTlsFailed;
    }
    if (pinned) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        bool match = X509_digest(certificate, EVP_sha256(), digest, &length) == 1 && length == kPinBytes &&
                     memcmp(digest, pinvalue, kPinBytes) == 0;
        X509_free(certificate);
        if (!match) {
            setreasonf("certificate verify failed: not the one of SMTP CERT SHA256 (%s)",
                     relayname);
            return kTlsFailed;
        }
        verified = true;
        return 0;
    }
    X509_free(certificate);
    long verdict = SSL_get_verify_result(session);
    if (verdict != X509_V_OK) {
        setreasonf("certificate verify failed: %s (%s)",
                 X509_verify_cert_error_string(verdict), relayname);
        return kTlsFailed;
    }
    verified = true;
    return 0;
}

int wanted(int r, const char* what) {
    int error = SSL_get_error(session, r);
    if (error == SSL_ERROR_WANT_READ) return kTlsWantRead;
    if (error == SSL_ERROR_WANT_WRITE) return kTlsWantWrite;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    broken = true;
    setlibraryreason(what);
    return kTlsFailed;
}

// The session's socket BIO. OpenSSL's own writes with write(2), which
// raises SIGPIPE on a connection the relay has closed and so kills the run;
// this one sends with MSG_NOSIGNAL, so that every byte of the session,
// records and alerts alike, fails with EPIPE instead.
int bioread(BIO* bio, char* buffer, int n) {
    BIO_clear_retry_flags(bio);
    ssize_t got = recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), buffer,
                       static_cast<size_t>(n), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(got);
}

int biowrite(BIO* bio, const char* buffer, int n) {
    BIO_clear_retry_flags(bio);
    ssize_t put = send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), buffer,
                       static_cast<size_t>(n), MSG_NOSIGNAL);
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(put);
}

long bioctrl(BIO*, int command, long, void*) {
    // A flush has nothing to do: every write goes straight to the socket.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int biocreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// A BIO on the socket `s`, which stays the caller's.
BIO* socketbio(int s) {
    if (nosignal == nullptr) {
        nosignal = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
        if (nosignal == nullptr || BIO_meth_set_read(nosignal, bioread) != 1 ||
            BIO_meth_set_write(nosignal, biowrite) != 1 || BIO_meth_set_ctrl(nosignal, bioctrl) != 1 ||
            BIO_meth_set_create(nosignal, biocreate) != 1) {
            BIO_meth_free(nosignal);
            nosignal = nullptr;
            return nullptr;
        }
    }
    BIO* bio = BIO_new(nosignal);
    if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(s)));
    return bio;
}

}  // namespace

int tlsbuilt() { return 1; }

const char* tlsversion() { return OpenSSL_version(OPENSSL_VERSION); }

// A context for these trusted certificates, or the pin: the kept one when
// it was made for the same, else a new one.
bool makecontext(const char* cafile, const unsigned char* pin) {
    bool same = context != nullptr && (pin != nullptr) == pinned &&
                (pin != nullptr ? memcmp(pin, pinvalue, kPinBytes) == 0 : strcmp(cafile, contextfile) == 0);
    if (same) return true;
    if (context != nullptr) SSL_CTX_free(context);
    if (resumable != nullptr) SSL_SESSION_free(resumable);
    resumable = nullptr;
    contextfile[0] = '\0';
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        setlibraryreason("no TLS context");
        return false;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);  // RFC 8996: nothing older
    SSL_CTX_set_security_level(context, kSecurityLevel);
    pinned = pin != nullptr;
    if (pinned) {
        memcpy(pinvalue, pin, kPinBytes);
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);  // the pin stands for the chain and the name
        return true;
    }
    if (SSL_CTX_load_verify_locations(context, cafile, nullptr) != 1) {
        setlibraryreason("the trusted certificates cannot be loaded");
        SSL_CTX_free(context);
        context = nullptr;
        return false;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    snprintf(contextfile, sizeof contextfile, "%s", cafile);
    return true;
}

int tlsbegin(int s, const char* relay, const char* cafile, const unsigned char* pin) {
    tlsend();
    reason[0] = '\0';
    size_t n = strlen(relay);
    if (n >= 2 && relay[0] == '[' && relay[n - 1] == ']' && n - 2 < sizeof relayname) {
        memcpy(relayname, relay + 1, n - 2);
        relayname[n - 2] = '\0';
    } else {
        snprintf(relayname, sizeof relayname, "%s", relay);
    }
    if (!makecontext(cafile, pin)) return kTlsFailed;
    verified = false;
    broken = false;
    session = SSL_new(context);
    BIO* bio = session != nullptr ? socketbio(s) : nullptr;
    if (bio == nullptr) {
        setlibraryreason("no TLS session");
        tlsend();
        return kTlsFailed;
    }
    SSL_set_bio(session, bio, bio);  // the session owns the BIO now
    char literal[INET6_ADDRSTRLEN];
    bool address = addressform(relayname, literal, sizeof literal);
    // RFC 6066 section 3: SNI names a host, never an address.
    if (!address && SSL_set_tlsext_host_name(session, relayname) != 1) {
        setlibraryreason("no server name");
        tlsend();
        return kTlsFailed;
    }
    if (!pinned) {
        X509_VERIFY_PARAM* param = SSL_get0_param(session);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int set = address ? X509_VERIFY_PARAM_set1_ip_asc(param, literal)
                          : X509_VERIFY_PARAM_set1_host(param, relayname, 0);
        if (set != 1) {
            setlibraryreason("the relay's name cannot be checked");
            tlsend();
            return kTlsFailed;
        }
    }
    // The session is checked anew on resumption: the relay proves it holds
    // the session's secret, and the name is the one it was made for.
    if (resumable != nullptr && strcmp(resumablerelay, relayname) == 0) SSL_set_session(session, resumable);
    savedflags = fcntl(s, F_GETFL);
    if (savedflags < 0 || fcntl(s, F_SETFL, savedflags | O_NONBLOCK) != 0) {
        setreason("the socket cannot wait for TLS");
        tlsend();
        return kTlsFailed;
    }
    sessionfd = s;
    return 0;
}

int tlshandshake() {
    if (session == nullptr) {
        setreason("no TLS session");
        return kTlsFailed;
    }
    ERR_clear_error();
    errno = 0;
    int r = SSL_connect(session);
    if (r == 1) return checkpeer();
    int error = SSL_get_error(session, r);
    if (error == SSL_ERROR_WANT_READ) return kTlsWantRead;
    if (error == SSL_ERROR_WANT_WRITE) return kTlsWantWrite;
    broken = true;
    long verdict = SSL_get_verify_result(session);
    if (!pinned && verdict != X509_V_OK) {
        setreasonf("certificate verify failed: %s (%s)", X509_verify_cert_error_string(verdict),
                 relayname);
        ERR_clear_error();
    } else {
        setlibraryreason("TLS handshake failed");
    }
    return kTlsFailed;
}

int tlson(int s) { return session != nullptr && sessionfd == s ? 1 : 0; }

int tlspending() { return session != nullptr ? SSL_pending(session) : 0; }

ssize_t tlsread(char* buffer, size_t n, int peek) {
    if (session == nullptr) return kTlsFailed;
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int r = peek ? SSL_peek_ex(session, buffer, n, &got) : SSL_read_ex(session, buffer, n, &got);
    if (r == 1) return static_cast<ssize_t>(got);
    return wanted(r, "TLS read failed");
}

ssize_t tlswrite(const char* buffer, size_t n) {
    if (session == nullptr) return kTlsFailed;
    ERR_clear_error();
    errno = 0;
    size_t put = 0;
    int r = SSL_write_ex(session, buffer, n, &put);
    if (r == 1) return static_cast<ssize_t>(put);
    int w = wanted(r, "TLS write failed");
    return w == 0 ? kTlsFailed : w;
}

void tlsend() {
    if (session != nullptr) {
        // The close_notify (RFC 8446 section 6.1), sent without waiting for
        // the relay's: the socket is closed next. OpenSSL keeps no session
        // for resumption whose connection was not shut down.
        if (verified && !broken && SSL_is_init_finished(session)) {
            ERR_clear_error();
            SSL_shutdown(session);
            ERR_clear_error();
        }
        // A session whose handshake passed every check may be resumed by
        // the next connection to the same relay.
        SSL_SESSION* done = SSL_get1_session(session);
        if (done != nullptr && verified && SSL_SESSION_is_resumable(done)) {
            if (resumable != nullptr) SSL_SESSION_free(resumable);
            resumable = done;
            snprintf(resumablerelay, sizeof resumablerelay, "%s", relayname);
        } else if (done != nullptr) {
            SSL_SESSION_free(done);
        }
        SSL_free(session);
    }
    if (sessionfd >= 0 && savedflags >= 0) fcntl(sessionfd, F_SETFL, savedflags);
    session = nullptr;
    sessionfd = -1;
    verified = false;
}

void tlsforget() {
    tlsend();
    if (resumable != nullptr) SSL_SESSION_free(resumable);
    if (context != nullptr) SSL_CTX_free(context);
    resumable = nullptr;
    context = nullptr;
    contextfile[0] = '\0';
    resumablerelay[0] = '\0';
    explicit_bzero(pinvalue, sizeof pinvalue);
    pinned = false;
    BIO_meth_free(nosignal);
    nosignal = nullptr;
}

int tlsbundleusable(const char* path) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) return -1;
    // Only a regular file ends: a device such as /dev/zero would be read for ever.
    struct stat st {};
    bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    // As the trusted certificates are loaded: "CERTIFICATE" and "TRUSTED
    // CERTIFICATE" alike. The first one is enough to tell.
    X509* certificate = regular ? PEM_read_X509_AUX(file, nullptr, nullptr, nullptr) : nullptr;
    int usable = certificate != nullptr ? 1 : 0;
    X509_free(certificate);
    ERR_clear_error();
    fclose(file);
    return usable;
}

const char* tlsreason() { return reason; }
