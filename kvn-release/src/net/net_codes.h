// Diagnostic codes of the content server's side: addresses, transfers, answers and the release
// source. How the codes are read: diag_codes.h.
#pragma once

namespace kvn::diag {

// Mismatch: a channel other than the one the release source reads
inline constexpr const char* kChannelNotServed = "D187aaa15";
// Invalid: a pack range of 0 bytes or over 64 MiB
inline constexpr const char* kRangeLengthOutOfRange = "D1b60e690";
// NotFound for 404 and 410, else Network: the server refused the read with its status
inline constexpr const char* kStatusRefused = "Deefe77d1";
// Network: no TLS connection the roots accept, or a time limit passed
inline constexpr const char* kServerUnreachable = "Ddf991a5f";
// Insecure: the transfer was asked to leave https
inline constexpr const char* kTransportNotHttps = "D6a6051f0";
// Insecure: the server answered with a redirect
inline constexpr const char* kRedirected = "Daed005ee";
// Network: an answer's body did not arrive whole
inline constexpr const char* kBodyCut = "D59bce5b0";
// Invalid: an answer longer than the document's limit
inline constexpr const char* kBodyTooLong = "Dedae8a76";
// Network: a pack range that did not arrive whole
inline constexpr const char* kRangeShort = "D06ed315c";
// Network: a pack range without the content-range of exactly that range
inline constexpr const char* kContentRangeWrong = "Da1b0080c";
// Integrity: a served manifest that is not valid zstd
inline constexpr const char* kManifestZstdBroken = "De1175da4";
// Network: the thread reading the channel pointer ended by a fault
inline constexpr const char* kPointerReadFailed = "D4f0d4a64";
// Insecure: a base address without '://'
inline constexpr const char* kUrlNoScheme = "D883e576c";
// Insecure: a base address that does not begin with https://
inline constexpr const char* kUrlNotHttps = "D83bf2373";
// Insecure: a base address holding '#', '%', '?' or '\'
inline constexpr const char* kUrlCharacterForbidden = "D0b1cc267";
// Insecure: a base address without a host, or with a user or brackets
inline constexpr const char* kUrlAuthorityInvalid = "D606dd6d7";
// Insecure: a port that is not 1 to 65535
inline constexpr const char* kUrlPortInvalid = "Df13efd9c";
// Insecure: a host name of 0 or more than 253 bytes
inline constexpr const char* kUrlHostLength = "D309b518c";
// Insecure: a host name label of other than letters, digits and inner '-'
inline constexpr const char* kUrlHostLabelInvalid = "D7fb0bd58";
// Insecure: a host that is a bare number
inline constexpr const char* kUrlHostNumeric = "D420f1498";
// Insecure: a base path that does not end with '/'
inline constexpr const char* kUrlBaseNoSlash = "D1ecb1e79";
// Insecure: a server path part not of 1 to 200 letters, digits, '-', '.', '_' and '~'
inline constexpr const char* kUrlPathPartInvalid = "Da1e0b7f1";
// Insecure: a server path that does not begin with '/'
inline constexpr const char* kUrlPathNotAbsolute = "De1ba026f";
// Insecure: a server path beginning with '//'
inline constexpr const char* kUrlPathDoubleSlash = "Db9afdd74";

}  // namespace kvn::diag
