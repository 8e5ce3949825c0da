// Fuzzes the rounds: runalert over a fixed address file, with every Send
// replaced at link time (-Wl,--wrap) by one whose fate the input tells, one
// byte per attempt: delivered, failed temporarily (the relay down or not),
// failed permanently, or lost after the dot line; and whether a stop signal
// comes during it. The rounds wait no time. After each run the invariants
// below must hold; a broken one aborts with its name.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "EmailAlert.h"
#include "quillo.h"
#include "invariant.h"

namespace {

constexpr int kMostRecipients = 101;  // one more than the rounds keep
constexpr int kBound = 3;             // transfers of a mail whose dot line got no reply
constexpr char kStopped[] = "stopped";
constexpr char kDomain[] = "@x.example";
constexpr char kGivenUpLine[] = "EmailAlert: gave up on ";
constexpr size_t kInput = 64;            // bytes of the input used: attempts
constexpr size_t kFullTableInput = 512;  // with 101 recipients

struct recipient {
    int delivered;    // Sends that delivered it
    int givenup;      // times it was named as given up
    int attempts;     // Sends for it
    int unconfirmed;  // transfers without a reply to their dot line
    int afterstop;    // Sends for it after the stop came
    bool stoppedreason;
    char id[kMessageIdBytes];  // the Message-ID of its first transfer
    char date[kDateBytes];
};

const uint8_t* input;
size_t inputsize;
size_t at;
std::string paths[kMostRecipients + 1];  // paths[n]: a file of n recipients
std::string files[kMostRecipients + 1];  // their contents; files[0] the address command's output
recipient recipients[kMostRecipients + 1];
int count;
bool stopcame;
int ids;

int lastkind;
int lastdown;
mailstamp stamp;

// The recipient rN@x.example, up to `end` (or its NUL), as its number, or
// 0. By hand: the sanitizers' scanf is most of a run's cost.
int number(const char* to, const char* end = nullptr) {
    if (to[0] != 'r') return 0;
    int n = 0;
    const char* p = to + 1;
    for (; *p >= '0' && *p <= '9' && n <= kMostRecipients; ++p) n = n * 10 + (*p - '0');
    size_t rest = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (rest != sizeof kDomain - 1 || std::memcmp(p, kDomain, rest) != 0 || n < 1 || n > count) return 0;
    return n;
}

uint8_t next() { return at < inputsize ? input[at++] : 0; }  // past the input: delivered

}  // namespace

