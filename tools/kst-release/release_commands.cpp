// keygen, publish, point: the commands that write.
#include <chrono>
#include <iostream>

#include "cli.h"
#include "commands.h"
#include "format.h"
#include "manifest/names.h"
#include "manifest/timestamp.h"
#include "publish.h"
#include "published_tree.h"
#include "signing_key.h"
#include "trust.h"

namespace kst {
namespace {

int failed(std::string_view command, std::string_view text) {
  std::cout.flush();
  std::cerr << "kst-release " << command << ": " << text << "\n";
  return kExitFailed;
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
    auto u = static_cast<unsigned char>(c);
    if (c == '#' || u < 0x20 || u == 0x7F || (c == ' ' && previous == ' ')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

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
  if (!key) return failed("keygen", key.error());
  std::string line = key->trust_line(label);
  auto check = kvn::parse_trust_roots(line + "\n");
  if (!check) {
    return failed("keygen", "the new key line does not read back: " + check.error().display());
  }
  std::string pem = key->private_pem();
  auto written = write_file_exclusive_private(out, kvn::as_bytes(pem));
  std::fill(pem.begin(), pem.end(), '\0');
  if (!written) {
    return failed("keygen", written.error().display() + " (an existing key is never overwritten)");
  }
  std::cerr << "wrote the private key " << path_text(out)
            << " (owner-only); keep it offline and never commit it\n"
            << "trust-roots line:\n";
  std::cout << line << "\n";
  return kExitOk;
}

int cmd_publish(CommandArgs argv) {
  static constexpr OptionSpec kSpecs[] = {
      {"key", true},          {"package", true},         {"version", true},
      {"channel", true},      {"product", true},         {"platform", true},
      {"release-id", true},   {"label", true},           {"created", true},
      {"not-after", true},    {"valid-days", true},      {"min-updater", true},
      {"native-build", true}, {"content-version", true}, {"launch", true},
      {"prefix", true, true}, {"mutable", true, true},   {"zstd-level", true},
      {"threads", true},      {"no-pointer", false},     {"max-pack-size", true},
  };
  constexpr std::string_view kCmd = "publish";
  auto args = parse_args(argv, kSpecs);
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
  if (auto v = args->value("channel")) o.channel = *v;
  if (auto v = args->value("product")) o.product = *v;
  if (auto v = args->value("platform")) o.platform = *v;
  if (auto v = args->value("label")) o.label = *v;
  o.release_id = args->value("release-id");
  o.created = args->value("created");
  o.native_build = args->value("native-build");
  o.content_version = args->value("content-version");
  o.launch_exe = args->value("launch");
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
    auto eq = p.rfind('=');
    if (eq == std::string::npos) return usage_error(kCmd, "--prefix takes PATH=HEX");
    if (!o.prefixes.emplace(p.substr(0, eq), p.substr(eq + 1)).second) {
      return usage_error(kCmd, "--prefix given twice for " + p.substr(0, eq));
    }
  }
  for (const std::string& p : args->values("mutable")) o.mutable_files.insert(p);
  if (auto v = args->value("zstd-level")) {
    auto n = parse_u32(*v);
    if (!n || *n < 1 || *n > 22) return usage_error(kCmd, "--zstd-level must be 1 to 22");
    o.zstd_level = static_cast<int>(*n);
  }
  if (auto v = args->value("threads")) {
    auto n = parse_u32(*v);
    if (!n || *n < 1 || *n > 64) return usage_error(kCmd, "--threads must be 1 to 64");
    o.threads = *n;
  }
  o.write_pointer = !args->has("no-pointer");
  if (auto v = args->value("max-pack-size")) {
    auto n = parse_u64(*v);
    if (!n || *n < kvn::kChunkMax || *n > kvn::kMaxPackSize) {
      return usage_error(kCmd, "--max-pack-size must be 4194304 to 268435456");
    }
    o.max_pack_size = *n;
  }

  auto result = publish(o);
  if (!result) return failed(kCmd, result.error());
  const PublishSummary& s = *result;
  std::cout << "published " << o.package << " version " << s.version << " into "
            << path_text(o.out / "update") << "\n"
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

int cmd_point(CommandArgs argv) {
  static constexpr OptionSpec kSpecs[] = {{"trust", true}};
  constexpr std::string_view kCmd = "point";
  auto args = parse_args(argv, kSpecs);
  if (!args) return usage_error(kCmd, args.error());
  if (args->positional.size() != 4) {
    return usage_error(kCmd, "OUT PACKAGE CHANNEL VERSION are needed");
  }
  fs::path out = path_from_utf8(args->positional[0]);
  const std::string& package = args->positional[1];
  const std::string& channel = args->positional[2];
  auto version = parse_u32(args->positional[3]);
  if (!version) return usage_error(kCmd, "VERSION must be a number");
  if (!kvn::is_slug(package) || !kvn::is_slug(channel)) {
    return failed(kCmd, kvn::ReleaseError::invalid("D2e82f61b").display());
  }
  PublishedTree tree(out);
  auto docs = tree.fetch_manifest(package, *version);
  if (!docs) return failed(kCmd, docs.error().display());
  auto m = kvn::parse_manifest(docs->manifest);
  if (!m) return failed(kCmd, m.error().display());
  if (m->version != *version) {
    return failed(kCmd, kvn::ReleaseError::mismatch("D23b95145").display());
  }
  // An installer on CHANNEL refuses a release made for another package or channel.
  kvn::ManifestExpectation expect{m->product, m->platform, channel, UINT32_MAX};
  if (auto s = kvn::check_manifest_identity(*m, expect, package); !s) {
    return failed(kCmd, s.error().display() + " (release " + std::to_string(*version) +
                            " was made for channel " + m->channel + ")");
  }
  if (auto trust_file = args->value("trust")) {
    auto text = read_file_limited(path_from_utf8(*trust_file), 1 << 20);
    if (!text) return failed(kCmd, text.error().display());
    auto roots = kvn::parse_trust_roots(kvn::as_text(*text));
    if (!roots) return failed(kCmd, roots.error().display());
    auto key = kvn::verify_signature(*roots, docs->manifest, docs->signature);
    if (!key) return failed(kCmd, key.error().display());
  }
  LockFile lock;
  if (auto locked = lock.acquire(out / ".kst-release.lock"); !locked) {
    return failed(kCmd, locked.error());
  }
  kvn::Sha256Digest digest = kvn::sha256(docs->manifest);
  std::string doc = pointer_document(package, channel, *version, digest);
  if (auto s = write_file_atomic(pointer_path(out, package, channel), kvn::as_bytes(doc)); !s) {
    return failed(kCmd, s.error().display());
  }
  std::cout << "update/" << package << "/" << channel << ".json now names version " << *version
            << "\nok " << *version << " " << kvn::to_hex(digest) << "\n";
  return kExitOk;
}

}  // namespace kst
