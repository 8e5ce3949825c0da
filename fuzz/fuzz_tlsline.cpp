// Fuzzes the transport's line reader over TLS: a real OpenSSL server on the
// other end of a socket pair writes the input's bytes in records of sizes
// the input chooses, then ends the session; every line that getline returns
// must be the stream's next line (its CRs removed, cut to the buffer), and
// the reader must stop at the end. The program's side is the transport and
// the TLS layer as a run uses them: starttls with a pinned certificate.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tcpstuff.h"
#include "invariant.h"

namespace {

constexpr int kLineBytes = 200;        // a reply line and its NUL, as the dialogue reads them
constexpr size_t kMostSizes = 15;      // record sizes the input may choose
constexpr int kReplyTimeoutMs = 5000;  // a reader that hangs fails the input
constexpr long kDays = 3650;

SSL_CTX* server;
unsigned char pin[32];

// A self-signed P-256 certificate and its key for the server; the client
// pins its SHA-256.
void makeserver() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    check(key != nullptr && cert != nullptr, "a key and a certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), kDays * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    check(X509_sign(cert, key, EVP_sha256()) > 0, "the certificate is signed");
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), pin, &length);
    server = SSL_CTX_new(TLS_server_method());
    check(server != nullptr && SSL_CTX_use_certificate(server, cert) == 1 && SSL_CTX_use_PrivateKey(server, key) == 1,
          "the server's context");
    X509_free(cert);
    EVP_PKEY_free(key);
}

// The server's side: the handshake, then the stream in records of the
// sizes given in turn, then a close_notify.
void serve(int fd, const std::string& stream, const std::string& sizes) {
    SSL* ssl = SSL_new(server);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        size_t at = 0;
        for (size_t k = 0; at < stream.size(); ++k) {
            size_t n = sizes.empty() ? stream.size() : static_cast<unsigned char>(sizes[k % sizes.size()]) + 1u;
            if (n > stream.size() - at) n = stream.size() - at;
            if (SSL_write(ssl, stream.data() + at, static_cast<int>(n)) <= 0) break;
            at += n;
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    shutdown(fd, SHUT_WR);
}

// The lines a reader must return, in order: each up to its LF, CRs
// removed, cut to the buffer and at a NUL as a C string is; the last piece
// without an LF is no line.
std::string expectedline(const std::string& raw) {
    std::string line;
    for (char c : raw)
        if (c != '\r' && line.size() < static_cast<size_t>(kLineBytes - 1)) line += c;
    return line.substr(0, line.find('\0'));
}

}  // namespace

extern "C" {

int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);  // the server's writes, after a reader that gave up
    makeserver();
    setreplytimeout(kReplyTimeoutMs);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t count = data[0] % (kMostSizes + 1);
    if (size < 1 + count) return 0;
    std::string sizes(reinterpret_cast<const char*>(data) + 1, count);
    std::string stream(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
    std::thread peer(serve, ends[1], stream, sizes);
    check(starttls(ends[0], "fuzz.e2e.example", "", pin) == 0, "the handshake");
    size_t at = 0;
    char line[kLineBytes];
    for (;;) {
        size_t lf = stream.find('\n', at);
        int r = getline(ends[0], line, sizeof line);
        if (lf == std::string::npos) {
            check(r == -1, "no line after the last line end");
            break;
        }
        check(r == 0, "a whole line for each line end");
        check(std::string(line) == expectedline(stream.substr(at, lf - at)), "the stream's next line");
        at = lf + 1;
    }
    stoptls(ends[0]);
    peer.join();
    close(ends[0]);
    close(ends[1]);
    return 0;
}

}  // extern "C"
