// tlslayer: OpenSSL 3, loaded with dlopen (or linked in): the client
// session, its checks of the certificate, and the signatures of the
// token's assertions.
#include "tlslayer.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The OpenSSL functions this layer calls, each once in this list: the
// table below holds them. The static programs fill it when they are linked;
// the dynamic build takes them from libssl.so.3 (and the libcrypto it
// brings) with dlopen, only once a run asks for TLS, so that a plain run
// maps no OpenSSL at all.
#define EMAILALERT_OPENSSL_FUNCTIONS(F) F(SSL_CTX_new) F(SSL_CTX_free) F(SSL_CTX_ctrl) F(SSL_CTX_set_options) \
    F(SSL_CTX_set_security_level) F(SSL_CTX_set_verify) F(SSL_CTX_load_verify_locations) F(TLS_client_method) \
    F(SSL_new) F(SSL_free) F(SSL_set_bio) F(SSL_ctrl) F(SSL_get0_param) F(SSL_set_session) F(SSL_connect) \
    F(SSL_get_error) F(SSL_get_verify_result) F(SSL_get1_peer_certificate) F(SSL_read_ex) F(SSL_peek_ex) \
    F(SSL_write_ex) F(SSL_pending) F(SSL_shutdown) F(SSL_is_init_finished) F(SSL_get1_session) \
    F(SSL_SESSION_free) F(SSL_SESSION_is_resumable) F(ERR_get_error) F(ERR_error_string_n) F(ERR_clear_error) \
    F(X509_free) F(X509_digest) F(X509_verify_cert_error_string) F(X509_VERIFY_PARAM_set_hostflags) \
    F(X509_VERIFY_PARAM_set1_ip_asc) F(X509_VERIFY_PARAM_set1_host) F(EVP_sha256) \
    F(OpenSSL_version) F(OpenSSL_version_num) F(BIO_meth_new) F(BIO_meth_free) F(BIO_meth_set_read) \
    F(BIO_meth_set_write) F(BIO_meth_set_ctrl) F(BIO_meth_set_create) F(BIO_get_new_index) F(BIO_new) \
    F(BIO_set_data) F(BIO_get_data) F(BIO_set_init) F(BIO_set_flags) F(BIO_clear_flags) \
    F(BIO_new_mem_buf) F(BIO_free) F(PEM_read_bio_X509) F(PEM_read_bio_PrivateKey) F(X509_check_private_key) \
    F(EVP_PKEY_get_base_id) F(EVP_PKEY_get_bits) F(EVP_PKEY_free) F(EVP_MD_CTX_new) F(EVP_MD_CTX_free) \
    F(EVP_DigestSignInit) F(EVP_DigestSign) F(EVP_PKEY_CTX_set_rsa_padding) F(EVP_PKEY_CTX_set_rsa_pss_saltlen) \
    F(EVP_PKEY_CTX_set_rsa_mgf1_md) F(SSL_get_version) F(SSL_get_current_cipher) F(SSL_CIPHER_get_name) \
    F(X509_get_subject_name) F(X509_get_issuer_name) F(X509_NAME_oneline) F(X509_get_ext_d2i) \
    F(GENERAL_NAMES_free) F(OPENSSL_sk_num) F(OPENSSL_sk_value) F(ASN1_STRING_get0_data) F(ASN1_STRING_length) \
    F(X509_get0_notAfter) F(ASN1_TIME_to_tm) F(SSL_get_peer_cert_chain) F(X509_STORE_new) F(X509_STORE_free) \
    F(X509_STORE_add_lookup) F(X509_LOOKUP_file) F(X509_load_cert_crl_file) F(SSL_CTX_set1_cert_store) \
    F(X509_get_default_cert_dir)

struct openssltable {
#define EMAILALERT_OPENSSL_MEMBER(name) decltype(&::name) name;
    EMAILALERT_OPENSSL_FUNCTIONS(EMAILALERT_OPENSSL_MEMBER)
#undef EMAILALERT_OPENSSL_MEMBER
};

