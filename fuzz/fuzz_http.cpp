// Fuzzes the token endpoint's readers with the bytes of an HTTP response,
// fed through a socket pair whose far end is then shut: readhttpresponse
// must give a status and a body within its capacity, terminated, and for a
// response without chunked coding exactly the bytes after the header (up to
// Content-Length); the JSON reader must take each member the response names
// within the capacity it is given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "https.h"
#include "json.h"
#include "oauth2.h"
#include "tcpstuff.h"
#include "invariant.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;  // fits the socket buffer, so one write takes it all

// The header as the reader takes it: lines to LF, every CR dropped, up to
// the first empty one. Where the body begins, or npos; whether a
// Transfer-Encoding or Content-Length line stands in it. An interim
// response (1xx) is passed over, as the reader passes it over.
size_t bodystart(const std::string& stream, bool* coded, bool* sized) {
    size_t pos = 0;
    for (;;) {
        *coded = *sized = false;
        bool interim = false;
        for (int line = 0;; ++line) {
            size_t lf = stream.find('\n', pos);
            if (lf == std::string::npos) return std::string::npos;
            std::string text;
            for (size_t i = pos; i < lf; ++i)
                if (stream[i] != '\r') text += stream[i];
            pos = lf + 1;
            if (line == 0) interim = text.size() > 9 && text[9] == '1';  // "HTTP/1.1 1xx"
            if (line > 0 && text.empty()) break;
            if (strncasecmp(text.c_str(), "transfer-encoding:", 18) == 0) *coded = true;
            if (strncasecmp(text.c_str(), "content-length:", 15) == 0) *sized = true;
        }
        if (!interim) return pos;
    }
}

void readjson(const char* body, int length) {
    for (const char* key : {"access_token", "expires_in", "error", "error_description"}) {
        for (int size : {1, 8, kTokenChars + 1}) {
            std::vector<char> dest(static_cast<size_t>(size), 'Z');
            int r = jsonmember(body, static_cast<size_t>(length), key, dest.data(), size);
            check(r >= kJsonHoldsNul && r <= kJsonOther, "a known result");
            if (r == kJsonText || r == kJsonNumber)
                check(std::memchr(dest.data(), '\0', dest.size()) != nullptr, "a value terminated within its capacity");
            if (r == kJsonNumber) check(std::strspn(dest.data(), "-+.0123456789eE") == std::strlen(dest.data()),
                                        "a number of number's characters");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    // The first byte chooses the body's capacity: small ones reach the limits.
    int capacity = data[0] < 128 ? 1 + data[0] : kResponseBytes;
    std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    stoptls(fds[0]);
    check(send(fds[1], stream.data(), stream.size(), 0) == static_cast<ssize_t>(stream.size()), "the write");
    shutdown(fds[1], SHUT_WR);
    std::vector<char> body(static_cast<size_t>(capacity), 'Z');
    int status = -1;
    int r = readhttpresponse(fds[0], &status, body.data(), capacity);
    stoptls(fds[0]);
    close(fds[0]);
    close(fds[1]);
    check(r == kHttpNoAnswer || r == kHttpBroken || r == kHttpTooLong || (r >= 0 && r < capacity), "a known result");
    if (r < 0) return 0;
    check(status >= 100 && status <= 599, "a status of three digits");
    check(body[static_cast<size_t>(r)] == '\0', "the body terminated");
    bool coded = false;
    bool sized = false;
    size_t start = bodystart(stream, &coded, &sized);
    check(start != std::string::npos, "a body only after a whole header");
    if (!coded) {
        std::string rest = stream.substr(start);
        check(static_cast<size_t>(r) <= rest.size(), "no more than the stream holds");
        check(std::memcmp(body.data(), rest.data(), static_cast<size_t>(r)) == 0, "the bytes after the header");
        if (!sized) check(static_cast<size_t>(r) == rest.size(), "the whole rest, without a length");
    }
    readjson(body.data(), r);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setreplytimeout(1000);
    return 0;
}
