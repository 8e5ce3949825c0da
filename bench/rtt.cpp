// Measures, against the sink, the round trip of one SMTP command on an open
// connection (NOOP, then its reply) and the cost of one connection (connect,
// the greeting, close), many times each; prints both medians in
// microseconds. The first is the benchmark's floor per reply waited for.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads until a line end arrives; false at the end of the stream.
bool readreply(int s) {
    char buf[512];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) return false;
        if (buf[n - 1] == '\n') return true;
    }
}

// A connected socket that has read the greeting, or -1.
int greeted(const sockaddr_in& addr) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || !readreply(s)) {
        close(s);
        return -1;
    }
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(25);
    addr.sin_addr.s_addr = inet_addr(host);
    int s = greeted(addr);
    if (s < 0) {
        std::perror("connect");
        return 1;
    }
    std::vector<double> rtt, cycle;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (send(s, "NOOP\r\n", 6, 0) != 6 || !readreply(s)) return 1;
        rtt.push_back(since(start));
    }
    close(s);
    for (int i = 0; i < rounds / 10; ++i) {
        auto start = std::chrono::steady_clock::now();
        int c = greeted(addr);
        if (c < 0) return 1;
        close(c);
        cycle.push_back(since(start));
    }
    std::printf("%.1f %.1f\n", median(rtt), median(cycle));
    return 0;
}