#ifdef EMAILALERT_OPENSSL_LINKED
#define EMAILALERT_OPENSSL_ADDRESS(name) &::name,
openssltable ssl = {EMAILALERT_OPENSSL_FUNCTIONS(EMAILALERT_OPENSSL_ADDRESS)};
#undef EMAILALERT_OPENSSL_ADDRESS
bool loaded = true;
#else
openssltable ssl;
bool loaded;
#endif

constexpr int kPinBytes = 32;  // SHA-256
constexpr int kRelayBytes = 256;
// OpenSSL's level 2: RSA and DH keys of 2048 bits or more, ECC of 224 and
// more, no SHA-1 signatures. Debian's OpenSSL has it by default; one built
// from the upstream source has level 1, so the program sets it for every
// build to refuse the same certificates everywhere.
constexpr int kSecurityLevel = 2;
// The RSA keys this program signs with: level 2's least.
constexpr int kLeastRsaBits = 2048;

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

// The bundles that the settings' check read, each kept as the store of
// trusted certificates its contexts take: a bundle is read once a run. A
// relay and its token endpoint may each name one, for each relay.
constexpr int kKeptBundles = 6;
struct keptbundle {
    char path[kRelayBytes * 2];
    X509_STORE* store;
};
keptbundle kept[kKeptBundles];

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
    unsigned long code = ssl.ERR_get_error();
    char text[kTlsReasonBytes];
    if (code != 0)
        ssl.ERR_error_string_n(code, text, sizeof text);
    else
        snprintf(text, sizeof text, "%s", errno != 0 ? strerror(errno) : "the connection ended");
    setreasonf("%s: %s", what, text);
    ssl.ERR_clear_error();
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
    X509* certificate = ssl.SSL_get1_peer_certificate(session);
    if (certificate == nullptr) {
        setreason("the relay sent no certificate");
        return kTlsFailed;
    }
    if (pinned) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        bool match = ssl.X509_digest(certificate, ssl.EVP_sha256(), digest, &length) == 1 && length == kPinBytes &&
                     memcmp(digest, pinvalue, kPinBytes) == 0;
        ssl.X509_free(certificate);
        if (!match) {
            setreasonf("certificate verify failed: not the one of SMTP CERT SHA256 (%s)",
                     relayname);
            return kTlsFailed;
        }
        verified = true;
        return 0;
    }
    ssl.X509_free(certificate);
    long verdict = ssl.SSL_get_verify_result(session);
    if (verdict != X509_V_OK) {
        setreasonf("certificate verify failed: %s (%s)",
                 ssl.X509_verify_cert_error_string(verdict), relayname);
        return kTlsFailed;
    }
    verified = true;
    return 0;
}

int wanted(int r, const char* what) {
    int error = ssl.SSL_get_error(session, r);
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
    ssl.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    ssize_t got = recv(static_cast<int>(reinterpret_cast<intptr_t>(ssl.BIO_get_data(bio))), buffer,
                       static_cast<size_t>(n), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) ssl.BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return static_cast<int>(got);
}

int biowrite(BIO* bio, const char* buffer, int n) {
    ssl.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    ssize_t put = send(static_cast<int>(reinterpret_cast<intptr_t>(ssl.BIO_get_data(bio))), buffer,
                       static_cast<size_t>(n), MSG_NOSIGNAL);
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) ssl.BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    return static_cast<int>(put);
}

long bioctrl(BIO*, int command, long, void*) {
    // A flush has nothing to do: every write goes straight to the socket.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int biocreate(BIO* bio) {
    ssl.BIO_set_init(bio, 1);
    return 1;
}

// A BIO on the socket `s`, which stays the caller's.
BIO* socketbio(int s) {
    if (nosignal == nullptr) {
        nosignal = ssl.BIO_meth_new(ssl.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
        if (nosignal == nullptr || ssl.BIO_meth_set_read(nosignal, bioread) != 1 ||
            ssl.BIO_meth_set_write(nosignal, biowrite) != 1 || ssl.BIO_meth_set_ctrl(nosignal, bioctrl) != 1 ||
            ssl.BIO_meth_set_create(nosignal, biocreate) != 1) {
            ssl.BIO_meth_free(nosignal);
            nosignal = nullptr;
            return nullptr;
        }
    }
    BIO* bio = ssl.BIO_new(nosignal);
    if (bio != nullptr) ssl.BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(s)));
    return bio;
}

}  // namespace

