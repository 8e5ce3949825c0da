// The mail submission against a scripted SMTP peer on 127.0.0.1:25 in the
// private network; every byte the client sends is compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base64text.h"
#include "peer.h"
#include "privatenet.h"
#include "quillo.h"
#include "seams.h"
#include "tcpstuff.h"

namespace {

constexpr uint16_t kSmtpPort = 25;
constexpr char kServer[] = "127.0.0.1";
constexpr char kFrom[] = "alert@example.org";
constexpr char kTo[] = "ops@example.net";

// The client's lines of one dialogue, with the arguments the tests use.
const std::string kHelo = "helo alerthost.example.org\r\n";
const std::string kMail = "mail from:<alert@example.org>\r\n";
const std::string kRcpt = "rcpt to:<ops@example.net>\r\n";
const std::string kData = "data\r\n";
// Builds the header block in the order and spelling expected on the wire, up to the blank line
// before the body. Date and Message-ID are placeholders, so a transcript has to pass through
// normalized() before it is compared with this.
std::string header(const std::string& from, const std::string& to, const std::string& subject) {
    return "X-Sender: " + from + "\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n" +
           "To: " + to + "\r\nFrom: " + from + "\r\nSubject: " + subject + "\r\nX-Mailer: <quillo>\r\n" +
           "Date: <date>\r\nMessage-ID: <id>\r\n\r\n";
}

// The Date and Message-ID lines vary with the time and the process: a value
// of the right form is replaced by a placeholder, so that the rest of the
// transcript is compared byte for byte. A value of another form stays and
// makes the comparison fail.
constexpr char kDateForm[] =
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}";
constexpr char kMessageIdForm[] = "<[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9a-f]{16}@[A-Za-z0-9.-]+>";

// Every value of the header line `name` in a transcript.
std::vector<std::string> values(const std::string& transcript, const std::string& name) {
    std::vector<std::string> found;
    // The CR LF in front ties the name to the start of a line, so that "Date: " inside a subject
    // is not taken for the header. A header on the very first line of a transcript is not found.
    const std::string key = "\r\n" + name + ": ";
    for (size_t at = transcript.find(key); at != std::string::npos; at = transcript.find(key, at)) {
        at += key.size();
        // On a line without its CR LF, find() gives npos; the length is then still larger than the
        // rest, and substr() clips it to the end of the transcript.
        found.push_back(transcript.substr(at, transcript.find("\r\n", at) - at));
    }
    return found;
}

std::string withplaceholder(std::string t, const std::string& name, const char* form, const char* placeholder) {
    const std::string key = "\r\n" + name + ": ";
    // The search goes on from the start of the value, past the key just found, so the loop ends
    // even where a value is left unreplaced.
    for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at)) {
        at += key.size();
        // May be npos for a line that was cut off; substr() and replace() both clip the length, so
        // the partial value is still held against the form.
        size_t end = t.find("\r\n", at);
        if (::testing::Value(t.substr(at, end - at), ::testing::MatchesRegex(form))) t.replace(at, end - at, placeholder);
    }
    return t;
}

std::string normalized(const std::string& transcript) {
    return withplaceholder(withplaceholder(transcript, "Date", kDateForm, "<date>"), "Message-ID", kMessageIdForm,
                           "<id>");
}

// Every Message-ID of a transcript, without its angle brackets.
std::vector<std::string> messageids(const std::string& transcript) {
    std::vector<std::string> ids;
    // Takes off the first and the last character without looking at them: "<1.2.3.ab@host>"
    // becomes "1.2.3.ab@host".
    for (const std::string& v : values(transcript, "Message-ID")) ids.push_back(v.substr(1, v.size() - 2));
    return ids;
}

// What goes out after the 354 for the default text "x\ny": the LF becomes CR LF, the last line
// gets a CR LF of its own, and the dot line ends the data.
const std::string kMessage = header(kFrom, kTo, "Fan") + "x\r\ny\r\n.\r\n";
const std::string kQuit = "quit\r\n";
// Strings of one source file are initialised in the order of their definitions, so this one has to
// stay below the parts it joins.
const std::string kWhole = kHelo + kMail + kRcpt + kData + kMessage + kQuit;

// What both ends saw of one delivery: the value Send() returned, 1 for a mail delivered and 0 for
// a failure, and the peer's record, already normalized when it comes from deliver().
struct Outcome {
    int result;
    std::vector<std::string> transcripts;  // one per connection
};

// The relay record a test hands mail submission: TLS, a login and a
// password, all else as a file without settings has it.
smtprelay& testrelay(int tls, const char* login, const char* password) {
    // Static, so that the address passed to userelay() stays valid after the return. The
    // assignment below clears what an earlier test set, such as port or pinned. Every call gives
    // the same object, so two different relays cannot be held at once.
    static smtprelay relay;
    relay = smtprelay{};
    relay.tls = tls;
    // snprintf cuts a value that is longer than its field and still ends it with a NUL.
    std::snprintf(relay.login, sizeof relay.login, "%s", login);
    std::snprintf(relay.password, sizeof relay.password, "%s", password);
    return relay;
}

// Base of the tests that speak to a peer on port 25. The sender keeps its settings and its last
// result outside the fixture, so SetUp() and TearDown() both put the seams back and set the reply
// time-out.
class Submission : public ::testing::Test {
protected:
    void SetUp() override {
        // FAIL() and GTEST_SKIP() return from the function they stand in, so the check has to be
        // made in SetUp() itself and before anything else. gtest then leaves out the test body but
        // still calls TearDown().
        NEEDS_PRIVATE_NET();
        seams::reset();
        setreplytimeout(10000);  // a client that waits for a reply that never comes fails, not hangs
    }
    void TearDown() override {
        seams::reset();
        setreplytimeout(0);
    }
    // Runs one Send() against a peer that lives only for this call. The port is given up on
    // return, so a test can call this several times in a row; each call gets its own scripts,
    // starting again at the first.
    static Outcome deliver(std::vector<Script> scripts, const char* from = kFrom, const char* to = kTo,
                           const char* subject = "Fan", const char* text = "x\ny") {
        ScriptedPeer peer(kSmtpPort, std::move(scripts));
        EXPECT_TRUE(peer.listening());
        int result = Send(kServer, from, to, subject, text);
        // Joins the peer's thread first, so the transcripts are complete, with the bytes that came
        // after the last step of a script.
        std::vector<std::string> transcripts = peer.finish();
        for (std::string& t : transcripts) t = normalized(t);
        return {result, transcripts};
    }
};

// The expected text is spelled out here instead of taken from header() and kWhole: a mistake in
// those helpers would otherwise stand on both sides of the comparison.
TEST_F(Submission, WholeDialogueByteForByte) {
    Outcome o = deliver({GoodSession()});
    EXPECT_EQ(o.result, 1);
    ASSERT_EQ(o.transcripts.size(), 1u);
    EXPECT_EQ(o.transcripts[0],
              "helo alerthost.example.org\r\n"
              "mail from:<alert@example.org>\r\n"
              "rcpt to:<ops@example.net>\r\n"
              "data\r\n"
              "X-Sender: alert@example.org\r\n"
              "Mime-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
              "To: ops@example.net\r\n"
              "From: alert@example.org\r\n"
              "Subject: Fan\r\n"
              "X-Mailer: <quillo>\r\n"
              "Date: <date>\r\n"
              "Message-ID: <id>\r\n"
              "\r\n"
              "x\r\n"
              "y\r\n"
              ".\r\n"
              "quit\r\n");
    // A connection made at the first attempt costs no wait. Compare
    // NobodyListeningCostsTwoAttempts, which expects two.
    EXPECT_TRUE(seams::sleeps.empty());
}

// One dialogue and its expected end. The transcript is in normalized form, with <date> and <id> in
// place of the varying values.
struct DialogueCase {
    const char* name;
    Script script;
    std::string transcript;
    int result;
};
// gtest finds this overload by the type of its argument and names the case with it in messages;
// without it the parameter would be printed as raw bytes.
void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

class Dialogue : public Submission, public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(Dialogue, AcceptsOnlyTheExpectedStatuses) {
    const DialogueCase& c = GetParam();
    Outcome o = deliver({c.script});
    EXPECT_EQ(o.result, c.result);
    // ASSERT leaves the test here when there was no connection or more than one; the index below
    // needs an element.
    ASSERT_EQ(o.transcripts.size(), 1u);
    EXPECT_EQ(o.transcripts[0], c.transcript);
}

// The script of a good dialogue up to a reply, with `reply` in its place.
Script upto(int replies, const std::string& reply) {
    Script good = GoodSession();
    Script s;
    // Counts the replies passed so far. In the good session they are 1 greeting, 2 HELO, 3 MAIL, 4
    // RCPT, 5 DATA, 6 the dot line and 7 QUIT, so upto(4, r) lets the sender pass and answers the
    // recipient with r.
    int said = 0;
    for (const Step& step : good) {
        // The && stops at the first false operand, so said grows only on Say steps; the Hear steps
        // between them are copied uncounted.
        if (step.kind == Step::kSay && ++said == replies) {
            // The script ends with this reply, without a Hangup: the peer then reads until the
            // client closes, which shows whether it still sent anything. An empty reply sends no
            // byte at all and leaves the client waiting for whatever step the caller appends.
            s.push_back(Say(reply));
            return s;
        }
        s.push_back(step);
    }
    return s;
}

// A good dialogue with `reply` in place of the n-th, going on afterwards.
Script with(int n, const std::string& reply) {
    // Keeps the whole session, unlike upto(): with(3, "251 ok\r\n") changes the answer to MAIL
    // FROM and still serves the recipient, the data and the quit. It suits replies after which the
    // client is expected to go on.
    Script s = GoodSession();
    int said = 0;
    for (Step& step : s)
        if (step.kind == Step::kSay && ++said == n) step.text = reply;
    return s;
}

