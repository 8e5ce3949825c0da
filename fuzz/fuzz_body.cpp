// Fuzzes the body conversion through Send, with the transport replaced at
// link time (-Wl,--wrap): the server's replies are scripted and every line
// the client would send is captured. The body on the wire must have CR LF
// line ends only, a doubled dot wherever a line starts with a dot, at most
// 9999 bytes, and must give back the text (CRs dropped) when unstuffed.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "quillo.h"
#include "tcpstuff.h"
#include "invariant.h"

namespace {

constexpr size_t kLongestBody = 9999;
const char* const kReplies[] = {"220 ready", "250 hi", "250 ok", "250 ok", "354 go", "250 queued", "221 bye"};

std::vector<std::string> sent;
size_t replies;

}  // namespace

extern "C" {

int __wrap__Z15init_connectionPKcS0_iP16sockaddr_storagei(const char*, const char*, int, sockaddr_storage*, int) {
    return open("/dev/null", O_RDWR);
}

__attribute__((format(printf, 3, 4))) int __wrap__Z10sendstringiiPKcz(int, int, const char* format, ...) {
    std::vector<char> text(kFormatBytes);
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    sent.emplace_back(text.data());
    return n;
}

int __wrap__Z12getlineuntiliPcix(int, char* line, int size, long long) {
    const char* reply = replies < sizeof kReplies / sizeof kReplies[0] ? kReplies[replies] : "";
    ++replies;
    std::snprintf(line, static_cast<size_t>(size), "%s", reply);
    return 0;
}

void __wrap__Z14getmachinenamePci(char* dest, int size) { std::snprintf(dest, static_cast<size_t>(size), "fuzzhost"); }

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    sent.clear();
    replies = 0;
    check(Send("127.0.0.1", "a@b.example", "c@d.example", "s", text.c_str()) == 1, "delivered");
    // The body line is the one before the dot line.
    size_t dot = 0;
    while (dot < sent.size() && sent[dot] != ".\r\n") ++dot;
    check(dot > 0 && dot < sent.size(), "dot line sent");
    std::string line = sent[dot - 1];
    check(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0, "body line ends with CR LF");
    std::string body = line.substr(0, line.size() - 2);
    check(body.size() <= kLongestBody, "body within its buffer");

    std::string unstuffed;
    bool linestart = true;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\r') {
            check(i + 1 < body.size() && body[i + 1] == '\n', "CR only before LF");
            continue;
        }
        if (c == '\n') {
            check(i > 0 && body[i - 1] == '\r', "LF only after CR");
            unstuffed += '\n';
            linestart = true;
            continue;
        }
        if (linestart && c == '.') {
            check(i + 1 < body.size() && body[i + 1] == '.', "a leading dot is doubled");
            ++i;
        }
        unstuffed += c;
        linestart = false;
    }
    std::string expected;
    for (char c : text)
        if (c != '\r') expected += c;
    check(expected.compare(0, unstuffed.size(), unstuffed) == 0, "the body is the text, converted");
    if (body.size() < kLongestBody - 1) check(unstuffed == expected, "a short text is sent whole");
    return 0;
}

}  // extern "C"
