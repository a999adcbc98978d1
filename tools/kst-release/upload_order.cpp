// upload-order: the files below OUT/update/ in the order an origin must receive them. An
// installer reads the pointer first and then trusts that everything it names is there; a generic
// sync tool copies in its own order, and a pointer that arrives before its manifest or packs
// makes every player's installation fail until the upload ends. So: every pack, then every
// signature and manifest, and the channel pointers last.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <tuple>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "file_io.h"
#include "manifest/names.h"
#include "shown_name.h"

namespace kst {
namespace {

constexpr std::string_view kCmd = "upload-order";

// The upload waves, in order; a file of a later wave may refer to files of earlier waves only.
enum class Wave { Pack, Manifest, Pointer };

struct Entry {
  Wave wave;
  std::string package;    // manifests: for the order by package and version
  std::uint32_t version;  // manifests
  std::string path;       // below OUT, '/'-separated: also the object's key on the origin
};

bool is_hex_name(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::uint32_t> version_of(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  return parse_u32(name.substr(0, name.size() - suffix.size()));
}

// Places one file of the published layout (`parts` are its components below update/), or
// nothing when the layout has no such file.
std::optional<Entry> classify(const std::vector<std::string>& parts, const std::string& path) {
  // packs/<hh>/<64 hex>.pack
  if (parts.size() == 3 && parts[0] == "packs" && is_hex_name(parts[1], 2) &&
      parts[2].ends_with(".pack") && is_hex_name(parts[2].substr(0, parts[2].size() - 5), 64) &&
      parts[2].starts_with(parts[1])) {
    return Entry{Wave::Pack, {}, 0, path};
  }
  // manifests/<package>/<N>.json.sig and <N>.json.zst
  if (parts.size() == 3 && parts[0] == "manifests" && kvn::is_slug(parts[1])) {
    for (std::string_view suffix : {".json.sig", ".json.zst"}) {
      if (auto v = version_of(parts[2], suffix)) return Entry{Wave::Manifest, parts[1], *v, path};
    }
  }
  // <package>/<channel>.json
  if (parts.size() == 2 && kvn::is_slug(parts[0]) && parts[1].ends_with(".json") &&
      kvn::is_slug(parts[1].substr(0, parts[1].size() - 5))) {
    return Entry{Wave::Pointer, {}, 0, path};
  }
  return std::nullopt;
}

}  // namespace

int cmd_upload_order(CommandArgs argv) {
  auto args = parse_args(argv, {});
  if (!args) return usage_error(kCmd, args.error());
  if (args->positional.size() != 1) return usage_error(kCmd, "one published folder is needed");
  const fs::path out = path_from_utf8(args->positional[0]);
  const fs::path update = out / "update";
  const auto fail = [](const std::string& text) {
    std::cerr << "kst-release upload-order: " << shown_text(text) << "\n";
    return kExitFailed;
  };
  std::error_code ec;
  if (!fs::is_directory(update, ec)) {
    return fail(shown_name(path_text(update)) +
                ": no published tree here (publish writes update/)");
  }

  std::vector<Entry> entries;
  for (fs::recursive_directory_iterator it(update, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(out);
    std::vector<std::string> parts;
    std::string path;
    for (const fs::path& part : rel) {
      parts.push_back(path_text(part));
      path += (path.empty() ? "" : "/") + parts.back();
    }
    const std::string& name = parts.back();
    // Unfinished temporary files of an interrupted publish or point: never served, never sent.
    if (name.starts_with(".")) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      std::cerr << "kst-release upload-order: leaving out " << shown_name(path)
                << " (a temporary file of an interrupted run; it may be removed)\n";
      continue;
    }
    if (it->is_symlink(ec)) {
      return fail(shown_name(path) +
                  ": a symbolic link; the published tree holds only plain files");
    }
    if (it->is_directory(ec)) continue;
    if (!it->is_regular_file(ec)) return fail(shown_name(path) + ": not a plain file");
    parts.erase(parts.begin());  // "update"
    auto entry = classify(parts, path);
    if (!entry) {
      return fail(shown_name(path) +
                  ": not a file of a published release (packs, manifests, signatures and "
                  "channel pointers only); move it out of " +
                  shown_name(path_text(update)) +
                  " so that the origin stays a copy of what was published");
    }
    entries.push_back(std::move(*entry));
  }
  if (ec) return fail(io_error(update, ec).display());

  // Manifests by package and version (numerically), each release's signature before its
  // manifest; packs and pointers by path. Only the waves matter to installers: the order inside
  // a wave is fixed so that runs over the same tree print the same list.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.wave, a.package, a.version, a.path) <
           std::tie(b.wave, b.package, b.version, b.path);
  });
  // Only names of the published layout come this far (hex digits and slugs), which print as
  // they are; shown_name keeps it so should the layout ever admit more.
  for (const Entry& e : entries) std::cout << shown_name(e.path) << "\n";
  return kExitOk;
}

}  // namespace kst
