#include <rapidjson/prettywriter.h>

#include <algorithm>
#include <array>

#include "manifest/manifest.h"
#include "manifest/manifest_writing.h"

namespace kvn::manifest_detail {
namespace {

struct BytesStream {
  using Ch = char;
  // A reference, so the caller's buffer must outlive the stream.
  Bytes& out;
  void Put(char c) { out.push_back(static_cast<std::uint8_t>(c)); }
  void Flush() {}
};

template <class Writer>
void write_digest(Writer& w, const Sha256Digest& d) {
  // Hex digits need no escaping: the quoted digits are written as they are, which spares the
  // escape check of every character (a manifest holds hundreds of thousands of digests).
  const std::array<char, 64> hex = digest_hex(d);
  std::array<char, hex.size() + 2> quoted;
  quoted.front() = '"';
  std::copy(hex.begin(), hex.end(), quoted.begin() + 1);
  quoted.back() = '"';
  w.RawValue(quoted.data(), quoted.size(), rapidjson::kStringType);
}

template <class Writer>
void write_string(Writer& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

template <class Writer>
void key(Writer& w, std::string_view k) {
  w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
}

}  // namespace

template <class Stream>
void write_canonical(const Manifest& m, Stream& stream) {
  rapidjson::PrettyWriter<Stream> w(stream);
  // Indentation is part of the compared bytes; another width would make manifests written earlier
  // fail the comparison.
  w.SetIndent(' ', 2);
  w.StartObject();
  // The reader takes keys in any order, so this sequence is what fixes it: a text with "product"
  // before "format" can be read but does not compare equal.
  key(w, "format"); write_string(w, m.format);
  key(w, "product"); write_string(w, m.product);
  key(w, "package"); write_string(w, m.package);
  key(w, "channel"); write_string(w, m.channel);
  key(w, "platform"); write_string(w, m.platform);
  key(w, "version"); w.Uint(m.version);
  key(w, "releaseId"); write_string(w, m.release_id);
  // Leaving out an empty label gives "no label" a single spelling. A text with "label": "" reads
  // to the same value but does not match.
  if (!m.label.empty()) {
    key(w, "label"); write_string(w, m.label);
  }
  key(w, "createdUtc"); write_string(w, m.created_utc);
  key(w, "notAfter"); write_string(w, m.not_after);
  key(w, "minUpdaterVersion"); w.Uint(m.min_updater_version);
  key(w, "nativeBuild"); write_string(w, m.native_build);
  key(w, "contentVersion"); write_string(w, m.content_version);
  key(w, "launchExe"); write_string(w, m.launch_exe.str());
  key(w, "chunking");
  w.StartObject();
  key(w, "algorithm"); write_string(w, m.chunking.algorithm);
  key(w, "min"); w.Uint(m.chunking.min);
  key(w, "avg"); w.Uint(m.chunking.avg);
  key(w, "max"); w.Uint(m.chunking.max);
  w.EndObject();
  key(w, "packs");
  w.StartArray();
  for (const PackRef& p : m.packs) {
    w.StartObject();
    key(w, "sha256"); write_digest(w, p.sha256);
    key(w, "size"); w.Uint64(p.size);
    w.EndObject();
  }
  w.EndArray();
  key(w, "chunks");
  w.StartArray();
  for (const ChunkRef& c : m.chunks) {
    w.StartObject();
    key(w, "sha256"); write_digest(w, c.sha256);
    key(w, "size"); w.Uint(c.size);
    key(w, "pack"); w.Uint(c.pack);
    key(w, "offset"); w.Uint64(c.offset);
    key(w, "stored"); w.Uint(c.stored);
    key(w, "codec"); write_string(w, c.codec == Codec::Zstd ? "zstd" : "raw");
    w.EndObject();
  }
  w.EndArray();
  key(w, "files");
  w.StartArray();
  for (const FileEntry& f : m.files) {
    w.StartObject();
    key(w, "path"); write_string(w, f.path.str());
    key(w, "size"); w.Uint64(f.size);
    key(w, "sha256"); write_digest(w, f.sha256);
    if (!f.prefix_hex.empty()) {
      key(w, "prefix"); write_string(w, f.prefix_hex);
    }
    // Written only when true, so a missing key and false are the same thing.
    if (f.is_mutable) {
      key(w, "mutable"); w.Bool(true);
    }
    key(w, "chunks");
    w.StartArray();
    for (std::uint32_t n : f.chunks) w.Uint(n);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Compares what the writer produces against the input as it goes, so the canonical check needs
// no second buffer the size of the manifest.
struct CompareStream {
  using Ch = char;
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool same = true;
  void Put(char c) {
    // After the first difference p stays put and `same` stays false. Put cannot stop the writer,
    // which still runs to the end. Input that ends too early counts as a difference.
    if (same && p != end && *p == static_cast<std::uint8_t>(c)) {
      ++p;
    } else {
      same = false;
    }
  }
  void Flush() {}
};

bool equals_canonical(const Manifest& m, ByteView input) {
  CompareStream stream{input.data(), input.data() + input.size()};
  write_canonical(m, stream);
  // For a canonical text of 100 bytes the input must have 101: p has moved 100 and one byte, the
  // line feed, is left. The length test comes before the read, so *p is not touched at the end of
  // the input.
  return stream.same && stream.end - stream.p == 1 && *stream.p == '\n';
}

}  // namespace kvn::manifest_detail

namespace kvn {

// The result ends with the closing brace; the line feed that equals_canonical expects is not
// included.
Bytes canonical_bytes(const Manifest& manifest) {
  Bytes out;
  manifest_detail::BytesStream stream{out};
  manifest_detail::write_canonical(manifest, stream);
  return out;
}

}  // namespace kvn
