// oauth2: the bearer token of an XOAUTH2 login, from the settings: got from
// the identity endpoint with the client-credentials grant (RFC 6749 section
// 4.4), proven by a client secret or by a JWT signed with the client's key
// (RFC 7523), or read from a file that another tool keeps fresh.
//
// Each relay that logs in with a token has one tokensource: its settings,
// its client secret, its token and that token's expiry, all in the record.
// The token is kept for the run while it has more than kTokenMarginSeconds
// left. Every secret (the client secret, a private key, an assertion, the
// request, the response, the token) is in one buffer at a time and wiped
// after its use; no reason ever quotes one.
#ifndef EMAILALERT_OAUTH2_H
#define EMAILALERT_OAUTH2_H

#include <stddef.h>

#include "https.h"  // httpsendpoint, kUrlChars

// Where the token comes from: SMTP OAUTH2.
constexpr int kOauthNone = 0;
constexpr int kOauthMicrosoft = 1;  // Microsoft Entra ID: a client secret or a certificate
constexpr int kOauthGoogle = 2;     // a Google service account's JSON key, under domain-wide delegation
constexpr int kOauthFile = 3;       // a file whose first line is the token

// A token at most. Microsoft's carry the tenant's claims and have passed
// 4 KB (a client's 4 KB command line was the first trap, 8 KB the next);
// Google's are some 200 characters. Three times Microsoft's largest seen.
constexpr int kTokenChars = 12 * 1024;
constexpr int kClientSecretChars = 255;  // Entra ID's secrets have 40 characters
constexpr int kOauthNameChars = 255;     // a tenant, a client ID, a service account's e-mail or key ID
constexpr int kOauthPathChars = 511;     // a file's path
// The endpoint's response: the token and the JSON around it (its type,
// its lifetimes, Microsoft's ext_expires_in), with room.
constexpr int kResponseBytes = kTokenChars + 4096;
// A signed assertion: its header and claims (URL, names and times, at
// most some 1.6 KB before base64), and an RSA signature of up to 8192 bits.
constexpr int kAssertionBytes = 6144;
// The whole request: the header lines and the form, whose fields are
// percent-encoded (a byte of the client secret may take three).
constexpr int kRequestBytes = kAssertionBytes + 2048;
constexpr int kTokenReasonBytes = 300;  // why the last token could not be had
// A token is taken again when it has no more than this left: the mail it
// is for, and the relay's check of it, must fit before it expires.
constexpr int kTokenMarginSeconds = 300;
// A token's lifetime as the endpoint gives it is taken as at most a day:
// Entra's and Google's last an hour, and a larger number is an endpoint's
// fault, never a reason to keep a token for good.
constexpr long long kLongestTokenSeconds = 86400;
// A whole fetch (the proxy's tunnel, the connection, TLS, the request and
// the response) ends within this: Entra and Google answer in well under a
// second, and the relay's own deadlines follow. A silent endpoint then
// costs a pass a minute, not five for each of its waits.
constexpr int kTokenFetchSeconds = 60;
// A Microsoft assertion's lifetime (exp - nbf), and a Google one's (exp - iat,
// the longest Google takes).
constexpr int kMicrosoftAssertionSeconds = 600;
constexpr int kGoogleAssertionSeconds = 3600;
constexpr int kThumbprintBytes = 32;  // the certificate's SHA-256 (x5t#S256)

struct oauthsettings {
    int source;                             // kOauthNone, kOauthMicrosoft, kOauthGoogle or kOauthFile
    char tenant[kOauthNameChars + 1];       // SMTP OAUTH2 TENANT
    char clientid[kOauthNameChars + 1];     // SMTP OAUTH2 CLIENT ID
    char certfile[kOauthPathChars + 1];     // SMTP OAUTH2 CLIENT CERT; empty: the client secret
    unsigned char thumbprint[kThumbprintBytes];  // of certfile's certificate
    char keyfile[kOauthPathChars + 1];      // SMTP OAUTH2 KEY FILE
    char clientemail[kOauthNameChars + 1];  // the key file's client_email
    char keyid[kOauthNameChars + 1];        // the key file's private_key_id
    char tokenfile[kOauthPathChars + 1];    // SMTP OAUTH2 TOKEN FILE
    char tokenurl[kUrlChars + 1];           // SMTP OAUTH2 TOKEN URL, else the provider's
    char cafile[kOauthPathChars + 1];       // SMTP OAUTH2 CA FILE, else a system bundle
    char proxy[kUrlChars + 1];              // SMTP OAUTH2 PROXY, else https_proxy, without its login; empty: none
    // SMTP OAUTH2 SCOPE; empty: Google's, or that of the Microsoft cloud of the
    // token URL's host (the public cloud's, US Government's, China's)
    char scope[kUrlChars + 1];
    char clientsecret[kClientSecretChars + 1];  // SMTP OAUTH2 CLIENT SECRET; empty: none
    char proxylogin[kProxyLoginChars + 1];  // the proxy's "user:password", decoded; empty: none
    // Why the environment's proxy cannot serve (its variable named, its
    // value not quoted): the token's failure then; empty: none.
    char proxyproblem[kTokenReasonBytes];
};

