/*
 * Turns a release error into the two closing lines of a refusal. Control runs from refuse to
 * rule_of, which pulls a diagnostic code out of the error's message and looks it up in a constant
 * table, falling back to words chosen by the error's kind. That rule and the facts the caller
 * collected are joined into the why line, and the error's display text then becomes the last line.
 * Both lines pass through shown_text before they are printed. The functions keep no state between
 * calls, so each can be used alone; signature_key_id takes no part in this path and only gives
 * callers a key id to report.
 */
#include "explain.h"

#include <array>
#include <utility>

#include "cli.h"
#include "diag_codes.h"
#include "manifest/manifest_codes.h"
#include "net/net_codes.h"
#include "shown_name.h"
#include "tool_codes.h"

namespace kst {
namespace {

// One row of the lookup table. The code is compared whole, with its leading 'D', and the words are
// a complete clause without a final period, because why_line puts them straight after "why: " and
// may add a parenthesis behind them.
struct Rule {
  std::string_view code;
  std::string_view words;
};

// Every diagnostic code the tool's readers and the release source can raise, with the rule it
// stands for. A code missing here falls back to the words of its kind.
constexpr Rule kRules[] = {
    // manifest reading
    {kvn::diag::kManifestTooLarge, "a manifest may hold at most 128 MiB of text"},
    {kvn::diag::kManifestMalformed,
     "the manifest is not the manifest document (not JSON, or keys missing, "
     "repeated or unknown)"},
    {kvn::diag::kManifestFormatUnreadable,
     "the manifest names a format this installer does not read"},
    {kvn::diag::kManifestFormatWrong,
     "the manifest's \"format\" must be kestrune-release-manifest/1"},
    {kvn::diag::kChunkingWrong,
     "the manifest's chunking must be fastcdc-2020/kdx1 with 256 KiB, 1 MiB and "
     "4 MiB"},
    {kvn::diag::kIdentityNotSlug,
     "product, package, channel, platform and release id must be slugs (lower-case "
     "letters, digits, '-', '.', '_', 1 to 64 bytes)"},
    {kvn::diag::kLabelInvalid, "the label is at most 32 letters, digits, '+', '-' and '.'"},
    {kvn::diag::kVersionTextInvalid, "nativeBuild and contentVersion must be version texts"},
    {kvn::diag::kVersionOutOfRange, "the version must be 1 to 2147483646"},
    {kvn::diag::kMinUpdaterVersionZero, "minUpdaterVersion must not be 0"},
    {kvn::diag::kTimestampMalformed, "times must be written YYYY-MM-DDTHH:MM:SSZ"},
    {kvn::diag::kNotAfterNotLater, "notAfter must be later than createdUtc"},
    {kvn::diag::kTooManyEntries,
     "a release holds at most 200000 files, 1000000 chunks and 100000 packs"},
    {kvn::diag::kPackSizeOutOfRange, "a pack must hold 1 byte to 256 MiB"},
    {kvn::diag::kChunkListedTwice, "every chunk is listed once: two chunks have the same digest"},
    {kvn::diag::kChunkSizeOutOfRange, "a chunk must decode to 1 byte to 4 MiB"},
    {kvn::diag::kChunkPackUnknown, "a chunk must name one of the manifest's packs"},
    {kvn::diag::kChunkOutsidePack,
     "a chunk's stored bytes must lie inside its pack and fit its codec"},
    {kvn::diag::kFilesOutOfOrder,
     "files must be listed in strictly increasing order of their paths"},
    {kvn::diag::kFileNamesDifferInCase,
     "two file names may not differ only in letter case (Windows would take them "
     "for one file)"},
    {kvn::diag::kFileFolderNameClash,
     "a file and a folder may not share one name, whatever the letter case"},
    {kvn::diag::kPrefixInvalid, "a prefix is at most 30 lower-case hex digits"},
    {kvn::diag::kPrefixOnEmptyFile, "a prefix is only allowed on a file that is not empty"},
    {kvn::diag::kFileChunkUnknown, "a file must only name chunks the manifest lists"},
    {kvn::diag::kFileSizeNotChunkSum, "a file's chunks must add up to its size"},
    {kvn::diag::kLaunchFileNotListed, "the launch file must be one of the release's files"},
    {kvn::diag::kManifestNotCanonical,
     "a manifest has exactly one spelling: canonical two-space JSON with one final "
     "line feed"},
    // release paths
    {kvn::diag::kPathLengthOutOfRange, "a file path must be 1 to 240 bytes long"},
    {kvn::diag::kPathPartEmpty,
     "a file path may not hold an empty part (leading, trailing or double '/')"},
    {kvn::diag::kPathPartTooLong, "a part of a file path may be at most 120 bytes long"},
    {kvn::diag::kPathPartDots, "a file path may not hold '.' or '..'"},
    {kvn::diag::kPathPartSpaceOrDot,
     "a part of a file path may not begin with a space nor end with a space or '.'"},
    {kvn::diag::kPathCharacterForbidden,
     "a file path may only hold printable ASCII other than \" * : < > ? \\ and |"},
    {kvn::diag::kPathDeviceName,
     "a part of a file path may not be a reserved Windows device name (CON, NUL, "
     "COM1, ...)"},
    // identity of a release
    {kvn::diag::kProductMismatch, "the release must be made for the installer's product"},
    {kvn::diag::kPlatformMismatch, "the release must be made for the installer's platform"},
    {kvn::diag::kPackageMismatch, "the release must be of the package asked for"},
    {kvn::diag::kChannelMismatch, "the release must be made for the channel it is offered on"},
    {kvn::diag::kUpdaterTooOld,
     "the release's minUpdaterVersion may not exceed the installer's updater "
     "version"},
    {kvn::diag::kReleaseExpired,
     "a release whose notAfter has passed is refused by every installer"},
    // trust roots and signatures
    {kvn::diag::kTrustLineIncomplete, "a trust-roots line holds a key id and a public key"},
    {kvn::diag::kPublicKeyWrongLength, "a public key is 32 bytes (64 hex digits)"},
    {kvn::diag::kKeyIdNotOfKey, "a key id is the start of the SHA-256 of its public key"},
    {kvn::diag::kTooManyTrustKeys, "a trust-roots text holds at most 8 keys"},
    {kvn::diag::kNoTrustKeys, "a trust-roots text must hold at least one key"},
    {kvn::diag::kTestKeyInRoots, "the developers' test key is never trusted"},
    {kvn::diag::kKeyIdRepeated, "a key id may appear only once in the trust roots"},
    {kvn::diag::kSignatureDocumentTooLong, "a signature document is at most 4096 bytes"},
    {kvn::diag::kSignatureDocumentMalformed,
     "the signature document is not the signature JSON document"},
    {kvn::diag::kSignatureFormatUnknown,
     "the signature document's format must be kestrune-release-signature/1"},
    {kvn::diag::kSignerNotTrusted, "the manifest must be signed by a key of the trust roots"},
    {kvn::diag::kSignatureNotHex, "the signature must be written in hex"},
    {kvn::diag::kSignatureWrongLength, "an ed25519 signature is 64 bytes"},
    {kvn::diag::kSignatureDoesNotVerify,
     "the signature must verify over these exact manifest bytes"},
    {kvn::diag::kManifestDigestNotPointed,
     "the manifest's SHA-256 must be the one the channel pointer names"},
    {kvn::diag::kManifestVersionNotPointed,
     "the manifest's version must be the one the channel pointer names"},
    // chunks
    {kvn::diag::kChunkDigestMismatch,
     "a raw chunk must be exactly its size, and every chunk must decode to its "
     "SHA-256"},
    {kvn::diag::kZstdChunkBroken, "a zstd chunk must decode to exactly its size"},
    // hex and digests
    {kvn::diag::kHexOddLength, "hex text has an even number of digits"},
    {kvn::diag::kHexBadDigit, "hex text holds only the digits 0-9 and a-f"},
    {kvn::diag::kDigestWrongLength, "a SHA-256 is 64 hex digits"},
    {kvn::diag::kDigestUpperCase, "digests are written in lower case"},
    // the release tool's own checks
    {kStalePointerCode,
     "the channel pointer must name the version expected (a cache or proxy may "
     "still serve an old pointer)"},
    {kLongPackCode, "a pack must hold exactly the bytes the manifest says"},
    {kFileAssemblyCode, "a file's chunks must assemble to its size and SHA-256"},
    // the content server
    {kvn::diag::kPackageNameNotSlug, "package and channel names must be slugs"},
    {kvn::diag::kChannelNotServed, "the release source reads one channel only"},
    {kvn::diag::kRangeLengthOutOfRange, "a pack range is 1 byte to 64 MiB"},
    {kvn::diag::kStatusRefused,
     "the server must answer every read (404 or 410: not there; any other refusal, "
     "such as 416 for a range past the end of a pack)"},
    {kvn::diag::kServerUnreachable,
     "the server must be reachable over TLS with a certificate the roots accept, "
     "within the time limits"},
    {kvn::diag::kTransportNotHttps, "only https:// addresses are read"},
    {kvn::diag::kRedirected, "the server may not redirect"},
    {kvn::diag::kBodyCut, "an answer's body must arrive whole"},
    {kvn::diag::kBodyTooLong, "an answer may not be longer than the document's limit"},
    {kvn::diag::kRangeShort, "a pack range must arrive whole"},
    {kvn::diag::kContentRangeWrong,
     "a pack range must come with the content-range of exactly that range"},
    {kvn::diag::kManifestZstdBroken, "a served manifest must be valid zstd"},
    {kvn::diag::kPointerReadFailed, "the channel pointer could not be read"},
    {kvn::diag::kUrlNoScheme, "the base address must be https://HOST[:PORT]/PATH/"},
    {kvn::diag::kUrlNotHttps, "the base address must begin with https://"},
    {kvn::diag::kUrlCharacterForbidden, "the base address may not hold '#', '%', '?' or '\\'"},
    {kvn::diag::kUrlAuthorityInvalid, "the base address needs a host, without user or brackets"},
    {kvn::diag::kUrlPortInvalid, "a port is 1 to 65535"},
    {kvn::diag::kUrlHostLength, "a host name is 1 to 253 bytes"},
    {kvn::diag::kUrlHostLabelInvalid, "a host name is made of labels of letters, digits and '-'"},
    {kvn::diag::kUrlHostNumeric, "a host may not be a bare number"},
    {kvn::diag::kUrlBaseNoSlash, "the base path must end with '/'"},
    {kvn::diag::kUrlPathPartInvalid,
     "every part of a server path is 1 to 200 bytes of letters, digits, '-', '.', "
     "'_' and '~'"},
    {kvn::diag::kUrlPathNotAbsolute, "a server path begins with '/'"},
    {kvn::diag::kUrlPathDoubleSlash, "a server path may not begin with '//'"},
};

// The fallback for an error whose message holds no code, or a code without a row in kRules. The
// words are a clause of the same shape as the table's, since rule_of may append ": " and the
// message to them.
std::string_view kind_words(kvn::ErrorKind kind) {
  using K = kvn::ErrorKind;
  // There is no default case on purpose to keep: a compiler that warns about unhandled enumerators
  // can then point at a new kind that has no words yet.
  switch (kind) {
    case K::Io:
      return "the file must be readable and writable";
    case K::Invalid:
      return "the document must follow its format";
    case K::Signature:
      return "the release must carry a valid signature by a trusted key";
    case K::Integrity:
      return "every byte must match its digest";
    case K::Busy:
      return "another program holds the file";
    case K::Rollback:
      return "a channel never goes back to an older release";
    case K::Expired:
      return "a release whose notAfter has passed is refused by every installer";
    case K::Insecure:
      return "everything is read over https, without redirects";
    case K::Unsafe:
      return "a file path must be safe on Windows";
    case K::Mismatch:
      return "the documents must name each other";
    case K::Network:
      return "the server must answer every read";
    case K::NotFound:
      return "every document the release names must be there";
    case K::Unsupported:
      return "the release needs a newer installer";
    case K::NotInstalled:
      return "the package must be installed";
    case K::DiskSpace:
      return "there must be room on the disk";
    case K::Cancelled:
      return "the work was stopped";
  }
  // Reached for a value that no case above names, so a refusal still gets a rule to print and the
  // function returns on every path.
  return "the release was refused";
}

// The diagnostic code inside a message ("D" and eight lower-case hex digits), or empty.
std::string_view code_in(std::string_view message) {
  // Searches from the end, so when a message holds several codes the last one wins. The index is
  // unsigned, which is why it is tested before it is decremented: an empty message ends the loop
  // at once instead of wrapping round.
  for (std::size_t at = message.size(); at-- > 0;) {
    // A code takes nine characters, so a 'D' with fewer than eight behind it is passed over before
    // substr could return a short piece. In "invalid: D41d7197c" (18 characters) the 'D' is at 9,
    // and 9 + 9 = 18 just fits.
    if (message[at] != 'D' || at + 9 > message.size()) continue;
    std::string_view c = message.substr(at, 9);
    bool hex = true;
    // Upper-case A to F do not count, so an ordinary word with a capital 'D' is rejected at its
    // first character outside 0-9 and a-f. What follows the eighth digit is not looked at.
    for (char ch : c.substr(1)) hex = hex && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    // The result is a view into the message, not a copy, and is valid only as long as the
    // message's characters are.
    if (hex) return c;
  }
  return {};
}

}  // namespace

std::string rule_of(const kvn::ReleaseError& error) {
  // An Expired error gets the notAfter rule whatever its message says; the message is searched for
  // a code only for the other kinds.
  std::string_view code = error.kind() == kvn::ErrorKind::Expired ? kvn::diag::kReleaseExpired
                                                                  : code_in(error.message());
  // A linear search is enough for a table this small that is read once per refusal. The first
  // matching row wins, so a second row with the same code would never be shown.
  for (const Rule& r : kRules) {
    if (!code.empty() && r.code == code) return std::string(r.words);
  }
  // Also the path of a code that has no row in the table: the reader then gets the kind's words
  // alone, because the message is appended below only when it holds no code.
  std::string words(kind_words(error.kind()));
  // Messages that are words already (pointer reading, missing files) say more than the kind.
  if (code.empty() && !error.message().empty() && error.kind() != kvn::ErrorKind::Io) {
    // With kind NotFound and the message "no pointer", the rule becomes "every document the
    // release names must be there: no pointer". Io errors are kept out of this and show just the
    // kind's words; their display text still follows in the last line.
    words += ": " + error.message();
  }
  return words;
}

// Builds the parenthesis first and the line around it afterwards, so that a refusal with nothing
// to name has no empty "()". For file "a.json", chunk 3 and detail "cut short" the result is "why:
// RULE (file a.json, chunk 3; cut short)".
std::string why_line(std::string_view rule, const Concerned& c) {
  std::string parts;
  auto add = [&parts](std::string_view name, const std::string& value) {
    // Skipping before the separator is written keeps stray commas out, whichever fields are empty.
    if (value.empty()) return;
    if (!parts.empty()) parts += ", ";
    parts += std::string(name) + value;
  };
  // An empty field is passed on as it is, not through shown_name, so that add sees it as empty and
  // leaves it out whatever shown_name makes of an empty text.
  add("file ", c.file.empty() ? c.file : shown_name(c.file));
  add("key id ", c.key_id.empty() ? c.key_id : shown_name(c.key_id));
  add("pack ", c.pack.empty() ? c.pack : shown_name(c.pack));
  // Tests whether a number is present, not its value: chunk 0 is a real index and is printed as
  // "chunk 0".
  add("chunk ", c.chunk ? std::to_string(*c.chunk) : std::string());
  // The "; " is written only after a named part; a detail on its own gives "(DETAIL)".
  if (!c.detail.empty()) parts += (parts.empty() ? "" : "; ") + c.detail;
  std::string line = "why: " + std::string(rule);
  if (!parts.empty()) line += " (" + parts + ")";
  // Applied to the finished line because the detail, and a rule that carries an error's message,
  // have not been made printable before.
  return shown_text(line);
}

std::string last_line_of(const kvn::ReleaseError& error) {
  // The display text is made printable first; the prefixes added below are plain literals that
  // need no such treatment.
  std::string text = shown_text(error.display());
  switch (error.kind()) {
    case kvn::ErrorKind::Expired:
      return "expired: " + text;
    case kvn::ErrorKind::Rollback:
      return "rollback: " + text;
    case kvn::ErrorKind::DiskSpace:
      return "disk space: " + text;
    case kvn::ErrorKind::Cancelled:
      return "cancelled: " + text;
    // Every other kind is printed without a prefix. A new kind whose display text is a bare code
    // needs its own case above, or its last line would not name the kind.
    default:
      return text;
  }
}

int refuse(std::ostream& out, const kvn::ReleaseError& error, const Concerned& concerned) {
  // The order matters: scripts read the last line of the output, so the why line goes first and a
  // caller must print nothing to this stream afterwards.
  out << why_line(rule_of(error), concerned) << "\n" << last_line_of(error) << "\n";
  return kExitFailed;
}

// Searches the text instead of parsing JSON, so a key id can still be reported for a document the
// real reader refuses. The result is only what the document claims, fit for a message and not for
// choosing a key.
std::string signature_key_id(std::string_view document) {
  constexpr std::string_view kKey = "\"keyId\"";
  auto at = document.find(kKey);
  if (at == std::string_view::npos) return {};
  // Starting after the ':' skips the closing quote of the key. With no ':' the inner search yields
  // npos, and a search from npos finds nothing, so the next line covers both cases.
  auto open = document.find('"', document.find(':', at + kKey.size()));
  if (open == std::string_view::npos) return {};
  auto close = document.find('"', open + 1);
  // The value may have up to 64 characters; a longer one counts as no key id, which keeps a
  // malformed document from flooding the why line. The close quote lies after the open one, so the
  // subtraction cannot wrap.
  if (close == std::string_view::npos || close - open - 1 > 64) return {};
  // In {"keyId": "ab12"} the quotes around the value are at 10 and 15, so 15 - 10 - 1 = 4
  // characters are copied from 11 on: "ab12".
  return std::string(document.substr(open + 1, close - open - 1));
}

}  // namespace kst