int tlsbuilt() { return 1; }

#ifdef EMAILALERT_OPENSSL_LINKED
#ifdef EMAILALERT_OPENSSL_ARENA
namespace {

// OpenSSL's allocations from an arena of the program's own, in size
// classes of powers of two from 16 bytes to 64 KiB with a free list each;
// larger ones, and those past the arena, from malloc. One thread.
constexpr size_t kArenaBytes = size_t{4} << 20;
constexpr int kArenaClasses = 13;
constexpr size_t kSmallestClass = 16;
constexpr size_t kFromMalloc = ~size_t{0};
struct arenaheader {
    size_t sizeclass;  // kFromMalloc: from malloc
    size_t bytes;      // what malloc gave, for one from malloc
};
static_assert(sizeof(arenaheader) == 16, "blocks stay aligned to 16 bytes");
alignas(16) unsigned char arena[kArenaBytes];
size_t arenaused;
void* freelists[kArenaClasses];

size_t classbytes(size_t k) { return kSmallestClass << k; }

void* arenamalloc(size_t n, const char*, int) {
    size_t k = 0;
    while (k < kArenaClasses && classbytes(k) < n) ++k;
    if (k < kArenaClasses && freelists[k] != nullptr) {
        void* block = freelists[k];
        memcpy(&freelists[k], block, sizeof(void*));
        return block;
    }
    if (k < kArenaClasses && arenaused + sizeof(arenaheader) + classbytes(k) <= kArenaBytes) {
        auto* header = reinterpret_cast<arenaheader*>(arena + arenaused);
        header->sizeclass = k;
        arenaused += sizeof(arenaheader) + classbytes(k);
        return header + 1;
    }
    auto* header = static_cast<arenaheader*>(malloc(sizeof(arenaheader) + n));
    if (header == nullptr) return nullptr;
    header->sizeclass = kFromMalloc;
    header->bytes = n;
    return header + 1;
}

void arenafree(void* block, const char*, int) {
    if (block == nullptr) return;
    arenaheader* header = static_cast<arenaheader*>(block) - 1;
    if (header->sizeclass == kFromMalloc) {
        free(header);
        return;
    }
    memcpy(block, &freelists[header->sizeclass], sizeof(void*));
    freelists[header->sizeclass] = block;
}

void* arenarealloc(void* block, size_t n, const char* file, int line) {
    if (block == nullptr) return arenamalloc(n, file, line);
    if (n == 0) {
        arenafree(block, file, line);
        return nullptr;
    }
    const arenaheader* header = static_cast<arenaheader*>(block) - 1;
    size_t has = header->sizeclass == kFromMalloc ? header->bytes : classbytes(header->sizeclass);
    if (n <= has) return block;
    void* grown = arenamalloc(n, file, line);
    if (grown == nullptr) return nullptr;
    memcpy(grown, block, has);
    arenafree(block, file, line);
    return grown;
}

}  // namespace

int tlsload() {
    // Before OpenSSL's first allocation, else it keeps its own.
    static bool arenaset = CRYPTO_set_mem_functions(arenamalloc, arenarealloc, arenafree) == 1;
    (void)arenaset;
    return 0;
}
#else
int tlsload() { return 0; }
#endif
#else
namespace {

// systemd's ELF note of the libraries a program loads with dlopen
// (https://systemd.io/ELF_DLOPEN_METADATA/), so that packaging tools see
// the dependency that no DT_NEEDED entry names.
#define EMAILALERT_DLOPEN_JSON                                                                            \
    "[{\"feature\":\"tls\",\"description\":\"STARTTLS and TLS to the relay\",\"priority\":\"recommended\"," \
    "\"soname\":[\"libssl.so.3\"]}]"
constexpr unsigned kNoteAlign = 4;
constexpr unsigned kDlopenNoteType = 0x407c0c0a;
struct dlopennote {
    unsigned namesz;
    unsigned descsz;
    unsigned type;
    char name[4];
    char desc[(sizeof EMAILALERT_DLOPEN_JSON + kNoteAlign - 1) / kNoteAlign * kNoteAlign];
};
__attribute__((section(".note.dlopen"), used, aligned(kNoteAlign))) const dlopennote kDlopenNote = {
    sizeof "FDO", sizeof kDlopenNote.desc, kDlopenNoteType, "FDO", EMAILALERT_DLOPEN_JSON};
#undef EMAILALERT_DLOPEN_JSON

constexpr char kLibrary[] = "libssl.so.3";
constexpr unsigned long kOldest = 0x30000000UL;  // OpenSSL 3.0.0
void* library;

}  // namespace