const std::string kLongBanner = [] {
    std::string b;
    // The hyphen after 220 marks a line that others follow. With the last line, which has a blank
    // there, the banner has 61 lines, and the client is expected to give up on it without sending
    // a byte.
    for (int i = 0; i < 60; ++i) b += "220-line " + std::to_string(i) + "\r\n";
    return b + "220 ready\r\n";
}();

// A refused case ends its transcript with the command that was refused; no quit follows it. After
// the 250 to the dot line the mail counts as delivered, so a 421 or a closed connection in answer
// to quit still gives 1.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Dialogue,
    ::testing::Values(
        DialogueCase{"GreetingRefused", upto(1, "421 busy\r\n"), "", 0},
        DialogueCase{"GreetingGarbage", upto(1, "hello there\r\n"), "", 0},
        // A reply cut off by the end of the connection still carries its status.
        DialogueCase{"GreetingCutOffByClose", {Say("220-partial\r\n"), Hangup()}, "", 0},
        DialogueCase{"GreetingDribbled", [] {
                         Script s = GoodSession();
                         // The banner becomes the single line "220 ready", sent as "2", "20 rea"
                         // and "dy\r\n" with 30 ms between the pieces, so the client has to join a
                         // reply, and even its status, from several reads.
                         s[0] = Say("2");
                         s.insert(s.begin() + 1, {Pause(30), Say("20 rea"), Pause(30), Say("dy\r\n")});
                         return s;
                     }(), kWhole, 1},
        DialogueCase{"BannerLongerThanTheLineLimit", with(1, kLongBanner), "", 0},
        DialogueCase{"HeloRefused", upto(2, "550 who are you\r\n"), kHelo, 0},
        DialogueCase{"HeloRepliesOfSeveralLines", with(2, "250-mail\r\n250-PIPELINING\r\n250 8BITMIME\r\n"),
                     kWhole, 1},
        DialogueCase{"LastLineOfStatusAlone", with(2, "250-mail\r\n250\r\n"), kWhole, 1},
        DialogueCase{"SenderRefused", upto(3, "553 no\r\n"), kHelo + kMail, 0},
        DialogueCase{"SenderWillForward", with(3, "251 ok\r\n"), kWhole, 1},
        DialogueCase{"RecipientRefused", upto(4, "550 no such user\r\n"), kHelo + kMail + kRcpt, 0},
        DialogueCase{"RecipientWillForward", with(4, "251 forwarding\r\n"), kWhole, 1},
        DialogueCase{"DataAnsweredWith250", upto(5, "250 ok\r\n"), kHelo + kMail + kRcpt + kData, 0},
        DialogueCase{"MessageRefused", upto(6, "554 spam\r\n"), kHelo + kMail + kRcpt + kData + kMessage, 0},
        DialogueCase{"QuitAnsweredWith421", with(7, "421 going down\r\n"), kWhole, 1},
        DialogueCase{"QuitAnsweredByClosing", [] {
                         // The script reads the quit, sends nothing for it and then closes, so the
                         // client meets the end of the stream where the 221 would be.
                         Script s = upto(7, "");
                         s.push_back(Hangup());
                         return s;
                     }(), kWhole, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct BodyCase {
    const char* name;
    std::string text;
    std::string body;  // what the wire carries between the header and the dot line
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class Body : public Submission, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(Body, ConvertedForTheWire) {
    const BodyCase& c = GetParam();
    // c_str() hands over the text up to its first NUL, so a case can hold any byte but that one.
    Outcome o = deliver({GoodSession()}, kFrom, kTo, "Fan", c.text.c_str());
    EXPECT_EQ(o.result, 1);
    ASSERT_EQ(o.transcripts.size(), 1u);
    EXPECT_EQ(o.transcripts[0], kHelo + kMail + kRcpt + kData + header(kFrom, kTo, "Fan") + c.body + ".\r\n" + kQuit);
}

// The long cases show where a text is cut. Plain characters stop at 9998 bytes. At 9997 bytes an
// LF is still taken and adds CR and LF together, giving 9999, and the b's are dropped. In the last
// case 9995 + 2 = 9997 bytes leave room for one more character, the dot, and both its bytes go
// out, again 9999. The closing CR LF and the dot line come on top.
INSTANTIATE_TEST_SUITE_P(
    Texts, Body,
    ::testing::Values(
        BodyCase{"LineFeedBecomesCrLf", "x\ny", "x\r\ny\r\n"},
        BodyCase{"CrLfStaysOneLineEnd", "x\r\ny", "x\r\ny\r\n"},
        BodyCase{"LoneCrVanishes", "a\rb", "ab\r\n"},
        BodyCase{"LeadingDotsDoubled", ".x\n.y", "..x\r\n..y\r\n"},
        BodyCase{"DotAloneCannotEndTheData", ".", "..\r\n"},
        BodyCase{"InnerDotKept", "a.b", "a.b\r\n"},
        BodyCase{"TrailingLineEndGivesEmptyLastLine", "x\n", "x\r\n\r\n"},
        BodyCase{"EmptyText", "", "\r\n"},
        BodyCase{"OtherBytesPassUnchanged", "\x01\xe9z\x7f", "\x01\xe9z\x7f\r\n"},
        BodyCase{"CutAfter9998Bytes", std::string(12000, 'a'), std::string(9998, 'a') + "\r\n"},
        BodyCase{"CrLfNeverSplitByTheCut", std::string(9997, 'a') + "\nbbb", std::string(9997, 'a') + "\r\n\r\n"},
        BodyCase{"DoubledDotNeverSplitByTheCut", std::string(9995, 'a') + "\n.bbb",
                 std::string(9995, 'a') + "\r\n..\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FieldCase {
    const char* name;
    std::string text;
    int rejected;
};
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class HeaderField : public ::testing::TestWithParam<FieldCase> {};

// As signed char the bytes 0x80 to 0xff are negative, so they fall below the blank just as the
// control characters do: 0xe9 and 0xff are rejected together with tab and 0x1f, while 0x7f is 127
// and passes.
TEST_P(HeaderField, CheckedBySignedComparison) {
    EXPECT_EQ(checkstring(GetParam().text.c_str()), GetParam().rejected);
}

// The LineFeed row is the one that matters most for the protocol: a line end let through in a
// field would start a new SMTP command.
INSTANTIATE_TEST_SUITE_P(
    Bytes, HeaderField,
    ::testing::Values(FieldCase{"Empty", "", 0}, FieldCase{"Printable", "Fan of CPU1 ~!", 0},
                      FieldCase{"Blank", " ", 0}, FieldCase{"Delete", "\x7f", 0}, FieldCase{"Tab", "a\tb", 1},
                      FieldCase{"CarriageReturn", "a\rb", 1}, FieldCase{"LineFeed", "a\nRCPT TO:<x>", 1},
                      FieldCase{"UnitSeparator", "\x1f", 1}, FieldCase{"Latin1", "caf\xe9", 1},
                      FieldCase{"HighestByte", "\xff", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Submission, RejectedFieldMeansNoConnection) {
    // One byte below the blank, one above 0x7f, and a CR LF with a command behind it; each has to
    // stop the mail on its own.
    for (const char* subject : {"tab\there", "caf\xe9", "line\r\nRCPT TO:<x@y>"}) {
        Outcome o = deliver({GoodSession()}, kFrom, kTo, subject);
        EXPECT_EQ(o.result, 0) << subject;
        // An empty list, not a list with one empty string: the peer also records a connection that
        // closed without sending, so this shows that Send() never connected.
        EXPECT_TRUE(o.transcripts.empty()) << subject;
    }
    Outcome bad = deliver({GoodSession()}, kFrom, "ops@example.net\nrcpt to:<x@y>");
    EXPECT_EQ(bad.result, 0);
    EXPECT_TRUE(bad.transcripts.empty());
    // The counterpart of the cases above: 0x7f passes the check, and the same call then delivers.
    Outcome del = deliver({GoodSession()}, kFrom, kTo, "\x7f");
    EXPECT_EQ(del.result, 1);
}

TEST_F(Submission, EmptyRecipientNeverConnects) {
    // As with a rejected field, the mail ends before the connection: there is no entry in the
    // transcripts, not even an empty one.
    Outcome o = deliver({GoodSession()}, kFrom, "");
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(o.transcripts.empty());
}

TEST_F(Submission, EmptySubjectSentAsEmptyHeader) {
    Outcome o = deliver({GoodSession()}, kFrom, kTo, "");
    ASSERT_EQ(o.transcripts.size(), 1u);
    // The header line stays, with its blank after the colon, instead of being left out.
    EXPECT_NE(o.transcripts[0].find("\r\nSubject: \r\n"), std::string::npos);
}

TEST_F(Submission, FieldsCutToOneHundredCharacters) {
    // 120 characters before the @, so the cut at 100 falls inside the local part and neither the @
    // nor the domain is sent. The cut values have to appear alike in the envelope and in the
    // header.
    std::string to = std::string(120, 't') + "@example.net";
    std::string from = std::string(140, 'f');
    std::string subject(150, 's');
    Outcome o = deliver({GoodSession()}, from.c_str(), to.c_str(), subject.c_str());
    ASSERT_EQ(o.transcripts.size(), 1u);
    std::string t100(100, 't'), f100(100, 'f'), s100(100, 's');
    EXPECT_EQ(o.transcripts[0], kHelo + "mail from:<" + f100 + ">\r\nrcpt to:<" + t100 + ">\r\n" + kData +
                                    header(f100, t100, s100) + "x\r\ny\r\n.\r\n" + kQuit);
}

TEST_F(Submission, EmptySenderBecomesLoginAtDomain) {
    seams::fakelogin = "operator";
    Outcome o = deliver({GoodSession()}, "");
    EXPECT_EQ(o.result, 1);
    ASSERT_EQ(o.transcripts.size(), 1u);
    // The login, an @ and the domain of the host's canonical name: example.org, not
    // alerthost.example.org. It stands in MAIL FROM and in the X-Sender and From headers alike.
    std::string from = "operator@example.org";
    EXPECT_EQ(o.transcripts[0],
              kHelo + "mail from:<" + from + ">\r\n" + kRcpt + kData + header(from, kTo, "Fan") + "x\r\ny\r\n.\r\n" + kQuit);
}

TEST_F(Submission, LongLoginCutThenTheSenderCutToItsField) {
    seams::fakelogin = std::string(130, 'l');
    Outcome o = deliver({GoodSession()}, "");
    ASSERT_EQ(o.transcripts.size(), 1u);
    std::string from = std::string(99, 'l') + "@";  // 99 of the login, then the field is full
    // 99 characters and the @ fill the 100 that a field holds, so nothing of the domain fits. MAIL
    // FROM and From must show the same cut.
    EXPECT_NE(o.transcripts[0].find("mail from:<" + from + ">\r\n"), std::string::npos);
    EXPECT_NE(o.transcripts[0].find("\r\nFrom: " + from + "\r\n"), std::string::npos);
}

TEST_F(Submission, EmptySenderWithoutPasswordEntryStopsAfterHelo) {
    seams::nopasswd = true;
    Outcome o = deliver({GoodSession()}, "");
    EXPECT_EQ(o.result, 0);
    ASSERT_EQ(o.transcripts.size(), 1u);
    // The sender is worked out only after the greeting and HELO, so the peer has seen a connection
    // and one command, but no MAIL FROM.
    EXPECT_EQ(o.transcripts[0], kHelo);
}

TEST_F(Submission, SecondSendStartsFromEmptyFields) {
    Outcome first = deliver({upto(1, "554 no\r\n")}, kFrom, kTo, "One", "first text");
    EXPECT_EQ(first.result, 0);
    seams::fakelogin = "operator";
    // Sender, subject and text are all empty this time. Anything left of "One", "first text" or
    // the first sender would show in the full comparison below. The empty text itself goes out as
    // one empty line before the dot line.
    Outcome second = deliver({GoodSession()}, "", kTo, "", "");
    ASSERT_EQ(second.transcripts.size(), 1u);
    EXPECT_EQ(second.transcripts[0], kHelo + "mail from:<operator@example.org>\r\n" + kRcpt + kData +
                                         header("operator@example.org", kTo, "") + "\r\n.\r\n" + kQuit);
}

TEST_F(Submission, NobodyListeningCostsTwoAttempts) {
    // No peer exists here, so the kernel refuses the connection at once. The waits are read from
    // the seam's record, and the reason has to carry the system's own error text.
    EXPECT_EQ(Send(kServer, kFrom, kTo, "Fan", "x"), 0);
    EXPECT_EQ(seams::sleeps, (std::vector<unsigned>{1, 1}));
    EXPECT_STREQ(sendfailure(), "no connection could be made to 127.0.0.1 port 25: Connection refused");
}

TEST_F(Submission, SilentServerEndsAtTheReplyDeadline) {
    // Replaces the 10000 of SetUp(). The peer stays silent for 1000 ms, five times the limit, so
    // the client has to give up first.
    setreplytimeout(200);
    Outcome o = deliver({{Pause(1000)}});
    EXPECT_EQ(o.result, 0);
    EXPECT_STREQ(sendfailure(), "no reply from the server (connection closed or timed out)");
}

// While another relay remains, each step before the mail has the
// readiness's deadline, and a relay that runs out of it is found down; the
// mail's own replies keep the reply time-out. The peer holds each reply far
// longer than the deadline of 300 ms.
struct ReadinessCase {
    const char* name;
    int tls;
    Script script;
    int delivered;
    int down;
};
void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }

class Readiness : public Submission, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(Readiness, EachStepBeforeTheMailWithinItsDeadline) {
    const ReadinessCase& c = GetParam();
    smtprelay& relay = testrelay(c.tls, "", "");
    relay.pinned = 1;
    // Far above the 300 ms of the readiness and above the stall of 40 s. A step that wrongly used
    // this time-out would sit the stall out and miss the bound of 30 s at the end.
    setreplytimeout(60000);
    userelay(&relay, readiness{0, 300});
    auto start = std::chrono::steady_clock::now();
    Outcome o = deliver({c.script});
    auto took = std::chrono::steady_clock::now() - start;
    forgetrelay();
    EXPECT_EQ(o.result, c.delivered) << sendfailure();
    EXPECT_EQ(sendrelaydown(), c.down) << sendfailure();
    // Wide enough for a slow machine, yet below the 40 s of a stall. A client that hangs up ends
    // the peer's Stall step early, so a case that passes does not take the 40 s.
    EXPECT_LT(took, std::chrono::seconds(30));
}

// Ends with the Hear that takes the client's starttls line, so the first step given to
// withstarttls() is the answer to that command.
const Script kStarttlsOffered = {Say("220 ready\r\n"), Hear(), Say("250-relay\r\n250 STARTTLS\r\n"), Hear()};

Script withstarttls(std::vector<Step> after) {
    Script script = kStarttlsOffered;
    script.insert(script.end(), after.begin(), after.end());
    return script;
}

// A stall in the greeting, in HELO, in the STARTTLS reply or in the handshake marks the relay as
// down. A 550 to HELO is an answer, so that relay has refused but is not down. In the last row the
// pauses of 700 ms exceed the 300 ms but fall on the sender, the recipient and the dot line, and
// the mail is still delivered.
INSTANTIATE_TEST_SUITE_P(
    Steps, Readiness,
    ::testing::Values(ReadinessCase{"StalledGreeting", kTlsOff, {Stall(40000)}, 0, 1},
                      ReadinessCase{"StalledHelo", kTlsOff, {Say("220 ready\r\n"), Hear(), Stall(40000)}, 0, 1},
                      ReadinessCase{"StalledStartTlsReply", kTlsStartTls, withstarttls({Stall(40000)}), 0, 1},
                      ReadinessCase{"StalledHandshake", kTlsStartTls, withstarttls({Say("220 go\r\n"), Stall(40000)}),
                                    0, 1},
                      ReadinessCase{"RefusedHelo", kTlsOff, {Say("220 ready\r\n"), Hear(), Say("550 no\r\n")}, 0, 0},
                      ReadinessCase{"SlowMailReplies", kTlsOff,
                                    {Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear(), Pause(700),
                                     Say("250 ok\r\n"), Hear(), Pause(700), Say("250 ok\r\n"), Hear(),
                                     Say("354 go\r\n"), HearData(), Pause(700), Say("250 queued\r\n"), Hear(),
                                     Say("221 bye\r\n")},
                                    1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Submission, FailureNamesTheLastReplyLineShownSafely) {
    // The reply has two lines, and only the last is quoted. Its ESC byte becomes a question mark,
    // so a relay cannot send control sequences to the terminal that shows the reason.
    Outcome o = deliver({upto(4, "550-5.1.1 no such user\r\n550 5.1.1 \x1b[2Jgone\r\n")});
    EXPECT_EQ(o.result, 0);
    EXPECT_STREQ(sendfailure(), "server replied \"550 5.1.1 ?[2Jgone\"");
}

TEST_F(Submission, AcceptedReplyIsTheLastLineOfTheDotLineReplyShownSafely) {
    Outcome o = deliver({with(6, "250-2.0.0 Ok\r\n250 2.0.0 Ok: queued as 4F1D\x1b[2J\r\n")});
    EXPECT_EQ(o.result, 1);
    EXPECT_STREQ(sendaccepted(), "250 2.0.0 Ok: queued as 4F1D?[2J");
    // A second mail that fails has to clear the accepted reply of the first one; otherwise the old
    // queue number would be reported for a mail that was refused.
    deliver({upto(6, "554 spam\r\n")});
    EXPECT_STREQ(sendaccepted(), "");
}

// Message-IDs: one per mail, never the same twice, at the HELO name.
TEST_F(Submission, EveryMailGetsAMessageIdOfItsOwnAtTheHeloName) {
    // One peer with three scripts, because deliver() would replace the IDs by placeholders and
    // this test needs them as they were sent.
    ScriptedPeer peer(kSmtpPort, {GoodSession(), GoodSession(), GoodSession()});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(kServer, kFrom, kTo, "Fan", "x"), 1);
    std::vector<std::string> transcripts = peer.finish();
    // A set drops duplicates, so an ID used twice would leave fewer than three entries.
    std::set<std::string> ids;
    for (const std::string& t : transcripts) {
        std::vector<std::string> inthis = messageids(t);
        ASSERT_EQ(inthis.size(), 1u) << t;
        EXPECT_THAT(inthis[0], ::testing::EndsWith("@alerthost.example.org"));
        ids.insert(inthis[0]);
    }
    EXPECT_EQ(ids.size(), 3u);
}

// Host names with a dot but not of dot-atom-text: HELO says them as they
// are, the Message-ID is at localhost. Names without a dot name no domain:
// HELO and the Message-ID carry the address literal of the local end.
struct HeloCase {
    const char* name;
    const char* host;   // what gethostname gives; none of them has an entry in the hosts file
    std::string helo;
    std::string idright;
};
void PrintTo(const HeloCase& c, std::ostream* os) { *os << c.name; }

class HeloName : public Submission, public ::testing::WithParamInterface<HeloCase> {
protected:
    void TearDown() override {
        // When SetUp() skipped the test, TearDown() still runs, and outside the private namespaces
        // this call would be aimed at the real machine's host name.
        if (privatenet::active()) privatenet::sethost(privatenet::kHostName);
        setmachinename("");
        Submission::TearDown();
    }
};

TEST_P(HeloName, NamedOrLiteral) {
    privatenet::sethost(GetParam().host);
    ScriptedPeer peer(kSmtpPort, {GoodSession()});
    EXPECT_EQ(Send(kServer, kFrom, kTo, "Fan", "x"), 1);
    std::vector<std::string> transcripts = peer.finish();
    ASSERT_EQ(transcripts.size(), 1u);
    // Takes the first line with its CR LF. A host name that brought a line end of its own would
    // cut the line short and make the comparison fail.
    EXPECT_EQ(transcripts[0].substr(0, transcripts[0].find("\r\n") + 2), "helo " + GetParam().helo + "\r\n");
    std::vector<std::string> ids = messageids(transcripts[0]);
    ASSERT_EQ(ids.size(), 1u);
    // Read from the raw transcript: the brackets of an address literal are outside kMessageIdForm,
    // so the placeholder would not stand in for such an ID.
    EXPECT_EQ(ids[0].substr(ids[0].find('@') + 1), GetParam().idright);
    EXPECT_THAT(ids[0].substr(0, ids[0].find('@')), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9a-f]+"));
}

// Each row expects the address literal both in HELO and in the Message-ID, whether the name has an
// empty label, no dot at all, or a character such as an underscore or a colon. In the
// LineEndsInTheName row the rset must not reach the relay as a command.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HeloName,
    ::testing::Values(HeloCase{"TrailingDot", "trailing.", "[127.0.0.1]", "[127.0.0.1]"},
                      HeloCase{"LeadingDot", ".leading", "[127.0.0.1]", "[127.0.0.1]"},
                      HeloCase{"TwoDots", "two..dots", "[127.0.0.1]", "[127.0.0.1]"},
                      HeloCase{"LineEndsInTheName", "relay.example.org\r\nrset", "[127.0.0.1]", "[127.0.0.1]"},
                      HeloCase{"Underscore", "web_17.example.org", "[127.0.0.1]", "[127.0.0.1]"},
                      HeloCase{"NoDomain", "web17", "[127.0.0.1]", "[127.0.0.1]"},
                      HeloCase{"NoDomainAndNoDotAtom", "bad:name", "[127.0.0.1]", "[127.0.0.1]"},
                      HeloCase{"CanonicalNameWithoutDot", "nodots", "[127.0.0.1]", "[127.0.0.1]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Submission, RunsNameServesEveryMailWithoutALookUp) {
    // This name and the host name set below differ, so the transcript shows which of the two was
    // used.
    setmachinename("relayed.example.net");
    privatenet::sethost("noentry");  // a look-up would give this
    ScriptedPeer peer(kSmtpPort, {GoodSession()});
    EXPECT_EQ(Send(kServer, kFrom, kTo, "Fan", "x"), 1);
    std::vector<std::string> transcripts = peer.finish();
    // Both names are put back before the first ASSERT, which could leave the test early. This is a
    // plain Submission test, so the TearDown() of HeloName, which does this for its own cases,
    // does not run.
    setmachinename("");
    privatenet::sethost(privatenet::kHostName);
    ASSERT_EQ(transcripts.size(), 1u);
    // With a start of 0, rfind() can match only at the first byte, which makes it a test for a
    // prefix.
    EXPECT_EQ(transcripts[0].rfind("helo relayed.example.net\r\n", 0), 0u);
    EXPECT_THAT(messageids(transcripts[0])[0], ::testing::EndsWith("@relayed.example.net"));
}

// Which failures a later attempt may mend (RFC 5321 section 4.2.1).
struct KindCase {
    const char* name;
    Script script;
    int kind;
    int relaydown;  // what sendrelaydown() says: the relay took no mail at all
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class FailureKind : public Submission, public ::testing::WithParamInterface<KindCase> {};

TEST_P(FailureKind, TemporaryOrPermanent) {
    Outcome o = deliver({GetParam().script});
    // Send() itself tells only delivered or not; the kind has to agree with it, so 1 is expected
    // just where the kind is kNoFailure.
    EXPECT_EQ(o.result, GetParam().kind == kNoFailure ? 1 : 0);
    EXPECT_EQ(sendfailurekind(), GetParam().kind) << sendfailure();
    EXPECT_EQ(sendrelaydown(), GetParam().relaydown) << sendfailure();
}

// Turns a script into one whose peer closes after its last step. closedafter(upto(4, "25")) reads
// the recipient, sends two digits of a reply without a line end and closes.
Script closedafter(Script s) {
    s.push_back(Hangup());
    return s;
}

// A whole reply is judged by its first digit: 4 is temporary, 5 permanent, and an unexpected one
// such as 250 to DATA permanent too. A reply cut short still counts if its three digits came, as
// in "451 4.3". With only "25" the failure is temporary before the dot line and unconfirmed after
// it. In these rows the relay is down only for a 421 greeting or a close before any greeting.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailureKind,
    ::testing::Values(
        KindCase{"Delivered", GoodSession(), kNoFailure, 0},
        KindCase{"Greeting421", upto(1, "421 4.3.2 busy\r\n"), kTemporaryFailure, 1},
        KindCase{"Greeting554", upto(1, "554 5.7.1 no\r\n"), kPermanentFailure, 0},
        KindCase{"GreetingThatIsNoReply", upto(1, "hello there\r\n"), kPermanentFailure, 0},
        KindCase{"ClosedBeforeTheGreeting", {Hangup()}, kTemporaryFailure, 1},
        KindCase{"Helo504", upto(2, "504 5.5.2 need fully-qualified hostname\r\n"), kPermanentFailure, 0},
        KindCase{"Helo450", upto(2, "450 4.7.1 try later\r\n"), kTemporaryFailure, 0},
        KindCase{"Helo421", upto(2, "421 4.7.0 too many errors\r\n"), kTemporaryFailure, 0},
        KindCase{"Sender451", upto(3, "451 4.3.0 local error\r\n"), kTemporaryFailure, 0},
        KindCase{"RecipientGreylisted", upto(4, "450 4.2.0 Greylisted\r\n"), kTemporaryFailure, 0},
        KindCase{"RecipientUnknown", upto(4, "550 5.1.1 no such user\r\n"), kPermanentFailure, 0},
        KindCase{"DataAnsweredWith250", upto(5, "250 ok\r\n"), kPermanentFailure, 0},
        KindCase{"Data451", upto(5, "451 later\r\n"), kTemporaryFailure, 0},
        KindCase{"Dot451", upto(6, "451 4.3.0 queue full\r\n"), kTemporaryFailure, 0},
        KindCase{"Dot554", upto(6, "554 5.7.1 spam\r\n"), kPermanentFailure, 0},
        KindCase{"ClosedAfterGreeting", closedafter(upto(2, "")), kTemporaryFailure, 0},
        KindCase{"ResetAfterGreeting", [] {
                     // Reads HELO, sends nothing and resets. The client meets a connection error
                     // instead of an orderly end of the stream, and the same kind is expected as
                     // in ClosedAfterGreeting.
                     Script s = upto(2, "");
                     s.push_back(Reset());
                     return s;
                 }(), kTemporaryFailure, 0},
        // Past the dot line a reply that never came is no answer: the relay may have the mail.
        KindCase{"ClosedBeforeTheDotReply", closedafter(upto(6, "")), kUnconfirmedFailure, 0},
        KindCase{"DotReplyCutOffByClose", closedafter(upto(6, "25")), kUnconfirmedFailure, 0},
        KindCase{"TemporaryDotReplyCutOffByClose", closedafter(upto(6, "451 4.3")), kTemporaryFailure, 0},
        KindCase{"PermanentDotReplyCutOffByClose", closedafter(upto(6, "554 5.7")), kPermanentFailure, 0},
        KindCase{"ReplyCutOffByClose", closedafter(upto(4, "25")), kTemporaryFailure, 0},
        KindCase{"PermanentReplyCutOffByClose", closedafter(upto(4, "550 no")), kPermanentFailure, 0},
        KindCase{"QuitNeverAnswered", closedafter(upto(7, "")), kNoFailure, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Submission, NoConnectionIsTemporaryARejectedFieldPermanent) {
    EXPECT_EQ(Send(kServer, kFrom, kTo, "Fan", "x"), 0);  // nobody listens
    EXPECT_EQ(sendfailurekind(), kTemporaryFailure);
    EXPECT_EQ(sendrelaydown(), 1);
    // The attempt before this left the relay marked as down. A field rejected before any
    // connection says nothing about the relay, so the mark has to be gone again.
    EXPECT_EQ(Send(kServer, kFrom, kTo, "tab\there", "x"), 0);
    EXPECT_EQ(sendfailurekind(), kPermanentFailure);
    EXPECT_EQ(sendrelaydown(), 0);
}

// A socket that cannot be made: this machine's shortage passes, and the
// mail may go later; any other failure a later attempt meets again.
struct SocketCase {
    const char* name;
    int error;
    int kind;
};
void PrintTo(const SocketCase& c, std::ostream* os) { *os << c.name; }

class SocketFailure : public Submission, public ::testing::WithParamInterface<SocketCase> {};

TEST_P(SocketFailure, ShortageIsTemporary) {
    // Makes the sender's socket creation fail with the errno of the case, so no peer is needed and
    // no connection is attempted.
    seams::failsocket = GetParam().error;
    // The capture has to start before Send(), which prints the error, and lasts until
    // GetCapturedStderr() ends it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Send(kServer, kFrom, kTo, "Fan", "x"), 0);
    // The form that perror("socket") prints: the word, a colon, the system's text for the errno
    // and a line feed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("socket: ") + std::strerror(GetParam().error) + "\n");
    seams::failsocket = 0;
    EXPECT_EQ(sendfailurekind(), GetParam().kind);
    EXPECT_EQ(std::string(sendfailure()), std::string("no socket: ") + std::strerror(GetParam().error));
}

// EMFILE is the limit of the process and ENFILE that of the system; both can pass, as can a lack
// of memory. Of these errors only EACCES is permanent.
INSTANTIATE_TEST_SUITE_P(
    Errors, SocketFailure,
    ::testing::Values(SocketCase{"OutOfDescriptors", EMFILE, kTemporaryFailure},
                      SocketCase{"SystemOutOfDescriptors", ENFILE, kTemporaryFailure},
                      SocketCase{"OutOfBuffers", ENOBUFS, kTemporaryFailure},
                      SocketCase{"OutOfMemory", ENOMEM, kTemporaryFailure},
                      SocketCase{"NoIpv4", EAFNOSUPPORT, kTemporaryFailure},
                      SocketCase{"NotAllowed", EACCES, kPermanentFailure}),
    [](const auto& info) { return std::string(info.param.name); });

// The reply to the dot line may take twice as long as any other (RFC 5321
// section 4.5.3.2.6: 10 minutes, not 5).
TEST_F(Submission, DotReplyWaitsTwiceTheReplyTimeOut) {
    // With 300 ms for a usual reply the dot line may wait 600. A pause of 450 ms lies between the
    // two: it is accepted before the dot reply and fails as a greeting. The 800 ms of the last
    // script exceed both.
    setreplytimeout(300);
    Script slowdot = upto(6, "");
    // The last step of upto(6, "") is the empty reply to the dot line. It is replaced by the
    // pause, and the real reply and the quit follow it.
    slowdot.back() = Pause(450);
    slowdot.push_back(Say("250 2.0.0 queued\r\n"));
    slowdot.push_back(Hear());
    slowdot.push_back(Say("221 bye\r\n"));
    EXPECT_EQ(deliver({slowdot}).result, 1) << sendfailure();
    Script slowgreeting = {Pause(450), Say("220 late\r\n"), Hear()};
    EXPECT_EQ(deliver({slowgreeting}).result, 0);
    EXPECT_EQ(sendfailurekind(), kTemporaryFailure);
    Script silentdot = upto(6, "");
    silentdot.back() = Pause(800);
    EXPECT_EQ(deliver({silentdot}).result, 0);
    // Unconfirmed instead of temporary: the whole mail went out before the wait ended, so the
    // relay may have taken it, and another attempt could deliver it twice.
    EXPECT_EQ(sendfailurekind(), kUnconfirmedFailure);
    EXPECT_EQ(std::string(sendfailure()), "no reply to the end of the mail (connection closed or timed out)");
}

// A mail keeps its Date and Message-ID over all its attempts; another mail
// gets its own.
TEST_F(Submission, StampKeptOverTheAttemptsOfOneMail) {
    // Four connections in order: a mail refused at the dot line, its second attempt refused at the
    // greeting, its third delivered, and then a mail of its own.
    ScriptedPeer peer(kSmtpPort, {upto(6, "451 4.3.0 try again\r\n"), upto(1, "421 busy\r\n"), GoodSession(),
                                  GoodSession()});
    mailstamp stamp{};
    int results[3];
    for (int& result : results) {
        // The stamp starts empty. Each attempt gets it before Send() and gives it back afterwards,
        // so the values made for the first attempt are handed to the second and the third, even
        // though the second sent no header.
        setmailstamp(&stamp);
        result = Send(kServer, kFrom, kTo, "Fan", "x");
        getmailstamp(&stamp);
    }
    EXPECT_EQ(Send(kServer, kFrom, kTo, "Fan", "x"), 1);  // no stamp set: a new mail
    std::vector<std::string> transcripts = peer.finish();
    EXPECT_EQ(std::vector<int>(results, results + 3), (std::vector<int>{0, 0, 1}));
    ASSERT_EQ(transcripts.size(), 4u);
    EXPECT_TRUE(values(transcripts[1], "Date").empty());  // the greeting refused: no header went out
    EXPECT_EQ(values(transcripts[0], "Date"), values(transcripts[2], "Date"));
    EXPECT_EQ(messageids(transcripts[0]), messageids(transcripts[2]));
    // Comparing whole lists also shows that the transcript has exactly one Message-ID. The stamp
    // holds it without angle brackets, as messageids() returns it.
    EXPECT_EQ(messageids(transcripts[0]), std::vector<std::string>{stamp.id});
    EXPECT_EQ(values(transcripts[0], "Date"), std::vector<std::string>{stamp.date});
    ASSERT_EQ(messageids(transcripts[3]).size(), 1u);
    // The fourth Send() was given no stamp, so it must not repeat the ID of the mail before it.
    EXPECT_NE(messageids(transcripts[3])[0], stamp.id);
}

// The Date header in the zone of TZ, whatever the zone's offset.
struct DateCase {
    const char* name;
    const char* tz;  // POSIX zone rules, so that no zone database is needed
    time_t when;
    std::string date;
};
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

// TZ belongs to the whole process. The fixture keeps its old value, and whether it was set at all,
// so that these cases leave the zone of later tests alone.
class MailDate : public ::testing::TestWithParam<DateCase> {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadtz = tz != nullptr;
        // Copied into a string, because the pointer from getenv() may no longer hold the old value
        // once setenv() has changed the variable.
        if (hadtz) oldtz = tz;
    }
    void TearDown() override {
        // An unset TZ is not the same as an empty one, since glibc takes unset as the system's
        // zone and empty as UTC; so the two are restored in different ways.
        if (hadtz)
            setenv("TZ", oldtz.c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library read the restored variable; localtime_r(), for one, need not look at
        // TZ again by itself.
        tzset();
    }
    bool hadtz = false;
    std::string oldtz;
};

TEST_P(MailDate, LocalTimeWithItsNumericOffset) {
    setenv("TZ", GetParam().tz, 1);
    tzset();
    char date[kDateBytes];
    maildate(GetParam().when, date, sizeof date);
    EXPECT_EQ(std::string(date), GetParam().date);
}

constexpr time_t kFriday = 1797610259;    // 2026-12-18 16:10:59 UTC
constexpr time_t kSaturday = 1796439845;  // 2026-12-05 03:04:05 UTC

// A POSIX rule gives what is added to local time to reach UTC, so its sign is the reverse of the
// header's: "<+0530>-5:30" turns 16:10:59 into 21:40:59 +0530. With five hours west, 03:04:05 on
// Saturday becomes 22:04:05 on Friday. The last rule starts summer time on the last Sunday of
// March and ends it on the last Sunday of October, so a day in July has +0200.
INSTANTIATE_TEST_SUITE_P(
    Zones, MailDate,
    ::testing::Values(DateCase{"Utc", "UTC0", kFriday, "Fri, 18 Dec 2026 16:10:59 +0000"},
                      DateCase{"SingleDigitsPadded", "UTC0", kSaturday, "Sat, 05 Dec 2026 03:04:05 +0000"},
                      DateCase{"EastWithHalfHour", "<+0530>-5:30", kFriday, "Fri, 18 Dec 2026 21:40:59 +0530"},
                      DateCase{"WestWithHalfHour", "<-0330>3:30", kFriday, "Fri, 18 Dec 2026 12:40:59 -0330"},
                      DateCase{"DayChangesWithTheZone", "<-05>5", kSaturday, "Fri, 04 Dec 2026 22:04:05 -0500"},
                      DateCase{"SummerTimeOffset", "CET-1CEST,M3.5.0,M10.5.0/3", 1784383200,
                               "Sat, 18 Jul 2026 16:00:00 +0200"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The extensions an EHLO reply offers, line by line.
struct OfferCase {
    const char* name;
    const char* line;
    int offers;
};
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class EhloOffers : public ::testing::TestWithParam<OfferCase> {};

TEST_P(EhloOffers, ReadFromOneLine) { EXPECT_EQ(ehlooffers(GetParam().line), GetParam().offers); }

// The result is a set of bits, so one AUTH line can give several. Names count whole and in either
// case: STARTTLSX, PLAINX, LOGINS and XOAUTH give nothing, starttls does. The line has to begin
// with 250 and then a hyphen or a blank, and the old form with AUTH= is read as well.
INSTANTIATE_TEST_SUITE_P(
    Lines, EhloOffers,
    ::testing::Values(OfferCase{"StartTls", "250-STARTTLS", kOffersStartTls},
                      OfferCase{"StartTlsLast", "250 STARTTLS", kOffersStartTls},
                      OfferCase{"StartTlsInSmallLetters", "250-starttls", kOffersStartTls},
                      OfferCase{"StartTlsWithMore", "250-STARTTLSX", 0},
                      OfferCase{"AuthBoth", "250-AUTH LOGIN PLAIN", kOffersAuthPlain | kOffersAuthLogin},
                      OfferCase{"AuthPlainAmongOthers", "250 AUTH CRAM-MD5 PLAIN XOAUTH2", kOffersAuthPlain | kOffersAuthXoauth2},
                      OfferCase{"AuthOldForm", "250-AUTH=LOGIN", kOffersAuthLogin},
                      OfferCase{"AuthXoauth2Alone", "250-AUTH CRAM-MD5 XOAUTH2", kOffersAuthXoauth2},
                      OfferCase{"AuthNothingKnown", "250-AUTH CRAM-MD5 OAUTHBEARER XOAUTH", 0},
                      OfferCase{"AuthPrefixIsNoMechanism", "250-AUTH PLAINX LOGINS", 0},
                      OfferCase{"TheGreetingLine", "250-relay.example.org Hello", 0},
                      OfferCase{"NotA250", "550-STARTTLS", 0}, OfferCase{"NoSeparator", "250STARTTLS", 0},
                      OfferCase{"Empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With a login, the dialogue is ESMTP, and the relay's offer decides the
// mechanism: never one it did not offer. (The address file's reader allows
// a login only with TLS; the dialogue itself is shown here in clear.)
struct AuthCase {
    const char* name;
    std::string ehloreply;
    Script rest;        // after the EHLO reply
    std::string wire;   // what the client sends after EHLO, up to MAIL FROM or the end
    int result;
    int kind;
};
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class Auth : public Submission, public ::testing::WithParamInterface<AuthCase> {
protected:
    void TearDown() override {
        // Done in TearDown() and not in the test body, so that the login is also dropped when an
        // ASSERT ends a case early.
        forgetrelay();
        Submission::TearDown();
    }
};

TEST_P(Auth, MechanismOfTheOffer) {
    const AuthCase& c = GetParam();
    userelay(&testrelay(kTlsOff, "ops", "pw"));
    Script script = {Say("220 ready\r\n"), Hear(), Say(c.ehloreply)};
    // The case's own steps begin with a Hear, since the client speaks next after the EHLO reply.
    script.insert(script.end(), c.rest.begin(), c.rest.end());
    Outcome o = deliver({script});
    EXPECT_EQ(o.result, c.result) << sendfailure();
    EXPECT_EQ(sendfailurekind(), c.kind) << sendfailure();
    ASSERT_EQ(o.transcripts.size(), 1u);
    const std::string& t = o.transcripts[0];
    EXPECT_EQ(t.substr(0, t.find("\r\n") + 2), "ehlo alerthost.example.org\r\n");
    std::string after = t.substr(t.find("\r\n") + 2);
    // Compares only as many bytes as the case gives, so an expected text that ends in "mail from:"
    // leaves the rest of the mail to other tests.
    EXPECT_EQ(after.substr(0, c.wire.size()), c.wire);
    // The reason must not carry the password, even in the row whose relay repeats it in its reply.
    EXPECT_EQ(std::string(sendfailure()).find("pw"), std::string::npos);
    // True for the rows with a 535 or a 534, where the relay judged the login itself. A missing
    // offer, a cut EHLO reply and a 454 are failures without a refused login. The std::string
    // makes == compare the text, where two char pointers would compare addresses.
    EXPECT_EQ(sendloginrefused(), c.name == std::string("CredentialsRefusedEndsWithQuit") ||
                                      c.name == std::string("MechanismTooWeakEndsWithQuit") ||
                                      c.name == std::string("ReplyThatRepeatsThePassword"));
}

// AUTH PLAIN's "\0ops\0pw" and AUTH LOGIN's "ops" and "pw", in base64.
const std::string kPlain = "auth PLAIN AG9wcwBwdw==\r\n";
// The client's turn and the relay's answer for each step from the one-line login to the quit; it
// fits PLAIN, which needs a single 235.
Script accepted() { return {Hear(), Say("235 2.7.0 ok\r\n"), Hear(), Say("250 ok\r\n"), Hear(), Say("250 ok\r\n"),
                            Hear(), Say("354 go\r\n"), HearData(), Say("250 queued\r\n"), Hear(), Say("221 bye\r\n")}; }

// PLAIN is taken when both are offered. LOGIN needs three lines from the client: the command, then
// the login and the password, each after a 334. A 535 or 534 is permanent and followed by quit,
// while a 454 is temporary. An offer without a usable mechanism is permanent, but an EHLO reply
// that did not arrive whole is temporary.
INSTANTIATE_TEST_SUITE_P(
    Offers, Auth,
    ::testing::Values(
        AuthCase{"PlainWhenOffered", "250-relay\r\n250 AUTH LOGIN PLAIN\r\n", accepted(), kPlain + "mail from:", 1,
                 kNoFailure},
        AuthCase{"LoginWhenOnlyItIs", "250-relay\r\n250 AUTH LOGIN\r\n",
                 {Hear(), Say("334 VXNlcm5hbWU6\r\n"), Hear(), Say("334 UGFzc3dvcmQ6\r\n"), Hear(),
                  Say("235 ok\r\n"), Hear(), Say("250 ok\r\n"), Hear(), Say("250 ok\r\n"), Hear(), Say("354 go\r\n"),
                  HearData(), Say("250 queued\r\n"), Hear(), Say("221 bye\r\n")},
                 "auth LOGIN\r\nb3Bz\r\ncHc=\r\nmail from:", 1, kNoFailure},
        AuthCase{"NeitherOffered", "250-relay\r\n250 AUTH CRAM-MD5\r\n", {Hear()}, "", 0, kPermanentFailure},
        AuthCase{"CredentialsRefusedEndsWithQuit", "250 AUTH PLAIN\r\n",
                 {Hear(), Say("535 5.7.8 no\r\n"), Hear(), Say("221 bye\r\n")}, kPlain + "quit\r\n", 0,
                 kPermanentFailure},
        AuthCase{"MechanismTooWeakEndsWithQuit", "250 AUTH LOGIN\r\n",
                 {Hear(), Say("534 5.7.9 too weak\r\n"), Hear(), Say("221 bye\r\n")}, "auth LOGIN\r\nquit\r\n", 0,
                 kPermanentFailure},
        // An EHLO reply counts only whole: one cut short may have lost its AUTH line.
        AuthCase{"EhloReplyCutByClose", "250-relay.test hello again\r\n", {Hangup()}, "", 0, kTemporaryFailure},
        AuthCase{"EhloReplyPastTheLineCap", [] {
                     std::string r;
                     // 59 lines and the final one make 60, with the AUTH offer in the last. A
                     // client that stopped at its cap and judged what it had would find no AUTH
                     // and call the failure permanent, as in NeitherOffered.
                     for (int i = 0; i < 59; ++i) r += "250-X-OFFER-" + std::to_string(i) + "\r\n";
                     return r + "250 AUTH PLAIN\r\n";
                 }(),
                 {Hear()}, "", 0, kTemporaryFailure},
        AuthCase{"TemporaryAuthFailure", "250 AUTH PLAIN\r\n", {Hear(), Say("454 4.7.0 try later\r\n"), Hear()},
                 kPlain, 0, kTemporaryFailure},
        AuthCase{"ReplyThatRepeatsThePassword", "250 AUTH PLAIN\r\n", {Hear(), Say("535 bad password pw\r\n"), Hear(), Say("221 bye\r\n")},
                 kPlain, 0, kPermanentFailure}),
    [](const auto& info) { return std::string(info.param.name); });

// A relay that echoes the password, whole, cut, in pieces or in the base64
// that AUTH sent, is never quoted: no reason and no accepted reply holds 8
// characters in a row of it in any of those forms.
constexpr char kLongSecret[] = "Tr0ub4dor&3-correct-horse-battery";
// base64 of "\0ops\0" + kLongSecret, and of kLongSecret alone.
constexpr char kLongPlain[] = "AG9wcwBUcjB1YjRkb3ImMy1jb3JyZWN0LWhvcnNlLWJhdHRlcnk=";
// Differs from the tail of kLongPlain although both hold the same password: there 5 bytes stand
// before it, and since base64 works in groups of three, the groups fall elsewhere. Each form
// therefore has to be searched for by itself.
constexpr char kLongLogin[] = "VHIwdWI0ZG9yJjMtY29ycmVjdC1ob3JzZS1iYXR0ZXJ5";

struct EchoCase {
    const char* name;
    Script rest;  // after the EHLO reply
};
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class Echo : public Submission, public ::testing::WithParamInterface<EchoCase> {
protected:
    void TearDown() override {
        forgetrelay();
        Submission::TearDown();
    }
};

// Whether `text` holds 8 characters in a row of `form`.
bool holdsrun(const std::string& text, const std::string& form) {
    // Moves a window of 8 over the form; 33 characters give 26 windows. Written as i + 8 <= size
    // because size - 8 would wrap around for a form shorter than 8, for which the answer is false.
    for (size_t i = 0; i + 8 <= form.size(); ++i)
        if (text.find(form.substr(i, 8)) != std::string::npos) return true;
    return false;
}

TEST_P(Echo, ShowsNoPieceOfThePassword) {
    userelay(&testrelay(kTlsOff, "ops", kLongSecret));
    Script script = {Say("220 ready\r\n"), Hear(), Say("250-relay\r\n250 AUTH PLAIN LOGIN\r\n")};
    script.insert(script.end(), GetParam().rest.begin(), GetParam().rest.end());
    int delivered = deliver({script}).result;
    // What a user would be shown: the relay's last reply for a mail delivered, the reason for one
    // that failed. The cases cover both.
    const std::string shown = delivered ? sendaccepted() : sendfailure();
    // The notice has to be there as well; otherwise an empty text would pass the search for pieces
    // below without showing anything.
    EXPECT_NE(shown.find("not shown"), std::string::npos) << shown;
    for (const char* form : {kLongSecret, kLongPlain, kLongLogin}) EXPECT_FALSE(holdsrun(shown, form)) << shown;
}

// The given reply answers the auth command itself, so with this script the mail ends at the login.
Script echoafterauth(const std::string& reply) { return {Hear(), Say(reply), Hear(), Say("221 bye\r\n")}; }
// Lets the login and the whole mail pass and puts the given reply at the dot line, where it
// becomes either the reason or the accepted reply.
Script echoatdot(const std::string& reply) {
    return {Hear(), Say("235 ok\r\n"), Hear(), Say("250 ok\r\n"), Hear(), Say("250 ok\r\n"), Hear(),
            Say("354 go\r\n"), HearData(), Say(reply), Hear(), Say("221 bye\r\n")};
}

// The padded row puts the password at byte 184 of its line: 4 for "535 " and 180 blanks. The split
// row has 6 characters on each of two lines, too few on either alone for a run of 8 but 12 when
// joined. LoginBase64 repeats 20 characters from the middle of the encoded form, and
// DotReplyAccepted the password without its first 10.
INSTANTIATE_TEST_SUITE_P(
    Replies, Echo,
    ::testing::Values(
        EchoCase{"Whole", echoafterauth(std::string("535 5.7.8 bad password ") + kLongSecret + "\r\n")},
        EchoCase{"PlainBase64", echoafterauth(std::string("535 5.7.8 bad credentials ") + kLongPlain + "\r\n")},
        EchoCase{"LoginBase64", echoafterauth(std::string("454 4.7.0 cannot check ") + std::string(kLongLogin).substr(4, 20) + "\r\n")},
        EchoCase{"CutAtTheLineBuffer", echoafterauth("535 " + std::string(180, ' ') + kLongSecret + "\r\n")},
        EchoCase{"SplitOverTwoLines", echoafterauth(std::string("535-5.7.8 ") + std::string(kLongSecret).substr(0, 6) +
                                                    "\r\n535 " + std::string(kLongSecret).substr(6, 6) + "\r\n")},
        EchoCase{"DotReplyRefused", echoatdot(std::string("554 5.7.1 spam from ") + kLongSecret + "\r\n")},
        EchoCase{"DotReplyAccepted", echoatdot(std::string("250 queued for ") + std::string(kLongSecret).substr(10) + "\r\n")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A mistake of the settings named with its mend: TLS from the first byte
// against a port that greets in clear, STARTTLS against port 465, a login
// on port 25.
struct MendCase {
    const char* name;
    int tls;
    uint16_t port;
    const char* login;
    Script script;
    std::string failure;  // its start
};
void PrintTo(const MendCase& c, std::ostream* os) { *os << c.name; }

class Mend : public Submission, public ::testing::WithParamInterface<MendCase> {};

TEST_P(Mend, NamedWithItsMend) {
    const MendCase& c = GetParam();
    // A password goes with a login only; the rows without a login leave both fields empty.
    smtprelay& relay = testrelay(c.tls, c.login, c.login[0] != '\0' ? "pw" : "");
    relay.port = c.port;
    relay.pinned = 1;  // a pin of zeros: no CA file needed, and no handshake would pass it
    userelay(&relay);
    // Listens on the port of the case, which is also the relay's port set above, and not on
    // kSmtpPort: one row needs 465.
    ScriptedPeer peer(c.port, {c.script});
    ASSERT_TRUE(peer.listening());
    EXPECT_EQ(Send(kServer, kFrom, kTo, "Fan", "x"), 0);
    peer.finish();
    userelay(nullptr);
    // Compares the start only, since the case gives the beginning of the reason and more may
    // follow it.
    EXPECT_EQ(std::string(sendfailure()).substr(0, c.failure.size()), c.failure) << sendfailure();
}

// In the first row the client opens with TLS and gets a plain 220 line. In the second it waits for
// a greeting, and the peer closes without one. In the third the EHLO reply has no AUTH line, so
// the login cannot be sent. Each reason has to point to the setting that would fit.
INSTANTIATE_TEST_SUITE_P(
    Settings, Mend,
    ::testing::Values(
        MendCase{"TlsAgainstAPlainPort", kTlsImplicit, 25, "", {Say("220 relay ESMTP ready\r\n"), Hear()},
                 "the relay at port 25 answered in plain SMTP, not TLS: use SMTP TLS: starttls, or tls on port 465"},
        MendCase{"StartTlsAgainstPort465", kTlsStartTls, 465, "", {Hangup()},
                 "no greeting: port 465 sends none before TLS: use SMTP TLS: tls"},
        MendCase{"LoginOnPort25", kTlsOff, 25, "ops",
                 {Say("220 ready\r\n"), Hear(), Say("250-relay\r\n250 SIZE 1000\r\n"), Hear(), Say("221 bye\r\n")},
                 "the relay offers no AUTH PLAIN or LOGIN on port 25: submission with a login is usually port 587"}),
    [](const auto& info) { return std::string(info.param.name); });

// RFC 3207 section 4.2: what came with the 220 to STARTTLS was sent in
// clear and is no part of the session. The attempt ends before any byte of
// the handshake, a temporary failure.
TEST_F(Submission, BytesAfterTheStartTlsReplyEndTheAttempt) {
    smtprelay& relay = testrelay(kTlsStartTls, "", "");
    relay.pinned = 1;  // a pin of zeros: the handshake never comes
    userelay(&relay);
    // The 220 and the line behind it are one Say step and leave in a single send(), so that the
    // extra bytes can already be in the client's buffer when it would turn to TLS.
    Script script = {Say("220 ready\r\n"), Hear(), Say("250-relay\r\n250 STARTTLS\r\n"), Hear(),
                     Say("220 go ahead\r\n250-injected\r\n"), Hear()};
    Outcome o = deliver({script});
    forgetrelay();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(sendfailurekind(), kTemporaryFailure);
    EXPECT_STREQ(sendfailure(), "the relay sent data after its STARTTLS reply");
    ASSERT_EQ(o.transcripts.size(), 1u);
    // The transcript ends with the starttls line: the first message of a handshake would show up
    // as further bytes.
    EXPECT_EQ(o.transcripts[0], "ehlo alerthost.example.org\r\nstarttls\r\n");
}

}  // namespace

namespace {


// AUTH XOAUTH2 with a bearer token in place of the password: the command
// alone, the relay's 334, then one line of base64; never an initial
// response, and never a mechanism the relay did not offer.
struct BearerCase {
    const char* name;
    std::string token;
    std::string ehloreply;
    std::vector<std::string> replies;  // to the command, to the token's line, to the empty line
    std::string wire;                  // what the client sends after EHLO, up to MAIL FROM or the end
    int result;
    int kind;
    bool refused;
};
void PrintTo(const BearerCase& c, std::ostream* os) { *os << c.name; }

class Bearer : public Submission, public ::testing::WithParamInterface<BearerCase> {
protected:
    void TearDown() override {
        forgetrelay();
        Submission::TearDown();
    }
};

std::string xoauthline(const std::string& token) {
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows:
    // joined to "auth" it would swallow the a. One 0x01 ends the user part and two end the whole.
    return base64text::encoded("user=ops\x01" "auth=Bearer " + token + "\x01\x01") + "\r\n";
}

TEST_P(Bearer, TwoStepsAndTheFinalReplyDecides) {
    const BearerCase& c = GetParam();
    smtprelay& relay = testrelay(kTlsOff, "ops", "");
    // Points into the test parameter, which outlives the test body, so the token stays readable
    // during Send().
    relay.bearer = c.token.c_str();
    userelay(&relay);
    Script script = {Say("220 ready\r\n"), Hear(), Say(c.ehloreply)};
    // Each reply waits for one line from the client: the command, then the token, then the empty
    // line that answers an error challenge. A case with fewer replies stops the exchange earlier.
    for (const std::string& reply : c.replies) {
        script.push_back(Hear());
        script.push_back(Say(reply));
    }
    // Only an accepted login goes on to the mail; in the other cases one more line is read, such
    // as the quit, and answered with 221.
    if (c.result == 1) {
        Script rest = {Hear(), Say("250 ok\r\n"), Hear(), Say("250 ok\r\n"), Hear(), Say("354 go\r\n"), HearData(),
                       Say("250 queued\r\n"), Hear(), Say("221 bye\r\n")};
        script.insert(script.end(), rest.begin(), rest.end());
    } else {
        script.push_back(Hear());
        script.push_back(Say("221 bye\r\n"));
    }
    Outcome o = deliver({script});
    EXPECT_EQ(o.result, c.result) << sendfailure();
    EXPECT_EQ(sendfailurekind(), c.kind) << sendfailure();
    EXPECT_EQ(sendloginrefused(), c.refused ? 1 : 0);
    ASSERT_EQ(o.transcripts.size(), 1u);
    const std::string& t = o.transcripts[0];
    std::string after = t.substr(t.find("\r\n") + 2);
    EXPECT_EQ(after.substr(0, c.wire.size()), c.wire);
    const std::string shown = c.result == 1 ? sendaccepted() : sendfailure();
    EXPECT_EQ(shown.find(c.token.substr(0, 8)), std::string::npos) << shown;
}

const std::string kToken = "ya29.a0AfB_byC-token";
// The part before the x's has 17 characters, so the token is exactly kBearerChars long.
const std::string kLongToken = "eyJ0eXAiOiJKV1Qi." + std::string(kBearerChars - 17, 'x');

// A second 334 is an error challenge and not the end: the client answers it with an empty line,
// seen as "\r\n" before the quit, and the 535 after it decides. The login counts as refused for
// the 535 replies; a 454 is temporary, and a 501 is permanent without being a refused login.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, Bearer,
    ::testing::Values(
        BearerCase{"TokenAfterThe334", kToken, "250-relay\r\n250 AUTH LOGIN PLAIN XOAUTH2\r\n",
                   {"334 \r\n", "235 2.7.0 Authentication successful\r\n"},
                   "auth XOAUTH2\r\n" + xoauthline(kToken) + "mail from:", 1, kNoFailure, false},
        // Microsoft's tokens pass 4 KB: the longest one goes out whole, on one line.
        BearerCase{"LongestTokenWhole", kLongToken, "250 AUTH XOAUTH2\r\n", {"334 \r\n", "235 ok\r\n"},
                   "auth XOAUTH2\r\n" + xoauthline(kLongToken) + "mail from:", 1, kNoFailure, false},
        BearerCase{"NotOffered", kToken, "250-relay\r\n250 AUTH LOGIN PLAIN\r\n", {}, "", 0, kPermanentFailure,
                   false},
        // Google's error: a 334 with base64 JSON; an empty line ends the exchange.
        BearerCase{"ErrorChallengeThenRefused", kToken, "250 AUTH XOAUTH2\r\n",
                   {"334 \r\n", "334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIn0=\r\n",
                    "535 5.7.8 Username and Password not accepted\r\n"},
                   "auth XOAUTH2\r\n" + xoauthline(kToken) + "\r\nquit\r\n", 0, kPermanentFailure, true},
        BearerCase{"TemporaryRefusal", kToken, "250 AUTH XOAUTH2\r\n",
                   {"334 \r\n", "454 4.7.0 Temporary authentication failure\r\n"},
                   "auth XOAUTH2\r\n" + xoauthline(kToken), 0, kTemporaryFailure, false},
        BearerCase{"ReplyThatRepeatsTheToken", kToken, "250 AUTH XOAUTH2\r\n",
                   {"334 \r\n", "535 5.7.3 token " + kToken.substr(3, 12) + " expired\r\n"},
                   "auth XOAUTH2\r\n" + xoauthline(kToken) + "quit\r\n", 0, kPermanentFailure, true},
        BearerCase{"ReplyThatRepeatsTheLine", kToken, "250 AUTH XOAUTH2\r\n",
                   {"334 \r\n", "501 5.5.2 cannot decode " + xoauthline(kToken).substr(8, 16) + "\r\n"},
                   "auth XOAUTH2\r\n" + xoauthline(kToken), 0, kPermanentFailure, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The check's dialogue with a plain relay: HELO's place taken by EHLO, each
// recipient in a transaction of its own, never DATA; a refused recipient is
// followed by the next.
struct CheckCase {
    const char* name;
    Script script;
    std::string wire;                // what the client sends
    std::vector<std::string> steps;  // "step result fields"
    int result;
    int tls = kTlsOff;  // the relay's SMTP TLS
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class Checking : public Submission, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Checking, StepsWithoutData) {
    const CheckCase& c = GetParam();
    ScriptedPeer peer(kSmtpPort, {c.script});
    const char* recipients[] = {"a@x", "b@x"};
    static relaycheck check;  // large: kept off the stack
    userelay(&testrelay(c.tls, "", ""));
    int result = Check(kServer, kFrom, recipients, 2, 1, 0, kExpiryWarningDays, &check);
    userelay(nullptr);
    std::vector<std::string> transcripts = peer.finish();
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_EQ(normalized(transcripts[0]), c.wire);
    std::vector<std::string> steps;
    // Indexed by the step's result, so the words have to stand in the order of the result values.
    constexpr const char* kNames[] = {"ok", "warn", "fail"};
    for (int i = 0; i < check.count; ++i) {
        std::string fields = check.steps[i].fields;
        size_t ms = fields.find(" ms=");
        // The time differs from run to run. " ms=" has 4 characters, so the replacement begins
        // right after the equals sign; it runs to the end of the fields, and anything behind the
        // time would be lost too.
        if (ms != std::string::npos) fields.replace(ms + 4, std::string::npos, "<ms>");  // the time it took
        steps.push_back(std::string(kStepName[check.steps[i].step]) + " " + kNames[check.steps[i].result] + " " +
                        fields);
    }
    // Compares the whole list, so a step that is missing, added or out of order fails the case as
    // a wrong field does.
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(result, c.result);
}

// Drops the four letters "helo" and keeps the blank, the name and the CR LF, which gives "ehlo
// alerthost.example.org\r\n".
const std::string kCheckHelo = "ehlo" + kHelo.substr(4);

// Both recipients go into one transaction, which rset ends, so no mail is sent. In HeloOnly the
// 550 for a@x does not keep b@x from being tried, but the result is 0. In the limited row the 452
// for b@x leads to rset and a new MAIL FROM for b@x alone, and its 250 makes the step ok. A failed
// greeting or a missing STARTTLS ends the list of steps early, with no recipient tried.
INSTANTIATE_TEST_SUITE_P(
    Relays, Checking,
    ::testing::Values(
        CheckCase{"EveryStepPasses",
                  {Say("220 relay ready\r\n"), Hear(), Say("250-relay\r\n250-SIZE 1000\r\n250 8BITMIME\r\n"),
                   Hear(), Say("250 2.1.0 Ok\r\n"), Hear(), Say("250 2.1.5 Ok\r\n"), Hear(), Say("250 2.1.5 Ok\r\n"),
                   Hear(), Say("250 ok\r\n"), Hear(), Say("221 bye\r\n")},
                  kCheckHelo + "mail from:<alert@example.org>\r\nrcpt to:<a@x>\r\nrcpt to:<b@x>\r\nrset\r\nquit\r\n",
                  {"lookup ok addresses=127.0.0.1", "connect ok address=127.0.0.1:25 ms=<ms>",
                   "greeting ok reply=\"220 relay ready\"", "ehlo ok offers=\"SIZE 1000,8BITMIME\"",
                   "rcpt ok to=a@x mail=\"250 2.1.0 Ok\" rcpt=\"250 2.1.5 Ok\"",
                   "rcpt ok to=b@x mail=\"250 2.1.0 Ok\" rcpt=\"250 2.1.5 Ok\"", "quit ok reply=\"221 bye\""},
                  1},
        // A relay that knows no EHLO passes with HELO, as a run speaks to it.
        CheckCase{"HeloOnly",
                  {Say("220 ready\r\n"), Hear(), Say("502 what\r\n"), Hear(), Say("250 hi\r\n"), Hear(),
                   Say("250 ok\r\n"), Hear(), Say("550 5.1.1 \"no\" such user\r\n"), Hear(), Say("250 ok\r\n"),
                   Hear(), Say("250 ok\r\n"), Hear(), Say("221 bye\r\n")},
                  kCheckHelo + kHelo +
                      "mail from:<alert@example.org>\r\nrcpt to:<a@x>\r\nrcpt to:<b@x>\r\nrset\r\nquit\r\n",
                  {"lookup ok addresses=127.0.0.1", "connect ok address=127.0.0.1:25 ms=<ms>",
                   "greeting ok reply=\"220 ready\"", "ehlo ok offers=\"\"",
                   "rcpt fail to=a@x mail=\"250 ok\" reason=\"server replied \\\"550 5.1.1 \\\"no\\\" such "
                   "user\\\"\"",
                   "rcpt ok to=b@x mail=\"250 ok\" rcpt=\"250 ok\"", "quit ok reply=\"221 bye\""},
                  0},
        CheckCase{"Greeting421",
                  {Say("421 4.7.0 busy\r\n"), Hear()},
                  "",
                  {"lookup ok addresses=127.0.0.1", "connect ok address=127.0.0.1:25 ms=<ms>",
                   "greeting fail reason=\"server replied \\\"421 4.7.0 busy\\\"\""},
                  0},
        // A relay that takes one recipient per transaction: the next in a new one.
        CheckCase{"RecipientsPerTransactionLimited",
                  {Say("220 ready\r\n"), Hear(), Say("250 relay\r\n"), Hear(), Say("250 ok\r\n"), Hear(),
                   Say("250 ok\r\n"), Hear(), Say("452 4.5.3 Too many recipients\r\n"), Hear(), Say("250 ok\r\n"),
                   Hear(), Say("250 ok\r\n"), Hear(), Say("250 ok\r\n"), Hear(), Say("250 ok\r\n"), Hear(),
                   Say("221 bye\r\n")},
                  kCheckHelo + "mail from:<alert@example.org>\r\nrcpt to:<a@x>\r\nrcpt to:<b@x>\r\nrset\r\n"
                               "mail from:<alert@example.org>\r\nrcpt to:<b@x>\r\nrset\r\nquit\r\n",
                  {"lookup ok addresses=127.0.0.1", "connect ok address=127.0.0.1:25 ms=<ms>",
                   "greeting ok reply=\"220 ready\"", "ehlo ok offers=\"\"",
                   "rcpt ok to=a@x mail=\"250 ok\" rcpt=\"250 ok\"", "rcpt ok to=b@x mail=\"250 ok\" rcpt=\"250 ok\"",
                   "quit ok reply=\"221 bye\""},
                  1},
        // The run's guard, in the dialogue both share: a relay whose offer of
        // STARTTLS is missing (stripped on the way) fails before any login.
        CheckCase{"NoStartTlsOffered",
                  {Say("220 ready\r\n"), Hear(), Say("250-relay\r\n250 AUTH PLAIN\r\n"), Hear(), Say("221 bye\r\n")},
                  kCheckHelo + "quit\r\n",
                  {"lookup ok addresses=127.0.0.1", "connect ok address=127.0.0.1:25 ms=<ms>",
                   "greeting ok reply=\"220 ready\"", "ehlo ok offers=\"AUTH PLAIN\"",
                   "tls fail reason=\"the relay offers no STARTTLS\""},
                  0, kTlsStartTls}),
    [](const auto& info) { return std::string(info.param.name); });

// A step's field as grep and awk read it: bare, or quoted with its quotes
// and backslashes escaped; a value cut to the buffer keeps its closing quote
// and never splits an escape.
struct FieldValueCase {
    const char* name;
    std::string value;
    int size;
    std::string field;
};
void PrintTo(const FieldValueCase& c, std::ostream* os) { *os << c.name; }

class FieldValue : public ::testing::TestWithParam<FieldValueCase> {};

TEST_P(FieldValue, QuotedWhereAReaderNeedsIt) {
    const FieldValueCase& c = GetParam();
    // Filled with 'z' and not with zeros, so that a terminating NUL the function failed to write
    // would not go unnoticed.
    std::vector<char> dest(static_cast<size_t>(c.size), 'z');
    int n = checkfield(dest.data(), c.size, "k", c.value.c_str());
    EXPECT_EQ(std::string(dest.data()), c.field);
    // The value returned is the length actually written, without the NUL, also when the value was
    // cut.
    EXPECT_EQ(n, static_cast<int>(c.field.size()));
}

// Blanks, an equals sign, quotes or an empty value call for quotes. The size includes the NUL:
// with 10, k=" takes 3, "one t" 5 and the closing quote 1, which is 9 and the NUL. With 7, k="ab"
// takes 6, so the escaped quote that comes next is left out whole instead of leaving a lone
// backslash.
INSTANTIATE_TEST_SUITE_P(
    Values, FieldValue,
    ::testing::Values(FieldValueCase{"OneWord", "TLSv1.3", 64, "k=TLSv1.3"},
                      FieldValueCase{"Blanks", "250 2.1.0 Ok", 64, "k=\"250 2.1.0 Ok\""},
                      FieldValueCase{"Empty", "", 64, "k=\"\""},
                      FieldValueCase{"EqualsSign", "a=b", 64, "k=\"a=b\""},
                      FieldValueCase{"QuoteAndBackslash", "say \"hi\" \\o/", 64, "k=\"say \\\"hi\\\" \\\\o/\""},
                      FieldValueCase{"CutKeepsTheClosingQuote", "one two three", 10, "k=\"one t\""},
                      FieldValueCase{"CutNeverSplitsAnEscape", "ab\"cd", 7, "k=\"ab\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
