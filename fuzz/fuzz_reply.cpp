// Fuzzes the reply reader with server bytes fed through a socket pair:
// getline must hand back exactly the next line, CRs removed and cut to the
// capacity, whatever its read buffer took beyond it; waitforstatus must
// read one whole reply of at most its line limit at a time, so that each
// call gives the status of the next reply.
#include <cctype>
#include <climits>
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
#include "invariant.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;  // fits the socket buffer, so one write takes it all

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
        check(lf != std::string::npos, "a line only where the stream has an LF");
        // Each line as an EHLO reply's: what it offers is a set of the known bits.
        int offers = ehlooffers(line.data());
        check((offers & ~(kOffersStartTls | kOffersAuthPlain | kOffersAuthLogin | kOffersAuthXoauth2)) == 0, "known offers only");
        check(offers == 0 || std::strncmp(line.data(), "250", 3) == 0, "offers only in a 250 line");
        pos = lf + 1;
    }
}

// A line as the reader gives it: CRs removed, cut to a reply line's
// capacity, and, as a C string, at its first NUL.
std::string asread(const std::string& raw) {
    std::string line;
    for (char c : raw)
        if (c != '\r' && line.size() < static_cast<size_t>(kReplyLineBytes - 1)) line += c;
    return line.substr(0, line.find('\0'));
}

bool continues(const std::string& line) {
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
           line[3] == '-';
}

// The statuses of the stream's whole replies, in order: a reply ends with
// its first line that does not continue it, or with its line limit.
std::vector<int32_t> statuses(const std::string& stream) {
    std::vector<int32_t> out;
    size_t pos = 0;
    for (;;) {
        int32_t status = 0;
        for (int lines = 0;; ++lines) {
            size_t lf = stream.find('\n', pos);
            if (lf == std::string::npos) return out;  // the stream ends within this reply
            std::string line = asread(stream.substr(pos, lf - pos));
            pos = lf + 1;
            if (lines == 0) {
                long v = std::strtol(line.c_str(), nullptr, 10);
                status = static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
            }
            if (!continues(line) || lines + 1 >= kMaxReplyLines) break;
        }
        out.push_back(status);
    }
}

void readreplies(int fd, const std::string& stream) {
    for (int32_t status : statuses(stream)) check(waitforstatus(fd) == status, "each call reads the next whole reply");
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
    stoptls(fds[0]);  // as the program ends a connection: the reader's buffer with it
    close(fds[0]);
    close(fds[1]);
    return 0;
}