int tlsload() {
    if (loaded) return 0;
    if (library == nullptr) library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = dlerror();
        setreasonf("TLS needs %s of OpenSSL 3, which cannot be loaded (%s): install libssl3 (openssl-libs on RHEL "
                   "and its kin, libopenssl3 on SUSE)",
                   kLibrary, error != nullptr ? error : "not found");
        return -1;
    }
    const char* missing = nullptr;
#define EMAILALERT_OPENSSL_TAKE(name)                                       \
    ssl.name = reinterpret_cast<decltype(ssl.name)>(dlsym(library, #name)); \
    if (ssl.name == nullptr && missing == nullptr) missing = #name;
    EMAILALERT_OPENSSL_FUNCTIONS(EMAILALERT_OPENSSL_TAKE)
#undef EMAILALERT_OPENSSL_TAKE
    if (missing != nullptr || ssl.OpenSSL_version_num() < kOldest) {
        setreasonf("TLS needs OpenSSL 3.0 or later, and %s %s: install the libssl3 package of OpenSSL 3", kLibrary,
                   missing != nullptr ? "lacks a function of it" : "is older");
        ssl = openssltable{};
        return -1;
    }
    loaded = true;
    return 0;
}
#endif

const char* tlsversion() {
    if (tlsload() != 0) return "OpenSSL 3 (libssl.so.3 cannot be loaded)";
    return ssl.OpenSSL_version(OPENSSL_VERSION);
}

// The store kept for the bundle at `path`, or null.
X509_STORE* keptstore(const char* path) {
    for (const keptbundle& k : kept)
        if (k.store != nullptr && strcmp(k.path, path) == 0) return k.store;
    return nullptr;
}

// The context trusts `cafile`: a bundle (kept, when the settings' check
// read it) or a hashed directory, whose certificates are read as a chain
// needs them.
bool trust(const char* cafile) {
    struct stat st {};
    if (stat(cafile, &st) == 0 && S_ISDIR(st.st_mode))
        return ssl.SSL_CTX_load_verify_locations(context, nullptr, cafile) == 1;
    X509_STORE* store = keptstore(cafile);
    if (store == nullptr) return ssl.SSL_CTX_load_verify_locations(context, cafile, nullptr) == 1;
    ssl.SSL_CTX_set1_cert_store(context, store);
    return true;
}

// A context for these trusted certificates, or the pin: the kept one when
// it was made for the same, else a new one.
bool makecontext(const char* cafile, const unsigned char* pin) {
    bool same = context != nullptr && (pin != nullptr) == pinned &&
                (pin != nullptr ? memcmp(pin, pinvalue, kPinBytes) == 0 : strcmp(cafile, contextfile) == 0);
    if (same) return true;
    if (context != nullptr) ssl.SSL_CTX_free(context);
    if (resumable != nullptr) ssl.SSL_SESSION_free(resumable);
    resumable = nullptr;
    contextfile[0] = '\0';
    context = ssl.SSL_CTX_new(ssl.TLS_client_method());
    if (context == nullptr) {
        setlibraryreason("no TLS context");
        return false;
    }
    ssl.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);  // RFC 8996: nothing older
    ssl.SSL_CTX_set_security_level(context, kSecurityLevel);
    // What the session decrypted is wiped from its buffers once read, so
    // that a core holds a token or a password once: in the caller's buffer.
    ssl.SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
    pinned = pin != nullptr;
    if (pinned) {
        memcpy(pinvalue, pin, kPinBytes);
        ssl.SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);  // the pin stands for the chain and the name
        return true;
    }
    if (!trust(cafile)) {
        setlibraryreason("the trusted certificates cannot be loaded");
        ssl.SSL_CTX_free(context);
        context = nullptr;
        return false;
    }
    ssl.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    snprintf(contextfile, sizeof contextfile, "%s", cafile);
    return true;
}