extern "C" {

int __wrap__Z4SendPKcS0_S0_S0_S0_(const char*, const char*, const char* receiver, const char*, const char*) {
    int n = number(receiver);
    check(n > 0, "a recipient of the file");
    recipient& r = recipients[n];
    ++r.attempts;
    if (stopcame) ++r.afterstop;
    check(stamp.date[0] != '\0', "a Date before the first attempt");
    if (r.date[0] == '\0') std::memcpy(r.date, stamp.date, sizeof r.date);
    check(std::strcmp(r.date, stamp.date) == 0, "one Date for every attempt of a mail");
    uint8_t byte = next();
    int fate = byte & 3;
    lastdown = (byte >> 2) & 1;
    bool transfer = fate == 0 || fate == 3;  // the header went out
    if (transfer) {
        if (stamp.id[0] == '\0') std::memcpy(stamp.id, &++ids, sizeof ids);  // any bytes that no other mail has
        if (r.id[0] == '\0') std::memcpy(r.id, stamp.id, sizeof r.id);
        check(std::memcmp(r.id, stamp.id, sizeof r.id) == 0, "one Message-ID for every transfer of a mail");
    }
    if ((byte & 0xf0) == 0xf0 && !stopcame) {
        stopcame = true;
        raise(SIGTERM);  // while the relay answers
    }
    if (fate == 0) {
        lastkind = kNoFailure;
        ++r.delivered;
        return 1;
    }
    lastkind = fate == 1 ? kTemporaryFailure : fate == 2 ? kPermanentFailure : kUnconfirmedFailure;
    if (fate == 3) ++r.unconfirmed;
    if (fate != 1) lastdown = 0;
    return 0;
}

int __wrap__Z15sendfailurekindv() { return lastkind; }
int __wrap__Z13sendrelaydownv() { return lastdown; }
const char* __wrap__Z11sendfailurev() { return "fuzzed failure"; }
const char* __wrap__Z12sendacceptedv() { return "250 fuzzed"; }
void __wrap__Z12setmailstampPK9mailstamp(const mailstamp* given) { stamp = *given; }
void __wrap__Z12getmailstampP9mailstamp(mailstamp* out) { *out = stamp; }
void __wrap__Z14setmachinenamePKc(const char*) {}
void __wrap__Z14getmachinenamePci(char* dest, int size) { std::snprintf(dest, static_cast<size_t>(size), "fuzzhost"); }
void __wrap__Z7maillogiPKcz(int, const char*, ...) {}

void __wrap__Z11reporterrorP8_IO_FILEPKcS2_S2_(FILE*, const char* shown, const char*, const char*) {
    check(std::strncmp(shown, kGivenUpLine, sizeof kGivenUpLine - 1) == 0, "a given-up line names its recipient");
    const char* to = shown + sizeof kGivenUpLine - 1;
    const char* colon = std::strchr(to, ':');
    check(colon != nullptr, "a given-up line gives a reason");
    int n = number(to, colon);
    check(n > 0, "a given-up recipient of the file");
    ++recipients[n].givenup;
    if (std::strstr(shown, kStopped) != nullptr) recipients[n].stoppedreason = true;
}

// The address command's output comes from memory, and the address files
// are written once, so a run makes few system calls. The command prints an
// address, so no interface list is read.
FILE* __wrap_popen(const char*, const char*) {
    return fmemopen(const_cast<char*>(files[0].data()), files[0].size(), "r");
}
int __wrap_pclose(FILE* f) { return std::fclose(f); }

int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "UTC", 1);  // the C library then reads no zone file for each date
    for (int n = 0; n <= kMostRecipients; ++n) {
        if (n > 4 && n < kMostRecipients) continue;
        files[n] = n == 0 ? "192.0.2.10\n" : "SMTP: 127.0.0.1\n";
        for (int i = 1; i <= n; ++i) files[n] += "MAIL ADDRESS: r" + std::to_string(i) + "@x.example\n";
    }
    char folder[] = "/tmp/emailalert-fuzz-rounds-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 0;
    for (int n = 1; n <= kMostRecipients; ++n) {
        if (files[n].empty()) continue;
        paths[n] = std::string(folder) + "/" + std::to_string(n);
        FILE* f = std::fopen(paths[n].c_str(), "w");
        check(f != nullptr, "the address file is written");
        std::fwrite(files[n].data(), 1, files[n].size(), f);
        std::fclose(f);
    }
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    input = data;
    at = 1;
    // The first byte: how many recipients (1 to 4, or 101 for a full table),
    // and whether the build has rounds at all.
    count = data[0] == 0xff ? kMostRecipients : (data[0] & 0x03) + 1;
    bool rounds = (data[0] & 0x40) == 0;
    // Past the input every attempt delivers; a longer input would only make
    // longer runs of rounds, not other ones. Enough for every attempt of a
    // full table to fail.
    inputsize = size < (count == kMostRecipients ? kFullTableInput : kInput) ? size
                                                                            : (count == kMostRecipients ? kFullTableInput : kInput);
    if (rounds)
        setroundwaits(0, 0, 3600000);
    else
        setroundwaits(1000, 1000, 0);  // as a build without rounds: none fits
    for (int n = 1; n <= count; ++n) recipients[n] = recipient{};
    stopcame = false;
    stamp = mailstamp{};
    int status = runalert("test", paths[count].c_str());
    int givenup = 0;
    for (int n = 1; n <= count; ++n) {
        const recipient& r = recipients[n];
        check(r.delivered + r.givenup == 1, "each recipient ends exactly once");
        check(r.delivered <= 1, "delivered once");
        check(r.unconfirmed <= kBound, "no more transfers than the bound");
        check(r.afterstop == 0, "no attempt after a stop");
        check(!stopcame || r.delivered == 1 || r.stoppedreason || r.attempts > 0, "a stop names the rest");
        check(rounds || r.attempts <= 2, "without rounds, two attempts");
        givenup += r.givenup;
    }
    check(status == (givenup > 0 ? 1 : 0), "the exit status");
    // The input runs out as deliveries, so every run ends.
    return 0;
}

}  // extern "C"
