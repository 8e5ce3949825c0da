// The floor of a mail over STARTTLS with a login: the least a client can
// do, with OpenSSL as the program uses it. One connection per mail, each
// resuming the session of the one before, TCP_QUICKACK during the
// handshake, blocking reads and writes, no checks beyond the certificate
// chain and name. Not part of the program or its tests.
//   tlsprobe HOST IP PORT CAFILE LOGIN PASSWORD MAILS
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace {

int s = -1;
SSL* ssl = nullptr;

void quickack() {
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Reads one whole reply; its status. Each read acknowledged at once, as
// the program's handshake reads are.
int reply() {
    quickack();
    std::string line;
    for (;;) {
        char c;
        int n = ssl != nullptr ? SSL_read(ssl, &c, 1) : static_cast<int>(recv(s, &c, 1, 0));
        if (n <= 0) return 0;
        line += c;
        if (c != '\n') continue;
        if (line.size() >= 4 && line[3] == ' ') return std::atoi(line.c_str());
        line.clear();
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
    if (argc != 8) {
        std::fprintf(stderr, "usage: tlsprobe HOST IP PORT CAFILE LOGIN PASSWORD MAILS\n");
        return 2;
    }
    const char* host = argv[1];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    inet_pton(AF_INET, argv[2], &to.sin_addr);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, argv[4], nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    std::string plain = std::string(1, '\0') + argv[5] + std::string(1, '\0') + argv[6];
    SSL_SESSION* session = nullptr;
    int mails = std::atoi(argv[7]);
    for (int i = 0; i < mails; ++i) {
        s = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || !expect("", 220) ||
            !expect("ehlo probe.e2e.example\r\n", 250) || !expect("starttls\r\n", 220))
            return 1;
        ssl = SSL_new(context);
        SSL_set_fd(ssl, s);
        SSL_set_tlsext_host_name(ssl, host);
        SSL_set1_host(ssl, host);
        if (session != nullptr) SSL_set_session(ssl, session);
        quickack();
        if (SSL_connect(ssl) != 1) return 1;
        quickack();  // the session tickets that follow
        std::string mail = "From: probe@localhost\r\nTo: r" + std::to_string(i) + "@x.example\r\nSubject: probe\r\n\r\nx\r\n";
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
