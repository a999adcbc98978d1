// Any bytes as the switch journal. Recovery acts on what it reads (it removes the staging and
// trash folders the transaction id names), so a journal that reads must be one this program
// could have written: a valid package name, a token as the id, and the same journal again
// after writing it out and reading it back.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "install/journal.h"
#include "install/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto journal = kvn::decode_journal(kvn::ByteView(data, size));
  if (!journal) return 0;
  KST_FUZZ_CHECK(size <= kvn::kMaxJournalBytes);
  KST_FUZZ_CHECK(kvn::check_package_name(journal->package).has_value());
  KST_FUZZ_CHECK(journal->tx.find_first_not_of("0123456789-") == std::string::npos);
  KST_FUZZ_CHECK(journal->tx.find('/') == std::string::npos);
  auto encoded = kvn::encode_journal(*journal);
  KST_FUZZ_CHECK(encoded.has_value());
  auto again = kvn::decode_journal(*encoded);
  KST_FUZZ_CHECK(again.has_value() && *again == *journal);
  return 0;
}
