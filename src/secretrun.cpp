// secretrun: a run of a secret in a text, found through a sorted table of
// the shorter text's runs and a bit filter of their hashes.
#include "secretrun.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base64.h"

namespace {

// The runs of the shorter text that are sorted at most: a whole SMTP reply
// (50 lines of 200 bytes). A longer one is searched run by run.
constexpr size_t kMostSortedRuns = 10000;
// The filter: 4096 bits, a run's hash the top 12 bits of its product with
// the golden ratio's 64-bit fraction (Fibonacci hashing).
constexpr int kRunFilterWords = 64;
constexpr int kRunFilterShift = 52;
constexpr int kWordBits = 64;
uint64_t runhash(uint64_t run) { return (run * 0x9E3779B97F4A7C15ULL) >> kRunFilterShift; }
static_assert((uint64_t{1} << (kWordBits - kRunFilterShift)) == kRunFilterWords * kWordBits,
              "the hash picks one bit of the filter");
static_assert(kSecretRun == sizeof(uint64_t), "a run is compared as one word");

// Sorts the runs in place (Shell's sort, Ciura's gaps).
void sortruns(uint64_t* runs, size_t count) {
    constexpr size_t kGaps[] = {701, 301, 132, 57, 23, 10, 4, 1};
    for (size_t gap : kGaps) {
        for (size_t i = gap; i < count; ++i) {
            uint64_t run = runs[i];
            size_t j = i;
            for (; j >= gap && runs[j - gap] > run; j -= gap) runs[j] = runs[j - gap];
            runs[j] = run;
        }
    }
}

bool sortedholds(const uint64_t* runs, size_t count, uint64_t run) {
    size_t low = 0;
    size_t high = count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (runs[middle] < run)
            low = middle + 1;
        else
            high = middle;
    }
    return low < count && runs[low] == run;
}

// Whether a run of `shorter` (`count` runs) stands in `longer` (`longruns`).
bool sharesrun(const char* shorter, size_t count, const char* longer, size_t longruns) {
    if (count > kMostSortedRuns) {
        for (size_t i = 0; i < count; ++i)
            if (memmem(longer, longruns + kSecretRun - 1, shorter + i, kSecretRun) != nullptr) return true;
        return false;
    }
    uint64_t runs[kMostSortedRuns];
    // A bit for each run's hash: most runs of the longer text meet an
    // empty bit and need no search.
    uint64_t seen[kRunFilterWords] = {};
    for (size_t i = 0; i < count; ++i) {
        memcpy(&runs[i], shorter + i, sizeof runs[i]);
        uint64_t h = runhash(runs[i]);
        seen[h / kWordBits] |= uint64_t{1} << (h % kWordBits);
    }
    sortruns(runs, count);
    bool held = false;
    for (size_t j = 0; j < longruns && !held; ++j) {
        uint64_t run = 0;
        memcpy(&run, longer + j, sizeof run);
        uint64_t h = runhash(run);
        if ((seen[h / kWordBits] & (uint64_t{1} << (h % kWordBits))) == 0) continue;
        held = sortedholds(runs, count, run);
    }
    explicit_bzero(runs, count * sizeof runs[0]);  // pieces of a secret
    explicit_bzero(seen, sizeof seen);
    return held;
}

}  // namespace

int holdsrun(const char* text, const char* secret) {
    size_t n = strlen(secret);
    size_t length = strlen(text);
    if (n == 0 || length == 0) return 0;
    if (n < static_cast<size_t>(kSecretRun)) return memmem(text, length, secret, n) != nullptr ? 1 : 0;
    if (length < static_cast<size_t>(kSecretRun)) return 0;
    const char* shorter = n < length ? secret : text;
    const char* longer = n < length ? text : secret;
    size_t count = (n < length ? n : length) - kSecretRun + 1;
    size_t longruns = (n < length ? length : n) - kSecretRun + 1;
    return sharesrun(shorter, count, longer, longruns) ? 1 : 0;
}

namespace {

constexpr int kEncodedPerByte = 6;  // the longest form of one byte: "\u00XX" in JSON

// The secret as a JSON string's text: a quote, a backslash and a slash
// escaped, a control byte as \u00XX.
void jsonform(const char* secret, char* out) {
    size_t o = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(secret); *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\' || *c == '/') {
            out[o++] = '\\';
            out[o++] = static_cast<char>(*c);
        } else if (*c < 0x20) {
            o += static_cast<size_t>(snprintf(out + o, kEncodedPerByte + 1, "\\u%04x", *c));
        } else {
            out[o++] = static_cast<char>(*c);
        }
    }
    out[o] = '\0';
}

}  // namespace

int holdssecret(const char* text, const char* secret) {
    size_t n = strlen(secret);
    if (n == 0 || text[0] == '\0') return 0;
    if (holdsrun(text, secret)) return 1;
    size_t size = n * kEncodedPerByte + 1;  // the longest form, base64's among them
    char* form = static_cast<char*>(malloc(size));
    if (form == nullptr) return 1;  // cannot tell: taken to hold it
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(secret);
    bool held = false;
    for (int f = 0; f < 5 && !held; ++f) {
        if (f == 0) percentencode(secret, false, form, static_cast<int>(size));
        if (f == 1) percentencode(secret, true, form, static_cast<int>(size));
        if (f == 2) jsonform(secret, form);
        if (f == 3) base64(bytes, static_cast<int>(n), form);
        if (f == 4) base64url(bytes, static_cast<int>(n), form, static_cast<int>(size));
        held = strcmp(form, secret) != 0 && holdsrun(text, form);
    }
    explicit_bzero(form, size);
    free(form);
    return held ? 1 : 0;
}