int tlsbegin(int s, const char* relay, const char* cafile, const unsigned char* pin) {
    tlsend();
    reason[0] = '\0';
    if (tlsload() != 0) return kTlsFailed;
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
    session = ssl.SSL_new(context);
    BIO* bio = session != nullptr ? socketbio(s) : nullptr;
    if (bio == nullptr) {
        setlibraryreason("no TLS session");
        tlsend();
        return kTlsFailed;
    }
    ssl.SSL_set_bio(session, bio, bio);  // the session owns the BIO now
    char literal[INET6_ADDRSTRLEN];
    bool address = addressform(relayname, literal, sizeof literal);
    // RFC 6066 section 3: SNI names a host, never an address.
    if (!address && ssl.SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, relayname) != 1) {
        setlibraryreason("no server name");
        tlsend();
        return kTlsFailed;
    }
    if (!pinned) {
        X509_VERIFY_PARAM* param = ssl.SSL_get0_param(session);
        ssl.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int set = address ? ssl.X509_VERIFY_PARAM_set1_ip_asc(param, literal)
                          : ssl.X509_VERIFY_PARAM_set1_host(param, relayname, 0);
        if (set != 1) {
            setlibraryreason("the relay's name cannot be checked");
            tlsend();
            return kTlsFailed;
        }
    }
    // The session is checked anew on resumption: the relay proves it holds
    // the session's secret, and the name is the one it was made for.
    if (resumable != nullptr && strcmp(resumablerelay, relayname) == 0) ssl.SSL_set_session(session, resumable);
    savedflags = fcntl(s, F_GETFL);
    if (savedflags < 0 || fcntl(s, F_SETFL, savedflags | O_NONBLOCK) != 0) {
        setreason("the socket cannot wait for TLS");
        tlsend();
        return kTlsFailed;
    }
    sessionfd = s;
    return 0;
}

namespace {

void altnames(X509* certificate, char* dest, size_t size);

// A certificate for other names than the relay's: which names it has, and
// the mend, after the library's words.
void namemismatch(long verdict) {
    char names[kTlsReasonBytes / 2] = "";
    // The chain the relay sent stays with the session that refused it; its first is the relay's own.
    const OPENSSL_STACK* chain = reinterpret_cast<const OPENSSL_STACK*>(ssl.SSL_get_peer_cert_chain(session));
    X509* certificate = chain != nullptr && ssl.OPENSSL_sk_num(chain) > 0
                            ? static_cast<X509*>(ssl.OPENSSL_sk_value(chain, 0))
                            : nullptr;
    if (certificate != nullptr) altnames(certificate, names, sizeof names);
    setreasonf("certificate verify failed: %s (%s): the certificate names %s: name the relay as it does, or pin it "
               "with SMTP CERT SHA256", ssl.X509_verify_cert_error_string(verdict), relayname,
               names[0] != '\0' ? names : "no DNS name or address");
}

}  // namespace

int tlshandshake() {
    if (session == nullptr) {
        setreason("no TLS session");
        return kTlsFailed;
    }
    ssl.ERR_clear_error();
    errno = 0;
    int r = ssl.SSL_connect(session);
    if (r == 1) return checkpeer();
    int error = ssl.SSL_get_error(session, r);
    if (error == SSL_ERROR_WANT_READ) return kTlsWantRead;
    if (error == SSL_ERROR_WANT_WRITE) return kTlsWantWrite;
    broken = true;
    long verdict = ssl.SSL_get_verify_result(session);
    if (!pinned && (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH)) {
        namemismatch(verdict);
        ssl.ERR_clear_error();
    } else if (!pinned && verdict != X509_V_OK) {
        setreasonf("certificate verify failed: %s (%s)", ssl.X509_verify_cert_error_string(verdict),
                 relayname);
        ssl.ERR_clear_error();
    } else {
        setlibraryreason("TLS handshake failed");
    }
    return kTlsFailed;
}

