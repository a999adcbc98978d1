// check-manifest, check-pointer, check-trust, verify: the installer's own readers applied to
// files, with the "ok ..." / error last line of commands.h.
#include <iostream>

#include "cli.h"
#include "commands.h"
#include "expectation.h"
#include "explain.h"
#include "file_io.h"
#include "manifest/manifest.h"
#include "manifest/pointer.h"
#include "published_tree.h"
#include "shown_name.h"
#include "trust.h"

namespace kst {
namespace {

// The compiled-in text is small; a trust file larger than this is not one.
constexpr std::uint64_t kMaxTrustText = 1 << 20;

// Each command calls this last, so whatever it printed before stays above the "ok" line.
int ok(const std::string& result) {
  std::cout << "ok " << result << "\n";
  return kExitOk;
}

// Fills in only the file concerned. Where a key id or a detail is known as well, cmd_verify calls
// refuse itself.
int refused(const kvn::ReleaseError& e, std::string file) {
  return refuse(std::cout, e, {std::move(file), {}, {}, {}, {}});
}

// The error value is an exit code: usage_error has already been called, so the caller returns it
// as it stands. No options are declared here, and the count must match exactly; check-pointer with
// two arguments ends here, since it needs three.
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

// Also used by check-release, so a trust file is read and limited the same way for both commands.
kvn::Result<kvn::TrustRoots> read_trust_file(const std::string& path) {
  auto text = read_file_limited(path_from_utf8(path), kMaxTrustText);
  if (!text) return kvn::fail(std::move(text.error()));
  // The limit itself is allowed: 1048576 bytes go on to the parser, 1048577 are refused with the
  // file's name.
  if (text->size() > kMaxTrustText) {
    return kvn::fail(kvn::ReleaseError::invalid(shown_name(path) + " is larger than 1 MiB"));
  }
  return kvn::parse_trust_roots(kvn::as_text(*text));
}

// Looks at no signature and no trust file: "ok" means only that the manifest could be read and
// parsed.
int cmd_check_manifest(CommandArgs argv) {
  auto args = positional_only(argv, "check-manifest", 1);
  if (!args) return args.error();
  const std::string& file = args->positional[0];
  auto bytes = read_manifest_file(path_from_utf8(file));
  if (!bytes) return refused(bytes.error(), file);
  auto m = kvn::parse_manifest(*bytes);
  if (!m) return refused(m.error(), file);
  return ok(m->package + " " + std::to_string(m->version));
}

// The second and third arguments go to the parser with the text. The digest printed is the one the
// pointer names; no manifest is opened to compare it with.
int cmd_check_pointer(CommandArgs argv) {
  auto args = positional_only(argv, "check-pointer", 3);
  if (!args) return args.error();
  // One byte more than the limit, so that the parser reports the oversize pointer itself.
  const std::string& file = args->positional[0];
  auto text = read_file_limited(path_from_utf8(file), kvn::kMaxPointerBytes);
  if (!text) return refused(text.error(), file);
  auto target = kvn::parse_channel_pointer(*text, args->positional[1], args->positional[2]);
  if (!target) return refused(target.error(), file);
  return ok(std::to_string(target->version) + " " + kvn::to_hex(target->manifest_sha256));
}

// Two keys give two "key" lines and then "ok 2".
int cmd_check_trust(CommandArgs argv) {
  auto args = positional_only(argv, "check-trust", 1);
  if (!args) return args.error();
  auto roots = read_trust_file(args->positional[0]);
  if (!roots) return refused(roots.error(), args->positional[0]);
  for (const kvn::TrustKey& k : roots->keys) {
    // The space is written only before a label, so a key without one leaves no trailing blank.
    std::cout << "key " << shown_name(k.key_id) << (k.label.empty() ? "" : " ")
              << shown_name(k.label) << "\n";
  }
  return ok(std::to_string(roots->keys.size()));
}

// Command-line errors are settled before any file is opened. No clock is read, so the manifest's
// notAfter is not compared with the present time as check-release does.
int cmd_verify(CommandArgs argv) {
  std::vector<OptionSpec> specs = {{"trust", true}};
  specs.insert(specs.end(), std::begin(kExpectationOptions), std::end(kExpectationOptions));
  auto args = parse_args(argv, specs);
  if (!args) return usage_error("verify", args.error());
  if (!args->has("trust")) return usage_error("verify", "--trust FILE is needed");
  if (args->positional.size() != 2) {
    return usage_error("verify", "MANIFEST and SIGNATURE are needed");
  }
  // The channel is the manifest's own: verify has no channel to compare with.
  auto expect = expectation_from(*args, "");
  if (!expect) return usage_error("verify", expect.error());
  const std::string& mfile = args->positional[0];
  const std::string& sfile = args->positional[1];
  // The value can be dereferenced because has("trust") was required above.
  auto roots = read_trust_file(*args->value("trust"));
  if (!roots) return refused(roots.error(), *args->value("trust"));
  auto manifest = read_manifest_file(path_from_utf8(mfile));
  if (!manifest) return refused(manifest.error(), mfile);
  auto signature = read_file_limited(path_from_utf8(sfile), kvn::kMaxSignatureBytes);
  if (!signature) return refused(signature.error(), sfile);
  // The signature is checked over the manifest's bytes as read, and before they are parsed, so no
  // field of an unsigned manifest is used or printed.
  auto key = kvn::verify_signature(*roots, *manifest, *signature);
  if (!key) {
    // Verification gave no key to name, so the id shown is the one read from the signature's own
    // text.
    return refuse(std::cout, key.error(),
                  {sfile, signature_key_id(kvn::as_text(*signature)), {}, {}, {}});
  }
  auto m = kvn::parse_manifest(*manifest);
  if (!m) return refused(m.error(), mfile);
  // Printed before the identity check, so a well-signed manifest for another product shows its
  // signer first and is then refused.
  std::cout << m->package << " version " << m->version << " signed by " << key->key_id
            << (key->label.empty() ? "" : " (" + shown_name(key->label) + ")") << "\n";
  // What every installer checks next: its own product, platform and updater version.
  expect->channel = m->channel;
  // Package and channel are the manifest's own, so neither can differ; the detail sets the
  // remaining values beside the expected ones.
  if (auto s = kvn::check_manifest_identity(*m, *expect, m->package); !s) {
    return refuse(std::cout, s.error(),
                  {mfile,
                   {},
                   {},
                   {},
                   "it says product " + m->product + ", platform " + m->platform +
                       ", minUpdaterVersion " + std::to_string(m->min_updater_version) +
                       "; the installer is " + expect->product + " " + expect->platform +
                       " with updater version " + std::to_string(expect->updater_version)});
  }
  return ok(key->key_id);
}

}  // namespace kst
