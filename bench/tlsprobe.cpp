// The floor of a mail: the least a client can do. Over STARTTLS or TLS from
// the first byte, with a login, OpenSSL as the program uses it: one
// connection per mail, each resuming the session of the one before,
// TCP_QUICKACK on every read, blocking reads and writes, no checks beyond
// the certificate chain and name. Plain: HELO, no login. Not part of the
// program or its tests.
//   tlsprobe starttls|tls|plain HOST IP PORT CAFILE|CADIR LOGIN PASSWORD MAILS
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace {

int s = -1;
SSL* ssl = nullptr;

void quickack() {
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Reads one whole reply, in reads of what is there; its status. Each read
// acknowledged at once, as the program's handshake reads are.
int reply() {
    quickack();
    static char buf[4096];
    std::string got;
    for (;;) {
        int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(recv(s, buf, sizeof buf, 0));
        if (n <= 0) return 0;
        got.append(buf, static_cast<size_t>(n));
        // The last line of the reply: "NNN " after a line end, or at the start.
        size_t end = got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0 ? got.size() - 2 : std::string::npos;
        if (end == std::string::npos) continue;
        size_t start = got.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        if (end - start >= 4 && got[start + 3] == ' ') return std::atoi(got.c_str() + start);
    }
}

void say(const std::string& text) {
    if (ssl != nullptr)
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    else
        send(s, text.data(), text.size(), MSG_NOSIGNAL);
}

bool expect(const std::string& text, int status) {
    if (!text.empty()) say(text);
    return reply() == status;
}

std::string base64(const std::string& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[v & 63] : '=';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: tlsprobe starttls|tls|plain HOST IP PORT CAFILE LOGIN PASSWORD MAILS\n");
        return 2;
    }
    std::string mode = argv[1];
    ++argv;
    const char* host = argv[1];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    inet_pton(AF_INET, argv[2], &to.sin_addr);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    struct stat st {};
    bool directory = stat(argv[4], &st) == 0 && S_ISDIR(st.st_mode);  // a hashed directory, as /etc/ssl/certs
    SSL_CTX_load_verify_locations(context, directory ? nullptr : argv[4], directory ? argv[4] : nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    std::string plain = std::string(1, '\0') + argv[5] + std::string(1, '\0') + argv[6];
    SSL_SESSION* session = nullptr;
    int mails = std::atoi(argv[7]);
    for (int i = 0; i < mails; ++i) {
        s = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
        std::string mail = "From: probe@localhost\r\nTo: r" + std::to_string(i) + "@x.example\r\nSubject: probe\r\n\r\nx\r\n";
        if (mode == "plain") {
            if (!expect("", 220) || !expect("helo probe.e2e.example\r\n", 250) ||
                !expect("mail from:<probe@localhost>\r\n", 250) ||
                !expect("rcpt to:<r" + std::to_string(i) + "@x.example>\r\n", 250) || !expect("data\r\n", 354) ||
                !expect(mail + ".\r\n", 250) || !expect("quit\r\n", 221))
                return 1;
            close(s);
            continue;
        }
        if (mode == "starttls" &&
            (!expect("", 220) || !expect("ehlo probe.e2e.example\r\n", 250) || !expect("starttls\r\n", 220)))
            return 1;
        ssl = SSL_new(context);
        SSL_set_fd(ssl, s);
        SSL_set_tlsext_host_name(ssl, host);
        SSL_set1_host(ssl, host);
        if (session != nullptr) SSL_set_session(ssl, session);
        quickack();
        if (SSL_connect(ssl) != 1) return 1;
        quickack();  // the session tickets that follow
        if (mode == "tls" && !expect("", 220)) return 1;
        if (!expect("ehlo probe.e2e.example\r\n", 250) || !expect("auth PLAIN " + base64(plain) + "\r\n", 235) ||
            !expect("mail from:<probe@localhost>\r\n", 250) ||
            !expect("rcpt to:<r" + std::to_string(i) + "@x.example>\r\n", 250) || !expect("data\r\n", 354) ||
            !expect(mail + ".\r\n", 250) || !expect("quit\r\n", 221))
            return 1;
        SSL_shutdown(ssl);
        if (session != nullptr) SSL_SESSION_free(session);
        session = SSL_get1_session(ssl);
        SSL_free(ssl);
        ssl = nullptr;
        close(s);
    }
    return 0;
}