// One relay's token: where it comes from and what the run got of it.
struct tokensource {
    oauthsettings settings;           // the SMTP OAUTH2 lines, the client secret among them
    char login[kOauthNameChars + 1];  // the mailbox that sends: Google's sub
    httpsendpoint endpoint;           // where it is asked for, and through which proxy
    char token[kTokenChars + 1];      // the token held; empty: none
    long long expiry;                 // its end on the run's clock (clockms), in ms
    char failure[kTokenReasonBytes];  // why the last gettoken failed
    int refusedkind;                  // kTokenPermanent once one came: asked no more
    int lastkind;                     // the kind of the last failure noted
};

// Checks of the settings, for the address file's reader: 1, or 0 with a
// message in `why` (capacity `size`) that names what to mend.
// A file that holds a secret: a regular file that only its owner may read
// or write, the owner root or the running user (as ssh has its keys). `key`
// names the setting in the message.
int oauthcheckfile(const char* path, const char* key, char* why, int size);
// The client certificate: a PEM file with the certificate and its RSA
// private key; fills settings->thumbprint.
int oauthcheckcertificate(oauthsettings* settings, char* why, int size);
// The service account's JSON key: type "service_account", client_email,
// private_key_id, token_uri and an RSA private_key; fills clientemail,
// keyid and, unless given, tokenurl.
int oauthcheckkeyfile(oauthsettings* settings, char* why, int size);
// What the lines left open: the provider's token URL, and the proxy from https_proxy or HTTPS_PROXY unless no_proxy or NO_PROXY
// names the endpoint's host (a comma list of host suffixes, or "*"). An
// environment's proxy that the program cannot use is no failure here: it
// becomes the failure of this source's tokens (proxyproblem), so that a
// relay that needs no token is never held back by it.
int oauthcomplete(oauthsettings* settings, char* why, int size);

// Makes `source`, whose settings the address file's reader filled, ready
// for its first gettoken, for the mailbox `login` (Google's sub): no token
// yet, its endpoint and proxy split from the settings.
void preparetoken(tokensource* source, const char* login);

// gettoken's results.
constexpr int kTokenHeld = 0;
constexpr int kTokenTemporary = 1;  // a later try may get one: no connection, TLS, no answer, 429, 5xx, ...
constexpr int kTokenPermanent = 2;  // the endpoint refused the client (invalid_client ...), a bad file

// Makes the source's token ready for the next login: the one held while
// it has more than kTokenMarginSeconds left, else a new one (the file read
// again, at every call, for kOauthFile). kTokenHeld, with source->token;
// else the failure's kind, with source->failure, such as "token endpoint
// login.microsoftonline.com: HTTP 401: invalid_client: AADSTS7000215:
// Invalid client secret provided". After a permanent failure every later
// call gives it again without asking the endpoint.
int gettoken(tokensource* source);

// The seconds the source's token has left (0: none, or a token file's).
long long tokenseconds(const tokensource* source);

// The exp of a token that is a JWT (RFC 7519: three base64url parts, its
// claims a JSON object with a number exp), in seconds of the epoch; -1 for
// any other token.
long long jwtexpiry(const char* token);

// Wipes the source: its token, its client secret and its settings.
void forgettoken(tokensource* source);

// The pieces, for the tests.
//
// The scope a token of these settings is asked for: SMTP OAUTH2 SCOPE;
// else Google's; else that of the Microsoft cloud whose login host the
// token URL names (login.microsoftonline.com, .us, login.partner.
// microsoftonline.cn or login.chinacloudapi.cn), the public cloud's for
// any other.
const char* oauthscope(const oauthsettings* settings);

// The lifetime that a 200's body (`n` bytes) gives its token, in seconds:
// expires_in as a number or a text of digits, at most kLongestTokenSeconds;
// 0 for none, a negative one or a broken one.
long long tokenlifetime(const char* body, size_t n);

// The signing input of the assertion of the source's settings (header and
// claims in base64url, joined by a dot), for the time `now` (seconds of
// the epoch) and the JWT ID `jti`: its length, or -1 when it does not fit.
int signinginput(const tokensource* source, char* dest, int size, long long now, const char* jti);

#endif
