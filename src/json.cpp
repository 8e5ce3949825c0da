// json: a strict reader of one member of an object, and a writer of flat
// objects; strings are unescaped and escaped as RFC 8259 section 7 has it.
#include "json.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr int kDecimalBase = 10;
constexpr int kHexBase = 16;

const char* skipspace(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

int hexvalue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + kDecimalBase;
    if (c >= 'A' && c <= 'F') return c - 'A' + kDecimalBase;
    return -1;
}

bool hex4(const char* p, const char* end, unsigned* value) {
    if (end - p < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
        int v = hexvalue(p[i]);
        if (v < 0) return false;
        *value = *value * kHexBase + static_cast<unsigned>(v);
    }
    return true;
}

// Adds one byte to `dest` when it has room; counts it anyway.
void put(char* dest, int size, int* used, char c) {
    if (dest != nullptr && *used < size - 1) dest[*used] = c;
    ++*used;
}

// The string that begins at the quote `p`: after it, or null when broken.
// Its text goes into `dest` (when not null) up to size - 1 bytes; `length`
// gets its whole length, `nul` whether it holds a NUL.
const char* readstring(const char* p, const char* end, char* dest, int size, int* length, bool* nul) {
    int used = 0;
    *nul = false;
    for (++p; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            if (dest != nullptr) dest[used < size ? used : size - 1] = '\0';
            *length = used;
            return p + 1;
        }
        if (c < 0x20) return nullptr;
        if (c != '\\') {
            put(dest, size, &used, static_cast<char>(c));
            continue;
        }
        if (++p >= end) return nullptr;
        switch (*p) {
        case '"': case '\\': case '/': put(dest, size, &used, *p); break;
        case 'b': put(dest, size, &used, '\b'); break;
        case 'f': put(dest, size, &used, '\f'); break;
        case 'n': put(dest, size, &used, '\n'); break;
        case 'r': put(dest, size, &used, '\r'); break;
        case 't': put(dest, size, &used, '\t'); break;
        case 'u': {
            unsigned u = 0;
            if (!hex4(p + 1, end, &u)) return nullptr;
            p += 4;
            if (u >= 0xD800 && u <= 0xDBFF) {  // a surrogate pair: one code point
                unsigned low = 0;
                if (end - p < 3 || p[1] != '\\' || p[2] != 'u' || !hex4(p + 3, end, &low) || low < 0xDC00 ||
                    low > 0xDFFF)
                    return nullptr;
                p += 6;
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return nullptr;
            }
            if (u == 0) *nul = true;
            if (u < 0x80) {
                put(dest, size, &used, static_cast<char>(u));
            } else if (u < 0x800) {
                put(dest, size, &used, static_cast<char>(0xC0 | (u >> 6)));
                put(dest, size, &used, static_cast<char>(0x80 | (u & 0x3F)));
            } else if (u < 0x10000) {
                put(dest, size, &used, static_cast<char>(0xE0 | (u >> 12)));
                put(dest, size, &used, static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
                put(dest, size, &used, static_cast<char>(0x80 | (u & 0x3F)));
            } else {
                put(dest, size, &used, static_cast<char>(0xF0 | (u >> 18)));
                put(dest, size, &used, static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
                put(dest, size, &used, static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
                put(dest, size, &used, static_cast<char>(0x80 | (u & 0x3F)));
            }
            break;
        }
        default:
            return nullptr;
        }
    }
    return nullptr;
}

const char* skipvalue(const char* p, const char* end, int depth);

// An object or an array that begins at `p`: after it, or null.
const char* skipcomposite(const char* p, const char* end, int depth) {
    char close = *p == '{' ? '}' : ']';
    bool object = *p == '{';
    p = skipspace(p + 1, end);
    if (p < end && *p == close) return p + 1;
    for (;;) {
        if (object) {
            int length = 0;
            bool nul = false;
            if (p >= end || *p != '"' || (p = readstring(p, end, nullptr, 0, &length, &nul)) == nullptr) return nullptr;
            p = skipspace(p, end);
            if (p >= end || *p != ':') return nullptr;
            p = skipspace(p + 1, end);
        }
        p = skipvalue(p, end, depth + 1);
        if (p == nullptr) return nullptr;
        p = skipspace(p, end);
        if (p < end && *p == close) return p + 1;
        if (p >= end || *p != ',') return nullptr;
        p = skipspace(p + 1, end);
    }
}

// A number: after it, or null.
const char* skipnumber(const char* p, const char* end) {
    const char* start = p;
    if (p < end && *p == '-') ++p;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    if (p == digits || (*digits == '0' && p - digits > 1)) return nullptr;
    if (p < end && *p == '.') {
        const char* fraction = ++p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        if (p == fraction) return nullptr;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        const char* exponent = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        if (p == exponent) return nullptr;
    }
    return p > start ? p : nullptr;
}

const char* skipvalue(const char* p, const char* end, int depth) {
    if (p >= end || depth > kJsonDepth) return nullptr;
    if (*p == '{' || *p == '[') return skipcomposite(p, end, depth);
    if (*p == '"') {
        int length = 0;
        bool nul = false;
        return readstring(p, end, nullptr, 0, &length, &nul);
    }
    constexpr const char* kWords[] = {"true", "false", "null"};
    for (const char* word : kWords) {
        size_t n = strlen(word);
        if (static_cast<size_t>(end - p) >= n && strncmp(p, word, n) == 0) return p + n;
    }
    return skipnumber(p, end);
}

// A JSON string of `text`, quotes included, into `dest` at `*used`.
void jsonquote(char* dest, int size, int* used, const char* text) {
    put(dest, size, used, '"');
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') {
            put(dest, size, used, '\\');
            put(dest, size, used, static_cast<char>(*c));
        } else if (*c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", *c);
            for (const char* e = escaped; *e != '\0'; ++e) put(dest, size, used, *e);
        } else {
            put(dest, size, used, static_cast<char>(*c));
        }
    }
    put(dest, size, used, '"');
}

