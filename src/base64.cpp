// base64: RFC 4648's two alphabets, three bytes to four characters; a
// form's percent-encoding.
#include "base64.h"

#include <string.h>

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Masks the low six bits, so an index stays within 0 to 63 and never reaches a table's terminating
// NUL.
constexpr int kSextet = 63;

// The 24 bits of the group of three bytes at `in + i`, of `n` in all.
unsigned group(const unsigned char* in, int n, int i) {
    // Bytes past the end count as zero bits: a lone 0x4D gives 0x4D0000, whose first two sextets
    // are 19 and 16, "TQ".
    unsigned v = static_cast<unsigned>(in[i]) << 16;
    if (i + 1 < n) v |= static_cast<unsigned>(in[i + 1]) << 8;
    if (i + 2 < n) v |= in[i + 2];
    return v;
}

}  // namespace

int base64(const unsigned char* in, int n, char* out) {
    int o = 0;
    for (int i = 0; i < n; i += 3) {
        unsigned v = group(in, n, i);
        out[o++] = kBase64[(v >> 18) & kSextet];
        out[o++] = kBase64[(v >> 12) & kSextet];
        // The last group's missing bytes become "=", so that lone 0x4D ends as "TQ==".
        out[o++] = i + 1 < n ? kBase64[(v >> 6) & kSextet] : '=';
        out[o++] = i + 2 < n ? kBase64[v & kSextet] : '=';
    }
    out[o] = '\0';
    return o;
}

int unbase64url(const char* in, int n, unsigned char* out, int size) {
    // One character left over holds six bits, too few for a byte.
    if (n % 4 == 1) return -1;
    int o = 0;
    unsigned v = 0;
    int bits = 0;
    for (int i = 0; i < n; ++i) {
        // strchr also matches the terminator, so a NUL in the input must be ruled out first.
        const char* at = in[i] != '\0' ? strchr(kBase64Url, in[i]) : nullptr;
        if (at == nullptr) return -1;
        v = (v << 6) | static_cast<unsigned>(at - kBase64Url);
        bits += 6;
        // The pending bits run 6, 4, 2, 0 over four characters, giving three bytes; leftover bits
        // at the end are dropped.
        if (bits < 8) continue;
        bits -= 8;
        if (o >= size) return -1;
        out[o++] = static_cast<unsigned char>((v >> bits) & 0xFF);
    }
    return o;
}

int base64url(const unsigned char* in, int n, char* out, int size) {
    // For 4 bytes this is 4 + 2 = 6; an equal `size` is refused because the NUL needs a place too.
    int need = n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
    if (need >= size) return -1;
    int o = 0;
    for (int i = 0; i < n; i += 3) {
        unsigned v = group(in, n, i);
        int digits = i + 2 < n ? 4 : i + 1 < n ? 3 : 2;
        for (int d = 0; d < digits; ++d) out[o++] = kBase64Url[(v >> (18 - 6 * d)) & kSextet];
    }
    out[o] = '\0';
    return o;
}

namespace {

// One character of a form at `n`, where `out` (capacity `size`) has room.
void putform(char* out, int size, int* n, char c) {
    // The count goes on past the capacity, which gives percentencode its full length.
    if (*n < size - 1) out[*n] = c;
    ++*n;
}

}  // namespace

int percentencode(const char* text, bool lowercase, char* out, int size) {
    const char* hex = lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
    int n = 0;
    // Read as unsigned, a byte above 0x7F keeps its hex index between 0 and 15.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
        bool unreserved = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                          *c == '-' || *c == '.' || *c == '_' || *c == '~';
        if (unreserved) {
            putform(out, size, &n, static_cast<char>(*c));
        } else {
            putform(out, size, &n, '%');
            putform(out, size, &n, hex[*c >> 4]);
            putform(out, size, &n, hex[*c & 0xF]);
        }
    }
    if (size > 0) out[n < size - 1 ? n : size - 1] = '\0';
    return n;
}
