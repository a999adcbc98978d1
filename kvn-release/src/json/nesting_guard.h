// A bound on the nesting of every JSON text this program reads. The reader descends one call
// per level, and the texts come from the content server before any signature check and from
// folders that other programs can write: a megabyte of '[' would otherwise exhaust the stack of
// whatever thread reads it (a worker thread on Windows has far less stack than the main thread
// here). The bound is counted, not left to the size of a stack.
#pragma once

#include <rapidjson/reader.h>

#include <cstdint>

namespace kvn::json {

// The deepest nesting any document of ours reaches is 4 (the chunk list of a manifest's file
// entry); texts nested deeper than this are refused like any other unreadable text.
inline constexpr int kMaxNesting = 64;

// Forwards every event of a rapidjson reader to `Inner`, and ends the reading (as a handler
// that refuses) when a container opens deeper than kMaxNesting.
template <class Inner>
class NestingGuard {
 public:
  using Ch = char;

  explicit NestingGuard(Inner& inner) : inner_(inner) {}

  bool Null() { return inner_.Null(); }
  bool Bool(bool b) { return inner_.Bool(b); }
  bool Int(int i) { return inner_.Int(i); }
  bool Uint(unsigned u) { return inner_.Uint(u); }
  bool Int64(std::int64_t i) { return inner_.Int64(i); }
  bool Uint64(std::uint64_t u) { return inner_.Uint64(u); }
  bool Double(double d) { return inner_.Double(d); }
  bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) {
    return inner_.RawNumber(s, n, copy);
  }
  bool String(const Ch* s, rapidjson::SizeType n, bool copy) { return inner_.String(s, n, copy); }
  bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return inner_.Key(s, n, copy); }
  bool StartObject() { return open() && inner_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    return inner_.EndObject(members);
  }
  bool StartArray() { return open() && inner_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return inner_.EndArray(elements);
  }

 private:
  bool open() {
    if (depth_ == kMaxNesting) return false;
    ++depth_;
    return true;
  }

  Inner& inner_;
  int depth_ = 0;
};

// Parses `stream` with `flags` into `handler` behind the guard.
template <unsigned Flags, class Stream, class Handler>
rapidjson::ParseResult parse_guarded(Stream& stream, Handler& handler) {
  NestingGuard<Handler> guard(handler);
  rapidjson::Reader reader;
  return reader.Parse<Flags>(stream, guard);
}

}  // namespace kvn::json
