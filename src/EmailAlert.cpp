#include "EmailAlert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "emailalert_config.h"
#include "quillo.h"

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

// The local time of the run: year-month-day hour:minute:second, unpadded.
void maketimetext(char* text, size_t size) {
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) local = tm{};
    std::snprintf(text, size, "%d-%d-%d %d:%d:%d", local.tm_year + kYearBase, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// The address command's output less its last character (the line feed);
// empty when the command prints nothing or cannot be started.
void readmachineaddress(char* address) {
    address[0] = '\0';
    FILE* pipe = popen(kAddressCommand, "r");
    if (pipe == nullptr) return;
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

}  // namespace

int alert_mail(alert_request* request) {
    char from[kSenderBytes] = {};
    std::memcpy(from, kBuiltinSender, sizeof kBuiltinSender);
    for (;;) {
        if (Send(request->server, from, request->to, request->subject, request->text)) return 0;
        if (request->retries <= 0) {
            std::fprintf(stderr, "EmailAlert: gave up on %s: %s\n", request->to, sendfailure());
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

    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        std::printf("Can not open special file\n");
        return -1;
    }
    char line[kLineBytes];
    if (std::fgets(line, kServerLineRead, file) == nullptr) {
        std::printf("The is empty\n");
        std::fclose(file);
        return -1;
    }
    char servertoken[kServerTokenBytes];
    if (std::sscanf(line, "SMTP: %79s", servertoken) != 1) {
        std::printf("No SMTP server on the first line of %s\n", path);
        std::fclose(file);
        return -1;
    }
    alert_request request{};
    std::snprintf(request.server, sizeof request.server, "%s", servertoken);

    while (std::fgets(line, kRecipientLineRead, file) != nullptr) {
        char token[kRecipientTokenBytes];
        if (std::sscanf(line, "MAIL ADDRESS: %59s", token) != 1) continue;
        std::snprintf(request.to, sizeof request.to, "%s", token);
        compose(&request, argument, timetext, address);
        request.retries = 1;
        request.interval = 0;
        alert_mail(&request);
    }
    return std::fclose(file);
}

int main(int argc, char** argv) { return runalert(argc > 1 ? argv[1] : "", kAddressFile); }
