// The token's pieces: the JSON reader, base64url, the assertion's signing
// input, and the HTTP response reader over real socket pairs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base64.h"
#include "base64text.h"
#include "https.h"
#include "json.h"
#include "oauth2.h"
#include "secretrun.h"
#include "seams.h"
#include "tcpstuff.h"

namespace {

// One lookup of a key in a JSON text. The capacity counts the closing NUL, and value is compared
// only when the result is kJsonText or kJsonNumber, so the other cases leave it empty.
struct JsonCase {
    const char* name;
    std::string json;
    const char* key;
    int size;           // the capacity given
    int result;
    std::string value;  // what it holds then
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class Json : public ::testing::TestWithParam<JsonCase> {};

TEST_P(Json, MemberOfTheObject) {
    const JsonCase& c = GetParam();
    std::string dest(static_cast<size_t>(c.size), '#');
    int r = jsonmember(c.json.data(), c.json.size(), c.key, &dest[0], c.size);
    EXPECT_EQ(r, c.result);
    if (r == kJsonText || r == kJsonNumber) {
        EXPECT_EQ(std::string(dest.c_str()), c.value);
    }
    if (r == kJsonTooLong || r == kJsonHoldsNul) {
        EXPECT_EQ(dest.find_first_not_of('\0'), std::string::npos) << "not wiped";
    }
}

// The token comes last, so finding it means stepping over text and number members first.
// ext_expires_in ends in another member's name, and keys have to match whole.
const std::string kMicrosoftAnswer =
    "{\"token_type\":\"Bearer\",\"expires_in\":3599,\"ext_expires_in\":3599,\"access_token\":\"eyJ0eXAi.x-y_z\"}";

INSTANTIATE_TEST_SUITE_P(
    Responses, Json,
    ::testing::Values(
        JsonCase{"MicrosoftToken", kMicrosoftAnswer, "access_token", 64, kJsonText, "eyJ0eXAi.x-y_z"},
        JsonCase{"MicrosoftLifetime", kMicrosoftAnswer, "expires_in", 24, kJsonNumber, "3599"},
        JsonCase{"LifetimeAsText", "{\"expires_in\":\"3600\"}", "expires_in", 24, kJsonText, "3600"},
        JsonCase{"Absent", kMicrosoftAnswer, "error", 64, kJsonAbsent, ""},
        JsonCase{"EmptyObject", " { } ", "error", 64, kJsonAbsent, ""},
        JsonCase{"PrettyPrinted", "{\n  \"error\" : \"invalid_client\",\r\n\t\"error_codes\": [7000215]\n}\n",
                 "error", 64, kJsonText, "invalid_client"},
        JsonCase{"Escapes", R"({"error_description":"a \"b\" c\\d \/e\nf\tg"})", "error_description", 64,
                 kJsonText, "a \"b\" c\\d /e\nf\tg"},
        JsonCase{"UnicodeEscapes", R"({"d":"caf\u00e9 \u20ac \ud83d\ude00"})", "d", 64, kJsonText,
                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Only the object's own members: a nested one of the same name is not it.
        JsonCase{"NestedIsNotTheMember", R"({"inner":{"access_token":"no"},"list":[{"access_token":"no"}],)"
                                         R"("access_token":"yes"})",
                 "access_token", 64, kJsonText, "yes"},
        JsonCase{"OnlyNested", R"({"inner":{"access_token":"no"}})", "access_token", 64, kJsonAbsent, ""},
        JsonCase{"FirstOfTwo", R"({"error":"first","error":"second"})", "error", 64, kJsonText, "first"},
        JsonCase{"ObjectIsOther", R"({"error":{"code":"x"}})", "error", 64, kJsonOther, ""},
        JsonCase{"NullIsOther", R"({"error":null})", "error", 64, kJsonOther, ""},
        JsonCase{"JustFits", R"({"t":"abcdefg"})", "t", 8, kJsonText, "abcdefg"},
        JsonCase{"OneTooLong", R"({"t":"abcdefgh"})", "t", 8, kJsonTooLong, ""},
        JsonCase{"NulInText", R"({"t":"ab\u0000cd"})", "t", 16, kJsonHoldsNul, ""},
        JsonCase{"NotAnObject", R"(["access_token","x"])", "access_token", 64, kJsonBroken, ""},
        JsonCase{"HtmlErrorPage", "<html><body>502 Bad Gateway</body></html>", "error", 64, kJsonBroken, ""},
        JsonCase{"Empty", "", "error", 64, kJsonBroken, ""},
        JsonCase{"UnendedText", R"({"access_token":"abc)", "access_token", 64, kJsonBroken, ""},
        JsonCase{"CutBeforeTheMember", R"({"token_type":"Bearer","access_to)", "access_token", 64, kJsonBroken, ""},
        JsonCase{"NoColon", R"({"access_token" "x"})", "access_token", 64, kJsonBroken, ""},
        JsonCase{"ControlByteInText", "{\"t\":\"a\x01z\"}", "t", 64, kJsonBroken, ""},
        JsonCase{"LoneSurrogate", R"({"t":"\ud83d x"})", "t", 64, kJsonBroken, ""},
        JsonCase{"BadEscape", R"({"t":"\x41"})", "t", 64, kJsonBroken, ""},
        JsonCase{"BadNumberBefore", R"({"n":01,"t":"x"})", "t", 64, kJsonBroken, ""},
        JsonCase{"TooDeep", "{\"a\":" + std::string(40, '[') + std::string(40, ']') + ",\"t\":\"x\"}", "t", 64,
                 kJsonBroken, ""},
        JsonCase{"DeepEnough", "{\"a\":" + std::string(30, '[') + std::string(30, ']') + ",\"t\":\"x\"}", "t", 64,
                 kJsonText, "x"},
        JsonCase{"NumberForms", R"({"a":-1.5e+3,"b":0,"t":2E-2})", "t", 64, kJsonNumber, "2E-2"}),
    [](const auto& info) { return std::string(info.param.name); });

// size is the room given, with the closing NUL counted; result is the length without it, or -1
// when the text does not fit.
struct Base64UrlCase {
    const char* name;
    std::string bytes;
    int size;
    int result;
    std::string text;
};
void PrintTo(const Base64UrlCase& c, std::ostream* os) { *os << c.name; }

class Base64Url : public ::testing::TestWithParam<Base64UrlCase> {};

TEST_P(Base64Url, WithoutPadding) {
    const Base64UrlCase& c = GetParam();
    std::string out(static_cast<size_t>(c.size), '#');
    int r = base64url(reinterpret_cast<const unsigned char*>(c.bytes.data()), static_cast<int>(c.bytes.size()),
                      &out[0], c.size);
    EXPECT_EQ(r, c.result);
    // After -1 the buffer's content is not looked at, so the expected text of such a case plays no
    // part.
    if (r >= 0) {
        EXPECT_EQ(std::string(out.c_str()), c.text);
    }
}

// RFC 4648 section 10's vectors, without the padding, and the two letters that differ from base64.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64Url,
    ::testing::Values(Base64UrlCase{"Empty", "", 4, 0, ""}, Base64UrlCase{"One", "f", 4, 2, "Zg"},
                      Base64UrlCase{"Two", "fo", 4, 3, "Zm8"}, Base64UrlCase{"Three", "foo", 5, 4, "Zm9v"},
                      Base64UrlCase{"Six", "foobar", 9, 8, "Zm9vYmFy"},
                      Base64UrlCase{"UrlLetters", "\xfb\xff\xbf", 5, 4, "-_-_"},
                      Base64UrlCase{"NoRoomForTheNul", "foo", 4, -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A form's value as the token request carries it (RFC 3986's unreserved
// characters as they are): the whole form's length, and what fits.
struct PercentCase {
    const char* name;
    const char* text;
    bool lowercase;
    int size;
    int length;
    const char* out;
};
void PrintTo(const PercentCase& c, std::ostream* os) { *os << c.name; }

class PercentForm : public ::testing::TestWithParam<PercentCase> {};

TEST_P(PercentForm, UnreservedAsTheyAreTheRestEscaped) {
    const PercentCase& c = GetParam();
    char out[64];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(percentencode(c.text, c.lowercase, out, c.size), c.length);
    EXPECT_STREQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PercentForm,
    ::testing::Values(PercentCase{"Unreserved", "aZ09-._~", false, 64, 8, "aZ09-._~"},
                      PercentCase{"Reserved", "S3cr3t/CLIENT+xY9=ab@cd ef&", false, 64, 39,
                                  "S3cr3t%2FCLIENT%2BxY9%3Dab%40cd%20ef%26"},
                      PercentCase{"LowerCaseDigits", "/+=", true, 64, 9, "%2f%2b%3d"},
                      PercentCase{"HighBytes", "\xc3\xa9", false, 64, 6, "%C3%A9"},
                      PercentCase{"CutAndTerminated", "a/b", false, 4, 5, "a%2"}),
    [](const auto& info) { return std::string(info.param.name); });


// The settings that go in, and the exact JSON expected back out of the two halves of the signing
// input. Member order matters, as the texts are compared whole.
struct AssertionCase {
    const char* name;
    oauthsettings settings;
    std::string header;
    std::string claims;
};
void PrintTo(const AssertionCase& c, std::ostream* os) { *os << c.name; }

class Assertion : public ::testing::TestWithParam<AssertionCase> {};

TEST_P(Assertion, SigningInputIsHeaderDotClaims) {
    const AssertionCase& c = GetParam();
    static tokensource source;  // large: kept off the stack
    source = tokensource{};
    source.settings = c.settings;
    preparetoken(&source, "alerts@contoso.example");
    char input[kAssertionBytes];
    int n = signinginput(&source, input, sizeof input, 1797667200, "0b5e7f00-1c2d-4e3f-8a9b-0c1d2e3f4a5b");
    ASSERT_GT(n, 0);
    std::string text(input, static_cast<size_t>(n));
    ASSERT_EQ(text.find('='), std::string::npos);
    size_t dot = text.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(base64text::decoded(text.substr(0, dot), true), c.header);
    EXPECT_EQ(base64text::decoded(text.substr(dot + 1), true), c.claims);
    char tiny[64];
    EXPECT_EQ(signinginput(&source, tiny, sizeof tiny, 1797667200, "x"), -1);
}

// Settings for a client that signs as itself: its identifier is both iss and sub in the expected
// claims, and the token address is the audience. Fields not set here are zero from the
// initializer.
oauthsettings microsoft() {
    oauthsettings s{};
    s.source = kOauthMicrosoft;
    std::strcpy(s.clientid, "6e4f2a10-1b3c-4d5e-8f90-a1b2c3d4e5f6");
    std::strcpy(s.tokenurl, "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token");
    // The bytes run from 0xf0 to 0xff and start again. High values bring out the letters - and _
    // in the header: f0 f1 f2 encodes as 8PHy, and a later group as -fr7.
    for (int i = 0; i < kThumbprintBytes; ++i) s.thumbprint[i] = static_cast<unsigned char>(0xf0 + i % 16);
    return s;
}

// Settings for a service account: iss is the account's own address, while sub is the mailbox
// address given to setoauth. The header names the key by its identifier instead of a thumbprint.
oauthsettings google() {
    oauthsettings s{};
    s.source = kOauthGoogle;
    std::strcpy(s.clientemail, "alerts@project.iam.gserviceaccount.com");
    std::strcpy(s.keyid, "5f2b9c0e");
    std::strcpy(s.tokenurl, "https://oauth2.googleapis.com/token");
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Providers, Assertion,
    ::testing::Values(
        AssertionCase{"MicrosoftPs256", microsoft(),
                      "{\"alg\":\"PS256\",\"typ\":\"JWT\",\"x5t#S256\":\"8PHy8_T19vf4-fr7_P3-__Dx8vP09fb3-Pn6-_z9_v8\"}",
                      "{\"aud\":\"https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token\","
                      "\"iss\":\"6e4f2a10-1b3c-4d5e-8f90-a1b2c3d4e5f6\",\"sub\":\"6e4f2a10-1b3c-4d5e-8f90-a1b2c3d4e5f6\","
                      "\"jti\":\"0b5e7f00-1c2d-4e3f-8a9b-0c1d2e3f4a5b\",\"nbf\":1797667200,\"iat\":1797667200,\"exp\":1797667800}"},
        AssertionCase{"GoogleRs256", google(), "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"5f2b9c0e\"}",
                      "{\"iss\":\"alerts@project.iam.gserviceaccount.com\",\"sub\":\"alerts@contoso.example\","
                      "\"scope\":\"https://mail.google.com/\",\"aud\":\"https://oauth2.googleapis.com/token\","
                      "\"iat\":1797667200,\"exp\":1797670800}"},
        // A key file's names are JSON text in the claims, escaped where they must be.
        AssertionCase{"NamesEscaped", [] {
                          oauthsettings s = google();
                          std::strcpy(s.keyid, "a\"b\\c");
                          return s;
                      }(),
                      "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"a\\\"b\\\\c\"}",
                      "{\"iss\":\"alerts@project.iam.gserviceaccount.com\",\"sub\":\"alerts@contoso.example\","
                      "\"scope\":\"https://mail.google.com/\",\"aud\":\"https://oauth2.googleapis.com/token\","
                      "\"iat\":1797667200,\"exp\":1797670800}"}),
    [](const auto& info) { return std::string(info.param.name); });

// One HTTP response, written whole by the test into a socket pair (and its
// end shut, for a body that the end sizes), read by the program's reader.
struct ResponseCase {
    const char* name;
    std::string raw;
    // When false the connection stays open, so the reader has to know from the framing alone where
    // the body ends; waiting for the end would run into the timeout.
    bool thenclose;  // the peer ends the connection after the response
    // Counts the NUL that follows the body: size 8 takes seven bytes, and eight are too long.
    int size;
    int result;      // the body's length, or kHttp...
    // Compared, like the body, only when the result is a length; the failing cases just put 0
    // here.
    int status;
    std::string body;
};
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

// Gives each case a fresh connected pair: the test writes to server as the peer, and the program
// reads from client.
class HttpResponse : public ::testing::TestWithParam<ResponseCase> {
protected:
    void SetUp() override {
        setreplytimeout(1000);  // a response that the reader misreads ends here, not in a hang
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        server = fds[1];
        stoptls(client);  // nothing of an earlier pair on the same descriptor
    }
    void TearDown() override {
        // Goes before the close, while the number still belongs to this socket; afterwards the
        // system may hand it to another one.
        stoptls(client);
        setreplytimeout(0);
        close(client);
        // GoogleTest calls TearDown even when an assertion in SetUp failed, and server is still -1
        // if there was no pair.
        if (server >= 0) close(server);
    }
    int client = -1;
    int server = -1;
};

TEST_P(HttpResponse, StatusAndBody) {
    const ResponseCase& c = GetParam();
    // Sending from a second thread lets the reader drain the socket meanwhile, so a response
    // larger than the socket's buffer could not block the test. The lambda holds references to
    // locals, and a thread must be joined before it is destroyed, so nothing may leave the test
    // before the join.
    std::thread writer([&] {
        send(server, c.raw.data(), c.raw.size(), 0);
        // Ends only the sending direction: the reader gets the bytes already sent and then the end
        // of the stream.
        if (c.thenclose) shutdown(server, SHUT_WR);
    });
    std::string body(static_cast<size_t>(c.size), '#');
    int status = -1;
    int r = readhttpresponse(client, &status, &body[0], c.size);
    writer.join();
    EXPECT_EQ(r, c.result);
    if (r >= 0) {
        EXPECT_EQ(status, c.status);
        // Built with the returned length, so a NUL inside the body would not cut the comparison
        // short.
        EXPECT_EQ(std::string(body.c_str(), static_cast<size_t>(r)), c.body);
        EXPECT_EQ(body[static_cast<size_t>(r)], '\0');
    }
}

// Stops after a complete header line, without the blank line, so that a case can add lines of its
// own before closing the header.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n";

INSTANTIATE_TEST_SUITE_P(
    Framings, HttpResponse,
    ::testing::Values(
        ResponseCase{"ContentLength", kHead + "Content-Length: 7\r\n\r\n{\"a\":1}", false, 64, 7, 200, "{\"a\":1}"},
        ResponseCase{"ContentLengthInOtherLettersAndBlanks", kHead + "content-length:   7  \r\n\r\n{\"a\":1}", false,
                     64, 7, 200, "{\"a\":1}"},
        ResponseCase{"Chunked", kHead + "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4;ext=1\r\n\":1}\r\n0\r\n\r\n",
                     false, 64, 7, 200, "{\"a\":1}"},
        ResponseCase{"ChunkedWithTrailers",
                     kHead + "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX-Trace: 1\r\n\r\n", false, 64,
                     10, 200, "0123456789"},
        ResponseCase{"ChunkedHexInCapitals", kHead + "Transfer-Encoding: chunked\r\n\r\n1A\r\n" + std::string(26, 'z') +
                                                 "\r\n0\r\n\r\n",
                     false, 64, 26, 200, std::string(26, 'z')},
        ResponseCase{"SizedByTheEnd", kHead + "\r\n{\"error\":\"x\"}\n", true, 64, 14, 200, "{\"error\":\"x\"}\n"},
        ResponseCase{"ServiceUnavailable", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false, 64, 0,
                     503, ""},
        ResponseCase{"Http10", "HTTP/1.0 400 Bad Request\r\nContent-Length: 2\r\n\r\n{}", false, 64, 2, 400, "{}"},
        ResponseCase{"JustFits", kHead + "Content-Length: 7\r\n\r\n1234567", false, 8, 7, 200, "1234567"},
        ResponseCase{"LongerThanTheBuffer", kHead + "Content-Length: 8\r\n\r\n12345678", false, 8, kHttpTooLong, 0, ""},
        ResponseCase{"ChunksLongerThanTheBuffer",
                     kHead + "Transfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n", false, 8,
                     kHttpTooLong, 0, ""},
        ResponseCase{"EndLongerThanTheBuffer", kHead + "\r\n12345678", true, 8, kHttpTooLong, 0, ""},
        ResponseCase{"BodyCutByTheEnd", kHead + "Content-Length: 100\r\n\r\n{\"access_token\":", true, 200, kHttpNoAnswer,
                     0, ""},
        ResponseCase{"ChunkCutByTheEnd", kHead + "Transfer-Encoding: chunked\r\n\r\n10\r\n0123", true, 64,
                     kHttpNoAnswer, 0, ""},
        ResponseCase{"HeaderCutByTheEnd", "HTTP/1.1 200 OK\r\nContent-Le", true, 64, kHttpNoAnswer, 0, ""},
        ResponseCase{"NoResponseBeforeTheDeadline", "", false, 64, kHttpNoAnswer, 0, ""},
        ResponseCase{"NotHttp", "220 smtp.example.com ESMTP\r\n", true, 64, kHttpBroken, 0, ""},
        ResponseCase{"Http2StatusLine", "HTTP/2 200\r\n\r\n", true, 64, kHttpBroken, 0, ""},
        ResponseCase{"TwoLengths", kHead + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", false, 64, kHttpBroken,
                     0, ""},
        ResponseCase{"NegativeLength", kHead + "Content-Length: -1\r\n\r\n{}", false, 64, kHttpBroken, 0, ""},
        ResponseCase{"UnknownCoding", kHead + "Transfer-Encoding: gzip\r\n\r\nxx", true, 64, kHttpBroken, 0, ""},
        ResponseCase{"BadChunkSize", kHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, 64, kHttpBroken, 0, ""},
        ResponseCase{"ChunkWithoutItsLineEnd",
                     kHead + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}xx\r\n0\r\n\r\n", false, 64, kHttpBroken, 0, ""},
        ResponseCase{"HeaderLineWithoutColon", kHead + "Garbage\r\n\r\n", false, 64, kHttpBroken, 0, ""},
        // A line of NUL bytes is no end of the header.
        ResponseCase{"HeaderLineOfNuls", kHead + std::string(4, '\0') + "\r\n\r\n{}", true, 64, kHttpBroken, 0, ""},
        // RFC 9110 section 15.2: interim responses before the final one are passed over.
        ResponseCase{"ContinueFirst", "HTTP/1.1 100 Continue\r\n\r\n" + kHead + "Content-Length: 2\r\n\r\n{}", false,
                     64, 2, 200, "{}"},
        ResponseCase{"EarlyHintsFirst",
                     "HTTP/1.1 103 Early Hints\r\nLink: </x>; rel=preload\r\n\r\nHTTP/1.1 401 Unauthorized\r\n"
                     "Content-Length: 2\r\n\r\n{}",
                     false, 64, 2, 401, "{}"},
        ResponseCase{"InterimWithoutEnd", [] {
                         std::string many;
                         for (int i = 0; i < 12; ++i) many += "HTTP/1.1 100 Continue\r\n\r\n";
                         return many;
                     }(), false, 64, kHttpBroken, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each relay's token source is a record of its own: its settings, its
// client secret, its token and that token's expiry. Two sources that log
// in with tokens of different lifetimes each judge their own: the one
// whose token lasts keeps it without asking anyone, the one whose token is
// within the margin asks its own endpoint (here none listens), and a token
// file's source reads its own file.
TEST(TokenSources, EachJudgesItsOwnToken) {
    seams::reset();
    seams::fakeclock = true;
    seams::fakeboottimems = 1000000;
    static tokensource lasting, expiring, file;  // large: kept off the stack
    for (tokensource* source : {&lasting, &expiring}) {
        *source = tokensource{};
        source->settings.source = kOauthMicrosoft;
        std::snprintf(source->settings.tokenurl, sizeof source->settings.tokenurl, "https://127.0.0.1:1/token");
        preparetoken(source, "alerts@contoso.example");
    }
    std::snprintf(lasting.settings.clientsecret, sizeof lasting.settings.clientsecret, "secret-of-the-first");
    std::snprintf(expiring.settings.clientsecret, sizeof expiring.settings.clientsecret, "secret-of-the-second");
    std::snprintf(lasting.token, sizeof lasting.token, "token-that-lasts");
    lasting.expiry = seams::fakeboottimems + 3600 * 1000LL;
    std::snprintf(expiring.token, sizeof expiring.token, "token-that-expires");
    expiring.expiry = seams::fakeboottimems + (kTokenMarginSeconds - 1) * 1000LL;

    char folder[] = "/tmp/emailalert-sources-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/token";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "token-of-the-file\n");
    std::fclose(f);
    chmod(path.c_str(), 0600);
    file = tokensource{};
    file.settings.source = kOauthFile;
    std::snprintf(file.settings.tokenfile, sizeof file.settings.tokenfile, "%s", path.c_str());
    preparetoken(&file, "alerts@contoso.example");

    setconnecttimeout(500);
    EXPECT_EQ(gettoken(&lasting), kTokenHeld);
    EXPECT_STREQ(lasting.token, "token-that-lasts");
    EXPECT_EQ(tokenseconds(&lasting), 3600);
    EXPECT_EQ(gettoken(&expiring), kTokenTemporary) << "its own expiry sent it to its endpoint";
    EXPECT_STREQ(expiring.token, "");
    EXPECT_STREQ(expiring.failure, "token endpoint 127.0.0.1: no connection: Connection refused");
    EXPECT_EQ(gettoken(&file), kTokenHeld);
    EXPECT_STREQ(file.token, "token-of-the-file");
    // Neither the failure nor the file touched the others.
    EXPECT_STREQ(lasting.token, "token-that-lasts");
    EXPECT_STREQ(lasting.failure, "");
    EXPECT_STREQ(lasting.settings.clientsecret, "secret-of-the-first");
    EXPECT_STREQ(expiring.settings.clientsecret, "secret-of-the-second");
    forgettoken(&lasting);
    EXPECT_STREQ(lasting.token, "");
    EXPECT_STREQ(lasting.settings.clientsecret, "");
    EXPECT_STREQ(expiring.settings.clientsecret, "secret-of-the-second");
    setconnecttimeout(0);
    seams::reset();
    unlink(path.c_str());
    rmdir(folder);
}

// The scope follows the cloud of the token URL; SMTP OAUTH2 SCOPE wins.
struct ScopeCase {
    const char* name;
    int source;
    const char* tokenurl;
    const char* scope;     // SMTP OAUTH2 SCOPE
    const char* expected;
};
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

class Scope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(Scope, OfTheTokenUrlsCloud) {
    const ScopeCase& c = GetParam();
    static oauthsettings settings;
    settings = oauthsettings{};
    settings.source = c.source;
    std::snprintf(settings.tokenurl, sizeof settings.tokenurl, "%s", c.tokenurl);
    std::snprintf(settings.scope, sizeof settings.scope, "%s", c.scope);
    EXPECT_STREQ(oauthscope(&settings), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Clouds, Scope,
    ::testing::Values(
        ScopeCase{"Public", kOauthMicrosoft, "https://login.microsoftonline.com/t/oauth2/v2.0/token", "",
                  "https://outlook.office365.com/.default"},
        ScopeCase{"UsGovernment", kOauthMicrosoft, "https://login.microsoftonline.us/t/oauth2/v2.0/token", "",
                  "https://outlook.office365.us/.default"},
        ScopeCase{"UsGovernmentInCapitals", kOauthMicrosoft, "https://LOGIN.microsoftonline.US/t/oauth2/v2.0/token",
                  "", "https://outlook.office365.us/.default"},
        ScopeCase{"China", kOauthMicrosoft, "https://login.partner.microsoftonline.cn/t/oauth2/v2.0/token", "",
                  "https://partner.outlook.cn/.default"},
        ScopeCase{"ChinaOldName", kOauthMicrosoft, "https://login.chinacloudapi.cn/t/oauth2/v2.0/token", "",
                  "https://partner.outlook.cn/.default"},
        ScopeCase{"AnotherEndpoint", kOauthMicrosoft, "https://sts.example.org:8443/token", "",
                  "https://outlook.office365.com/.default"},
        ScopeCase{"DodByItsLine", kOauthMicrosoft, "https://login.microsoftonline.us/t/oauth2/v2.0/token",
                  "https://outlook-dod.office365.us/.default", "https://outlook-dod.office365.us/.default"},
        ScopeCase{"Google", kOauthGoogle, "https://oauth2.googleapis.com/token", "", "https://mail.google.com/"}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy's URL as a site writes it: the login split off and percent-decoded.
struct ProxyCase {
    const char* name;
    const char* text;
    int result;
    const char* url;
    const char* login;
};
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyUrl : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyUrl, LoginSplitOff) {
    const ProxyCase& c = GetParam();
    char url[kUrlChars + 1];
    char login[kProxyLoginChars + 1];
    std::memset(url, 'u', sizeof url);
    std::memset(login, 'l', sizeof login);
    EXPECT_EQ(splitproxy(c.text, url, login), c.result);
    EXPECT_STREQ(url, c.url);
    EXPECT_STREQ(login, c.login);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ProxyUrl,
    ::testing::Values(
        ProxyCase{"Plain", "http://proxy.example.org:3128", 1, "http://proxy.example.org:3128", ""},
        ProxyCase{"TrailingSlash", "http://proxy.example.org:3128/", 1, "http://proxy.example.org:3128", ""},
        ProxyCase{"WithALogin", "http://ops:s3cret@10.0.0.1:3128", 1, "http://10.0.0.1:3128", "ops:s3cret"},
        ProxyCase{"PercentDecoded", "http://ops%40corp:p%40ss%3Aw%2Frd@proxy:8080", 1, "http://proxy:8080",
                  "ops@corp:p@ss:w/rd"},
        ProxyCase{"AtInThePassword", "http://ops:p@ss@proxy:8080", 1, "http://proxy:8080", "ops:p@ss"},
        ProxyCase{"UserAlone", "http://ops@proxy:8080", 1, "http://proxy:8080", "ops"},
        ProxyCase{"SchemeInCapitals", "HTTP://proxy:8080", 1, "http://proxy:8080", ""},
        ProxyCase{"Ipv6", "http://ops:pw@[2001:db8::1]:3128", 1, "http://[2001:db8::1]:3128", "ops:pw"},
        ProxyCase{"Https", "https://proxy:443", 0, "", ""},
        ProxyCase{"Socks", "socks5://ops:pw@proxy:1080", 0, "", ""},
        ProxyCase{"BrokenEscape", "http://ops:p%4@proxy:8080", 0, "", ""},
        ProxyCase{"EscapedControl", "http://ops:p%0A@proxy:8080", 0, "", ""},
        ProxyCase{"NoUser", "http://:pw@proxy:8080", 0, "", ""},
        ProxyCase{"APath", "http://proxy:8080/squid", 0, "", ""},
        ProxyCase{"NoHost", "http://ops:pw@", 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A secret in every form a peer may echo it in: no run of 8 of it shows.
struct EchoFormCase {
    const char* name;
    std::string text;
    int held;
};
void PrintTo(const EchoFormCase& c, std::ostream* os) { *os << c.name; }

class SecretForms : public ::testing::TestWithParam<EchoFormCase> {};

const char kFormSecret[] = "S3cr3t/CLIENT+xY9=ab cd@ef";

TEST_P(SecretForms, EachFormIsFound) { EXPECT_EQ(holdssecret(GetParam().text.c_str(), kFormSecret), GetParam().held); }

// A secret of reserved characters alone: every run of its form holds a hex
// letter, so only the form with lower-case digits finds an echo of it.
TEST(SecretFormsOfReservedBytes, LowerHexDigitsFound) {
    EXPECT_EQ(holdssecret("client_secret=%2f%2b%3d%2f%2b%3d%2f%2b%3d", "/+=/+=/+="), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, SecretForms,
    ::testing::Values(EchoFormCase{"Raw", "invalid client secret S3cr3t/CLIENT+xY9=ab", 1},
                      EchoFormCase{"PercentUpper", "client_secret=S3cr3t%2FCLIENT%2BxY9%3Dab%20cd%40ef&scope=x", 1},
                      EchoFormCase{"PercentLower", "client_secret=S3cr3t%2fCLIENT%2bxY9%3dab", 1},
                      EchoFormCase{"PercentPieceAcrossAnEscape", "secret ...LIENT%2BxY9... was wrong", 1},
                      EchoFormCase{"JsonEscaped", "{\"error_description\":\"bad S3cr3t\\/CLIENT\"}", 1},
                      EchoFormCase{"Base64", "got UzNjcjN0L0NMSUVOVCt4WTk9YWIgY2RAZWY=", 1},
                      EchoFormCase{"Base64Url", "got UzNjcjN0L0NMSUVOVCt4WTk9YWIgY2RAZWY", 1},
                      EchoFormCase{"Base64Piece", "got ...L0NMSUVOVCt4... ", 1},
                      EchoFormCase{"SevenInARow", "S3cr3t/ and CLIENT+ and %2BxY9", 0},
                      EchoFormCase{"Unrelated", "AADSTS7000215: Invalid client secret provided.", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The lifetime of a token as the endpoint gives it: at most a day, never
// an overflow.
struct LifetimeCase {
    const char* name;
    std::string body;
    long long seconds;
};
void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.name; }

class Lifetime : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(Lifetime, ClampedToADay) {
    EXPECT_EQ(tokenlifetime(GetParam().body.data(), GetParam().body.size()), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, Lifetime,
    ::testing::Values(LifetimeCase{"Hour", R"({"expires_in":3599})", 3599},
                      LifetimeCase{"AsText", R"({"expires_in":"3600"})", 3600},
                      LifetimeCase{"ADay", R"({"expires_in":86400})", 86400},
                      LifetimeCase{"PastADay", R"({"expires_in":86401})", 86400},
                      LifetimeCase{"LargestSigned", R"({"expires_in":9223372036854775807})", 86400},
                      LifetimeCase{"PastTheLargest", R"({"expires_in":99999999999999999999})", 86400},
                      LifetimeCase{"Negative", R"({"expires_in":-1})", 0},
                      LifetimeCase{"Zero", R"({"expires_in":0})", 0},
                      LifetimeCase{"Fraction", R"({"expires_in":3599.9})", 3599},
                      LifetimeCase{"Absent", R"({"access_token":"x"})", 0},
                      LifetimeCase{"NotANumber", R"({"expires_in":"soon"})", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A token file's JWT whose exp has passed is not sent: the tool that keeps
// the file fresh has stopped. One still valid, and a token that is no JWT,
// are held.
std::string jwtwith(const std::string& claims) {
    char part[256];
    base64url(reinterpret_cast<const unsigned char*>(claims.data()), static_cast<int>(claims.size()), part,
              sizeof part);
    return "eyJhbGciOiJSUzI1NiJ9." + std::string(part) + ".c2lnbmF0dXJl";
}

struct FileTokenCase {
    const char* name;
    std::string token;
    int kind;
    const char* failure;  // its end
};
void PrintTo(const FileTokenCase& c, std::ostream* os) { *os << c.name; }

class FileToken : public ::testing::TestWithParam<FileTokenCase> {};

TEST_P(FileToken, ExpiredJwtIsNoToken) {
    const FileTokenCase& c = GetParam();
    seams::reset();
    seams::fakeclock = true;  // time() is 1797667200, 2026-12-19 08:00:00 UTC
    char folder[] = "/tmp/emailalert-filetoken-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/token";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%s\n", c.token.c_str());
    std::fclose(f);
    chmod(path.c_str(), 0600);
    static tokensource source;
    source = tokensource{};
    source.settings.source = kOauthFile;
    std::snprintf(source.settings.tokenfile, sizeof source.settings.tokenfile, "%s", path.c_str());
    preparetoken(&source, "alerts@contoso.example");
    EXPECT_EQ(gettoken(&source), c.kind) << source.failure;
    if (c.kind == kTokenHeld) {
        EXPECT_EQ(std::string(source.token), c.token);
    } else {
        EXPECT_STREQ(source.token, "");
        std::string failure = source.failure;
        EXPECT_EQ(failure, "SMTP OAUTH2 TOKEN FILE " + path + " holds a token that expired at " + c.failure);
    }
    forgettoken(&source);
    seams::reset();
    unlink(path.c_str());
    rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileToken,
    ::testing::Values(
        FileTokenCase{"Expired", jwtwith(R"({"aud":"https://outlook.office365.com","exp":1797663600})"),
                      kTokenTemporary, "2026-12-19 07:00:00 UTC: the tool that keeps it fresh has stopped"},
        FileTokenCase{"ExpiresNow", jwtwith(R"({"exp":1797667200})"), kTokenTemporary,
                      "2026-12-19 08:00:00 UTC: the tool that keeps it fresh has stopped"},
        FileTokenCase{"StillValid", jwtwith(R"({"exp":1797670800})"), kTokenHeld, ""},
        FileTokenCase{"NoExp", jwtwith(R"({"aud":"x"})"), kTokenHeld, ""},
        FileTokenCase{"NoJwt", "ya29.a0AfB_byC-opaque-token", kTokenHeld, ""},
        FileTokenCase{"ClaimsNoBase64", "eyJ.!!!.c2ln", kTokenHeld, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
