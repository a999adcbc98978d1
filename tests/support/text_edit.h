// Spoiling a valid document for a test: one edit of its text at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kvn::test {

// `text` with the first occurrence of `from` replaced by `to`; the test fails when there is none,
// so that a case whose edit no longer applies cannot pass by testing the valid document.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace kvn::test
