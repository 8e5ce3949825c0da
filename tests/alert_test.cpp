// The alert program's run on address files of its own, against the scripted
// peer on 127.0.0.1:25 in the private network. The address command is
// replaced through the popen seam; its text is checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <set>
#include <cstdlib>
#include <thread>
#include <ostream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "EmailAlert.h"
#include "base64text.h"
#include "peer.h"
#include "quillo.h"
#include "relays.h"
#include "privatenet.h"
#include "seams.h"
#include "tcpstuff.h"

// The program's main, renamed in the test build.
int emailalert_program_main(int argc, char** argv);

namespace {

// A run connects to this port as long as the address file has no SMTP PORT line, so the scripted
// peer has to listen here.
constexpr uint16_t kSmtpPort = 25;
constexpr char kAddressCommand[] = "ifconfig net0|awk '/inet addr/{FS=\"[: ]*\";$0=$0;print $4;exit}'";
constexpr char kSender[] = "emailalert@localhost";  // the build's default sender
// Ends with its line feed, so tests append further lines directly behind it.
const std::string kServerLine = "SMTP: 127.0.0.1\n";

struct Outcome {
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> transcripts;  // one per connection
    std::chrono::steady_clock::duration took;  // runalert's own time
};

// The text between a transcript's `before` and the next `after`.
std::string between(const std::string& t, const std::string& before, const std::string& after) {
    size_t at = t.find(before);
    if (at == std::string::npos) return "<none>";
    at += before.size();
    // When `after` does not follow, find returns npos and the count becomes huge, so substr gives
    // the rest of the transcript.
    return t.substr(at, t.find(after, at) - at);
}
std::string recipient(const std::string& t) { return between(t, "rcpt to:<", ">\r\n"); }
std::string subject(const std::string& t) { return between(t, "\r\nSubject: ", "\r\n"); }
// Skips to the DATA command first, then takes the first line after the blank line that ends the
// headers. The transcript must have reached DATA: otherwise find yields npos and substr throws
// std::out_of_range, so callers check the number of transcripts beforehand.
std::string bodyline(const std::string& t) { return between(t.substr(t.find("data\r\n")), "\r\n\r\n", "\r\n"); }

class AlertRun : public ::testing::Test {
protected:
    void SetUp() override {
        NEEDS_PRIVATE_NET();
        seams::reset();
        seams::popenreplacement = "printf '10.9.8.7\\n'";
        setreplytimeout(10000);
        setroundwaits(1, 4, 10000);  // rounds after 1, 2, 4, 4, ... ms
        char dir[] = "/tmp/emailalert-alert-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        path = folder + "/mail_addr";
    }
    void TearDown() override {
        seams::reset();
        setreplytimeout(0);
        setroundwaits(-1, -1, -1);
        if (!folder.empty()) {
            unlink(path.c_str());
            rmdir(folder.c_str());
        }
    }
    void write(const std::string& content) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    // The file's relays read as a run reads them, for a test that then
    // makes their records what no file may (a token without TLS).
    bool loadfile() {
        char line[kLineBytes];
        configurationmessage message;
        int n = 0;
        bool loaded = loadrelays(path.c_str(), line, &n, &message) == 0;
        closeaddressfile();
        EXPECT_TRUE(loaded) << message.detailed;
        return loaded;
    }
    Outcome run(const char* argument, std::vector<Script> scripts) {
        ScriptedPeer peer(kSmtpPort, std::move(scripts));
        EXPECT_TRUE(peer.listening());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        int status = runalert(argument, path.c_str());
        auto took = std::chrono::steady_clock::now() - start;
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return {status, out, err, peer.finish(), took};
    }
    Outcome rungood(const char* argument, int sessions = 4) {
        return run(argument, std::vector<Script>(static_cast<size_t>(sessions), GoodSession()));
    }
    std::string folder;
    std::string path;
};

// The three mails an argument can select: one that begins with "test" gives the test mail, one
// that reads as the number 65793 the CPU1 alert, and the rest the CPU2 alert.
enum class Mode { kTest, kCpu1, kCpu2 };

struct ArgumentCase {
    // Becomes part of the test's name, so googletest wants it unique and made of letters, digits
    // and underscores.
    const char* name;
    const char* argument;
    Mode mode;
};
// googletest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct, pointers included.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class Argument : public AlertRun, public ::testing::WithParamInterface<ArgumentCase> {};

// Runs the whole program path for one argument and reads the chosen mail back from the SMTP
// dialogue. Standard output must stay empty, since it is where the address file's failures are
// reported.
TEST_P(Argument, SelectsTheMail) {
    write(kServerLine + "MAIL ADDRESS: ops@example.net\n");
    Outcome r = rungood(GetParam().argument);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.transcripts.size(), 1u);
    const std::string& t = r.transcripts[0];
    EXPECT_EQ(recipient(t), "ops@example.net");
    EXPECT_EQ(between(t, "mail from:<", ">\r\n"), kSender);
    if (GetParam().mode == Mode::kTest) {
        EXPECT_EQ(subject(t), "Address Test");
        EXPECT_EQ(bodyline(t), "This mail only used to test if the address is right");
    } else {
        EXPECT_EQ(subject(t), "CPU Fan is damaged");
        std::string cpu = GetParam().mode == Mode::kCpu1 ? "CPU1" : "CPU2";
        // MatchesRegex must match the whole line. Month, day, hour, minute and second have no
        // leading zeros, seconds go up to 60 for a leap second, and two blanks separate the time
        // from the address. The dots of the address are escaped so that they match only dots.
        EXPECT_THAT(bodyline(t), ::testing::MatchesRegex(
                                     "Alert: [0-9]{4}-([1-9]|1[0-2])-([1-9]|[12][0-9]|3[01]) ([0-9]|1[0-9]|2[0-3]):"
                                     "([0-9]|[1-5][0-9]):([0-9]|[1-5][0-9]|60)  10\\.9\\.8\\.7 The Fan of " +
                                     cpu + " had stoped"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Argument,
    ::testing::Values(ArgumentCase{"test", "test", Mode::kTest}, ArgumentCase{"testing", "testing", Mode::kTest},
                      ArgumentCase{"test123", "test123", Mode::kTest},
                      ArgumentCase{"CapitalTest", "Test", Mode::kCpu2}, ArgumentCase{"TEST", "TEST", Mode::kCpu2},
                      ArgumentCase{"tes", "tes", Mode::kCpu2}, ArgumentCase{"Cpu1", "65793", Mode::kCpu1},
                      ArgumentCase{"Cpu1AfterBlanks", "  65793", Mode::kCpu1},
                      ArgumentCase{"Cpu1WithSign", "+65793", Mode::kCpu1},
                      ArgumentCase{"Cpu1ThenLetters", "65793x", Mode::kCpu1},
                      ArgumentCase{"NextCode", "65794", Mode::kCpu2},
                      ArgumentCase{"HexIsNotRead", "0x10101", Mode::kCpu2}, ArgumentCase{"Zero", "0", Mode::kCpu2},
                      ArgumentCase{"Word", "fan", Mode::kCpu2}, ArgumentCase{"NoArgument", "", Mode::kCpu2},
                      ArgumentCase{"DigitsBeyondAnyInteger", "99999999999999999999999965793", Mode::kCpu2},
                      // One dash is no option of the program's: the monitor's word, as before.
                      ArgumentCase{"NegativeCode", "-5", Mode::kCpu2}, ArgumentCase{"DashV", "-v", Mode::kCpu2},
                      ArgumentCase{"DashHelp", "-help", Mode::kCpu2}),
    [](const auto& info) { return std::string(info.param.name); });

struct FileCase {
    const char* name;
    std::string content;
    // Compared as a list, so order and repeats count: an address given twice must get two mails.
    std::vector<std::string> recipients;  // the mails, in order
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class AddressFile : public AlertRun, public ::testing::WithParamInterface<FileCase> {};

// The recipients are taken from the transcripts, one for each connection. The good sessions let
// the first attempt succeed, so a retry cannot blur the count.
TEST_P(AddressFile, OneMailPerRecipientLineInOrder) {
    write(GetParam().content);
    Outcome r = rungood("test");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> got;
    for (const std::string& t : r.transcripts) got.push_back(recipient(t));
    EXPECT_EQ(got, GetParam().recipients);
}

// 44 letters and the 12 characters of "@example.net". Behind the 14 characters of "MAIL ADDRESS: "
// this makes a line of 70, longer than the 59 that are read as one piece.
const std::string kAddress56 = std::string(44, 'a') + "@example.net";  // 56 characters

INSTANTIATE_TEST_SUITE_P(
    Lines, AddressFile,
    ::testing::Values(
        FileCase{"OnlyTheServerLine", kServerLine, {}},
        FileCase{"TwoRecipients", kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\n", {"a@x", "b@x"}},
        FileCase{"CrLfLines", "SMTP: 127.0.0.1\r\nMAIL ADDRESS: a@x\r\nMAIL ADDRESS: b@x\r\n", {"a@x", "b@x"}},
        FileCase{"NoBlanksAtAll", "SMTP:127.0.0.1\nMAILADDRESS:a@x\n", {"a@x"}},
        FileCase{"TabsAndRunsOfBlanks", "SMTP:\t  127.0.0.1\nMAIL \t ADDRESS:\t\t a@x\n", {"a@x"}},
        FileCase{"SmallLettersOrLeadingBlankSkipped",
                 kServerLine + "mail address: a@x\n MAIL ADDRESS: b@x\nMAIL ADDRESS: c@x", {"c@x"}},
        FileCase{"FirstOfTwoAddresses", kServerLine + "MAIL ADDRESS: a@x b@x\n", {"a@x"}},
        FileCase{"OtherLinesSendNothing",
                 kServerLine + "MAIL ADDRESS: a@x\n\n# b@x\nMAIL ADDRESS:   \nMAIL ADDRESS: c@x\n", {"a@x", "c@x"}},
        FileCase{"SameAddressTwice", kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: a@x\n", {"a@x", "a@x"}},
        FileCase{"RecipientLineCutAt59", kServerLine + "MAIL ADDRESS: " + kAddress56 + "\nMAIL ADDRESS: b@x\n",
                 {kAddress56.substr(0, 45), "b@x"}},
        FileCase{"ServerLineCutAt79", "SMTP: 127.0.0.1" + std::string(64, ' ') + "MAIL ADDRESS: a@x\n", {"a@x"}},
        FileCase{"ShortFormOfTheServerAddress", "SMTP: 127.1\nMAIL ADDRESS: a@x\n", {"a@x"}},
        FileCase{"ServerTokenIsWhatFollowsTheBlanks", "SMTP: 127.0.0.1 ignored words\nMAIL ADDRESS: a@x\n",
                 {"a@x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlertRun, AddressCommandRunsOnceAndItsLineFeedIsDropped) {
    write(kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\n");
    Outcome r = rungood("65793");
    EXPECT_EQ(seams::popened, std::vector<std::string>{kAddressCommand});
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the address command's child is reaped within the run";
    ASSERT_EQ(r.transcripts.size(), 2u);
    // Every mail of a run carries the same time and address.
    EXPECT_EQ(bodyline(r.transcripts[0]), bodyline(r.transcripts[1]));
    EXPECT_NE(bodyline(r.transcripts[0]).find("  10.9.8.7 The Fan"), std::string::npos);
}

// One output of the address command and the piece of the alert text it must lead to.
struct CommandCase {
    const char* name;
    const char* command;  // run in place of the address command
    std::string shown;    // what stands between the time text and "The Fan"
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class AddressOutput : public AlertRun, public ::testing::WithParamInterface<CommandCase> {};

// The replacement set here overrides the one from SetUp, and the argument "1" selects the CPU2
// alert. The expected text includes the blanks on both sides of the address, so an empty address
// can be told from a missing one.
TEST_P(AddressOutput, BecomesTheMachineAddress) {
    seams::popenreplacement = GetParam().command;
    write(kServerLine + "MAIL ADDRESS: a@x\n");
    Outcome r = rungood("1");
    EXPECT_EQ(r.err, "");  // what the command says of a missing ifconfig stays out of standard error
    ASSERT_EQ(r.transcripts.size(), 1u);
    std::string body = bodyline(r.transcripts[0]);
    EXPECT_THAT(body, ::testing::MatchesRegex("Alert: [0-9-]+ [0-9:]+ .*The Fan of CPU2 had stoped"));
    // The time text holds one blank; what follows it up to "The Fan" is the address's part.
    size_t date = body.find(' ', std::string("Alert: ").size());
    // Worked on "Alert: 2030-1-2 3:4:5  10.0.0. The Fan": the search starts at 7, the blank after
    // the date is at 15 and the one after the time at 21. The text from 21 up to "The Fan" is "
    // 10.0.0. ", with both leading blanks and the trailing one.
    size_t time = body.find(' ', date + 1);
    size_t fan = body.find("The Fan");
    // Checked before the subtraction below, which would give a meaningless length from npos.
    ASSERT_NE(fan, std::string::npos);
    EXPECT_EQ(body.substr(time, fan - time), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, AddressOutput,
    ::testing::Values(CommandCase{"Nothing", "true", "   "},
                      CommandCase{"NineteenBytesAtMost", "printf '123456789012345678901234\\n'",
                                  "  123456789012345678 "},
                      CommandCase{"LastCharacterDroppedEvenWithoutLineFeed", "printf '10.0.0.1'", "  10.0.0. "},
                      CommandCase{"CommandMissing", "exec /nonexistent/ifconfig", "   "},
                      CommandCase{"ComplaintsAndNoAddress", "echo 'net0: error fetching interface information' >&2",
                                  "   "}),
    [](const auto& info) { return std::string(info.param.name); });

// An address file that must stop the run, and the complaint it must give.
struct FailureCase {
    const char* name;
    // A plain C string, so it cannot carry a NUL byte. Cases that need one, a file mode or a very
    // long line have nullptr here too and are written in the test body, chosen by name.
    const char* content;  // nullptr: no file at all
    // Holds {path} where the message names the file, since the temporary folder's name is known
    // only at run time.
    std::string out;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const std::string kNoServer = "No SMTP server on the first line of {path}\n";
// Builds the complaint around the rejected token, which the program quotes as it stood in the
// file.
std::string NotAnAddress(const std::string& token) {
    return "The SMTP server \"" + token +
           "\" on the first line of {path} is not an address or a host name: it must be a dotted IPv4 address "
           "such as 192.0.2.25, an IPv6 address such as 2001:db8::25, or a host name such as smtp.example.com\n";
}
constexpr char kSecret[] = "s3cret pass";  // never in any message
// 32 pairs, that is 64 hex digits, and so well formed: a case that uses it has to fail for some
// other reason than the pin's form.
constexpr char kPin[] = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
constexpr char kNearForm[] =
    " reads like a setting but is none: a setting begins the line with SMTP in capital letters, a blank, the key "
    "and a colon, such as SMTP TLS: starttls\n";
const std::string kNearLine = std::string("Line 2 of {path}") + kNearForm;
// "SMTP" and 55 blanks fill exactly 59 characters, so a reader working in pieces of 59 would see
// the key's first word alone and find "TLS: yes" in the next piece. The case keeps a pointer from
// c_str(), which stays valid because this string lives as long as the program.
const std::string kBehindBlanks = "SMTP: 127.0.0.1\nSMTP" + std::string(55, ' ') + "TLS: yes\nMAIL ADDRESS: a@x\n";
const std::string kPinWithoutTls = std::string("SMTP: 127.0.0.1\nSMTP CERT SHA256: ") + kPin + "\nMAIL ADDRESS: a@x\n";
// Complete apart from the file's mode: the password comes with a login and with TLS, so the
// permission check is what must stop the run.
const std::string kWithSecret = "SMTP: 127.0.0.1\nSMTP TLS: starttls\nSMTP LOGIN: ops\nSMTP PASSWORD: s3cret pass\n"
                                "MAIL ADDRESS: a@x\n";

class Configuration : public AlertRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Configuration, StopsBeforeAnyMailWith255) {
    if (GetParam().content != nullptr) write(GetParam().content);
    if (std::string(GetParam().name) == "PasswordInAFileOthersRead") {
        write(kWithSecret);
        chmod(path.c_str(), 0644);
    }
    if (std::string(GetParam().name) == "SettingsLineTooLong")
        write("SMTP: 127.0.0.1\nSMTP CA FILE: /" + std::string(1100, 'x') + "\nMAIL ADDRESS: a@x\n");
    // A NUL ends the line for strlen; the bytes after it, and the next line, must not join the value.
    if (std::string(GetParam().name) == "NulInAPasswordLine") {
        write(std::string("SMTP: 127.0.0.1\nSMTP TLS: starttls\nSMTP LOGIN: ops\nSMTP PASSWORD: s3cret pass\0junk\n"
                          "MAIL ADDRESS: a@x\n", 101));
        chmod(path.c_str(), 0600);
    }
    if (std::string(GetParam().name) == "NulInAPinLine")
        write(std::string("SMTP: 127.0.0.1\nSMTP TLS: starttls\nSMTP CERT SHA256: ", 53) + kPin + std::string("\0\n", 2) +
              "SMTP CERT SHA256:\nMAIL ADDRESS: a@x\n");
    Outcome r = rungood("test");
    EXPECT_EQ(r.status, -1);
    std::string out = GetParam().out;
    for (size_t at; (at = out.find("{path}")) != std::string::npos;) out.replace(at, 6, path);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
    EXPECT_TRUE(r.transcripts.empty());
    EXPECT_EQ(seams::popened.size(), 1u);  // the address command has run all the same
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the address command's child is reaped within the run";
}

// Most files are sound but for one fault, and the full message is compared, including line
// numbers, which count from 1 with the server line as the first. 65536 is one above the largest
// port, and its key is written with a tab, which counts as a blank. The pin with colons out of
// step still has 64 digits, so counting digits alone would accept it: "A:BCD" holds the same four
// as "AB:CD".
INSTANTIATE_TEST_SUITE_P(
    Failures, Configuration,
    ::testing::Values(FailureCase{"Missing", nullptr, "Can not open special file\n"},
                      FailureCase{"Empty", "", "The is empty\n"},
                      FailureCase{"NoServerToken", "SMTP:   \nMAIL ADDRESS: a@x\n", kNoServer},
                      FailureCase{"ServerLineInSmallLetters", "smtp: 127.0.0.1\nMAIL ADDRESS: a@x\n", kNoServer},
                      FailureCase{"ServerWithAPort", "SMTP: 127.0.0.1:25\nMAIL ADDRESS: a@x\n",
                                  NotAnAddress("127.0.0.1:25")},
                      FailureCase{"ServerNameWithAnUnderscore", "SMTP: mail_relay.example.net\nMAIL ADDRESS: a@x\n",
                                  NotAnAddress("mail_relay.example.net")},
                      FailureCase{"UnknownSetting",
                                  "SMTP: 127.0.0.1\nMAIL ADDRESS: a@x\nSMTP PASSWRD: s3cret pass\n",
                                  "Line 3 of {path} has an unknown setting \"SMTP PASSWRD\": the settings are SMTP "
                                  "PORT, SMTP TLS, SMTP LOGIN, SMTP PASSWORD, SMTP CA FILE, SMTP CERT SHA256 and "
                                  "the SMTP OAUTH2 lines of EmailAlert(8)\n"},
                      FailureCase{"PortZero", "SMTP: 127.0.0.1\nSMTP PORT: 0\nMAIL ADDRESS: a@x\n",
                                  "Line 2 of {path}: SMTP PORT must be a number from 1 to 65535\n"},
                      FailureCase{"PortTooLarge", "SMTP: 127.0.0.1\nSMTP\tPORT:65536\nMAIL ADDRESS: a@x\n",
                                  "Line 2 of {path}: SMTP PORT must be a number from 1 to 65535\n"},
                      FailureCase{"TlsValueUnknown", "SMTP: 127.0.0.1\nSMTP TLS: yes\n",
                                  "Line 2 of {path}: SMTP TLS must be off, starttls or tls\n"},
                      FailureCase{"KeyTwice", "SMTP: 127.0.0.1\nSMTP PORT: 25\nMAIL ADDRESS: a@x\nSMTP PORT: 587\n",
                                  "Line 4 of {path} gives SMTP PORT a second time (first on line 2): keep one\n"},
                      FailureCase{"PasswordWithoutLogin",
                                  "SMTP: 127.0.0.1\nSMTP TLS: tls\nSMTP PASSWORD: s3cret pass\n",
                                  "{path} has SMTP PASSWORD on line 3 but no SMTP LOGIN: give both, or neither\n"},
                      FailureCase{"LoginWithoutTls", "SMTP: 127.0.0.1\nSMTP LOGIN: ops\nSMTP PASSWORD: s3cret pass\n",
                                  "{path} has SMTP LOGIN without TLS, and a password never crosses a plain "
                                  "connection: add SMTP TLS: starttls (or tls, for a relay that speaks TLS from the "
                                  "first byte)\n"},
                      FailureCase{"PasswordInAFileOthersRead", nullptr,  // kWithSecret, mode 0644: see the fixture
                                  "{path} holds SMTP PASSWORD and others may read or write it: chmod 600 {path}\n"},
                      FailureCase{"CaFileMissing",
                                  "SMTP: 127.0.0.1\nSMTP TLS: starttls\nSMTP CA FILE: /nonexistent/ca.pem\n",
                                  "Line 3 of {path}: SMTP CA FILE /nonexistent/ca.pem cannot be read: No such file "
                                  "or directory\n"},
                      FailureCase{"PinNotSixtyFourDigits", "SMTP: 127.0.0.1\nSMTP TLS: tls\nSMTP CERT SHA256: AB:CD\n",
                                  "Line 3 of {path}: SMTP CERT SHA256 must be the certificate's SHA-256 as 64 hex "
                                  "digits, as openssl x509 -noout -fingerprint -sha256 prints it\n"},
                      FailureCase{"SettingsLineTooLong", nullptr,  // see the fixture
                                  "Line 2 of {path} is longer than 1023 characters\n"},
                      FailureCase{"NulInAPasswordLine", nullptr,  // see the fixture
                                  "Line 4 of {path} holds a NUL byte: a settings line is text, SMTP KEY: VALUE\n"},
                      FailureCase{"NulInAPinLine", nullptr,  // see the fixture
                                  "Line 3 of {path} holds a NUL byte: a settings line is text, SMTP KEY: VALUE\n"},
                      FailureCase{"SettingInSmallLetters", "SMTP: 127.0.0.1\nsmtp tls: starttls\nMAIL ADDRESS: a@x\n",
                                  kNearLine.c_str()},
                      FailureCase{"SettingInMixedLetters", "SMTP: 127.0.0.1\nSmtp Tls: starttls\n", kNearLine.c_str()},
                      FailureCase{"SettingAfterABlank", "SMTP: 127.0.0.1\n SMTP TLS: starttls\n", kNearLine.c_str()},
                      FailureCase{"SettingWithAnUnderscore", "SMTP: 127.0.0.1\nSMTP_TLS: starttls\n",
                                  kNearLine.c_str()},
                      FailureCase{"SettingWithAHyphen", "SMTP: 127.0.0.1\nSMTP-PORT: 25\n", kNearLine.c_str()},
                      FailureCase{"SettingOnTheServerLine", "SMTP: 127.0.0.1 SMTP TLS: starttls\nMAIL ADDRESS: a@x\n",
                                  "The first line of {path} holds a setting after the SMTP server: give each setting "
                                  "a line of its own, SMTP KEY: VALUE\n"},
                      // Judged from the whole line, not from its first piece of 59 characters.
                      FailureCase{"SettingBehindFiftyFiveBlanks", kBehindBlanks.c_str(),
                                  "Line 2 of {path}: SMTP TLS must be off, starttls or tls\n"},
                      FailureCase{"PinWithoutTls", kPinWithoutTls.c_str(),
                                  "Line 2 of {path}: SMTP CERT SHA256 needs SMTP TLS: starttls or tls\n"},
                      FailureCase{"CaFileThatIsNoFile", "SMTP: 127.0.0.1\nSMTP TLS: starttls\nSMTP CA FILE: /dev/zero\n",
                                  "Line 3 of {path}: SMTP CA FILE /dev/zero holds no certificate in PEM form: name a "
                                  "bundle of \"-----BEGIN CERTIFICATE-----\" blocks, such as "
                                  "/etc/ssl/certs/ca-certificates.crt\n"},
                      FailureCase{"PinWithColonsOutOfStep", "SMTP: 127.0.0.1\nSMTP TLS: tls\nSMTP CERT SHA256: "
                                  "A:BCD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\n",
                                  "Line 3 of {path}: SMTP CERT SHA256 must be the certificate's SHA-256 as 64 hex "
                                  "digits, as openssl x509 -noout -fingerprint -sha256 prints it\n"},
                      // The rest of a misspelt password line is never quoted.
                      FailureCase{"PasswordKeyWithoutItsColon", "SMTP: 127.0.0.1\nSMTP PASSWORD Tr0ub4dor:3\n",
                                  "Line 2 of {path} has an unknown setting that begins with SMTP PASSWORD: it must "
                                  "read SMTP PASSWORD: followed by the password\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing, empty or unreadable file keeps its one line on standard
// output, and standard error says what the path lacks and where the
// example is. Other failures say all on their one line.
struct MendCase {
    const char* name;
    const char* content;  // nullptr: no file; "/": the path is a directory
    const char* out;
    const char* err;      // after "{path}: "
};
void PrintTo(const MendCase& c, std::ostream* os) { *os << c.name; }

class UnusableFile : public AlertRun, public ::testing::WithParamInterface<MendCase> {};

TEST_P(UnusableFile, NamesPathReasonAndExampleOnStandardError) {
    const MendCase& c = GetParam();
    if (c.content != nullptr && std::string(c.content) == "/")
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    else if (c.content != nullptr)
        write(c.content);
    Outcome r = rungood("test");
    rmdir(path.c_str());
    EXPECT_EQ(r.status, -1);
    std::string out = c.out;
    if (out.find("{path}") != std::string::npos) out.replace(out.find("{path}"), 6, path);
    EXPECT_EQ(r.out, out);
    if (c.err[0] == '\0') {
        EXPECT_EQ(r.err, "");
        return;
    }
    std::string mend = path + ": " + c.err + " (the example is /";
    EXPECT_EQ(r.err.substr(0, mend.size()), mend);
    EXPECT_THAT(r.err, testing::EndsWith("/examples/mail_addr.example)\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UnusableFile,
    ::testing::Values(MendCase{"Missing", nullptr, "Can not open special file\n", "No such file or directory"},
                      MendCase{"Empty", "", "The is empty\n", "the file is empty"},
                      MendCase{"Directory", "/", "The is empty\n", "Is a directory"},
                      MendCase{"NoServer", "SMTP:\nMAIL ADDRESS: a@x\n", kNoServer.c_str(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Under systemd, a standard stream that JOURNAL_STREAM names takes each
// line with its priority, and says more than the bare message can.
TEST_F(AlertRun, ConfigurationFailureGoesToTheJournalWithItsPriority) {
    // The capture has to come first: it points standard output at a temporary file, and the fstat
    // below must see that file's device and inode.
    testing::internal::CaptureStdout();
    struct stat st {};
    ASSERT_EQ(fstat(STDOUT_FILENO, &st), 0);
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream connected to the journal. Naming
    // the capture file this way makes the program take its standard output for the journal.
    std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", named.c_str(), 1);
    int status = runalert("test", path.c_str());  // never written: no such file
    // Removed before anything is checked, so that later tests in this process get plain messages
    // without a priority.
    unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(status, -1);
    // "<3>" is the syslog priority for an error, in the prefix form the journal reads. The path
    // and the system's reason are what this message adds to the bare one in the Missing case.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "<3>Can not open special file " + path + ": No such file or directory\n");
}

// A self-signed certificate, as a CA file must hold one.
constexpr char kCertificate[] = "-----BEGIN CERTIFICATE-----\nMIIBejCCASGgAwIBAgIUH78k1qJVifGGt7tpDNV5hjSsh4MwCgYIKoZIzj0EAwIw\nEjEQMA4GA1UEAwwHdGVzdC1jYTAgFw0yNjEyMTkwNTE1MTJaGA8yMTI2MTEyNTA1\nMTUxMlowEjEQMA4GA1UEAwwHdGVzdC1jYTBZMBMGByqGSM49AgEGCCqGSM49AwEH\nA0IABJKwcn7fd8wR51EpIkDU45azRZ0SJxS/9O5sEnrQhvh3e9YEvhDauVDa+T7J\nDl3lO5Vhtk5VhNvWeDedsIlcAIyjUzBRMB0GA1UdDgQWBBSj82snqb3mO888eqHY\nKiwzCEQ+mTAfBgNVHSMEGDAWgBSj82snqb3mO888eqHYKiwzCEQ+mTAPBgNVHRMB\nAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIDtdURf9HRQomPKWav3orkBfej1n\nDN0Ao9r73XgtbmsGAiBv792cU3FnR9Dgc/yXMpzwUn0a6Tr9xAl4kZXlwDec0g==\n-----END CERTIFICATE-----\n";

// Settings lines stand anywhere after the server line, are read whole
// (what a piece reader would take for a line of its own among them too) and
// never yield a recipient.
TEST_F(AlertRun, SettingsLinesAreNoRecipients) {
    setroundwaits(-1, -1, 0);  // no rounds: given up at once
    // A CA file whose name puts "MAIL ADDRESS:" at the start of the line's
    // second piece of 59 characters.
    std::string prefix = "SMTP CA FILE:   " + folder + "/ca";
    // The fill makes the line reach 59 characters with the blank before MAIL. With a folder name
    // of 28 characters, the prefix is 16 + 28 + 3 = 47, so 11 letters and one blank complete the
    // first piece. The three blanks after the colon in the prefix must be the same as in the line
    // written below, or the count is off.
    std::string cafile = folder + "/ca" + std::string(59 - prefix.size() - 1, 'x') + " MAIL ADDRESS: evil@x.pem";
    FILE* f = std::fopen(cafile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kCertificate, f);
    std::fclose(f);
    // Spelling variants are mixed in on purpose: two blanks inside a key, none after its colon,
    // and a carriage return at the end of the CA line that must not become part of the file name.
    write(kServerLine + "MAIL ADDRESS: a@x\nSMTP  PORT:25\nSMTP TLS: starttls\nSMTP CA FILE:   " + cafile +
          "\r\nMAIL ADDRESS: b@x\n");
    // The relay answers the greeting command but lists no STARTTLS, so the required TLS cannot
    // begin. Four such connections serve two recipients with two attempts each.
    Script nostarttls = {Say("220 ready\r\n"), Hear(), Say("250 relay\r\n")};
    Outcome r = run("test", std::vector<Script>(4, nostarttls));
    // TearDown's rmdir would fail with this file still in the folder.
    unlink(cafile.c_str());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err,
              "EmailAlert: gave up on a@x: the relay offers no STARTTLS\n"
              "EmailAlert: gave up on b@x: the relay offers no STARTTLS\n");
}

TEST_F(AlertRun, GivenUpRecipientsReportedOnStandardErrorOnly) {
    write(kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\n");
    // A 5yz greeting is a permanent failure, so after its two attempts the recipient is given up
    // without waiting for a round.
    Script refuse = {Say("554 go away\r\n")};
    Outcome r = run("test", {refuse, refuse, refuse, refuse});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.transcripts.size(), 4u);  // two attempts for each recipient
    EXPECT_EQ(r.err,
              "EmailAlert: gave up on a@x: server replied \"554 go away\"\n"
              "EmailAlert: gave up on b@x: server replied \"554 go away\"\n");
    EXPECT_TRUE(seams::sleeps.empty());  // the pause between attempts is zero
}

// A temporary refusal of the first connection is made good by the second attempt within the same
// pass, so nothing is reported and no round is needed. The first transcript has no recipient
// because the 421 came as the greeting.
TEST_F(AlertRun, SecondAttemptDelivers) {
    write(kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\n");
    Outcome r = run("test", {{Say("421 busy\r\n")}, GoodSession(), GoodSession()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.transcripts.size(), 3u);
    EXPECT_EQ(recipient(r.transcripts[1]), "a@x");
    EXPECT_EQ(recipient(r.transcripts[2]), "b@x");
}

TEST_F(AlertRun, OneRecipientGivenUpMakesTheStatusOne) {
    write(kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\nMAIL ADDRESS: c@x\n");
    Script refuse = {Say("554 go away\r\n")};
    // The scripts follow the file: one connection for a@x, two refused ones for b@x, then c@x. A
    // recipient given up must not keep the later ones from getting their mail.
    Outcome r = run("test", {GoodSession(), refuse, refuse, GoodSession()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "EmailAlert: gave up on b@x: server replied \"554 go away\"\n");
    ASSERT_EQ(r.transcripts.size(), 4u);
    EXPECT_EQ(recipient(r.transcripts[3]), "c@x");
}

TEST_F(AlertRun, NoServerListeningStillWorksThroughEveryLine) {
    setroundwaits(-1, -1, 0);  // no rounds: given up at once
    write(kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\n");
    testing::internal::CaptureStderr();
    int status = runalert("test", path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(seams::sleeps.size(), 8u);  // two recipients, two mails each, two connection attempts each
    EXPECT_EQ(err,
              "EmailAlert: gave up on a@x: no connection could be made to 127.0.0.1 port 25: Connection refused\n"
              "EmailAlert: gave up on b@x: no connection could be made to 127.0.0.1 port 25: Connection refused\n");
}

// Recipients whose mails failed temporarily are tried again in rounds, in
// file order; those that fail permanently are given up at once.
struct RoundCase {
    // Part of the test's name, with googletest's usual limits on characters.
    const char* name;
    std::vector<Script> scripts;            // the connections, in order
    std::vector<std::string> connections;   // the recipient of each connection that got as far as RCPT
    int status;
    std::string err;
};
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.name; }

class Rounds : public AlertRun, public ::testing::WithParamInterface<RoundCase> {};

// Checks which recipient each connection was for. That sequence shows the order of the pass and
// the rounds, which the status and the messages alone would not.
TEST_P(Rounds, DeferredThenDeliveredOrGivenUp) {
    write(kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\n");
    Outcome r = run("test", GetParam().scripts);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.err, GetParam().err);
    std::vector<std::string> got;
    for (const std::string& t : r.transcripts) got.push_back(recipient(t));
    EXPECT_EQ(got, GetParam().connections);
}

// A 4yz greeting counts as temporary and defers the recipient to the rounds.
const Script kBusy = {Say("421 4.7.0 busy\r\n")};
// A 5yz greeting counts as permanent, so the recipient is dropped after the attempts of that pass
// or round.
const Script kRefuse = {Say("554 5.7.1 go away\r\n")};
// Gets as far as RCPT before the temporary refusal, so unlike kBusy it leaves the recipient's
// address in the transcript. The last Hear() takes what the program still sends after the 450.
Script Greylisted() {
    return {Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear(), Say("250 ok\r\n"), Hear(),
            Say("450 4.2.0 Greylisted\r\n"), Hear()};
}

// Each pass or round makes up to two attempts per recipient. In the greylisting case the first
// pass uses three connections (a, a, b), rounds 1 and 2 two each for a, and in round 3 the second
// attempt delivers: 3 + 2 + 2 + 2 = 9. In the last case round 1 meets a busy relay and then a 554,
// and that final reply turns the recipient from deferred to given up.
INSTANTIATE_TEST_SUITE_P(
    Runs, Rounds,
    ::testing::Values(
        RoundCase{"BusyRelayDeliversInRoundOne",
                  {kBusy, kBusy, kBusy, kBusy, GoodSession(), GoodSession()},
                  {"<none>", "<none>", "<none>", "<none>", "a@x", "b@x"}, 0, ""},
        RoundCase{"GreylistedUntilTheThirdRound",
                  {Greylisted(), Greylisted(), GoodSession(), Greylisted(), Greylisted(), Greylisted(),
                   Greylisted(), Greylisted(), GoodSession()},
                  {"a@x", "a@x", "b@x", "a@x", "a@x", "a@x", "a@x", "a@x", "a@x"}, 0, ""},
        RoundCase{"PermanentGivenUpAtOnceTemporaryDeliveredLater",
                  {kRefuse, kRefuse, Greylisted(), Greylisted(), GoodSession()},
                  {"<none>", "<none>", "b@x", "b@x", "b@x"}, 1,
                  "EmailAlert: gave up on a@x: server replied \"554 5.7.1 go away\"\n"},
        RoundCase{"PermanentInARoundGivenUpThen",
                  {kBusy, kBusy, GoodSession(), kBusy, kRefuse},
                  {"<none>", "<none>", "b@x", "<none>", "<none>"}, 1,
                  "EmailAlert: gave up on a@x: server replied \"554 5.7.1 go away\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlertRun, RoundsEndAtTheDeadlineWithTheLastReason) {
    seams::fakeclock = true;  // the pass and the dialogues take no time on the run's clock
    setroundwaits(50, 1000, 70);  // round 1 after 25-50 ms; round 2, 50 ms or more later, past 70 ms
    write(kServerLine + "MAIL ADDRESS: a@x\n");
    // The fourth connection answers with a different text, so the report can be seen to quote the
    // latest failure and not the first. The good session at the end must stay unused: round 2
    // would wait at least half of 100 ms, and 25 + 50 is past the deadline of 70.
    Outcome r = run("test", {kBusy, kBusy, kBusy, Script{Say("452 4.3.1 queue full\r\n")}, GoodSession()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.transcripts.size(), 4u);  // the first pass and round 1, two attempts each
    EXPECT_EQ(r.err, "EmailAlert: gave up on a@x: server replied \"452 4.3.1 queue full\"\n");
}

// Lets the relay take the whole mail and refuse it at the end, so the headers of each transfer are
// on record. Two fail in the first pass and round 1 delivers the third.
TEST_F(AlertRun, EveryTransferOfAMailCarriesTheSameDateAndMessageId) {
    write(kServerLine + "MAIL ADDRESS: a@x\n");
    Script dot451 = GoodSession();
    // Turns a good session into one that fails after the dot line, by exchanging the reply that
    // begins with "250 2.0.0". The other steps stay as they are, so the dialogue still carries the
    // full mail.
    for (Step& step : dot451)
        if (step.kind == Step::kSay && step.text.rfind("250 2.0.0", 0) == 0) step.text = "451 4.3.0 try again\r\n";
    Outcome r = run("test", {dot451, dot451, GoodSession(), GoodSession()});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.transcripts.size(), 3u);  // the first pass's two, round 1's one
    for (const char* name : {"\r\nDate: ", "\r\nMessage-ID: "}) {
        std::string first = between(r.transcripts[0], name, "\r\n");
        EXPECT_NE(first, "<none>");
        EXPECT_EQ(between(r.transcripts[1], name, "\r\n"), first) << name;
        EXPECT_EQ(between(r.transcripts[2], name, "\r\n"), first) << name;
    }
}

// The rounds' wait: the first nanosleep of the run, which stands for all.
void StopInTheWait(int signal = SIGTERM) {
    // The hook runs from within the wait, so the stop arrives at a known point of the run and not
    // after a guessed delay. The signal goes to the test process itself, because runalert runs
    // inside it.
    seams::onnanosleep = [signal] {
        seams::onnanosleep = nullptr;
        kill(getpid(), signal);
    };
}

TEST_F(AlertRun, StopDuringTheWaitGivesUpEveryDeferredRecipient) {
    setroundwaits(600000, 600000, 3600000);  // a wait of ten minutes, which the stop must end
    write(kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\nMAIL ADDRESS: c@x\n");
    StopInTheWait();
    Outcome r = run("test", {kBusy, kBusy, GoodSession(), kBusy, kBusy});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.transcripts.size(), 5u);
    EXPECT_EQ(r.err,
              "EmailAlert: gave up on a@x: stopped before a further attempt; the last: server replied \"421 4.7.0 "
              "busy\"\n"
              "EmailAlert: gave up on c@x: stopped before a further attempt; the last: server replied \"421 4.7.0 "
              "busy\"\n");
}

// A stop while the relay holds a reply ends the dialogue at once, not at the
// reply's deadline, and every recipient not yet delivered is named, those of
// the file not yet read too.
struct StopCase {
    const char* name;
    // Sends the signal from the peer's side at a chosen step, then stays silent, so the program is
    // waiting for a reply when the stop reaches it.
    Script script;   // the first connection's; the relay signals during it
    std::string err;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopDuring : public AlertRun, public ::testing::WithParamInterface<StopCase> {};

// The relay stalls for 20 s after the signal, the reply deadline is a
// minute: a run that ended within 10 s was ended by the stop (which takes
// kStopCheckMs at most), not by the relay or the deadline.
TEST_P(StopDuring, EndsTheRunAndNamesEveryone) {
    setreplytimeout(60000);
    write(kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\n");
    Outcome r = run("test", {GetParam().script, GoodSession(), GoodSession()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.transcripts.size(), 1u);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_LT(r.took, std::chrono::seconds(10)) << "the stop ended the wait for the reply";
}

// The first was tried: its last failure says what the stop cut short.
const std::string kBothStopped =
    "EmailAlert: gave up on a@x: stopped before a further attempt; the last: no reply from the server (connection "
    "closed or timed out)\n"
    "EmailAlert: gave up on b@x: stopped before a further attempt\n";

INSTANTIATE_TEST_SUITE_P(
    Stops, StopDuring,
    ::testing::Values(
        // The pause lets the client see its connection made before the stop comes: it waits for the greeting.
        StopCase{"StalledGreeting", {Pause(100), Signal(SIGTERM), Stall(20000)}, kBothStopped},
        StopCase{"StalledHeloReply", {Say("220 ready\r\n"), Hear(), Signal(SIGINT), Stall(20000)}, kBothStopped},
        StopCase{"AfterTheDotLine",
                 {Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear(), Say("250 ok\r\n"), Hear(),
                  Say("250 ok\r\n"), Hear(), Say("354 go\r\n"), HearData(), Signal(SIGHUP), Stall(20000)},
                 "EmailAlert: gave up on a@x: stopped while the relay was answering; it may have arrived\n"
                 "EmailAlert: gave up on b@x: stopped before a further attempt\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlertRun, IgnoredStopSignalStaysIgnored) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    // The action must be in place before the run starts, because the run is expected to notice
    // that the signal is ignored and leave it so. The former action is kept for restoring.
    sigaction(SIGHUP, &ignore, &before);  // as nohup leaves it
    write(kServerLine + "MAIL ADDRESS: a@x\n");
    StopInTheWait(SIGHUP);
    Outcome r = run("test", {kBusy, kBusy, GoodSession()});
    struct sigaction after {};
    // One call does both: it restores the former action and hands back the one the run left in
    // force, which is then compared.
    sigaction(SIGHUP, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    // The hangup came during the wait and changed nothing, so round 1 still took place.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.transcripts.size(), 3u);  // delivered in round 1
}

// A mail whose dot line never got a reply may be at the relay: three
// transfers at most, the first pass's two and round 1's one, all one mail.
TEST_F(AlertRun, UnconfirmedMailSentThreeTimesAtMost) {
    write(kServerLine + "MAIL ADDRESS: a@x\n");
    // The peer hears the whole mail and then closes the connection without a reply, so the sender
    // cannot know whether the mail was accepted.
    Script lost = {Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear(), Say("250 ok\r\n"), Hear(),
                   Say("250 ok\r\n"), Hear(), Say("354 go\r\n"), HearData(), Hangup()};
    // Six such sessions are on offer but three are used. Round 1 stops after one transfer instead
    // of its usual two attempts, as the limit counts transfers over the whole run.
    Outcome r = run("test", std::vector<Script>(6, lost));
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.transcripts.size(), 3u);
    EXPECT_EQ(r.err,
              "EmailAlert: gave up on a@x: no reply to the end of the mail (connection closed or timed out); "
              "sent 3 times without a reply, so not again: the relay may have it\n");
    // The same date and identifier in all transfers let a receiver recognise repeated copies as
    // one mail.
    for (const char* name : {"\r\nDate: ", "\r\nMessage-ID: "})
        for (const std::string& t : r.transcripts) EXPECT_EQ(between(t, name, "\r\n"), between(r.transcripts[0], name, "\r\n"));
}

// In a round, a relay that takes no mail at all is not asked again for the
// recipients after the first: they wait for the next round.
TEST_F(AlertRun, RoundSparesARelayThatIsDown) {
    write(kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\nMAIL ADDRESS: c@x\n");
    std::vector<Script> scripts(8, kBusy);  // the first pass's six, round 1's two for a
    // Round 2 finds the relay up again and serves all three in file order. Had round 1 asked for
    // b@x and c@x as well, it would have used up these sessions and the list below would differ.
    for (int i = 0; i < 3; ++i) scripts.push_back(GoodSession());
    Outcome r = run("test", scripts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got;
    for (const std::string& t : r.transcripts) got.push_back(recipient(t));
    EXPECT_EQ(got, (std::vector<std::string>{"<none>", "<none>", "<none>", "<none>", "<none>", "<none>", "<none>",
                                             "<none>", "a@x", "b@x", "c@x"}));
}

// The first attempt dates the mail: a relay that greylists it at RCPT gets
// the time the alert was raised in every transfer.
TEST_F(AlertRun, MailDatedByItsFirstAttempt) {
    seams::fakeclock = true;  // the wall clock moves with the run's, by the rounds' waits alone
    setroundwaits(4400, 4400, 10000);  // round 1 2.2 s later at least: another Date, were it the round's
    write(kServerLine + "MAIL ADDRESS: a@x\n");
    std::time_t before = std::time(nullptr);
    Outcome r = run("test", {Greylisted(), Greylisted(), GoodSession()});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.transcripts.size(), 3u);
    char expected[kDateBytes];
    maildate(before, expected, sizeof expected);
    EXPECT_EQ(between(r.transcripts[2], "\r\nDate: ", "\r\n"), expected);
    EXPECT_EQ(between(r.transcripts[0], "\r\nDate: ", "\r\n"), "<none>");  // greylisted before DATA
}

// Round k waits between half its nominal length and the whole, drawn from
// the kernel's random source, and never past the deadline.
struct WaitCase {
    const char* name;
    // Counted from 1; the nominal wait doubles with it until it reaches the longest.
    int round;
    // Time left until the run's deadline, which can cut the range short.
    long long leftms;
    unsigned long long random;
    // -1 stands for a round that no longer fits before the deadline.
    long long wait;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// Tests the drawing of waits by itself. It derives from the plain googletest class and not from
// AlertRun, since it needs neither a peer nor an address file.
class RoundWait : public ::testing::TestWithParam<WaitCase> {
protected:
    void SetUp() override {
        seams::reset();
        // The expected numbers hold for the built-in waits, so these must be in force here: 60
        // seconds at first, doubling up to 300.
        setroundwaits(-1, -1, -1);
    }
    void TearDown() override { seams::reset(); }
};

TEST_P(RoundWait, WithinItsBounds) {
    // Replaces the kernel's random source by the case's number, which makes the result exact.
    seams::fixrandom = true;
    seams::randomvalue = GetParam().random;
    EXPECT_EQ(drawroundwait(GetParam().round, GetParam().leftms), GetParam().wait);
}

// More than the longest wait, so the deadline plays no part in the cases that use it.
constexpr long long kHour = 3600000;
// The draw falls between half and whole, ends included, with the random number taken modulo the
// size of that range. Round 1 has 30000 to 60000, that is 30001 values, so 30000 gives the longest
// and 30001 wraps to the shortest. Round 4 would be 480000 but is capped at 300000. With 45000
// left the range ends there, so 15001 wraps. With 60000 left round 2 has a single value, and with
// 59999 even its half does not fit.
INSTANTIATE_TEST_SUITE_P(
    Draws, RoundWait,
    ::testing::Values(WaitCase{"FirstShortest", 1, kHour, 0, 30000}, WaitCase{"FirstLongest", 1, kHour, 30000, 60000},
                      WaitCase{"FirstWrapsAround", 1, kHour, 30001, 30000},
                      WaitCase{"SecondShortest", 2, kHour, 0, 60000}, WaitCase{"SecondLongest", 2, kHour, 60000, 120000},
                      WaitCase{"ThirdLongest", 3, kHour, 120000, 240000}, WaitCase{"FourthShortest", 4, kHour, 0, 150000},
                      WaitCase{"FourthLongest", 4, kHour, 150000, 300000}, WaitCase{"TenthLongest", 10, kHour, 150000, 300000},
                      WaitCase{"CutToTheDeadline", 1, 45000, 15000, 45000},
                      WaitCase{"CutToTheDeadlineWrapsAround", 1, 45000, 15001, 30000},
                      WaitCase{"HalfJustFits", 2, 60000, 12345, 60000}, WaitCase{"HalfDoesNotFit", 2, 59999, 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the real random source, as fixrandom is left off. Among 30001 possible waits 200 draws
// rarely meet, so about 199 different ones are expected and the bound of 150 leaves ample room for
// chance.
TEST_F(RoundWait, RunsWakeAtTimesOfTheirOwn) {
    std::set<long long> seen;
    for (int i = 0; i < 200; ++i) {
        long long wait = drawroundwait(1, kHour);
        EXPECT_GE(wait, 30000);
        EXPECT_LE(wait, 60000);
        seen.insert(wait);
    }
    EXPECT_GT(seen.size(), 150u);
}

TEST_F(AlertRun, RecipientsBeyondTheDeferredTableGivenUpAtOnce) {
    setroundwaits(600000, 600000, 3600000);
    std::string content = kServerLine;
    for (int i = 1; i <= 101; ++i) content += "MAIL ADDRESS: r" + std::to_string(i) + "@x\n";
    write(content);
    StopInTheWait();
    testing::internal::CaptureStderr();
    int status = runalert("test", path.c_str());  // nobody listens: every mail fails temporarily
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    std::string expected =
        "EmailAlert: gave up on r101@x: no connection could be made to 127.0.0.1 port 25: Connection refused; not kept "
        "for a later round: 100 recipients wait already\n";
    for (int i = 1; i <= 100; ++i)
        expected += "EmailAlert: gave up on r" + std::to_string(i) +
                    "@x: stopped before a further attempt; the last: no connection could be made to 127.0.0.1 port 25: "
                    "Connection refused\n";
    EXPECT_EQ(err, expected);
}

// Settings of a single request with the number of connections and the pauses they must lead to.
struct RetryCase {
    const char* name;
    int32_t retries;
    int32_t interval;
    size_t attempts;
    std::vector<unsigned> pauses;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retries : public AlertRun, public ::testing::WithParamInterface<RetryCase> {};

// Calls alert_mail directly, without an address file. The number of attempts is the retries plus
// one, with a negative number counting as zero, and here even a permanent 554 is retried.
TEST_P(Retries, AttemptsAndPauses) {
    const RetryCase& c = GetParam();
    // Zeroes the fields not set below, so the request has no leftovers from the stack.
    alert_request request{};
    std::snprintf(request.to, sizeof request.to, "a@x");
    std::snprintf(request.server, sizeof request.server, "127.0.0.1");
    std::snprintf(request.subject, sizeof request.subject, "s");
    std::snprintf(request.text, sizeof request.text, "t");
    request.retries = c.retries;
    request.interval = c.interval;
    // Eight sessions are more than the largest case uses, so an attempt too many would be counted
    // and not lost.
    ScriptedPeer peer(kSmtpPort, std::vector<Script>(8, Script{Say("554 no\r\n")}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(alert_mail(&request), 1);
    // Ends the capture and drops the text; the messages are checked in other tests.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(peer.finish().size(), c.attempts);
    // Pauses lie between attempts and not after the last one: four attempts have three of them. An
    // interval of zero or less leaves no sleep at all.
    EXPECT_EQ(seams::sleeps, c.pauses);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, Retries,
    ::testing::Values(RetryCase{"None", 0, 5, 1, {}}, RetryCase{"Negative", -2, 5, 1, {}},
                      RetryCase{"ThreeWithFiveSeconds", 3, 5, 4, {5, 5, 5}},
                      RetryCase{"NegativeIntervalNeverWaits", 1, -1, 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a retry allowed, a first success must still end the matter after one connection. Subject
// and text are left empty, which does not prevent delivery.
TEST_F(AlertRun, DeliveredRequestReturnsZero) {
    alert_request request{};
    std::snprintf(request.to, sizeof request.to, "a@x");
    std::snprintf(request.server, sizeof request.server, "127.0.0.1");
    request.retries = 1;
    ScriptedPeer peer(kSmtpPort, {GoodSession()});
    EXPECT_EQ(alert_mail(&request), 0);
    // The caller's request is not used as the counter, so it can be sent again with the same
    // settings.
    EXPECT_EQ(request.retries, 1);
    EXPECT_EQ(peer.finish().size(), 1u);
}

// Where a mail goes when the first relay fails: on to the second at once
// after a failure that is the relay's (before MAIL FROM, or a 4yz after it);
// the attempt ends after a 5yz to the mail or a dot line without a reply.
constexpr uint16_t kSecondPort = 2526;

struct FallbackCase {
    const char* name;
    // Played on each connection to the first relay, while the second would accept the mail.
    Script first;           // every connection to the first relay
    size_t firstcount;      // connections the first relay gets
    size_t secondcount;     // and the second
    int status;
};
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class Fallback : public AlertRun, public ::testing::WithParamInterface<FallbackCase> {};

// Builds a relay that gives `replies` good answers after its greeting and then fails with `reply`:
// 0 fails the greeting command, 1 MAIL FROM, 2 RCPT, 3 DATA and 4 the dot line. The value must
// stay within 0 to 4, the number of good answers in the table. With 2, the script accepts the
// greeting command and MAIL FROM, hears RCPT and refuses it.
Script FailingAt(int replies, const char* reply) {
    Script script = {Say("220 ready\r\n")};
    const char* good[] = {"250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"};
    for (int i = 0; i < replies; ++i) script.insert(script.end(), {Hear(), Say(good[i])});
    // After four good replies the last one was 354, so the next thing to come is the whole mail up
    // to its dot line and not a single command.
    script.push_back(replies == 4 ? HearData() : Hear());
    script.push_back(Say(reply));
    script.push_back(Hear());  // QUIT
    return script;
}

TEST_P(Fallback, MovesOnOnlyAfterTheRelaysOwnFailures) {
    const FallbackCase& c = GetParam();
    // The port belongs to the SMTP line above it: the first relay stays on 25 and the second gets
    // 2526. Both have the same address, so the port alone tells them apart.
    write(kServerLine + "SMTP: 127.0.0.1\nSMTP PORT: 2526\nMAIL ADDRESS: a@x\n");
    // Two good sessions, so that a second copy of the mail would be seen as a second connection.
    ScriptedPeer second(kSecondPort, {GoodSession(), GoodSession()});
    ASSERT_TRUE(second.listening());
    Outcome r = run("test", std::vector<Script>(4, c.first));
    std::vector<std::string> taken = second.finish();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.transcripts.size(), c.firstcount);
    EXPECT_EQ(taken.size(), c.secondcount);
    // Guards the index below in the cases where the second relay must stay untouched.
    if (c.secondcount > 0) {
        EXPECT_EQ(recipient(taken[0]), "a@x");
    }
}

// Counts of 1 and 1 mean that the mail moved on within the same attempt and was delivered. Counts
// of 2 and 0 mean that both attempts went to the first relay and ended there. Without a reply to
// the dot line the first relay gets 3: two in the first pass and one in round 1.
INSTANTIATE_TEST_SUITE_P(
    Failures, Fallback,
    ::testing::Values(FallbackCase{"Greeting421", kBusy, 1, 1, 0},
                      FallbackCase{"Greeting554", kRefuse, 1, 1, 0},
                      FallbackCase{"HeloRefused", FailingAt(0, "550 no\r\n"), 1, 1, 0},
                      FallbackCase{"MailFrom451", FailingAt(1, "451 4.3.0 later\r\n"), 1, 1, 0},
                      FallbackCase{"Rcpt450", FailingAt(2, "450 4.2.1 later\r\n"), 1, 1, 0},
                      FallbackCase{"Data452", FailingAt(3, "452 4.3.1 full\r\n"), 1, 1, 0},
                      FallbackCase{"Dot451", FailingAt(4, "451 4.3.0 later\r\n"), 1, 1, 0},
                      // The next relay would refuse it too, or bounce it later.
                      FallbackCase{"MailFrom550", FailingAt(1, "550 5.7.1 no\r\n"), 2, 0, 1},
                      FallbackCase{"Rcpt550", FailingAt(2, "550 5.1.1 no such user\r\n"), 2, 0, 1},
                      FallbackCase{"Dot554", FailingAt(4, "554 5.6.0 refused\r\n"), 2, 0, 1},
                      // It may be queued: never a copy through another relay; three transfers in all.
                      FallbackCase{"DotWithoutReply",
                                   Script{Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear(), Say("250 ok\r\n"),
                                          Hear(), Say("250 ok\r\n"), Hear(), Say("354 go\r\n"), HearData(), Hangup()},
                                   3, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// While another relay remains, a refused connection hands the mail on at
// once: one attempt, no pause. The relay found down is passed over by the
// later recipients of the pass.
TEST_F(AlertRun, RefusedRelayHandsTheMailOnWithoutAPause) {
    write("SMTP: 127.0.0.1\nSMTP PORT: 2531\n" + kServerLine + "MAIL ADDRESS: a@x\nMAIL ADDRESS: b@x\n");
    Outcome r = rungood("test", 2);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.transcripts.size(), 2u);
    EXPECT_EQ(recipient(r.transcripts[1]), "b@x");
    EXPECT_TRUE(seams::sleeps.empty());
}

// The given-up reason names each relay's last failure.
TEST_F(AlertRun, GivenUpReasonNamesEveryRelay) {
    write(kServerLine + "SMTP: 127.0.0.1\nSMTP PORT: 2527\nMAIL ADDRESS: a@x\n");
    setroundwaits(1, 1, 0);  // no round
    Outcome r = run("test", std::vector<Script>(4, kBusy));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "EmailAlert: gave up on a@x: 127.0.0.1: server replied \"421 4.7.0 busy\"; 127.0.0.1: no "
                     "connection could be made to 127.0.0.1 port 2527: Connection refused\n");
}

// A new round begins with the first relay again: one found down in the
// pass is tried first once more, and takes the mail.
TEST_F(AlertRun, RoundBeginsWithTheFirstRelayAgain) {
    write(kServerLine + "SMTP: 127.0.0.1\nSMTP PORT: 2528\nMAIL ADDRESS: a@x\n");
    ScriptedPeer second(2528, {Greylisted(), Greylisted(), GoodSession()});
    ASSERT_TRUE(second.listening());
    Outcome r = run("test", {kBusy, kBusy, GoodSession()});
    std::vector<std::string> taken = second.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.transcripts.size(), 3u) << "round 1 went past the first relay";
    EXPECT_EQ(recipient(r.transcripts[2]), "a@x");
    EXPECT_EQ(taken.size(), 2u);
}

// A mail whose dot line got no reply is transferred 3 times at most in
// all, whichever relays took the transfers: here the first relay's one,
// then the second's two while the first is busy.
TEST_F(AlertRun, UnconfirmedTransfersCountedPerMailOverTheRelays) {
    write(kServerLine + "SMTP: 127.0.0.1\nSMTP PORT: 2529\nMAIL ADDRESS: a@x\n");
    Script lost = {Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear(), Say("250 ok\r\n"), Hear(),
                   Say("250 ok\r\n"), Hear(), Say("354 go\r\n"), HearData(), Hangup()};
    ScriptedPeer second(2529, {lost, lost, GoodSession(), GoodSession()});
    ASSERT_TRUE(second.listening());
    Outcome r = run("test", {lost, kBusy, kBusy, GoodSession()});
    std::vector<std::string> taken = second.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_NE(r.err.find("sent 3 times without a reply, so not again"), std::string::npos) << r.err;
}

// Each relay logs in with the token of its own source: the first relay's
// login takes the first file's token, and when it defers the mail the
// second relay's takes the second's.
TEST_F(AlertRun, EachRelayLogsInWithItsOwnToken) {
    write(kServerLine + "SMTP: 127.0.0.1\nSMTP PORT: 2530\nMAIL ADDRESS: a@x\n");
    const char* tokens[] = {"token-of-the-first-relay", "token-of-the-second-relay"};
    std::string files[2];
    ASSERT_TRUE(loadfile());
    for (int r = 0; r < 2; ++r) {
        files[r] = folder + "/token" + std::to_string(r);
        FILE* f = std::fopen(files[r].c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%s\n", tokens[r]);
        std::fclose(f);
        chmod(files[r].c_str(), 0600);
        relaysettings* relay = relayrecord(r);
        std::snprintf(relay->smtp.login, sizeof relay->smtp.login, "ops");
        relay->oauth.settings.source = kOauthFile;
        std::snprintf(relay->oauth.settings.tokenfile, sizeof relay->oauth.settings.tokenfile, "%s",
                      files[r].c_str());
        preparerelay(r);
    }
    Script login = {Say("220 ready\r\n"), Hear(), Say("250-relay\r\n250 AUTH XOAUTH2\r\n"), Hear(),
                    Say("334 \r\n"), Hear(), Say("235 ok\r\n"), Hear()};
    Script deferring = login;
    deferring.insert(deferring.end(), {Say("451 4.3.0 later\r\n"), Hear()});
    Script taking = login;
    taking.insert(taking.end(), {Say("250 ok\r\n"), Hear(), Say("250 ok\r\n"), Hear(), Say("354 go\r\n"),
                                 HearData(), Say("250 queued\r\n"), Hear(), Say("221 bye\r\n")});
    ScriptedPeer first(kSmtpPort, {deferring});
    ScriptedPeer second(2530, {taking});
    alert_request request{};
    std::snprintf(request.to, sizeof request.to, "a@x");
    mailstamp stamp{};
    int unconfirmed = 0;
    bool down = false;
    EXPECT_EQ(attemptmail(&request, &stamp, &unconfirmed, &down), ::Outcome::kDelivered) << mailreason();
    std::vector<std::string> sent[] = {first.finish(), second.finish()};
    for (int r = 0; r < 2; ++r) {
        ASSERT_EQ(sent[r].size(), 1u);
        std::string xoauth = between(sent[r][0], "auth XOAUTH2\r\n", "\r\n");
        EXPECT_EQ(base64text::decoded(xoauth), std::string("user=ops\x01" "auth=Bearer ") + tokens[r] + "\x01\x01") << r;
    }
    forgetrelays();
    for (const std::string& file : files) unlink(file.c_str());
}

// A token endpoint that fails a recipient fails the others alike: one
// fetch for the pass, and the later recipients are deferred with its
// reason without asking again. The endpoint here takes the connection and
// closes it, so that each fetch is one connection it sees.
TEST_F(AlertRun, OneTokenFetchForThePass) {
    write(kServerLine + "MAIL ADDRESS: a@x\n");
    ScriptedPeer endpoint(2531, {Script{}, Script{}, Script{}, Script{}, Script{}, Script{}});
    ASSERT_TRUE(endpoint.listening());
    ASSERT_TRUE(loadfile());
    relaysettings* relay = relayrecord(0);
    std::snprintf(relay->smtp.login, sizeof relay->smtp.login, "ops");
    relay->oauth.settings.source = kOauthMicrosoft;
    std::snprintf(relay->oauth.settings.tokenurl, sizeof relay->oauth.settings.tokenurl,
                  "https://127.0.0.1:2531/t/oauth2/v2.0/token");
    preparerelay(0);
    ScriptedPeer smtp(kSmtpPort, {GoodSession()});
    testing::internal::CaptureStderr();
    for (const char* to : {"a@x", "b@x", "c@x"}) {
        alert_request request{};
        std::snprintf(request.to, sizeof request.to, "%s", to);
        request.retries = 1;
        EXPECT_NE(alert_mail(&request), kDelivered);
        EXPECT_NE(std::string(mailreason()).find("token endpoint 127.0.0.1: "), std::string::npos) << mailreason();
    }
    testing::internal::GetCapturedStderr();
    forgetrelays();
    EXPECT_EQ(endpoint.finish().size(), 1u) << "each recipient asked the endpoint";
    EXPECT_EQ(smtp.finish().size(), 0u);
    newround();
}

// An operator who runs the program at a terminal sees each deferral there
// as it happens, with its reason and the time of the next attempt; a run
// whose standard error is no terminal keeps it to syslog.
TEST_F(AlertRun, ATerminalSeesEachDeferralAsItHappens) {
    write(kServerLine + "MAIL ADDRESS: a@x\n");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(terminal, STDERR_FILENO);
    int status = 0;
    {
        ScriptedPeer peer(kSmtpPort, {kBusy, kBusy, GoodSession()});
        status = runalert("test", path.c_str());
        peer.finish();
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(terminal);
    char seen[1024] = "";
    fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t n = read(master, seen, sizeof seen - 1);
    close(master);
    EXPECT_EQ(status, 0);
    ASSERT_GT(n, 0);
    seen[n] = '\0';
    EXPECT_THAT(std::string(seen), ::testing::MatchesRegex(
                                       "EmailAlert: deferred a@x: server replied \"421 4\\.7\\.0 busy\"; next attempt in [0-9]+ s, "
                                       "at [0-9]+:[0-9]+:[0-9]+\r?\n"));
}

// Help and version: these exact arguments run nothing else.
struct OptionCase {
    const char* name;
    const char* argument;
    std::string out;  // the start of standard output
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// Needs no address file and no peer, as the options must return before either is used.
class Option : public ::testing::TestWithParam<OptionCase> {
protected:
    void SetUp() override { seams::reset(); }
    void TearDown() override { seams::reset(); }
};

TEST_P(Option, PrintsAndExitsZeroWithoutRunningAnything) {
    // main takes char* and not const char*, so the name and the argument are held in writable
    // storage.
    char program[] = "EmailAlert";
    std::string argument = GetParam().argument;
    // Ends with a null pointer, as the language promises for argv[argc]; argument parsers may rely
    // on it.
    char* argv[] = {program, argument.data(), nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = emailalert_program_main(2, argv);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status, 0);
    // Compares only as many characters as the case gives, so the rest of the help text can change
    // freely.
    EXPECT_EQ(out.substr(0, GetParam().out.size()), GetParam().out);
    EXPECT_TRUE(seams::popened.empty());  // no address command, and so no mail either
}

const std::string kUsageStart = "Usage: EmailAlert CODE\n";

// An argument that begins with "--" and is no option is refused before
// anything runs: no address command, no file, no mail; a single dash or
// a word still selects a mail.
TEST(UnknownOption, RefusedWithAUsageLine) {
    seams::reset();
    for (const char* given : {"--bogus", "--chek", "--dry-run", "--helpme", "--HELP", "--vers", "--"}) {
        char program[] = "EmailAlert";
        std::string argument = given;
        char* argv[] = {program, argument.data(), nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = emailalert_program_main(2, argv);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "EmailAlert: no such option " + argument +
                      "\nUsage: EmailAlert CODE | test | --check | --help | --version\n");
        EXPECT_EQ(status & 0xff, 255) << given;
        EXPECT_TRUE(seams::popened.empty()) << given;
    }
    seams::reset();
}

// The version comes from the same macro as in the build, so a new version needs no change here.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Option,
    ::testing::Values(OptionCase{"ShortHelp", "-h", kUsageStart}, OptionCase{"LongHelp", "--help", kUsageStart},
                      OptionCase{"Version", "--version", std::string("EmailAlert ") + EMAILALERT_VERSION + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
