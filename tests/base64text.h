// Base64 (RFC 4648 section 4) and base64url (section 5) for the tests'
// own checks, written apart from the program's: the lines a relay must
// hear, encoded, and what the program sent, decoded.
#ifndef EMAILALERT_TESTS_BASE64TEXT_H
#define EMAILALERT_TESTS_BASE64TEXT_H

#include <string>

namespace base64text {

inline const std::string& alphabet(bool url) {
    static const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const std::string safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    return url ? safe : plain;
}

// `bytes` in base64, padded with "=".
inline std::string encoded(const std::string& bytes) {
    const std::string& letters = alphabet(false);
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += letters[(v >> 18) & 63];
        out += letters[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? letters[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? letters[v & 63] : '=';
    }
    return out;
}

// `text` decoded: base64 up to its "=" padding, or base64url (`url`),
// which has none. Any other byte gives "<not base64>".
inline std::string decoded(const std::string& text, bool url = false) {
    const std::string& letters = alphabet(url);
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=' && !url) break;
        size_t d = letters.find(c);
        if (d == std::string::npos) return "<not base64>";
        v = (v << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace base64text

#endif
