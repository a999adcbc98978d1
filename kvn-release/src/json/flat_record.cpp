/*
 * Reads a small JSON document into one FieldValue per schema entry, in schema order, whichever
 * form the document uses. The parser drives FlatHandler event by event; a handler method that
 * returns false ends the parse, and the first description it recorded becomes the error. What no
 * single event can show is checked after the parse: first that only whitespace follows the value,
 * then that no required field is absent.
 */
#include "json/flat_record.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <limits>

#include "json/nesting_guard.h"

namespace kvn::json {
namespace {

// The parser stops right after the root value, leaving the stream position at its end so that the
// caller can judge the rest itself. Strings with invalid UTF-8 fail the parse.
constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag;

// Holds the state of a single read, so each document needs a new handler. The schema is only
// viewed and must outlive it; values_[i] belongs to schema_[i] throughout.
class FlatHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FlatHandler> {
 public:
  FlatHandler(std::span<const FieldSpec> schema, bool allow_array)
      : schema_(schema), allow_array_(allow_array), values_(schema.size()) {}

  bool Null() { return scalar(Kind::Null, 0, {}, false); }
  bool Bool(bool b) { return scalar(Kind::Bool, 0, {}, b); }
  // Every number written with a minus sign arrives through Int or Int64, "-0" included (which
  // would otherwise read as 0); every other number through Uint or Uint64.
  bool Int(int) { return negative(); }
  bool Uint(unsigned u) { return scalar(Kind::Number, u, {}, false); }
  bool Int64(std::int64_t) { return negative(); }
  bool Uint64(std::uint64_t u) { return scalar(Kind::Number, u, {}, false); }
  bool Double(double) { return scalar(Kind::Fraction, 0, {}, false); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return scalar(Kind::String, 0, std::string_view(s, n), false);
  }
  bool StartObject() {
    // Only the outermost container finds depth 0; an object or array inside it goes to nested()
    // and ends the parse.
    if (depth_++ == 0) {
      form_ = Form::Object;
      return true;
    }
    return nested();
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view key(s, n);
    for (std::size_t i = 0; i < schema_.size(); ++i) {
      if (schema_[i].name == key) {
        // Relies on scalar() having set `present` when the first value for this key arrived.
        if (values_[i].present) return error("repeated key \"" + std::string(key) + "\"");
        current_ = i;
        return true;
      }
    }
    return error("unknown key \"" + std::string(key) + "\"");
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    if (depth_++ == 0) {
      if (!allow_array_) return error("expected an object");
      form_ = Form::Array;
      return true;
    }
    return nested();
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

  std::string description_;
  std::vector<FieldValue> take() { return std::move(values_); }
  // Meant for after a successful parse. With three fields, the array [1,2] leaves next_ at 2 and
  // fails, even if the third is optional; an object may omit it, and its value then keeps present
  // == false.
  bool complete() {
    // The array form spells out every value, optional ones included.
    if (form_ == Form::Array && next_ != schema_.size()) return error("the array has too few values");
    for (std::size_t i = 0; i < schema_.size(); ++i) {
      if (schema_[i].required && !values_[i].present) {
        return error("missing key \"" + std::string(schema_[i].name) + "\"");
      }
    }
    return true;
  }

 private:
  // Fraction stands for negative numbers as well as non-integers. No field type accepts it, so
  // such a number always ends in a type error.
  enum class Kind { Null, Bool, Number, Fraction, String };
  enum class Form { None, Object, Array };

  bool error(std::string text) {
    if (description_.empty()) description_ = std::move(text);
    return false;
  }
  bool negative() { return scalar(Kind::Fraction, 0, {}, false); }
  bool nested() { return error("unexpected nested value"); }

  bool scalar(Kind kind, std::uint64_t number, std::string_view text, bool flag) {
    // At depth 0 the document is a bare value such as 5, with no field to put it in.
    if (depth_ == 0) return error("expected an object");
    if (form_ == Form::Array) {
      // In the array form the position picks the field; in the object form Key() has already set
      // current_.
      if (next_ >= schema_.size()) return error("the array has too many values");
      current_ = next_++;
    }
    const FieldSpec& spec = schema_[current_];
    FieldValue& v = values_[current_];
    v.present = true;
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for "literal" + string&&.
    auto type_error = [&](std::string_view what) {
      std::string text = "\"";
      text.append(spec.name).append("\" must be ").append(what);
      return error(std::move(text));
    };
    switch (spec.type) {
      case FieldType::String:
        if (kind != Kind::String) return type_error("a string");
        // Copied because the parser's text need not outlive this call.
        v.text.assign(text);
        return true;
      case FieldType::Bool:
        if (kind != Kind::Bool) return type_error("a boolean");
        v.flag = flag;
        return true;
      case FieldType::U32OrNull:
        if (kind == Kind::Null) {
          v.is_null = true;
          return true;
        }
        [[fallthrough]];
      case FieldType::U32:
        // 4294967295 passes and 4294967296 is refused instead of being cut down to 32 bits.
        if (kind != Kind::Number || number > std::numeric_limits<std::uint32_t>::max()) {
          return type_error("an unsigned 32-bit integer");
        }
        v.number = number;
        return true;
      case FieldType::U64:
        // An integer above 2^64 - 1 arrives through Double, hence as Fraction, and is refused
        // here, as is 5.0.
        if (kind != Kind::Number) return type_error("an unsigned 64-bit integer");
        v.number = number;
        return true;
    }
    return false;
  }

  std::span<const FieldSpec> schema_;
  bool allow_array_;
  std::vector<FieldValue> values_;
  std::size_t current_ = 0;
  std::size_t next_ = 0;
  int depth_ = 0;
  Form form_ = Form::None;
};

}  // namespace

bool only_json_whitespace(ByteView rest) {
  for (std::uint8_t c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

std::expected<std::vector<FieldValue>, std::string> read_flat_record(
    ByteView input, std::span<const FieldSpec> schema, bool allow_array_form) {
  FlatHandler handler(schema, allow_array_form);
  rapidjson::MemoryStream stream(reinterpret_cast<const char*>(input.data()), input.size());
  rapidjson::ParseResult ok = parse_guarded<kFlags>(stream, handler);
  if (!ok) {
    // When the handler stops the parse, rapidjson only reports a termination, so the handler's own
    // text takes precedence.
    if (!handler.description_.empty()) return std::unexpected(handler.description_);
    return std::unexpected(std::string(rapidjson::GetParseError_En(ok.Code())) + " (at byte " +
                           std::to_string(ok.Offset()) + ")");
  }
  // For `{} x` the position is 2: the message gives the end of the value, not the offending
  // character.
  if (!only_json_whitespace(input.subspan(stream.Tell()))) {
    return std::unexpected("unexpected text after the value (at byte " +
                           std::to_string(stream.Tell()) + ")");
  }
  if (!handler.complete()) return std::unexpected(handler.description_);
  return handler.take();
}

}  // namespace kvn::json
