#include "explain.h"

#include <array>
#include <utility>

#include "cli.h"
#include "tool_codes.h"

namespace kst {
namespace {

struct Rule {
  std::string_view code;
  std::string_view words;
};

// Every diagnostic code the tool's readers and the release source can raise, with the rule it
// stands for. A code missing here falls back to the words of its kind.
constexpr Rule kRules[] = {
    // manifest reading
    {"D4aeebe05", "a manifest may hold at most 128 MiB of text"},
    {"D41d7197c",
     "the manifest is not the manifest document (not JSON, or keys missing, "
     "repeated or unknown)"},
    {"De9b6d2d3", "the manifest names a format this installer does not read"},
    {"D90d3e10a", "the manifest's \"format\" must be kestrune-release-manifest/1"},
    {"D5301998d",
     "the manifest's chunking must be fastcdc-2020/kdx1 with 256 KiB, 1 MiB and "
     "4 MiB"},
    {"Dc943fa7a",
     "product, package, channel, platform and release id must be slugs (lower-case "
     "letters, digits, '-', '.', '_', 1 to 64 bytes)"},
    {"D444133df", "the label is at most 32 letters, digits, '+', '-' and '.'"},
    {"D95895352", "nativeBuild and contentVersion must be version texts"},
    {"Dbbd0918f", "the version must be 1 to 2147483646"},
    {"D30d524bd", "minUpdaterVersion must not be 0"},
    {"De428b061", "times must be written YYYY-MM-DDTHH:MM:SSZ"},
    {"D1edf3e4a", "notAfter must be later than createdUtc"},
    {"D83d7e850", "a release holds at most 200000 files, 1000000 chunks and 100000 packs"},
    {"D729190cf", "a pack must hold 1 byte to 256 MiB"},
    {"De5df4f25", "every chunk is listed once: two chunks have the same digest"},
    {"Dba118689", "a chunk must decode to 1 byte to 4 MiB"},
    {"D4d9a6f06", "a chunk must name one of the manifest's packs"},
    {"Dfba5e550", "a chunk's stored bytes must lie inside its pack and fit its codec"},
    {"Dcaea133d", "files must be listed in strictly increasing order of their paths"},
    {"D4e08ee0c",
     "two file names may not differ only in letter case (Windows would take them "
     "for one file)"},
    {"D18b561e5", "a file and a folder may not share one name, whatever the letter case"},
    {"D6987ff9e", "a prefix is at most 30 lower-case hex digits"},
    {"D7cce4b12", "a prefix is only allowed on a file that is not empty"},
    {"D18b3341c", "a file must only name chunks the manifest lists"},
    {"D4d7ab736", "a file's chunks must add up to its size"},
    {"De2716865", "the launch file must be one of the release's files"},
    {"Da4d8fc6c",
     "a manifest has exactly one spelling: canonical two-space JSON with one final "
     "line feed"},
    // release paths
    {"D03b3d11c", "a file path must be 1 to 240 bytes long"},
    {"D9356d4e9", "a file path may not hold an empty part (leading, trailing or double '/')"},
    {"Db47148e0", "a part of a file path may be at most 120 bytes long"},
    {"Dfc178c82", "a file path may not hold '.' or '..'"},
    {"D7482fab4", "a part of a file path may not begin with a space nor end with a space or '.'"},
    {"De2a2f861", "a file path may only hold printable ASCII other than \" * : < > ? \\ and |"},
    {"D59c261a3",
     "a part of a file path may not be a reserved Windows device name (CON, NUL, "
     "COM1, ...)"},
    // identity of a release
    {"De6ac5b3f", "the release must be made for the installer's product"},
    {"D712bb77b", "the release must be made for the installer's platform"},
    {"D37e45440", "the release must be of the package asked for"},
    {"Dffcbaedb", "the release must be made for the channel it is offered on"},
    {"D7ecdc0cf",
     "the release's minUpdaterVersion may not exceed the installer's updater "
     "version"},
    {"Dd41a97cd", "a release whose notAfter has passed is refused by every installer"},
    // trust roots and signatures
    {"Ddffb0bcb", "a trust-roots line holds a key id and a public key"},
    {"Dd058a039", "a public key is 32 bytes (64 hex digits)"},
    {"Df6fb38c1", "a key id is the start of the SHA-256 of its public key"},
    {"D6e538fd5", "a trust-roots text holds at most 8 keys"},
    {"D6cc603ed", "a trust-roots text must hold at least one key"},
    {"Df7f51a3f", "the developers' test key is never trusted"},
    {"D1b79df36", "a key id may appear only once in the trust roots"},
    {"D84a82473", "a signature document is at most 4096 bytes"},
    {"D497785aa", "the signature document is not the signature JSON document"},
    {"Db84dfaca", "the signature document's format must be kestrune-release-signature/1"},
    {"De628402e", "the manifest must be signed by a key of the trust roots"},
    {"Df4ecf01b", "the signature must be written in hex"},
    {"Dacce318c", "an ed25519 signature is 64 bytes"},
    {"D8fde6b60", "the signature must verify over these exact manifest bytes"},
    {"Da805c5b2", "the manifest's SHA-256 must be the one the channel pointer names"},
    {"D23b95145", "the manifest's version must be the one the channel pointer names"},
    // chunks
    {"D8d819c2e",
     "a raw chunk must be exactly its size, and every chunk must decode to its "
     "SHA-256"},
    {"D54e3b5fb", "a zstd chunk must decode to exactly its size"},
    // hex and digests
    {"D181380bb", "hex text has an even number of digits"},
    {"Df1731a84", "hex text holds only the digits 0-9 and a-f"},
    {"Dfc200e63", "a SHA-256 is 64 hex digits"},
    {"Db6bca2d8", "digests are written in lower case"},
    // the release tool's own checks
    {kStalePointerCode,
     "the channel pointer must name the version expected (a cache or proxy may "
     "still serve an old pointer)"},
    {kLongPackCode, "a pack must hold exactly the bytes the manifest says"},
    {kFileAssemblyCode, "a file's chunks must assemble to its size and SHA-256"},
    // the content server
    {"D2e82f61b", "package and channel names must be slugs"},
    {"D187aaa15", "the release source reads one channel only"},
    {"D1b60e690", "a pack range is 1 byte to 64 MiB"},
    {"Deefe77d1",
     "the server must answer every read (404 or 410: not there; any other refusal, "
     "such as 416 for a range past the end of a pack)"},
    {"Ddf991a5f",
     "the server must be reachable over TLS with a certificate the roots accept, "
     "within the time limits"},
    {"D6a6051f0", "only https:// addresses are read"},
    {"Daed005ee", "the server may not redirect"},
    {"D59bce5b0", "an answer's body must arrive whole"},
    {"Dedae8a76", "an answer may not be longer than the document's limit"},
    {"D06ed315c", "a pack range must arrive whole"},
    {"Da1b0080c", "a pack range must come with the content-range of exactly that range"},
    {"De1175da4", "a served manifest must be valid zstd"},
    {"D4f0d4a64", "the channel pointer could not be read"},
    {"D883e576c", "the base address must be https://HOST[:PORT]/PATH/"},
    {"D83bf2373", "the base address must begin with https://"},
    {"D0b1cc267", "the base address may not hold '#', '%', '?' or '\\'"},
    {"D606dd6d7", "the base address needs a host, without user or brackets"},
    {"Df13efd9c", "a port is 1 to 65535"},
    {"D309b518c", "a host name is 1 to 253 bytes"},
    {"D7fb0bd58", "a host name is made of labels of letters, digits and '-'"},
    {"D420f1498", "a host may not be a bare number"},
    {"D1ecb1e79", "the base path must end with '/'"},
    {"Da1e0b7f1",
     "every part of a server path is 1 to 200 bytes of letters, digits, '-', '.', "
     "'_' and '~'"},
    {"De1ba026f", "a server path begins with '/'"},
    {"Db9afdd74", "a server path may not begin with '//'"},
};

std::string_view kind_words(kvn::ErrorKind kind) {
  using K = kvn::ErrorKind;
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
  return "the release was refused";
}

// The diagnostic code inside a message ("D" and eight lower-case hex digits), or empty.
std::string_view code_in(std::string_view message) {
  for (std::size_t at = message.size(); at-- > 0;) {
    if (message[at] != 'D' || at + 9 > message.size()) continue;
    std::string_view c = message.substr(at, 9);
    bool hex = true;
    for (char ch : c.substr(1)) hex = hex && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    if (hex) return c;
  }
  return {};
}

}  // namespace

std::string rule_of(const kvn::ReleaseError& error) {
  std::string_view code =
      error.kind() == kvn::ErrorKind::Expired ? "Dd41a97cd" : code_in(error.message());
  for (const Rule& r : kRules) {
    if (!code.empty() && r.code == code) return std::string(r.words);
  }
  std::string words(kind_words(error.kind()));
  // Messages that are words already (pointer reading, missing files) say more than the kind.
  if (code.empty() && !error.message().empty() && error.kind() != kvn::ErrorKind::Io) {
    words += ": " + error.message();
  }
  return words;
}

std::string why_line(std::string_view rule, const Concerned& c) {
  std::string parts;
  auto add = [&parts](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    if (!parts.empty()) parts += ", ";
    parts += std::string(name) + value;
  };
  add("file ", c.file);
  add("key id ", c.key_id);
  add("pack ", c.pack);
  add("chunk ", c.chunk ? std::to_string(*c.chunk) : std::string());
  if (!c.detail.empty()) parts += (parts.empty() ? "" : "; ") + c.detail;
  std::string line = "why: " + std::string(rule);
  if (!parts.empty()) line += " (" + parts + ")";
  return line;
}

std::string last_line_of(const kvn::ReleaseError& error) {
  std::string text = error.display();
  switch (error.kind()) {
    case kvn::ErrorKind::Expired:
      return "expired: " + text;
    case kvn::ErrorKind::Rollback:
      return "rollback: " + text;
    case kvn::ErrorKind::DiskSpace:
      return "disk space: " + text;
    case kvn::ErrorKind::Cancelled:
      return "cancelled: " + text;
    default:
      return text;
  }
}

int refuse(std::ostream& out, const kvn::ReleaseError& error, const Concerned& concerned) {
  out << why_line(rule_of(error), concerned) << "\n" << last_line_of(error) << "\n";
  return kExitFailed;
}

std::string signature_key_id(std::string_view document) {
  constexpr std::string_view kKey = "\"keyId\"";
  auto at = document.find(kKey);
  if (at == std::string_view::npos) return {};
  auto open = document.find('"', document.find(':', at + kKey.size()));
  if (open == std::string_view::npos) return {};
  auto close = document.find('"', open + 1);
  if (close == std::string_view::npos || close - open - 1 > 64) return {};
  return std::string(document.substr(open + 1, close - open - 1));
}

}  // namespace kst