void appendnumber(char* dest, int size, int* used, long long value) {
    char digits[24];
    snprintf(digits, sizeof digits, "%lld", value);
    for (const char* d = digits; *d != '\0'; ++d) put(dest, size, used, *d);
}

}  // namespace

int jsonmember(const char* json, size_t n, const char* key, char* dest, int size) {
    const char* end = json + n;
    const char* p = skipspace(json, end);
    if (p >= end || *p != '{') return kJsonBroken;
    p = skipspace(p + 1, end);
    if (p < end && *p == '}') return kJsonAbsent;
    char name[kJsonNameChars + 1];
    for (;;) {
        int length = 0;
        bool nul = false;
        if (p >= end || *p != '"' || (p = readstring(p, end, name, sizeof name, &length, &nul)) == nullptr)
            return kJsonBroken;
        bool match = !nul && length < static_cast<int>(sizeof name) && strcmp(name, key) == 0;
        p = skipspace(p, end);
        if (p >= end || *p != ':') return kJsonBroken;
        p = skipspace(p + 1, end);
        if (match) {
            if (p < end && *p == '"') {
                if (readstring(p, end, dest, size, &length, &nul) == nullptr) return kJsonBroken;
                if (nul || length >= size) {
                    explicit_bzero(dest, static_cast<size_t>(size));
                    return nul ? kJsonHoldsNul : kJsonTooLong;
                }
                return kJsonText;
            }
            const char* after = skipvalue(p, end, 1);
            if (after == nullptr) return kJsonBroken;
            if (*p == '-' || (*p >= '0' && *p <= '9')) {
                if (after - p >= size) return kJsonTooLong;
                memcpy(dest, p, static_cast<size_t>(after - p));
                dest[after - p] = '\0';
                return kJsonNumber;
            }
            return kJsonOther;
        }
        p = skipvalue(p, end, 1);
        if (p == nullptr) return kJsonBroken;
        p = skipspace(p, end);
        if (p < end && *p == '}') return kJsonAbsent;
        if (p >= end || *p != ',') return kJsonBroken;
        p = skipspace(p + 1, end);
    }
}

// The members as one JSON object into `dest`: its length, or -1 when it
// does not fit.
int jsonobject(char* dest, int size, const jsonfield* members, size_t count) {
    int used = 0;
    for (size_t i = 0; i < count; ++i) {
        put(dest, size, &used, i == 0 ? '{' : ',');
        jsonquote(dest, size, &used, members[i].name);
        put(dest, size, &used, ':');
        if (members[i].text != nullptr)
            jsonquote(dest, size, &used, members[i].text);
        else
            appendnumber(dest, size, &used, members[i].number);
    }
    put(dest, size, &used, '}');
    if (used < size) dest[used] = '\0';
    return used < size ? used : -1;
}
