// Fuzzes the reading and scanning of the address file: runalert over the
// bytes as a file, with Send, the address command and the host-name look-up
// replaced at link time (-Wl,--wrap), so that nothing is sent, no shell runs,
// no child process is made and nothing reaches the host's syslog; a relay named by a host name is never
// looked up. Every mail is delivered, so no round ever
// waits; the rounds are set to none all the same.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "EmailAlert.h"
#include "invariant.h"

namespace {

constexpr size_t kLongestServer = 74;     // 79 characters of the first read less "SMTP:"
constexpr size_t kLongestRecipient = 47;  // 59 characters of a later read less "MAIL", "ADDRESS:" and the blank

std::string input;
std::string path;
int sends;

// A token: not empty, within its bound, no white space, and found in the file.
void checktoken(const char* token, size_t longest, const char* what) {
    size_t n = std::strlen(token);
    check(n > 0 && n <= longest, what);
    for (size_t i = 0; i < n; ++i) check(!std::isspace(static_cast<unsigned char>(token[i])), what);
    check(input.find(token) != std::string::npos, what);
}

}  // namespace

extern "C" {

int __wrap__Z4SendPKcS0_S0_S0_S0_(const char* server, const char* sender, const char* receiver,
                                   const char* subject, const char* text) {
    ++sends;
    checktoken(server, kLongestServer, "server token");
    checktoken(receiver, kLongestRecipient, "recipient token");
    check(std::strlen(sender) > 0, "sender");
    check(std::strcmp(subject, "Address Test") == 0, "subject of a test mail");
    check(std::strcmp(text, "This mail only used to test if the address is right") == 0, "text of a test mail");
    return 1;
}

FILE* __wrap_popen(const char*, const char*) { return std::fopen("/dev/null", "r"); }
void __wrap__Z14getmachinenamePci(char* dest, int size) { std::snprintf(dest, static_cast<size_t>(size), "fuzzhost"); }
int __wrap_pclose(FILE* f) { return std::fclose(f); }
int __wrap__Z11lookuprelayPKc(const char*) { return 0; }
// Nothing reaches the host's syslog: a configuration failure goes to standard output alone.
void __wrap__Z7maillogiPKcz(int, const char*, ...) {}
void __wrap__Z11reporterrorP8_IO_FILEPKcS2_S2_(FILE* stream, const char* shown, const char*, const char*) {
    std::fprintf(stream, "%s\n", shown);
}

int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);  // the configuration messages
    setroundwaits(0, 0, 0);
    char name[] = "/tmp/emailalert-fuzz-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input.assign(reinterpret_cast<const char*>(data), size);
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    sends = 0;
    int status = runalert("test", path.c_str());
    check(status == 0 || status == -1, "exit status");
    check(status == 0 || sends == 0, "no mail after a configuration failure");
    // At most one mail per read of at most 59 characters after the first read.
    check(static_cast<size_t>(sends) <= size / 5 + 1, "mails per piece");
    return 0;
}

}  // extern "C"
