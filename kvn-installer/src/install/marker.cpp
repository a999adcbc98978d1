#include "install/marker.h"

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "install/fileops.h"
#include "install/root_spelling.h"
#include "json/flat_record.h"
#include "json/nesting_guard.h"

namespace kvn::installer {
namespace {

// A marker is a line of text; anything this large is not one of ours.
constexpr std::uint64_t kMarkerLimit = 1 << 20;

}  // namespace

std::string marker_text(const std::string& root) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  writer.StartObject();
  writer.Key("product");
  writer.String(kMarkerProduct);
  writer.Key("root");
  writer.String(root.data(), static_cast<rapidjson::SizeType>(root.size()));
  // Recorded but not compared by marker_bytes_match, so a marker from another version still
  // matches.
  writer.Key("version");
  writer.String(kSetupVersion);
  writer.EndObject();
  return std::string(out.GetString(), out.GetSize());
}

Status write_marker(const std::string& root, FileSystem& fs) {
  return write_atomic(fs, path_join(root, kMarkerName), to_bytes(marker_text(root)));
}

bool marker_matches(const std::string& root, FileSystem& fs) {
  auto bytes = fs.read_file(path_join(root, kMarkerName), kMarkerLimit);
  return bytes && marker_bytes_match(*bytes, root);
}

bool marker_matches_in(FileSystem& fs, OpenFolder& folder, const std::string& root) {
  auto bytes = fs.read_file_beneath(folder, kMarkerName, kMarkerLimit);
  return bytes && marker_bytes_match(*bytes, root);
}

bool marker_bytes_match(ByteView bytes, const std::string& root) {
  rapidjson::MemoryStream memory(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(memory);
  rapidjson::Document doc;
  // The marker lies in a folder anyone may have written to: a megabyte of nested brackets is
  // refused by the nesting bound rather than read into a tree.
  bool read = false;
  auto generate = [&](rapidjson::Document& handler) {
    read = !json::parse_guarded<rapidjson::kParseStopWhenDoneFlag |
                                rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseIterativeFlag>(in, handler)
                .IsError();
    return read;
  };
  doc.Populate(generate);
  if (!read) return false;
  ByteView rest = bytes.subspan(in.Tell());
  if (!json::only_json_whitespace(rest) || !doc.IsObject()) return false;
  auto product = doc.FindMember("product");
  auto marked_root = doc.FindMember("root");
  if (product == doc.MemberEnd() || !product->value.IsString() ||
      std::string_view(product->value.GetString(), product->value.GetStringLength()) !=
          kMarkerProduct)
    return false;
  if (marked_root == doc.MemberEnd() || !marked_root->value.IsString()) return false;
  const std::string_view marked(marked_root->value.GetString(),
                                marked_root->value.GetStringLength());
  // A marker of an older setup program holds the root as it was typed (C:/Games/KST, or with a
  // trailing dot): its installation is this one when that spelling reads as this root now.
  return marked == root || normalize_install_root(marked) == root;
}

}  // namespace kvn::installer