namespace {

// The certificate's subjectAltName entries of DNS names and addresses,
// joined by commas, as many as fit.
void altnames(X509* certificate, char* dest, size_t size) {
    dest[0] = '\0';
    auto* names = static_cast<GENERAL_NAMES*>(ssl.X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return;
    size_t used = 0;
    int count = ssl.OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(names));
    for (int i = 0; i < count; ++i) {
        auto* name = static_cast<const GENERAL_NAME*>(ssl.OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(names), i));
        char text[kRelayBytes] = {};
        if (name->type == GEN_DNS) {
            int n = ssl.ASN1_STRING_length(name->d.dNSName);
            if (n <= 0 || n >= static_cast<int>(sizeof text)) continue;
            memcpy(text, ssl.ASN1_STRING_get0_data(name->d.dNSName), static_cast<size_t>(n));
            for (int k = 0; k < n; ++k)
                if (static_cast<unsigned char>(text[k]) <= ' ' || static_cast<unsigned char>(text[k]) >= 0x7f || text[k] == ',') text[k] = '?';
        } else if (name->type == GEN_IPADD) {
            int n = ssl.ASN1_STRING_length(name->d.iPAddress);
            const unsigned char* bytes = ssl.ASN1_STRING_get0_data(name->d.iPAddress);
            if ((n != 4 && n != 16) || inet_ntop(n == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text) == nullptr)
                continue;
        } else {
            continue;
        }
        int n = snprintf(dest + used, size - used, "%s%s", used > 0 ? "," : "", text);
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            dest[used] = '\0';
            break;
        }
        used += static_cast<size_t>(n);
    }
    ssl.GENERAL_NAMES_free(names);
}

}  // namespace

int tlspeerinfo(tlspeer* out) {
    *out = tlspeer{};
    if (session == nullptr || !verified) return kTlsFailed;
    X509* certificate = ssl.SSL_get1_peer_certificate(session);
    if (certificate == nullptr) return kTlsFailed;
    snprintf(out->protocol, sizeof out->protocol, "%s", ssl.SSL_get_version(session));
    const SSL_CIPHER* cipher = ssl.SSL_get_current_cipher(session);
    snprintf(out->cipher, sizeof out->cipher, "%s", cipher != nullptr ? ssl.SSL_CIPHER_get_name(cipher) : "");
    ssl.X509_NAME_oneline(ssl.X509_get_subject_name(certificate), out->subject, sizeof out->subject);
    ssl.X509_NAME_oneline(ssl.X509_get_issuer_name(certificate), out->issuer, sizeof out->issuer);
    altnames(certificate, out->names, sizeof out->names);
    tm expiry{};
    if (ssl.ASN1_TIME_to_tm(ssl.X509_get0_notAfter(certificate), &expiry) == 1)
        out->notafter = static_cast<long long>(timegm(&expiry));
    out->pinned = pinned ? 1 : 0;
    ssl.X509_free(certificate);
    return 0;
}

int tlson(int s) { return session != nullptr && sessionfd == s ? 1 : 0; }

int tlspending() { return session != nullptr ? ssl.SSL_pending(session) : 0; }

ssize_t tlsread(char* buffer, size_t n, int peek) {
    if (session == nullptr) return kTlsFailed;
    ssl.ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int r = peek ? ssl.SSL_peek_ex(session, buffer, n, &got) : ssl.SSL_read_ex(session, buffer, n, &got);
    if (r == 1) return static_cast<ssize_t>(got);
    return wanted(r, "TLS read failed");
}

ssize_t tlswrite(const char* buffer, size_t n) {
    if (session == nullptr) return kTlsFailed;
    ssl.ERR_clear_error();
    errno = 0;
    size_t put = 0;
    int r = ssl.SSL_write_ex(session, buffer, n, &put);
    if (r == 1) return static_cast<ssize_t>(put);
    int w = wanted(r, "TLS write failed");
    return w == 0 ? kTlsFailed : w;
}

