// keygen, publish, point: the commands that write.
#include <chrono>
#include <iostream>

#include "cli.h"
#include "commands.h"
#include "diag_codes.h"
#include "expectation.h"
#include "explain.h"
#include "format.h"
#include "manifest/names.h"
#include "manifest/timestamp.h"
#include "publish.h"
#include "published_tree.h"
#include "shown_name.h"
#include "signing_key.h"
#include "trust.h"

namespace kst {
namespace {

// A refusal of a writing command: the rule in words, then "kst-release COMMAND: TEXT" last.
int failed(std::string_view command, std::string_view why, std::string_view text) {
  // Anything already printed to standard output comes out first, so the refusal stays last when
  // both streams go to one terminal.
  std::cout.flush();
  std::cerr << shown_text(why) << "\n"
            << "kst-release " << command << ": " << shown_text(text) << "\n";
  return kExitFailed;
}

// The exit code comes from the error itself, so the kExitFailed returned by the inner call is
// dropped.
int failed(std::string_view command, std::string_view why, const ToolError& error) {
  failed(command, why, error.message());
  return error.exit_code();
}

// Both lines are derived from the release error, and the exit code is kExitFailed whatever its
// kind.
int refused(std::string_view command, const kvn::ReleaseError& error, const Concerned& concerned) {
  return failed(command, why_line(rule_of(error), concerned), last_line_of(error));
}

std::string today() {
  using namespace std::chrono;
  auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return kvn::format_timestamp(now).substr(0, 10);
}

// A label stands at the end of a trust-roots line: no comment sign, no line break, and white
// space only as single spaces (the reader joins tokens with one space).
bool label_fits_trust_line(std::string_view label) {
  if (label.empty() || label.front() == ' ' || label.back() == ' ') return false;
  char previous = 0;
  for (char c : label) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 letter are negative and would fall
    // under the 0x20 test. The cast lets such labels through.
    auto u = static_cast<unsigned char>(c);
    // With "a  b" the second space finds a space in previous and the label is refused, because the
    // trust-roots reader would give it back as "a b".
    if (c == '#' || u < 0x20 || u == 0x7F || (c == ' ' && previous == ' ')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

// Generates a key, proves that its trust-roots line can be read back, and only then writes the
// private key. A label or line that does not fit therefore never leaves a key file behind.
int cmd_keygen(CommandArgs argv) {
  static constexpr OptionSpec kSpecs[] = {{"label", true}};
  auto args = parse_args(argv, kSpecs);
  if (!args) return usage_error("keygen", args.error());
  if (args->positional.size() != 1) return usage_error("keygen", "one output file is needed");
  std::string label = args->value("label").value_or("kestrune release key " + today());
  if (!label_fits_trust_line(label)) {
    return usage_error("keygen", "the label must be printable text without '#' or double spaces");
  }
  fs::path out = path_from_utf8(args->positional[0]);
  auto key = SigningKey::generate();
  if (!key) {
    return failed("keygen", why_line("the system must make an ed25519 key", {}), key.error());
  }
  std::string line = key->trust_line(label);
  // The line goes through the same parser that later reads trust files, so a line that could not
  // be used is found before the key exists on disk.
  auto check = kvn::parse_trust_roots(line + "\n");
  if (!check) {
    return failed("keygen", why_line(rule_of(check.error()), {}),
                  "the new key line does not read back: " + check.error().display());
  }
  std::string pem = key->private_pem();
  // The write is exclusive: an existing file at this path makes it fail, so a key already in use
  // cannot be lost to a repeated command.
  auto written = write_file_exclusive_private(out, kvn::as_bytes(pem));
  std::fill(pem.begin(), pem.end(), '\0');
  if (!written) {
    return failed("keygen",
                  why_line("a key file is written once and never overwritten",
                           {path_text(out), {}, {}, {}, {}}),
                  written.error().display() + " (an existing key is never overwritten)");
  }
  // The notes go to standard error and only the trust line to standard output, so redirecting the
  // output yields a line that can be added to a trust file as it is.
  std::cerr << "wrote the private key " << shown_name(path_text(out))
            << " (owner-only); keep it offline and never commit it\n"
            << "trust-roots line:\n";
  std::cout << line << "\n";
  return kExitOk;
}

// Turns the command line into PublishOptions, calls publish once and prints its summary. Every
// usage error returns before that call, so a mistyped option leaves OUT untouched.
int cmd_publish(CommandArgs argv) {
  // The first flag says whether the option takes a value. The second, set for prefix and mutable,
  // lets it be given more than once; those two are read with values() instead of value().
  std::vector<OptionSpec> specs = {
      {"key", true},          {"package", true},         {"version", true},
      {"channel", true},      {"product", true},         {"platform", true},
      {"release-id", true},   {"label", true},           {"created", true},
      {"not-after", true},    {"valid-days", true},      {"min-updater", true},
      {"native-build", true}, {"content-version", true}, {"launch", true},
      {"prefix", true, true}, {"mutable", true, true},   {"zstd-level", true},
      {"threads", true},      {"no-pointer", false},     {"max-pack-size", true},
  };
  specs.insert(specs.end(), std::begin(kLifetimeOptions), std::end(kLifetimeOptions));
  constexpr std::string_view kCmd = "publish";
  auto args = parse_args(argv, specs);
  if (!args) return usage_error(kCmd, args.error());
  if (args->positional.size() != 2) return usage_error(kCmd, "FOLDER and OUT are needed");
  PublishOptions o;
  o.input = path_from_utf8(args->positional[0]);
  o.out = path_from_utf8(args->positional[1]);
  for (std::string_view required : {"key", "package", "version"}) {
    if (!args->has(required)) return usage_error(kCmd, "--" + std::string(required) + " is needed");
  }
  o.key = path_from_utf8(*args->value("key"));
  o.package = *args->value("package");
  auto version = parse_u32(*args->value("version"));
  if (!version) return usage_error(kCmd, "--version must be a number");
  o.version = *version;
  // These are assigned only when given, so that an absent option keeps the default from
  // PublishOptions.
  if (auto v = args->value("channel")) o.channel = *v;
  if (auto v = args->value("product")) o.product = *v;
  if (auto v = args->value("platform")) o.platform = *v;
  if (auto v = args->value("label")) o.label = *v;
  // These fields are optional themselves, so an absent option is passed on as empty and publish
  // works out the default.
  o.release_id = args->value("release-id");
  o.created = args->value("created");
  o.native_build = args->value("native-build");
  o.content_version = args->value("content-version");
  o.launch_exe = args->value("launch");
  // Both options set the end of the validity, so giving the two together is refused instead of
  // letting one win silently.
  if (args->has("not-after") && args->has("valid-days")) {
    return usage_error(kCmd, "give --not-after or --valid-days, not both");
  }
  o.not_after = args->value("not-after");
  if (auto v = args->value("valid-days")) {
    auto days = parse_u32(*v);
    if (!days || *days == 0 || *days > 36500) {
      return usage_error(kCmd, "--valid-days must be 1 to 36500");
    }
    o.valid_days = *days;
  }
  if (auto v = args->value("min-updater")) {
    auto n = parse_u32(*v);
    if (!n) return usage_error(kCmd, "--min-updater must be a number");
    o.min_updater_version = *n;
  }
  for (const std::string& p : args->values("prefix")) {
    // The split is at the last '=', because a path may contain that sign and hex digits cannot:
    // "a=b.dat=00ff" gives the path "a=b.dat" and the prefix "00ff".
    auto eq = p.rfind('=');
    if (eq == std::string::npos) return usage_error(kCmd, "--prefix takes PATH=HEX");
    // emplace keeps the first entry and reports false for a path already present. A repeat is
    // refused even when its hex is the same.
    if (!o.prefixes.emplace(p.substr(0, eq), p.substr(eq + 1)).second) {
      return usage_error(kCmd, "--prefix given twice for " + p.substr(0, eq));
    }
  }
  // Unlike --prefix, a path repeated here does no harm, as the set holds it once.
  for (const std::string& p : args->values("mutable")) o.mutable_files.insert(p);
  if (auto v = args->value("zstd-level")) {
    auto n = parse_u32(*v);
    if (!n || *n < 1 || *n > 22) return usage_error(kCmd, "--zstd-level must be 1 to 22");
    o.zstd_level = static_cast<int>(*n);
  }
  if (auto v = args->value("threads")) {
    auto n = parse_u32(*v);
    // Zero is refused here although PublishOptions uses it for the automatic choice; leaving the
    // option out is the way to get that.
    if (!n || *n < 1 || *n > 64) return usage_error(kCmd, "--threads must be 1 to 64");
    o.threads = *n;
  }
  o.write_pointer = !args->has("no-pointer");
  if (auto v = args->value("max-pack-size")) {
    auto n = parse_u64(*v);
    // The lower limit is the largest chunk size, so that any single chunk fits into a pack. The
    // message spells both limits out as numbers and must be changed along with the constants.
    if (!n || *n < kvn::kChunkMax || *n > kvn::kMaxPackSize) {
      return usage_error(kCmd, "--max-pack-size must be 4194304 to 268435456");
    }
    o.max_pack_size = *n;
  }

  auto lifetime = lifetime_from(*args);
  if (!lifetime) return usage_error(kCmd, lifetime.error());
  o.lifetime = *lifetime;

  auto result = publish(o);
  // result.error() is passed twice: once for its rule in words, once for its text and exit code.
  if (!result) return failed(kCmd, result.error().why(), result.error());
  const PublishSummary& s = *result;
  // What to upload, in the order it was written (packs already on the server are not listed),
  // then the figures.
  for (const std::string& path : s.written) std::cout << "wrote " << shown_name(path) << "\n";
  // Version, dates and key id are taken from the summary and not from the options, because the
  // dates may have been left for publish to fill in.
  std::cout << "published " << o.package << " version " << s.version << " into "
            << shown_name(path_text(o.out / "update")) << "\n"
            << "  files         " << s.files << " (" << human_bytes(s.bytes) << ", " << s.bytes
            << " bytes)\n"
            << "  chunks        " << s.chunks << " (" << s.new_chunks << " new, " << s.reused_chunks
            << " already on the server)\n"
            << "  new chunks    " << human_bytes(s.new_chunk_bytes) << " stored as "
            << human_bytes(s.stored_bytes) << " (" << s.stored_bytes << " bytes, "
            << percent(s.stored_bytes, s.new_chunk_bytes) << ")\n"
            << "  packs         " << s.packs_written << " written, " << s.packs_reused
            << " reused\n"
            << "  manifest      " << human_bytes(s.manifest_bytes) << ", sha256 "
            << kvn::to_hex(s.manifest_sha256) << ", signed by " << s.key_id << "\n"
            << "  valid         " << s.created << " to " << s.not_after << "\n"
            << "  pointer       "
            << (s.pointer_written ? "update/" + o.package + "/" + o.channel + ".json written last"
                                  : std::string("left alone (--no-pointer)"))
            << "\n";
  return kExitOk;
}

// Moves a channel to a release that is already stored. The release is checked first, in the order
// signature, content, version, identity and lifetime; then the lock is taken, the current pointer
// compared and the new one written. Any refusal on the way leaves the old pointer in place.
int cmd_point(CommandArgs argv) {
  std::vector<OptionSpec> specs = {{"trust", true}, {"allow-older", false}};
  specs.insert(specs.end(), std::begin(kExpectationOptions), std::end(kExpectationOptions));
  specs.insert(specs.end(), std::begin(kLifetimeOptions), std::end(kLifetimeOptions));
  constexpr std::string_view kCmd = "point";
  auto args = parse_args(argv, specs);
  if (!args) return usage_error(kCmd, args.error());
  if (args->positional.size() != 4) {
    return usage_error(kCmd, "OUT PACKAGE CHANNEL VERSION are needed");
  }
  // The signature is always checked: a pointer is what makes a release reach players.
  if (!args->has("trust")) return usage_error(kCmd, "--trust FILE is needed");
  fs::path out = path_from_utf8(args->positional[0]);
  const std::string& package = args->positional[1];
  const std::string& channel = args->positional[2];
  auto version = parse_u32(args->positional[3]);
  if (!version) return usage_error(kCmd, "VERSION must be a number");
  // The channel being moved is part of the expectation, so the identity check below judges the
  // release as an installer on that channel would.
  auto expect = expectation_from(*args, channel);
  if (!expect) return usage_error(kCmd, expect.error());
  auto lifetime = lifetime_from(*args);
  if (!lifetime) return usage_error(kCmd, lifetime.error());
  // Checked here because both names go into file paths. fetch_manifest tests the package again but
  // never sees the channel.
  if (!kvn::is_slug(package) || !kvn::is_slug(channel)) {
    return refused(kCmd, kvn::ReleaseError::invalid(kvn::diag::kPackageNameNotSlug),
                   {{}, {}, {}, {}, "package " + package + ", channel " + channel});
  }
  std::string trust_file = *args->value("trust");
  auto roots = read_trust_file(trust_file);
  if (!roots) return refused(kCmd, roots.error(), {trust_file, {}, {}, {}, {}});
  // These two names serve only the messages; the files are opened through manifest_path and
  // signature_path, whose layout the texts must match.
  std::string mfile = "update/manifests/" + package + "/" + std::to_string(*version) + ".json.zst";
  std::string sfile = "update/manifests/" + package + "/" + std::to_string(*version) + ".json.sig";
  PublishedTree tree(out);
  auto docs = tree.fetch_manifest(package, *version);
  // fetch_manifest can fail on either file, so the refusal names both.
  if (!docs) return refused(kCmd, docs.error(), {mfile + " or " + sfile, {}, {}, {}, {}});
  // The signature is verified over the raw bytes before they are parsed, so parse_manifest only
  // sees text signed by a key from the trust file.
  auto key = kvn::verify_signature(*roots, docs->manifest, docs->signature);
  if (!key) {
    // The key id is read from the signature document, so the message can show which key it names
    // even though verification failed.
    return refused(kCmd, key.error(),
                   {sfile, signature_key_id(kvn::as_text(docs->signature)), {}, {}, {}});
  }
  auto m = kvn::parse_manifest(docs->manifest);
  if (!m) return refused(kCmd, m.error(), {mfile, {}, {}, {}, {}});
  // The signature covers the content, not the file name. A properly signed manifest of version 5
  // stored as 6.json.zst would pass the checks so far and is caught here.
  if (m->version != *version) {
    return refused(kCmd, kvn::ReleaseError::mismatch(kvn::diag::kManifestVersionNotPointed),
                   {mfile, {}, {}, {}, "it holds version " + std::to_string(m->version)});
  }
  // What an installer on CHANNEL checks: its own product, platform and updater version.
  if (auto s = kvn::check_manifest_identity(*m, *expect, package); !s) {
    // Both sides are written out in full, so the reader can see which of the four values does not
    // fit.
    return refused(
        kCmd, s.error(),
        {mfile,
         {},
         {},
         {},
         "release " + std::to_string(*version) + " says product " + m->product + ", platform " +
             m->platform + ", channel " + m->channel + ", minUpdaterVersion " +
             std::to_string(m->min_updater_version) + "; the installer is " + expect->product +
             " " + expect->platform + " on " + expect->channel + " with updater version " +
             std::to_string(expect->updater_version)});
  }
  // Measured against the real clock at this moment, so a release that was fine when published can
  // be refused here once its end is near.
  if (auto alive = check_lifetime(m->not_after, *lifetime, real_now()); !alive) {
    return failed(kCmd,
                  why_line("a channel may only name a release valid for a day more "
                           "(--min-validity lowers the margin)",
                           {mfile, {}, {}, {}, "notAfter " + m->not_after}),
                  alive.error());
  }
  LockFile lock;
  // Taken before the current pointer is read. Otherwise another run could move the channel between
  // the comparison and the write, and an older version could replace the newer one.
  if (auto locked = lock.acquire(out / ".kst-release.lock"); !locked) {
    return failed(kCmd, why_line("one publish or point at a time writes to OUT", {}),
                  locked.error());
  }
  fs::path ppath = pointer_path(out, package, channel);
  std::string pfile = "update/" + package + "/" + channel + ".json";
  std::error_code ec;
  // A channel without a pointer has nothing to compare with, so its first release may have any
  // version.
  if (fs::exists(ppath, ec) && !args->has("allow-older")) {
    auto text = read_file_limited(ppath, kvn::kMaxPointerBytes);
    auto current = text ? kvn::parse_channel_pointer(*text, package, channel)
                        : kvn::Result<kvn::PointerTarget>(std::unexpected(text.error()));
    // Only a strictly newer current version blocks the move. With 8 in place, 7 is refused, while
    // 8 writes the pointer again and 9 moves it forward.
    if (current && current->version > *version) {
      return failed(kCmd,
                    why_line("a channel never goes back to an older release: installers that "
                             "took the newer one refuse it (--allow-older moves it anyway)",
                             {pfile, {}, {}, {}, {}}),
                    "the " + channel + " pointer of " + package + " names version " +
                        std::to_string(current->version) + ", newer than " +
                        std::to_string(*version));
    }
  }
  // Hashes the very bytes that were verified and parsed above, without reading the file again, so
  // the pointer names exactly the manifest that passed the checks.
  kvn::Sha256Digest digest = kvn::sha256(docs->manifest);
  std::string doc = pointer_document(package, channel, *version, digest);
  // The atomic write means a reader of the pointer finds either the old document or the new one,
  // never part of one.
  if (auto s = write_file_atomic(ppath, kvn::as_bytes(doc)); !s) {
    return refused(kCmd, s.error(), {pfile, {}, {}, {}, {}});
  }
  // The digest on the last line is the one just written into the pointer, so it can be compared
  // with the document.
  std::cout << pfile << " now names version " << *version << ", signed by " << key->key_id
            << "\nok " << *version << " " << kvn::to_hex(digest) << "\n";
  return kExitOk;
}

}  // namespace kst
