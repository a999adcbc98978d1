// What every strict reader of a JSON document does with the two texts a reader of ours must not
// take at face value: nesting far deeper than any document of ours (it would exhaust the stack of
// a recursive reader) and the number "-0" (which a lenient reader takes for 0). Both are the
// reader's ordinary refusal.
#include <gtest/gtest.h>

#include <functional>

#include "diag_codes.h"
#include "install/journal.h"
#include "install/record.h"
#include "manifest/manifest.h"
#include "manifest/manifest_codes.h"
#include "manifest/pointer.h"
#include "test_release.h"
#include "text_edit.h"
#include "trust.h"

namespace kvn {
namespace {

using namespace std::string_literals;
using test::replaced;

std::string display_of(const ReleaseError& e) {
  return e.display();
}

struct StrictReader {
  const char* name;
  std::function<std::string(std::string_view)> verdict;  // "ok" or the refusal
  std::string valid;
  std::string number;      // a number field of `valid`, as written
  std::string minus_zero;  // the same field holding -0
  std::string refusal;     // how the reader refuses unreadable text (a prefix of its verdict)
  std::size_t size_limit;  // what the reader refuses before reading
};

std::vector<StrictReader> readers() {
  static const test::SigningKey key;
  static const TrustRoots roots = *parse_trust_roots(key.trust_line());
  static const std::string manifest = test::manifest_text(test::sample_manifest());
  const std::string hex = to_hex(sha256(std::string_view("manifest")));

  Journal journal{"12-3", "game", std::nullopt, 7, JournalPhase::Switching};
  RecordFile record;
  record.packages["game"] = {0, sha256(std::string_view("release"))};
  record.clock_floor = 0;

  return {
      {"manifest",
       [](std::string_view t) {
         auto m = parse_manifest(as_bytes(t));
         return m ? std::string("ok") : display_of(m.error());
       },
       manifest, "\"offset\": 0,", "\"offset\": -0,", "invalid: "s + diag::kManifestMalformed,
       kMaxManifestBytes},
      {"channel pointer",
       [](std::string_view t) {
         auto p = parse_channel_pointer(as_bytes(t), "game", "stable");
         return p ? std::string("ok") : display_of(p.error());
       },
       "{\"package\": \"game\", \"channel\": \"stable\", \"version\": 3, \"manifestSha256\": \"" +
           hex + "\", \"base\": null}",
       "\"base\": null", "\"base\": -0",
       "invalid: the release pointer is not valid: ", kMaxPointerBytes},
      {"signature document",
       [&](std::string_view t) {
         auto k = verify_signature(roots, as_bytes(manifest), as_bytes(t));
         return k ? std::string("ok") : display_of(k.error());
       },
       key.signature_document(as_bytes(manifest)), "", "",
       "signature: "s + diag::kSignatureDocumentMalformed, kMaxSignatureBytes},
      {"switch journal",
       [](std::string_view t) { return decode_journal(as_bytes(t)) ? "ok" : "refused"; },
       std::string(as_text(*encode_journal(journal))), "\"from\":null", "\"from\":-0", "refused",
       kMaxJournalBytes},
      {"rollback record",
       [](std::string_view t) { return decode_record(as_bytes(t)) ? "ok" : "refused"; },
       std::string(as_text(*encode_record(record))), "\"clockFloor\":0", "\"clockFloor\":-0",
       "refused", std::size_t{1} << 20},
  };
}

TEST(StrictReadingTest, DeepNestingIsAnOrdinaryRefusal) {
  for (const StrictReader& r : readers()) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.verdict(r.valid), "ok");
    // As much nesting as the reader reads at all, up to a megabyte: far beyond any stack.
    const std::size_t n = std::min(r.size_limit, std::size_t{1} << 20);
    EXPECT_TRUE(r.verdict(std::string(n, '[')).starts_with(r.refusal));
    EXPECT_TRUE(
        r.verdict(std::string(n / 2, '{') + std::string(n / 2, '[')).starts_with(r.refusal));
    // Nested below a valid start, where a reader that follows the document's shape gets to.
    const std::string opened = r.valid.substr(0, r.valid.find(',') + 1) + " \"x\": ";
    EXPECT_TRUE(r.verdict(opened + std::string(n - opened.size(), '[')).starts_with(r.refusal));
  }
}

TEST(StrictReadingTest, MinusZeroIsNotZero) {
  for (const StrictReader& r : readers()) {
    if (r.number.empty()) continue;  // no number field
    SCOPED_TRACE(r.name);
    // The field holds 0 validly; "-0" in its place is a reading failure.
    ASSERT_EQ(r.verdict(r.valid), "ok");
    EXPECT_TRUE(r.verdict(replaced(r.valid, r.number, r.minus_zero)).starts_with(r.refusal))
        << r.verdict(replaced(r.valid, r.number, r.minus_zero));
  }
}

}  // namespace
}  // namespace kvn
