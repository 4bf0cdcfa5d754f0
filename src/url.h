// url.h: the URL rules every layer shares: percent-decoding, absolute references, origins (the
// credential rule of every request, the external links of a listing), and the form of a URL
// fit for a log line. Pure functions of their arguments, but for the one switch, set at
// start-up, that masks credentials in logged URLs. No lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// `text` percent-decoded into *out; false when the result holds a NUL (which no name or path can).
bool url_decode(std::string_view text, std::string *out);
// The position of the n-th "/" of `text`, or null.
const char *nth_slash(const char *text, int n);
int is_absolute_url(const char *url);
// Whether a browser follows a link of this scheme (any case): http and https, and the schemes
// registered for other resources (mailto, ftp, data, javascript, tel, file, ...). A reference
// whose "scheme" is none of them may be a relative name with a colon ("a:b.txt").
bool url_scheme_followed(std::string_view scheme);
// 0 for the same scheme, host and port; 1 otherwise, and for anything unparsable.
int url_origins_differ(const char *a, const char *b);
// Parses an origin prefix of `len` characters: scheme (32 bytes), host (1024 bytes), port.
int url_parse_origin(const char *url, size_t len, char *scheme, char *host, int32_t *port);
// A copy of `url` fit for a log line (or an attribute a user reads): the password of its user
// information ("http://user:password@host/") as "***", and with url_mask_credentials on (a Sonic
// server's request URLs carry them), the values of the query parameters p, t and s masked; the
// signatures of an Azure SAS token ("sig") and of a presigned S3 URL (X-Amz-Signature,
// X-Amz-Credential, X-Amz-Security-Token) are masked always.
std::string url_for_log(const char *url);
void url_mask_credentials(bool on);
