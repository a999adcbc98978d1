// check-manifest, check-pointer, check-trust, verify: the installer's own readers applied to
// files, with the "ok ..." / error last line of commands.h.
#include <iostream>

#include "cli.h"
#include "commands.h"
#include "file_io.h"
#include "manifest/manifest.h"
#include "manifest/pointer.h"
#include "published_tree.h"
#include "trust.h"

namespace kst {
namespace {

// The compiled-in text is small; a trust file larger than this is not one.
constexpr std::uint64_t kMaxTrustText = 1 << 20;

int ok(const std::string& result) {
  std::cout << "ok " << result << "\n";
  return kExitOk;
}

int refused(const kvn::ReleaseError& e) {
  std::cout << e.display() << "\n";
  return kExitFailed;
}

std::expected<Args, int> positional_only(CommandArgs argv, std::string_view command,
                                         std::size_t count) {
  auto args = parse_args(argv, {});
  if (!args) return std::unexpected(usage_error(command, args.error()));
  if (args->positional.size() != count) {
    return std::unexpected(usage_error(command, "wrong number of arguments"));
  }
  return *args;
}

}  // namespace

kvn::Result<kvn::TrustRoots> read_trust_file(const std::string& path) {
  auto text = read_file_limited(path_from_utf8(path), kMaxTrustText);
  if (!text) return kvn::fail(std::move(text.error()));
  if (text->size() > kMaxTrustText) {
    return kvn::fail(kvn::ReleaseError::invalid(path + " is larger than 1 MiB"));
  }
  return kvn::parse_trust_roots(kvn::as_text(*text));
}

int cmd_check_manifest(CommandArgs argv) {
  auto args = positional_only(argv, "check-manifest", 1);
  if (!args) return args.error();
  auto bytes = read_manifest_file(path_from_utf8(args->positional[0]));
  if (!bytes) return refused(bytes.error());
  auto m = kvn::parse_manifest(*bytes);
  if (!m) return refused(m.error());
  return ok(m->package + " " + std::to_string(m->version));
}

int cmd_check_pointer(CommandArgs argv) {
  auto args = positional_only(argv, "check-pointer", 3);
  if (!args) return args.error();
  // One byte more than the limit, so that the parser reports the oversize pointer itself.
  auto text = read_file_limited(path_from_utf8(args->positional[0]), kvn::kMaxPointerBytes);
  if (!text) return refused(text.error());
  auto target = kvn::parse_channel_pointer(*text, args->positional[1], args->positional[2]);
  if (!target) return refused(target.error());
  return ok(std::to_string(target->version) + " " + kvn::to_hex(target->manifest_sha256));
}

int cmd_check_trust(CommandArgs argv) {
  auto args = positional_only(argv, "check-trust", 1);
  if (!args) return args.error();
  auto roots = read_trust_file(args->positional[0]);
  if (!roots) return refused(roots.error());
  for (const kvn::TrustKey& k : roots->keys) {
    std::cout << "key " << k.key_id << (k.label.empty() ? "" : " ") << k.label << "\n";
  }
  return ok(std::to_string(roots->keys.size()));
}

int cmd_verify(CommandArgs argv) {
  static constexpr OptionSpec kSpecs[] = {{"trust", true}};
  auto args = parse_args(argv, kSpecs);
  if (!args) return usage_error("verify", args.error());
  if (!args->has("trust")) return usage_error("verify", "--trust FILE is needed");
  if (args->positional.size() != 2) {
    return usage_error("verify", "MANIFEST and SIGNATURE are needed");
  }
  auto roots = read_trust_file(*args->value("trust"));
  if (!roots) return refused(roots.error());
  auto manifest = read_manifest_file(path_from_utf8(args->positional[0]));
  if (!manifest) return refused(manifest.error());
  auto signature = read_file_limited(path_from_utf8(args->positional[1]), kvn::kMaxSignatureBytes);
  if (!signature) return refused(signature.error());
  auto key = kvn::verify_signature(*roots, *manifest, *signature);
  if (!key) return refused(key.error());
  auto m = kvn::parse_manifest(*manifest);
  if (!m) return refused(m.error());
  std::cout << m->package << " version " << m->version << " signed by " << key->key_id
            << (key->label.empty() ? "" : " (" + key->label + ")") << "\n";
  return ok(key->key_id);
}

}  // namespace kst