void tlsend() {
    if (session != nullptr) {
        // The close_notify (RFC 8446 section 6.1), sent without waiting for
        // the relay's: the socket is closed next. OpenSSL keeps no session
        // for resumption whose connection was not shut down.
        if (verified && !broken && ssl.SSL_is_init_finished(session)) {
            ssl.ERR_clear_error();
            ssl.SSL_shutdown(session);
            ssl.ERR_clear_error();
        }
        // A session whose handshake passed every check may be resumed by
        // the next connection to the same relay.
        SSL_SESSION* done = ssl.SSL_get1_session(session);
        if (done != nullptr && verified && ssl.SSL_SESSION_is_resumable(done)) {
            if (resumable != nullptr) ssl.SSL_SESSION_free(resumable);
            resumable = done;
            snprintf(resumablerelay, sizeof resumablerelay, "%s", relayname);
        } else if (done != nullptr) {
            ssl.SSL_SESSION_free(done);
        }
        ssl.SSL_free(session);
    }
    if (sessionfd >= 0 && savedflags >= 0) fcntl(sessionfd, F_SETFL, savedflags);
    session = nullptr;
    sessionfd = -1;
    verified = false;
}

void tlsforget() {
    tlsend();
    if (resumable != nullptr) ssl.SSL_SESSION_free(resumable);
    if (context != nullptr) ssl.SSL_CTX_free(context);
    resumable = nullptr;
    context = nullptr;
    contextfile[0] = '\0';
    resumablerelay[0] = '\0';
    explicit_bzero(pinvalue, sizeof pinvalue);
    pinned = false;
    if (nosignal != nullptr) ssl.BIO_meth_free(nosignal);
    nosignal = nullptr;
    for (keptbundle& k : kept) {
        if (k.store != nullptr) ssl.X509_STORE_free(k.store);
        k = keptbundle{};
    }
}

