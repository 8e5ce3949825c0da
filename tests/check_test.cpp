// What --check writes for a monitoring engine: relay text that cannot move
// the engine's fields, and performance data in the plugins' syntax.
#include <gtest/gtest.h>

#include <string>

#include "checkprint.h"

namespace {

struct SafeCase {
    const char* name;
    const char* text;
    const char* printed;
};
void PrintTo(const SafeCase& c, std::ostream* os) { *os << c.name; }

class PrintSafe : public ::testing::TestWithParam<SafeCase> {};

TEST_P(PrintSafe, KeepsTheEnginesFields) {
    testing::internal::CaptureStdout();
    printsafe(GetParam().text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PrintSafe,
    ::testing::Values(SafeCase{"Plain", "220 mx.example.org ESMTP Postfix", "220 mx.example.org ESMTP Postfix"},
                      SafeCase{"Pipe", "220 mx | time=0s;;;0", "220 mx / time=0s;;;0"},
                      SafeCase{"LineBreaks", "550 no\r\nEMAILALERT OK - forged", "550 no??EMAILALERT OK - forged"},
                      SafeCase{"TabAndEscape", "a\tb\x1b[31m", "a?b?[31m"},
                      SafeCase{"Delete", "x\x7fy", "x?y"},
                      SafeCase{"EightBitKept", "CN=Gr\xc3\xbcn", "CN=Gr\xc3\xbcn"},
                      SafeCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct PerfCase {
    const char* name;
    long long ms;
    int days;
    const char* appended;
};
void PrintTo(const PerfCase& c, std::ostream* os) { *os << c.name; }

class PerfData : public ::testing::TestWithParam<PerfCase> {};

TEST_P(PerfData, FollowsThePluginsSyntax) {
    char dest[256];
    dest[0] = '\0';
    size_t used = appendperfdata(dest, sizeof dest, 0, "127.0.0.2", GetParam().ms, GetParam().days, 21, 7);
    EXPECT_EQ(std::string(dest), GetParam().appended);
    EXPECT_EQ(used, std::string(dest).size());
}

INSTANTIATE_TEST_SUITE_P(
    Items, PerfData,
    ::testing::Values(PerfCase{"PlainRelay", 10, -2, "127.0.0.2_time=0.010s;;;0"},
                      PerfCase{"SecondsAndMillis", 12034, -2, "127.0.0.2_time=12.034s;;;0"},
                      PerfCase{"TlsRelay", 1500, 90, "127.0.0.2_time=1.500s;;;0 127.0.0.2_days=90;21;7;;"},
                      PerfCase{"ExpiredCertificate", 1, -1, "127.0.0.2_time=0.001s;;;0 127.0.0.2_days=-1;21;7;;"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PerfData, RelaysAreSeparatedByOneBlank) {
    char dest[256] = "";
    size_t used = appendperfdata(dest, sizeof dest, 0, "a", 1000, -2, 21, 7);
    used = appendperfdata(dest, sizeof dest, used, "b", 2000, 30, 21, 7);
    EXPECT_EQ(std::string(dest), "a_time=1.000s;;;0 b_time=2.000s;;;0 b_days=30;21;7;;");
}

// An item that does not fit whole is left out: the engine never reads
// half a label or a value without its thresholds.
TEST(PerfData, AnItemThatDoesNotFitIsLeftOutWhole) {
    for (size_t size = 1; size <= 60; ++size) {
        char dest[64] = "";
        size_t used = appendperfdata(dest, size, 0, "relay", 1000, 30, 21, 7);
        std::string got(dest);
        EXPECT_EQ(used, got.size()) << size;
        EXPECT_TRUE(got.empty() || got == "relay_time=1.000s;;;0" ||
                    got == "relay_time=1.000s;;;0 relay_days=30;21;7;;")
            << size << ": " << got;
    }
}

}  // namespace
