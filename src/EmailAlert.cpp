#include "EmailAlert.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "emailalert_config.h"
#include "quillo.h"
#include "tcpstuff.h"

namespace {

constexpr int kTimeTextBytes = 40;
constexpr int kMachineAddressBytes = 20;
constexpr int kMachineAddressRead = 19;   // bytes read from the address command at most
constexpr int kLineBytes = 80;            // the line buffer
constexpr int kServerLineRead = 80;       // the first read: at most 79 characters
constexpr int kRecipientLineRead = 60;    // every later read: at most 59 characters
constexpr int kSenderBytes = 255;
constexpr int kTestWordLength = 4;
constexpr char kTestWord[] = "test";
constexpr int kYearBase = 1900;

// The address of interface net0, as the listing gives it after "inet addr".
constexpr char kAddressCommand[] =
    "ifconfig net0|awk '/inet addr/{FS=\"[: ]*\";$0=$0;print $4;exit}'";
// The interface whose address the alert names when the command prints none.
constexpr char kAddressInterface[] = "net0";
constexpr char kNullDevice[] = "/dev/null";

// The local syslog socket, read as openlog(kLogIdent, LOG_PID, LOG_MAIL)
// would have it. The program writes to it itself so that a daemon that stops
// reading cannot hold the run: a line the socket does not take at once is
// dropped.
constexpr char kLogSocket[] = "/dev/log";
constexpr char kLogIdent[] = "EmailAlert";
constexpr int kLogFacility = LOG_MAIL;
constexpr int kLogLineBytes = 1024;  // RFC 3164 section 4.1: a syslog packet has at most 1024 bytes
// One message: the words, a recipient of at most 47 characters and a reason
// of at most 300 (a server's reply line among them).
constexpr int kLogMessageBytes = 512;

// Exit statuses besides the result of closing the address file.
constexpr int kConfigurationFailed = -1;  // 255
constexpr int kSomeoneGivenUp = 1;

constexpr char kAlertSubject[] = "CPU Fan is damaged";
constexpr char kTestSubject[] = "Address Test";
constexpr char kTestText[] = "This mail only used to test if the address is right";

// The longest tokens that the read limits let through, with their NUL.
constexpr int kServerTokenBytes = kLineBytes;
constexpr int kRecipientTokenBytes = kRecipientLineRead;

static_assert(sizeof kBuiltinSender - 1 <= static_cast<size_t>(kFieldChars),
              "the sender must fit the mail's sender field whole");
static_assert(sizeof kBuiltinSender <= static_cast<size_t>(kSenderBytes), "the sender must fit its buffer");
static_assert(kServerLineRead <= kLineBytes && kRecipientLineRead <= kLineBytes, "reads must fit the line buffer");
static_assert(kServerTokenBytes <= kServerBytes, "a server token must fit the request");
static_assert(kRecipientTokenBytes <= kToBytes, "a recipient token must fit the request");
// The scan widths below are these capacities less their NUL.
static_assert(kServerTokenBytes - 1 == 79 && kRecipientTokenBytes - 1 == 59, "scan widths");
static_assert(sizeof(sockaddr_un{}.sun_path) > sizeof kLogSocket, "the syslog socket's path must fit");
static_assert(kLogMessageBytes < kLogLineBytes, "a message and its prefix must fit one syslog line");

int logfd = -1;  // the syslog socket of this run, or -1

// Connects to the syslog socket; without one, lines are dropped.
bool openmaillog() {
    if (logfd >= 0) return true;
    logfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (logfd < 0) return false;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", kLogSocket);
    if (connect(logfd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    close(logfd);
    logfd = -1;
    return false;
}

void closemaillog() {
    if (logfd >= 0) close(logfd);
    logfd = -1;
}

// One line to syslog at `severity`, in the form of RFC 3164 that the C
// library's syslog() writes: <priority>Mmm dd hh:mm:ss EmailAlert[pid]: text.
// Never waits: a line the socket does not take at once is dropped. A daemon
// that went away is looked for again at the next line.
void maillog(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void maillog(int severity, const char* format, ...) {
    if (!openmaillog()) return;
    char text[kLogMessageBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) local = tm{};
    int month = local.tm_mon >= 0 && local.tm_mon < kMonthsPerYear ? local.tm_mon : 0;
    char line[kLogLineBytes];
    int n = std::snprintf(line, sizeof line, "<%d>%s %2d %02d:%02d:%02d %s[%ld]: %s", kLogFacility | severity,
                          kMonthNames[month], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, kLogIdent,
                          static_cast<long>(getpid()), text);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (send(logfd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        closemaillog();
}

// A configuration failure: one line on standard output, the same in syslog.
int configurationfailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
int configurationfailure(const char* format, ...) {
    char text[kLogMessageBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%s\n", text);
    maillog(LOG_ERR, "%s", text);
    return kConfigurationFailed;
}

// The local time of the run: year-month-day hour:minute:second, unpadded.
void maketimetext(char* text, size_t size) {
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) local = tm{};
    std::snprintf(text, size, "%d-%d-%d %d:%d:%d", local.tm_year + kYearBase, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Sends standard error to the null device while the address command runs:
// what the command says of a missing ifconfig or net0 the fallback covers.
// Returns the saved standard error, or -1 when it stays as it is.
int quietstderr() {
    std::fflush(stderr);
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int null = open(kNullDevice, O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0 && dup2(null, STDERR_FILENO) == STDERR_FILENO) {
        close(null);
        return saved;
    }
    if (saved >= 0) close(saved);
    if (null >= 0) close(null);
    return -1;
}

void restorestderr(int saved) {
    if (saved < 0) return;
    dup2(saved, STDERR_FILENO);
    close(saved);
}

// The address command's output less its last character (the line feed);
// when it prints nothing or cannot be started, the address of net0, else of
// the first interface that is up and not loopback; else empty.
void readmachineaddress(char* address) {
    address[0] = '\0';
    int saved = quietstderr();
    FILE* pipe = popen(kAddressCommand, "r");
    if (pipe != nullptr) {
        size_t n = 0;
        while (n < static_cast<size_t>(kMachineAddressRead)) {
            size_t got = std::fread(address + n, 1, kMachineAddressRead - n, pipe);
            if (got == 0) break;
            n += got;
        }
        address[n] = '\0';
        if (n > 0) address[n - 1] = '\0';
        pclose(pipe);
    }
    restorestderr(saved);
    if (address[0] == '\0') getinterfaceaddress(kAddressInterface, address, kMachineAddressBytes);
}

bool istestmode(const char* argument) { return std::strncmp(argument, kTestWord, kTestWordLength) == 0; }

// The event code as atoi reads it; strtol gives the same value without
// overflowing on a long run of digits.
long eventcode(const char* argument) { return std::strtol(argument, nullptr, 10); }

void compose(alert_request* request, const char* argument, const char* timetext, const char* address) {
    if (istestmode(argument)) {
        std::snprintf(request->subject, sizeof request->subject, "%s", kTestSubject);
        std::snprintf(request->text, sizeof request->text, "%s", kTestText);
        return;
    }
    std::snprintf(request->subject, sizeof request->subject, "%s", kAlertSubject);
    if (eventcode(argument) == kCpu1Event)
        std::snprintf(request->text, sizeof request->text, "Alert: %s  %s The Fan of CPU1 had stoped", timetext,
                      address);
    else
        std::snprintf(request->text, sizeof request->text, "Alert: %s  %s The Fan of CPU2 had stoped", timetext,
                      address);
}

void printusage() {
    std::printf(
        "Usage: EmailAlert CODE\n"
        "       EmailAlert test\n"
        "Mails a CPU fan alert to every recipient of %s: CODE 65793 names\n"
        "CPU1, any other code CPU2. An argument that begins with \"test\" sends\n"
        "test mails instead, to check the addresses.\n"
        "  -h, --help   show this help and exit\n"
        "  --version    show the version and exit\n"
        "Exit status: 0 when every recipient got the mail, 1 when a recipient was\n"
        "given up (named on standard error and in syslog), 255 when the address\n"
        "file cannot be used. See EmailAlert(8).\n",
        kAddressFile);
}

// Reads the address file and sends every recipient its mail: -1 on a
// configuration failure, 1 when a recipient was given up, else the result of
// closing the file.
int readandsend(const char* argument, const char* path, const char* timetext, const char* address) {
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return configurationfailure("Can not open special file");
    char line[kLineBytes];
    char servertoken[kServerTokenBytes];
    int failed = 0;
    if (std::fgets(line, kServerLineRead, file) == nullptr) {
        failed = configurationfailure("The is empty");
    } else if (std::sscanf(line, "SMTP: %79s", servertoken) != 1) {
        failed = configurationfailure("No SMTP server on the first line of %s", path);
    } else if (in_addr parsed{}; inet_aton(servertoken, &parsed) == 0) {
        // Host names are never looked up: such a server would get every
        // connection attempt, to the address all bits set.
        failed = configurationfailure("The SMTP server \"%s\" on the first line of %s is not an address: "
                                      "it must be a dotted IPv4 address such as 192.0.2.25", servertoken, path);
    }
    if (failed != 0) {
        std::fclose(file);
        return failed;
    }
    alert_request request{};
    std::snprintf(request.server, sizeof request.server, "%s", servertoken);
    int givenup = 0;
    while (std::fgets(line, kRecipientLineRead, file) != nullptr) {
        char token[kRecipientTokenBytes];
        if (std::sscanf(line, "MAIL ADDRESS: %59s", token) != 1) continue;
        std::snprintf(request.to, sizeof request.to, "%s", token);
        compose(&request, argument, timetext, address);
        request.retries = 1;
        request.interval = 0;
        givenup += alert_mail(&request);
    }
    if (std::fclose(file) != 0) return kConfigurationFailed;
    return givenup > 0 ? kSomeoneGivenUp : 0;
}

}  // namespace

int alert_mail(alert_request* request) {
    char from[kSenderBytes] = {};
    std::memcpy(from, kBuiltinSender, sizeof kBuiltinSender);
    for (;;) {
        if (Send(request->server, from, request->to, request->subject, request->text)) {
            maillog(LOG_INFO, "delivered to %s: server replied \"%s\"", request->to, sendaccepted());
            return 0;
        }
        if (request->retries <= 0) {
            std::fprintf(stderr, "EmailAlert: gave up on %s: %s\n", request->to, sendfailure());
            maillog(LOG_ERR, "gave up on %s: %s", request->to, sendfailure());
            return 1;
        }
        if (request->interval > 0) sleep(static_cast<unsigned>(request->interval));
        --request->retries;
    }
}

int runalert(const char* argument, const char* path) {
    char timetext[kTimeTextBytes];
    char address[kMachineAddressBytes];
    maketimetext(timetext, sizeof timetext);
    readmachineaddress(address);
    int status = readandsend(argument, path, timetext, address);
    closemaillog();
    return status;
}

int main(int argc, char** argv) {
    const char* argument = argc > 1 ? argv[1] : "";
    if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
        printusage();
        return 0;
    }
    if (std::strcmp(argument, "--version") == 0) {
        std::printf("EmailAlert %s\n", kVersion);
        return 0;
    }
    return runalert(argument, kAddressFile);
}
