// The transport over real sockets: socket pairs for the line reader and the
// sender, loopback TCP for resets and for the connection set-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "peer.h"
#include "privatenet.h"
#include "seams.h"
#include "tcpstuff.h"

namespace {

constexpr uint16_t kSmtpPort = 25;
constexpr int kReplyBytes = 200;  // the capacity every caller in the program passes

// Both ends of a connected stream: the program reads `client`, the test
// writes `server`.
class StreamPair : public ::testing::Test {
protected:
    void SetUp() override {
        seams::reset();
        setreplytimeout(10000);  // a reader that misses a line end fails, not hangs
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        server = fds[1];
    }
    void TearDown() override {
        setreplytimeout(0);
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    void put(const std::string& bytes) {
        ASSERT_EQ(send(server, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // What is waiting to be read at `fd`, taken without waiting.
    static std::string drain(int fd) {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    }
    std::string left() { return drain(client); }  // still in the program's end of the stream
    std::string sent() { return drain(server); }  // what the program sent
    int client = -1;
    int server = -1;
};

struct ReadCase {
    const char* name;
    std::string input;
    bool peercloses;  // the peer ends the stream after the input
    int capacity;
    std::vector<std::pair<int, std::string>> calls;  // getline's result and line, call by call
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class LineReader : public StreamPair, public ::testing::WithParamInterface<ReadCase> {};

// Each call gives the next line of the stream, whatever one read of the
// connection took: the lines after it wait in the reader's buffer.
TEST_P(LineReader, GivesOneLineEachCall) {
    const ReadCase& c = GetParam();
    put(c.input);
    if (c.peercloses) shutdown(server, SHUT_WR);
    for (const auto& [result, line] : c.calls) {
        std::vector<char> buf(static_cast<size_t>(c.capacity), 'Z');
        EXPECT_EQ(getline(client, buf.data(), c.capacity), result);
        EXPECT_EQ(std::string(buf.data()), line);
    }
}

const std::string k300(300, 'y');

INSTANTIATE_TEST_SUITE_P(
    Framing, LineReader,
    ::testing::Values(
        ReadCase{"LineThenTheNextFromTheBuffer", "220 ready\r\n250 next\r\n", false, kReplyBytes,
                 {{0, "220 ready"}, {0, "250 next"}}},
        ReadCase{"TwoLinesArrivingTogether", "250-first\r\n250 second\r\n", false, kReplyBytes,
                 {{0, "250-first"}, {0, "250 second"}}},
        ReadCase{"LongerThanTheReadBuffer", std::string(5000, 'l') + "\r\nnext\r\n", false, kReplyBytes,
                 {{0, std::string(199, 'l')}, {0, "next"}}},
        ReadCase{"BareLineFeed", "bare\nrest", true, kReplyBytes, {{0, "bare"}, {-1, "rest"}}},
        ReadCase{"EveryCarriageReturnRemoved", "a\rb\r\rc\r\n", false, kReplyBytes, {{0, "abc"}}},
        ReadCase{"EmptyLine", "\r\nnext\r\n", false, kReplyBytes, {{0, ""}, {0, "next"}}},
        ReadCase{"OverlongLineCutButTakenWhole", k300 + "\r\nafter\r\n", false, kReplyBytes,
                 {{0, std::string(199, 'y')}, {0, "after"}}},
        ReadCase{"CapacityOfOne", "abc\r\nz", true, 1, {{0, ""}, {-1, ""}}},
        ReadCase{"PeerClosesBeforeAnything", "", true, kReplyBytes, {{-1, ""}}},
        ReadCase{"PeerClosesMidLine", "partial\r", true, kReplyBytes, {{-1, "partial"}}},
        ReadCase{"PeerClosesAfterALine", "221 bye\r\n", true, kReplyBytes, {{0, "221 bye"}, {-1, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes pieces with gaps between them, so that they arrive one by one.
void dribble(int fd, std::vector<std::string> pieces) {
    for (const std::string& p : pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    }
}

TEST_F(StreamPair, LinePutTogetherFromPiecesWithCrAndLfApart) {
    std::thread writer(dribble, server, std::vector<std::string>{"22", "0 re", "ady\r", "\n250 x\r\n"});
    char line[kReplyBytes];
    EXPECT_EQ(getline(client, line, sizeof line), 0);
    writer.join();
    EXPECT_STREQ(line, "220 ready");
    EXPECT_EQ(getline(client, line, sizeof line), 0);
    EXPECT_STREQ(line, "250 x");
}

// A reply split at any byte, the rest arriving later, reads the same.
TEST(SplitReply, ReadsTheSameAtEverySplit) {
    setreplytimeout(10000);
    const std::string reply = "250-relay.example.org\r\n250-PIPELINING\r\n250 STARTTLS\r\n";
    for (size_t at = 1; at < reply.size(); ++at) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(send(fds[1], reply.data(), at, 0), static_cast<ssize_t>(at));
        std::thread writer(dribble, fds[1], std::vector<std::string>{reply.substr(at)});
        char line[kReplyBytes];
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(getline(fds[0], line, sizeof line), 0) << at;
            got.emplace_back(line);
        }
        writer.join();
        EXPECT_EQ(got, (std::vector<std::string>{"250-relay.example.org", "250-PIPELINING", "250 STARTTLS"})) << at;
        stoptls(fds[0]);  // the connection ends: so does what the reader holds of it
        close(fds[0]);
        close(fds[1]);
    }
    setreplytimeout(0);
}

TEST_F(StreamPair, InterruptedWaitIsTriedAgain) {
    // A handler without SA_RESTART, so that the signal interrupts the wait.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
    pthread_t reader = pthread_self();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(server, "250 ok\r\n", 8, MSG_NOSIGNAL);
    });
    char line[kReplyBytes];
    EXPECT_EQ(getline(client, line, sizeof line), 0);
    writer.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_STREQ(line, "250 ok");
}

TEST_F(StreamPair, SilentPeerEndsTheReadAtTheDeadline) {
    setreplytimeout(100);
    char line[kReplyBytes] = "old";
    EXPECT_EQ(getline(client, line, sizeof line), -1);
    EXPECT_STREQ(line, "");
}

TEST_F(StreamPair, DeadlineCountsForTheWholeLineNotEachPeek) {
    setreplytimeout(300);
    // One byte every 20 ms for up to 20 s: a deadline per peek would never
    // pass while the bytes keep coming.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    constexpr int kMostBytes = 1000;
    std::thread writer([&] {
        while (!stop && written < kMostBytes) {
            send(server, "2", 1, MSG_NOSIGNAL);
            ++written;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char line[kReplyBytes];
    EXPECT_EQ(getline(client, line, sizeof line), -1);
    stop = true;
    writer.join();
    EXPECT_LT(written.load(), kMostBytes);
    EXPECT_GT(std::strlen(line), 0u);
}

TEST_F(StreamPair, ReplyDeadlineIsSharedByTheLinesOfOneReply) {
    setreplytimeout(200);
    put("250-one\r\n");
    replydeadline_t deadline = replydeadline();
    char line[kReplyBytes];
    EXPECT_EQ(getlineuntil(client, line, sizeof line, deadline), 0);
    EXPECT_STREQ(line, "250-one");
    // The second line never comes; the read ends at the deadline fixed above.
    EXPECT_EQ(getlineuntil(client, line, sizeof line, deadline), -1);
}

TEST_F(StreamPair, ReadinessPoll) {
    EXPECT_EQ(isreadible(client), 1);  // nothing waiting, still 1, at once
    close(client);
    EXPECT_EQ(isreadible(client), 0);
    char line[kReplyBytes] = "old";
    EXPECT_EQ(getline(client, line, sizeof line), -1);
    EXPECT_STREQ(line, "");
    client = -1;
}

TEST_F(StreamPair, FormatWithoutConversionSentUnchangedInOneSend) {
    EXPECT_EQ(sendstring(client, 0, "data\r\n"), 6);
    EXPECT_EQ(sent(), "data\r\n");
}

TEST_F(StreamPair, FormattedTextCutToTheBuffer) {
    std::string big(kFormatBytes + 500, 'b');
    EXPECT_EQ(sendstring(client, 0, "%s\r\n", big.c_str()), kFormatBytes - 1);
    EXPECT_EQ(sent(), std::string(kFormatBytes - 1, 'b'));
}

TEST_F(StreamPair, SendOnADroppedConnectionFailsInsteadOfEndingTheProcess) {
    close(server);
    server = -1;
    EXPECT_EQ(sendstring(client, 0, "quit\r\n"), -1);
    EXPECT_EQ(sendstring1(client, "quit\r\n", 0), -1);
}

// A TCP connection on loopback; the peer end resets it.
TEST(ResetConnection, EndsTheReadAtOnce) {
    setreplytimeout(60000);
    int listener = listenloopback(0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    send(peer, "220-", 4, 0);
    linger hard{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer);

    auto start = std::chrono::steady_clock::now();
    char line[kReplyBytes];
    EXPECT_EQ(getline(client, line, sizeof line), -1);
    // Not a timing test: a reader that waited for the deadline instead of
    // seeing the reset would take the whole minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    close(client);
    close(listener);
    setreplytimeout(0);
}

// Connection set-up on the real "smtp" port, in the private network.
class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        NEEDS_PRIVATE_NET();
        seams::reset();
    }
    void TearDown() override {
        seams::reset();
        setconnecttimeout(0);
        for (int fd : fillers) close(fd);
        if (listener >= 0) close(listener);
    }
    // A listener on port 25 that accepts nothing, with its accept queue full:
    // the kernel drops every further SYN, as a firewall that drops packets does.
    void listen25full() {
        ASSERT_GE(listener = socket(AF_INET, SOCK_STREAM, 0), 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kSmtpPort);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(listen(listener, 0), 0);
        // A backlog of 0 queues one connection; that one fills the queue.
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(filler, 0);
        fillers.push_back(filler);
        connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at);
        pollfd p{filler, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
    }
    // Both attempts fail: -3 after two pauses, nothing printed, no socket left open.
    void expectbothattemptsfail() {
        int before = lowestfree();
        testing::internal::CaptureStderr();
        EXPECT_EQ(init_connection("127.0.0.1", "smtp", 0, &record), kNotConnected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(seams::sleeps, (std::vector<unsigned>{1, 1}));
        EXPECT_EQ(lowestfree(), before);
    }
    void listen25() { ASSERT_GE(listener = listenloopback(kSmtpPort), 0); }
    // The lowest free descriptor: it changes when one leaks.
    static int lowestfree() {
        int fd = dup(0);
        close(fd);
        return fd;
    }
    const sockaddr_in& record4() const { return *reinterpret_cast<const sockaddr_in*>(&record); }
    int listener = -1;
    std::vector<int> fillers;
    sockaddr_storage record{};
};

TEST_F(Connect, AcceptedAtOnceFillsExactlyThreeMembers) {
    listen25();
    int s = init_connection("127.0.0.1", "smtp", 0, &record);
    ASSERT_GE(s, 0);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);  // blocking again once connected
    close(s);
    EXPECT_TRUE(seams::sleeps.empty());
    sockaddr_storage expected;
    std::memset(&expected, 0, sizeof expected);
    auto* four = reinterpret_cast<sockaddr_in*>(&expected);
    four->sin_family = AF_INET;
    four->sin_port = htons(kSmtpPort);
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);
}

TEST_F(Connect, RefusedOnceThenAcceptedAfterOnePause) {
    int before = lowestfree();
    seams::onsleep = [this] { listen25(); };
    int s = init_connection("127.0.0.1", "smtp", 0, &record);
    ASSERT_GE(s, 0);
    EXPECT_EQ(seams::sleeps, std::vector<unsigned>{1});
    close(s);
    close(listener);
    listener = -1;
    EXPECT_EQ(lowestfree(), before);  // the refused attempt's socket was closed
}

TEST_F(Connect, RefusedTwiceGivesMinusThreeAfterTwoPauses) { expectbothattemptsfail(); }

TEST_F(Connect, AttemptsThatNeverConnectEndAtTheirDeadlineLikeRefusedOnes) {
    listen25full();
    setconnecttimeout(300);
    expectbothattemptsfail();
}

// A relay that another one follows: one attempt, no pause after it, and
// its addresses together end at the hurried deadline, long before the
// connect time-out.
TEST_F(Connect, HurriedAttemptIsOneWithoutAPause) {
    EXPECT_EQ(init_connection("127.0.0.1", "smtp", 0, &record, 5000), kNotConnected);
    EXPECT_EQ(connectionerror(), ECONNREFUSED);
    EXPECT_TRUE(seams::sleeps.empty());
}

TEST_F(Connect, HurriedAttemptEndsAtItsOwnDeadline) {
    listen25full();
    setconnecttimeout(120000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(init_connection("127.0.0.1", "smtp", 0, &record, 300), kNotConnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(connectionerror(), ETIMEDOUT);
    EXPECT_TRUE(seams::sleeps.empty());
}

TEST_F(Connect, SocketFailureReportedOnceWithoutPause) {
    seams::failsocket = EMFILE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_connection("127.0.0.1", "smtp", 0, &record), kNoSocket);
    seams::failsocket = 0;
    EXPECT_EQ(connectionerror(), EMFILE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("socket: ") + std::strerror(EMFILE) + "\n");
    EXPECT_TRUE(seams::sleeps.empty());
}

TEST_F(Connect, ServiceWithoutAnEntryConnectsToTheSmtpPort) {
    listen25();
    seams::noservice = true;
    int s = init_connection("127.0.0.1", "smtp", 0, &record);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(seams::sleeps.empty());
    EXPECT_EQ(ntohs(record4().sin_port), 25);
    char literal[32];
    EXPECT_EQ(getaddressliteral(s, literal, sizeof literal), 1);
    EXPECT_STREQ(literal, "[127.0.0.1]");  // the local end, as HELO gives it for a host without a domain
    close(s);
}

TEST(AddressLiteral, NoneForASocketWithoutAnIpv4Address) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    char literal[32] = "untouched";
    EXPECT_EQ(getaddressliteral(fds[0], literal, sizeof literal), 0);
    EXPECT_STREQ(literal, "");
    close(fds[0]);
    close(fds[1]);
}

// The server as the address file names it: an address, or a host name
// whose addresses the host database gives.
struct RelayCase {
    const char* name;
    const char* server;
    int family;   // of the listener on port 25 and of the connection; 0: none listens
    int result;   // 0: connected
};
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class Relay : public Connect, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(Relay, AddressOrNameReachesTheListener) {
    const RelayCase& c = GetParam();
    if (c.family == AF_INET) listen25();
    if (c.family == AF_INET6) {
        ASSERT_GE(listener = socket(AF_INET6, SOCK_STREAM, 0), 0);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_port = htons(kSmtpPort);
        at.sin6_addr = in6addr_loopback;
        int on = 1;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        ASSERT_EQ(listen(listener, 4), 0);
    }
    int s = init_connection(c.server, "smtp", 0, &record);
    if (c.result != 0) {
        EXPECT_EQ(s, c.result);
        return;
    }
    ASSERT_GE(s, 0);
    EXPECT_EQ(record.ss_family, c.family);
    char literal[64];
    EXPECT_EQ(getaddressliteral(s, literal, sizeof literal), 1);
    EXPECT_STREQ(literal, c.family == AF_INET6 ? "[IPv6:::1]" : "[127.0.0.1]");
    close(s);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Relay,
    ::testing::Values(RelayCase{"Ipv4", "127.0.0.1", AF_INET, 0}, RelayCase{"Ipv6", "::1", AF_INET6, 0},
                      RelayCase{"Ipv6InBrackets", "[::1]", AF_INET6, 0},
                      RelayCase{"NameFromTheHostsFile", "localhost", AF_INET, 0},
                      RelayCase{"NameThatDoesNotExist", "nosuchrelay.invalid", 0, kNoSuchRelay},
                      // Any other text is never looked up: the attempt goes to INADDR_NONE.
                      RelayCase{"NoAddressNorName", "127.0.0.1:25", AF_INET, kNotConnected}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connect, PortOfTheSettingsWinsOverTheService) {
    ASSERT_GE(listener = listenloopback(0), 0);
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
    int s = init_connection("127.0.0.1", "smtp", ntohs(at.sin_port), &record);
    ASSERT_GE(s, 0);
    EXPECT_EQ(record4().sin_port, at.sin_port);
    close(s);
}

// This host's names, from the private hosts file.
struct NameCase {
    const char* name;
    const char* host;  // what gethostname gives
    int capacity;
    std::string machine;
    std::string domain;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class HostNames : public ::testing::TestWithParam<NameCase> {
protected:
    void SetUp() override { NEEDS_PRIVATE_NET(); }
    void TearDown() override {
        if (privatenet::active()) privatenet::sethost(privatenet::kHostName);
    }
};

TEST_P(HostNames, CanonicalNameAndDomain) {
    const NameCase& c = GetParam();
    privatenet::sethost(c.host);
    std::vector<char> machine(static_cast<size_t>(c.capacity), 'Z');
    std::vector<char> domain(static_cast<size_t>(c.capacity), 'Z');
    getmachinename(machine.data(), c.capacity);
    getdomainname1(domain.data(), c.capacity);
    EXPECT_EQ(std::string(machine.data()), c.machine);
    EXPECT_EQ(std::string(domain.data()), c.domain);
}

const std::string kLongCanonical =
    "averyveryverylonglabelthatgoesonandonforeverandeverandthensomemoreuntilitisfarlongerthanitshould."
    "example.org";

INSTANTIATE_TEST_SUITE_P(
    FromTheHostDatabase, HostNames,
    ::testing::Values(
        NameCase{"CanonicalNotShortName", "alerthost", 100, "alerthost.example.org", "example.org"},
        NameCase{"CutToTheDestination", "alerthost", 10, "alerthost", "example.o"},
        NameCase{"LongerThanNinetyNine", "longname", 100, kLongCanonical.substr(0, 99),
                 kLongCanonical.substr(kLongCanonical.find('.') + 1)},
        NameCase{"NoDotIsItsOwnDomain", "nodots", 100, "nodots", "nodots"},
        NameCase{"NoEntryFallsBackToTheHostName", "noentry", 100, "noentry", "noentry"},
        NameCase{"NoNameAtAllIsLocalhost", "", 100, "localhost", "localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only loopback exists in the private network: the interfaces of a real
// machine are the end-to-end cases'.
struct InterfaceCase {
    const char* name;
    const char* preferred;
    int capacity;
    int found;
    std::string address;
};
void PrintTo(const InterfaceCase& c, std::ostream* os) { *os << c.name; }

class InterfaceAddress : public ::testing::TestWithParam<InterfaceCase> {
protected:
    void SetUp() override { NEEDS_PRIVATE_NET(); }
};

TEST_P(InterfaceAddress, NamedInterfaceElseNoneButLoopback) {
    const InterfaceCase& c = GetParam();
    std::vector<char> dest(static_cast<size_t>(c.capacity), 'Z');
    EXPECT_EQ(getinterfaceaddress(c.preferred, dest.data(), c.capacity), c.found);
    EXPECT_EQ(std::string(dest.data()), c.address);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, InterfaceAddress,
    ::testing::Values(InterfaceCase{"NamedLoopbackIsTaken", "lo", 20, 1, "127.0.0.1"},
                      InterfaceCase{"CutToTheDestination", "lo", 4, 1, "127"},
                      InterfaceCase{"MissingInterfaceAndOnlyLoopbackGiveNothing", "net0", 20, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
