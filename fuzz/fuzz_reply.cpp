// Fuzzes the reply reader with server bytes fed through a socket pair:
// getline must hand back exactly the next line, CRs removed and cut to the
// capacity, and take nothing past its LF; waitforstatus must stop within one
// reply of at most its line limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "quillo.h"
#include "tcpstuff.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;  // fits the socket buffer, so one write takes it all

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// What is still in the socket, without taking it.
std::string waiting(int fd) {
    std::vector<char> buf(kMaxInput + 1);
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

void readlines(int fd, const std::string& stream, int capacity) {
    size_t pos = 0;
    for (;;) {
        std::vector<char> line(static_cast<size_t>(capacity), 'Z');
        int r = getline(fd, line.data(), capacity);
        size_t lf = stream.find('\n', pos);
        std::string expected;
        for (size_t i = pos; i < (lf == std::string::npos ? stream.size() : lf); ++i)
            if (stream[i] != '\r' && expected.size() < static_cast<size_t>(capacity - 1)) expected += stream[i];
        check(std::memcmp(line.data(), expected.data(), expected.size()) == 0, "line content");
        check(line[expected.size()] == '\0', "line terminated after its bytes");
        if (lf == std::string::npos) {
            check(r == -1, "no LF: the end of the stream ends the read");
            check(waiting(fd).empty(), "everything taken at the end");
            return;
        }
        check(r == 0, "a line ended by LF");
        // Each line as an EHLO reply's: what it offers is a set of the known bits.
        int offers = ehlooffers(line.data());
        check((offers & ~(kOffersStartTls | kOffersAuthPlain | kOffersAuthLogin)) == 0, "known offers only");
        check(offers == 0 || std::strncmp(line.data(), "250", 3) == 0, "offers only in a 250 line");
        pos = lf + 1;
        check(waiting(fd) == stream.substr(pos), "nothing taken past the LF");
    }
}

void readreplies(int fd, const std::string& stream) {
    size_t pos = 0;
    while (pos < stream.size()) {
        waitforstatus(fd);
        std::string rest = waiting(fd);
        check(stream.size() - rest.size() >= pos, "nothing given back");
        size_t taken = stream.size() - rest.size() - pos;
        size_t lines = 0;
        for (size_t i = pos; i < pos + taken; ++i) lines += stream[i] == '\n';
        check(lines <= static_cast<size_t>(kMaxReplyLines), "one reply of at most the line limit");
        if (taken == 0) break;  // only the end of the stream is left
        pos += taken;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    int mode = data[0] % 3;
    std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int bufsize = static_cast<int>(kMaxInput * 2);
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    setreplytimeout(2000);
    bool whole = send(fds[1], stream.data(), stream.size(), MSG_DONTWAIT) == static_cast<ssize_t>(stream.size());
    shutdown(fds[1], SHUT_WR);
    if (whole) {
        if (mode == 0) readlines(fds[0], stream, kReplyLineBytes);
        if (mode == 1) readlines(fds[0], stream, 1 + (size % 60));
        if (mode == 2) readreplies(fds[0], stream);
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
