#include "install/marker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "install/driver.h"
#include "temp_dir.h"

namespace kvn::installer {
namespace {

#ifdef _WIN32
constexpr bool kNamesIgnoreCase = true;
#else
constexpr bool kNamesIgnoreCase = false;
#endif

// Binary mode keeps line ends as given. The temporary stream closes at the end of the statement,
// so the content is on file before the next read.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Marker, IsWrittenCompactlyWithTheRootAsGiven) {
  EXPECT_EQ(marker_text("C:\\Games\\KST"),
            R"({"product":"kestrune-install-v1","root":"C:\\Games\\KST","version":"1.0.27"})");
  EXPECT_EQ(marker_text("/g/\"q\"\n\xc3\xa7"),
            "{\"product\":\"kestrune-install-v1\",\"root\":\"/g/\\\"q\\\"\\n\xc3\xa7\","
            "\"version\":\"1.0.27\"}");

  test::TempDir dir;
  ASSERT_TRUE(write_marker(dir.path()));
  std::ifstream in(dir.path() + "/.kst-install.json", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, marker_text(dir.path()));
  EXPECT_TRUE(marker_matches(dir.path()));
}

TEST(Marker, MatchesOnlyOurTagAndThisRoot) {
  test::TempDir dir;
  // Spelled as the program spells every root it compares.
  const std::string root = normalize_install_root(dir.path());
  const std::string file = root + "/.kst-install.json";
  struct Case {
    std::string text;
    bool matches;
  };
  // In JSON, as the marker holds it (Windows' separators escaped).
  const auto js = [](std::string text) {
    for (std::size_t at = 0; (at = text.find('\\', at)) != std::string::npos; at += 2) {
      text.insert(at, 1, '\\');
    }
    return text;
  };
  const std::string r = "\"root\":\"" + js(root) + "\"";
  // The same root with one letter in the other case.
  std::string other_case = root;
  for (std::size_t k = other_case.size(); k-- > 0;) {
    if (std::isalpha(static_cast<unsigned char>(other_case[k]))) {
      other_case[k] ^= 0x20;
      break;
    }
  }
  for (const Case& c : std::vector<Case>{
           {"{\"product\":\"kestrune-install-v1\"," + r + "}", true},
           {"{\"product\":\"kestrune-install-v1\"," + r + ",\"version\":\"0.9\",\"x\":[1]}\r\n\t ",
            true},
           {"{\"product\":\"kestrune-install-v2\"," + r + "}", false},
           // Spelled as an older setup program kept it, as typed: the same root.
           {"{\"product\":\"kestrune-install-v1\",\"root\":\"" + js(root) + "/\"}", true},
           {"{\"product\":\"kestrune-install-v1\",\"root\":\"" + js(root) + "/x/..\"}", false},
           // Windows names a folder in any case and the root takes the stored one.
           {"{\"product\":\"kestrune-install-v1\",\"root\":\"" + js(other_case) + "\"}",
            kNamesIgnoreCase},
           {"{\"product\":\"kestrune-install-v1\"," + r + "}x", false},
           {"{\"product\":\"kestrune-install-v1\"," + r + "}{}", false},
           {"{\"product\":\"kestrune-install-v1\"}", false},
           {"{" + r + "}", false},
           {"[\"kestrune-install-v1\"]", false},
           {"{\"product\":1," + r + "}", false},
           {"{\"product\":\"kestrune-install-v1\",\"root\":\"\xff\"}", false},
           {"", false},
       }) {
    write(file, c.text);
    EXPECT_EQ(marker_matches(root), c.matches) << c.text;
  }
  std::remove(file.c_str());
  EXPECT_FALSE(marker_matches(root));
}

// Anyone who can write into the folder can plant a marker; a megabyte of brackets (the reader's
// limit) crashed the recursive parse with a stack overflow.
TEST(Marker, DeepNestingIsNoMarkerAndNoCrash) {
  const std::string root = "/g/Kestrune";
  for (const std::string& text : {std::string(1 << 20, '['), std::string((1 << 20) - 1, '[') + "{",
                                  "{\"product\":\"kestrune-install-v1\",\"root\":\"/g/Kestrune\"," +
                                      std::string(500000, '[')}) {
    EXPECT_FALSE(marker_bytes_match(to_bytes(text), root));
  }
  // The control case: the same root matches with a proper marker, so the refusals above come from
  // the nesting.
  EXPECT_TRUE(marker_bytes_match(to_bytes(marker_text(root)), root));
}

}  // namespace
}  // namespace kvn::installer
