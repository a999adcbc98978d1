#include <iostream>

#include "cli.h"
#include "commands.h"
#include "shown_name.h"

namespace kst {
namespace {

// Both views point at string literals, which live as long as the program, so an entry owns
// nothing. `text` has to end in a newline because usage_text joins entries without adding a
// separator.
struct Usage {
  std::string_view command;
  std::string_view text;
};

// Adjacent literals join into one string, so a help line ends only where \n is written: in
// "publish" the --platform line spans two literals. The order of entries is the order of the full
// listing.
constexpr Usage kUsage[] = {
    {"keygen",
     "kst-release keygen OUT.pem [--label TEXT]\n"
     "    Makes an ed25519 signing key, writes it to OUT.pem (PKCS#8 PEM, owner-only, never\n"
     "    overwrites) and prints its trust-roots line: key id, public key, label.\n"},
    {"publish",
     "kst-release publish --key KEY.pem --package NAME --version N [options] FOLDER OUT\n"
     "    Publishes FOLDER as release N of NAME below OUT/update/ (packs, manifest, signature,\n"
     "    and last the channel pointer).\n"
     "    --channel NAME (stable)  --product NAME (kestrune-client)  --platform NAME "
     "(windows-x64)\n"
     "    --release-id TEXT (NAME-N)  --label TEXT  --native-build TEXT (N)\n"
     "    --content-version TEXT (N)  --launch PATH (the only .exe file)  --min-updater N (29)\n"
     "    --created YYYY-MM-DDTHH:MM:SSZ (SOURCE_DATE_EPOCH, else now)\n"
     "    --not-after YYYY-MM-DDTHH:MM:SSZ | --valid-days N (365)\n"
     "    --prefix PATH=HEX (repeatable)  --mutable PATH (repeatable)\n"
     "    --zstd-level N (1-22, 19)  --threads N (cores, at most 8)  --no-pointer\n"
     "    --max-pack-size BYTES (4 MiB to 256 MiB, 256 MiB)\n"
     "    --min-validity HOURS (24): refuse a notAfter closer than this to now (the real clock)\n"
     "    --allow-expired: write a release installers refuse (test servers only)\n"
     "    Lists the files it wrote, in the order written, pointer last.\n"},
    {"point",
     "kst-release point OUT PACKAGE CHANNEL VERSION --trust FILE [options]\n"
     "    Points the channel at an already published release (atomically) after the checks an\n"
     "    installer makes: signature, manifest, product, platform, updater version.\n"
     "    --allow-older: move the channel back to an older version  --min-validity HOURS (24)\n"
     "    --allow-expired  --product NAME  --platform NAME  --updater-version N\n"},
    {"check-manifest",
     "kst-release check-manifest FILE\n"
     "    Reads a manifest (.json, or .json.zst) as the installer does: 'ok PACKAGE VERSION'.\n"},
    {"check-pointer",
     "kst-release check-pointer FILE PACKAGE CHANNEL\n"
     "    Reads a channel pointer: 'ok VERSION MANIFEST-SHA256'.\n"},
    {"check-trust",
     "kst-release check-trust FILE\n"
     "    Reads a trust-roots text: 'ok NUMBER-OF-KEYS'.\n"},
    {"verify",
     "kst-release verify --trust FILE MANIFEST SIGNATURE [--product NAME] [--platform NAME]\n"
     "                   [--updater-version N]\n"
     "    Checks the signature, then the manifest and whether the installer (kestrune-client,\n"
     "    windows-x64, updater version 29, unless options say otherwise) takes it: 'ok KEY-ID'.\n"},
    {"check-release",
     "kst-release check-release OUT|URL PACKAGE [CHANNEL] --trust FILE [options]\n"
     "    Checks a published tree before upload, or an https:// server after it, as the\n"
     "    installer reads it: pointer, digest, signature, manifest, every pack's size, every\n"
     "    chunk decoded and every file assembled: 'ok VERSION CHUNKS-CHECKED'.\n"
     "    --ca PEM: TLS roots for URL (the installer's compiled-in roots)\n"
     "    --version N: check staged release N (published with --no-pointer), pointer unread\n"
     "    --expect-version N: refuse a pointer that names another version (a stale cache)\n"
     "    --sample N: check N chunks of every pack instead of all, files not assembled\n"
     "    --product NAME  --platform NAME  --updater-version N\n"},
    {"inspect",
     "kst-release inspect MANIFEST\n"
     "    A readable summary of a manifest.\n"},
    {"diff",
     "kst-release diff OLD NEW\n"
     "    What an installation of NEW downloads over OLD, against a full download.\n"},
    {"upload-order",
     "kst-release upload-order OUT\n"
     "    Every file below OUT/update/, one path a line, in the order an origin must receive\n"
     "    them: packs, then signatures and manifests, channel pointers last.\n"},
};

}  // namespace

// Matching is exact, with no prefixes: "check" finds nothing although four commands begin with it,
// and so yields the full listing.
std::string usage_text(std::string_view command) {
  std::string out;
  for (const Usage& u : kUsage) {
    if (command.empty() || u.command == command) out += u.text;
  }
  // An unknown command falls back to the full listing. The recursion stops after one level, since
  // an empty command matches every entry and leaves `out` filled; the inner call has already added
  // the heading and closing notes.
  if (out.empty()) return usage_text("");
  // Help for a single command skips this block and returns its table text unchanged.
  if (command.empty()) {
    out = "usage:\n" + out +
          "Check commands print 'ok ...' or the error as their last line; exit 0 ok, 1 failed, "
          "2 usage.\nEvery refusal says in words, on the line before its last, which rule was "
          "broken and by what.\n";
  }
  return out;
}

int usage_error(std::string_view command, std::string_view message) {
  std::cerr << "kst-release " << command << ": " << shown_text(message)
            << "\nusage: " << usage_text(command);
  return kExitUsage;
}

// The message is printed before the inner call returns, so the view need not outlive this
// statement.
int usage_error(std::string_view command, const ToolError& error) {
  return usage_error(command, error.message());
}

}  // namespace kst
