// The TLS layer of a build without a TLS library: every session fails, and
// the address file's reader refuses the settings that would need one.
#include "tlslayer.h"

namespace {
constexpr char kNone[] = "this build of the program does not speak TLS";
}

int tlsbuilt() { return 0; }
int tlsload() { return -1; }
const char* tlsversion() { return "none"; }
int tlsbegin(int, const char*, const char*, const unsigned char*) { return kTlsFailed; }
int tlshandshake() { return kTlsFailed; }
int tlson(int) { return 0; }
int tlspending() { return 0; }
ssize_t tlsread(char*, size_t, int) { return kTlsFailed; }
ssize_t tlswrite(const char*, size_t) { return kTlsFailed; }
void tlsend() {}
void tlsforget() {}
int tlsbundleusable(const char*) { return 0; }
int tlstrustdirectory(char*, size_t) { return 0; }
int tlsrsakey(const char*, size_t) { return kTlsFailed; }
int tlscertificatekey(const char*, size_t, unsigned char*) { return kTlsFailed; }
int tlssign(const char*, size_t, int, const char*, size_t, unsigned char*, size_t) { return kTlsFailed; }
int tlspeerinfo(tlspeer* out) {
    *out = tlspeer{};
    return kTlsFailed;
}
const char* tlsreason() { return kNone; }