namespace {

// The bundle at `path` read whole into a store of its own, which the
// contexts take: the count of its certificates (and revocation lists), or
// 0 when it holds none. "CERTIFICATE" and "TRUSTED CERTIFICATE" alike, as
// the context would load them.
int keepbundle(const char* path) {
    if (keptstore(path) != nullptr) return 1;
    X509_STORE* store = ssl.X509_STORE_new();
    X509_LOOKUP* lookup = store != nullptr ? ssl.X509_STORE_add_lookup(store, ssl.X509_LOOKUP_file()) : nullptr;
    int n = lookup != nullptr ? ssl.X509_load_cert_crl_file(lookup, path, X509_FILETYPE_PEM) : 0;
    ssl.ERR_clear_error();
    keptbundle* slot = nullptr;
    for (keptbundle& k : kept)
        if (slot == nullptr && k.store == nullptr) slot = &k;
    if (n <= 0 || slot == nullptr || strlen(path) >= sizeof slot->path) {
        if (store != nullptr) ssl.X509_STORE_free(store);
        return n > 0 ? n : 0;  // no room: the context reads it again
    }
    snprintf(slot->path, sizeof slot->path, "%s", path);
    slot->store = store;
    return n;
}

// Whether `name` has the form of c_rehash's links: 8 hexadecimal digits, a
// dot, and a number.
bool hashedname(const char* name) {
    int i = 0;
    for (; i < 8; ++i)
        if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
    if (name[i++] != '.' || name[i] == '\0') return false;
    for (; name[i] != '\0'; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Whether the directory holds the links of a hashed certificate directory.
bool hasheddirectory(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return false;
    bool hashed = false;
    for (const dirent* e = readdir(dir); e != nullptr && !hashed; e = readdir(dir)) hashed = hashedname(e->d_name);
    closedir(dir);
    return hashed;
}

}  // namespace

int tlsbundleusable(const char* path) {
    if (!loaded) return 0;  // tlsload() first
    // Looked at without an open: the bundle is opened once, to be read.
    struct stat st {};
    if (stat(path, &st) != 0 || access(path, R_OK) != 0) return -1;
    // Only a regular file ends: a device such as /dev/zero would be read for ever.
    return S_ISREG(st.st_mode) && keepbundle(path) > 0 ? 1 : 0;
}

int tlstrustdirectory(char* dest, size_t size) {
    if (tlsload() != 0) return 0;
    const char* candidates[1 + sizeof kTrustDirectories / sizeof kTrustDirectories[0]];
    int n = 0;
#ifndef EMAILALERT_OPENSSL_LINKED
    // The system's OpenSSL knows its own: /usr/lib/ssl/certs on Debian. One
    // linked in has its build folder there, which no machine fills.
    candidates[n++] = ssl.X509_get_default_cert_dir();
#endif
    for (const char* d : kTrustDirectories) candidates[n++] = d;
    for (int i = 0; i < n; ++i) {
        if (candidates[i] == nullptr || strlen(candidates[i]) >= size || !hasheddirectory(candidates[i])) continue;
        snprintf(dest, size, "%s", candidates[i]);
        return 1;
    }
    return 0;
}

namespace {

// The first private key of the PEM text, an RSA key of at least
// kLeastRsaBits; null with the reason. An encrypted key gets the empty
// passphrase, so it fails rather than asks the terminal.
EVP_PKEY* rsakey(const char* pem, size_t n) {
    if (!loaded) {
        setreason("no TLS library");
        return nullptr;
    }
    BIO* text = ssl.BIO_new_mem_buf(pem, static_cast<int>(n));
    char empty[] = "";
    EVP_PKEY* key = text != nullptr ? ssl.PEM_read_bio_PrivateKey(text, nullptr, nullptr, empty) : nullptr;
    ssl.BIO_free(text);
    if (key == nullptr) {
        setlibraryreason("no private key in PEM form, unencrypted");
        return nullptr;
    }
    ssl.ERR_clear_error();
    if (ssl.EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || ssl.EVP_PKEY_get_bits(key) < kLeastRsaBits) {
        setreasonf("the private key is no RSA key of %d bits or more", kLeastRsaBits);
        ssl.EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

}  // namespace

int tlsrsakey(const char* pem, size_t n) {
    EVP_PKEY* key = rsakey(pem, n);
    if (key == nullptr) return kTlsFailed;
    ssl.EVP_PKEY_free(key);
    return 0;
}

int tlscertificatekey(const char* pem, size_t n, unsigned char* digest) {
    EVP_PKEY* key = rsakey(pem, n);
    if (key == nullptr) return kTlsFailed;
    BIO* text = ssl.BIO_new_mem_buf(pem, static_cast<int>(n));
    X509* certificate = text != nullptr ? ssl.PEM_read_bio_X509(text, nullptr, nullptr, nullptr) : nullptr;
    ssl.BIO_free(text);
    int result = kTlsFailed;
    unsigned int length = 0;
    if (certificate == nullptr)
        setlibraryreason("no certificate in PEM form");
    else if (ssl.X509_check_private_key(certificate, key) != 1)
        setreason("the private key is not the certificate's");
    else if (ssl.X509_digest(certificate, ssl.EVP_sha256(), digest, &length) != 1 || length != kPinBytes)
        setlibraryreason("the certificate's SHA-256");
    else
        result = 0;
    ssl.ERR_clear_error();
    ssl.X509_free(certificate);
    ssl.EVP_PKEY_free(key);
    return result;
}

int tlssign(const char* pem, size_t n, int pss, const char* data, size_t length, unsigned char* signature,
            size_t capacity) {
    EVP_PKEY* key = rsakey(pem, n);
    if (key == nullptr) return kTlsFailed;
    EVP_MD_CTX* digest = ssl.EVP_MD_CTX_new();
    EVP_PKEY_CTX* pkey = nullptr;
    size_t written = capacity;
    bool ok = digest != nullptr && ssl.EVP_DigestSignInit(digest, &pkey, ssl.EVP_sha256(), nullptr, key) == 1;
    // RFC 7518 section 3.5: PS256 is PSS with SHA-256, MGF1 with SHA-256 and
    // a salt as long as the hash; OpenSSL's default salt is the longest.
    if (ok && pss)
        ok = ssl.EVP_PKEY_CTX_set_rsa_padding(pkey, RSA_PKCS1_PSS_PADDING) > 0 &&
             ssl.EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey, kPinBytes) > 0 &&
             ssl.EVP_PKEY_CTX_set_rsa_mgf1_md(pkey, ssl.EVP_sha256()) > 0;
    ok = ok && ssl.EVP_DigestSign(digest, signature, &written, reinterpret_cast<const unsigned char*>(data),
                                  length) == 1;
    if (!ok) setlibraryreason("signing failed");
    ssl.ERR_clear_error();
    ssl.EVP_MD_CTX_free(digest);
    ssl.EVP_PKEY_free(key);
    return ok ? static_cast<int>(written) : kTlsFailed;
}

const char* tlsreason() { return reason; }
