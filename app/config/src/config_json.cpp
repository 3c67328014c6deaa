/*
 * Turns the configuration record into JSON text and back, with one table of fields per record type
 * driving both directions. Writing walks a table in order and lets each field append its value to
 * a single growing string, stopping at the first text that is not UTF-8. Reading moves one cursor
 * through the text; each key is looked up in the table and the matching field reader decodes the
 * value straight into the record. A failed step returns false up through its callers, and the
 * recorded fault becomes a message with its line and column. Routes are nested records and go
 * through the same two generic functions with their own table.
 */
#include "vez/config/config_json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>

#include "vez/base/base64.hpp"
#include "vez/base/quoted_text.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/domain/peer_id.hpp"

namespace vez {
namespace {

// ---------------------------------------------------------------------------------------------
// Writer

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the control
    // character branch below; the cast keeps them positive.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0f];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Keeps no track of nesting: callers place the brackets, and say through `first` whether a comma
// is due. After a fault the buffer holds half a record and must be dropped.
class Writer {
 public:
  Writer() { out_.reserve(128); }

  // The value of the key written last; a text that is not UTF-8 names that key.
  bool text(std::string_view value) {
    if (!is_valid_utf8(value)) {
      fault_ = fmt::format("`{}` is not valid UTF-8", key_);
      return false;
    }
    append_json_string(out_, value);
    return true;
  }
  bool optional_text(const std::optional<std::string>& value) {
    if (!value) {
      out_ += "null";
      return true;
    }
    return text(*value);
  }
  // Appended without escaping or checking, so the argument must already be JSON.
  void raw(std::string_view json) { out_ += json; }
  void key(std::string_view name, bool first) {
    if (!first) out_ += ',';
    append_json_string(out_, name);
    out_ += ':';
    // Only a view is kept, so the name must outlive its use here; the tables pass string literals.
    // Keys of a nested route replace the outer key, so a fault in a route names the route's own
    // field.
    key_ = name;
  }

  std::string& out() { return out_; }
  const std::string& fault() const { return fault_; }

 private:
  std::string out_;
  std::string fault_;
  std::string_view key_;
};

// ---------------------------------------------------------------------------------------------
// Reader

constexpr std::size_t kMaxDepth = 128;

// `kind` says which of `u`, `i` and `f` holds the value. `text` is a view into the reader's input,
// for messages that show the number as it was written.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;
};

// Makes a floating point value recognisable as one in messages: 1e3 is formatted as "1000" and
// becomes "1000.0". Text that already has a point or an exponent, or spells inf or nan, is left as
// it is.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

// The first byte carries the length mark and the top bits, each later byte six more bits: U+20AC
// becomes e2 82 ac. The code is not checked here; it must be at most 0x10ffff and no surrogate,
// which read_string_token sees to.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// Declared ahead because the tables' function pointers take a Reader, while the Reader's own
// read_record takes a table.
class Reader;

// One stored field: its key, whether the object form must have it, how its value is read (at the
// reader's position, into the record) and how it is written (after its key). A table's order is
// the written order of the keys and the order of the array form.
template <typename Record>
struct Field {
  std::string_view key;
  // When an optional key is absent, its reader is not called and the record keeps the value it was
  // constructed with. The array form ignores this flag and goes by `min_array_length`.
  bool required;
  bool (*read)(Reader&, Record&);
  bool (*write)(Writer&, const Record&);
};

// The field count is part of the type, so the reader's duplicate tracking and its upper length
// limit follow the table. `min_array_length` does not, and has to be set by hand when fields
// change.
template <typename Record, std::size_t N>
struct RecordShape {
  std::string_view name;  // as fault messages name it
  std::array<Field<Record>, N> fields;
  std::size_t min_array_length;  // the array form may leave out the fields after these
};

// The record as an object, every key in the table's order except `left_out`. False at the first
// text that is not UTF-8 (the writer holds the fault).
template <typename Record, std::size_t N>
bool write_record(Writer& w, const Record& record, const RecordShape<Record, N>& shape,
                  std::string_view left_out = {}) {
  w.raw("{");
  bool first = true;
  for (const Field<Record>& field : shape.fields) {
    // `first` is cleared only once a key is really written. Leaving out kSecretKey, which heads
    // its table, therefore puts no stray comma before the next key.
    if (field.key == left_out) continue;
    w.key(field.key, first);
    first = false;
    if (!field.write(w, record)) return false;
  }
  w.raw("}");
  return true;
}

// A recursive-descent reader that decodes straight into the record. Each step returns false once
// a fault is recorded; the first fault is the one reported.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<NodeConfig, std::string> read_document();

  // --- the field readers (the tables' `read`) ---------------------------------------------------

  bool read_text(std::string& out) {
    // The quote has to be checked before the call, because read_string_token steps over the
    // current byte without looking at it.
    if (peek() != '"') return fail_type("a string");
    return read_string_token(out);
  }

  bool read_optional_text(std::optional<std::string>& out) {
    // One letter is enough to choose the null branch; read_literal then checks the whole word, so
    // "nil" fails with "expected ident".
    if (peek() == 'n') {
      out.reset();
      return read_literal("null");
    }
    std::string text;
    if (!read_text(text)) return false;
    out = std::move(text);
    return true;
  }

  bool read_base64(std::vector<std::uint8_t>& out) {
    // Reading the token moves the position past the value. The start is kept so that text which is
    // a proper string but bad Base64 is reported at its opening quote; the address and id readers
    // below do the same.
    std::size_t start = pos_;
    std::string text;
    if (!read_text(text)) return false;
    auto bytes = decode_base64(text);
    if (!bytes) return fail_at(start, bytes.error());
    out = std::move(*bytes);
    return true;
  }

  bool read_bool(bool& out) {
    if (peek() == 't') {
      // Set before the rest of the word is checked. That does no harm, since a failed read drops
      // the whole record.
      out = true;
      return read_literal("true");
    }
    if (peek() == 'f') {
      out = false;
      return read_literal("false");
    }
    return fail_type("a boolean");
  }

  bool read_optional_u16(std::optional<std::uint16_t>& out) {
    if (peek() == 'n') {
      out.reset();
      return read_literal("null");
    }
    // Numbers are not sent to fail_type, so that one of the right type but the wrong size gets its
    // own message: 65535 is accepted, 65536 is an invalid value.
    if (peek() != '-' && !is_digit()) return fail_type("u16");
    std::size_t start = pos_;
    Number number;
    if (!read_number_token(number)) return false;
    switch (number.kind) {
      case Number::Kind::Unsigned:
        if (number.u > 65535)
          return fail_at(start, fmt::format("invalid value: integer `{}`, expected u16", number.text));
        out = static_cast<std::uint16_t>(number.u);
        return true;
      // This kind means that a minus sign was written, so even -0 is refused.
      case Number::Kind::Signed:
        return fail_at(start, fmt::format("invalid value: integer `{}`, expected u16", number.text));
      case Number::Kind::Float: break;
    }
    // A fraction or exponent is refused even when the value is whole: 1e3 is reported as floating
    // point `1000.0`. Integers too long for 64 bits also end here.
    return fail_at(start, fmt::format("invalid type: floating point `{}`, expected u16", float_text(number.f)));
  }

  bool read_routes(std::vector<RouteConfig>& out);

  bool read_vpn_ip(VpnIp& out) {
    std::size_t start = pos_;
    if (peek() != '"') return fail_type("IPv4 address");
    std::string text;
    if (!read_string_token(text)) return false;
    auto ip = VpnIp::parse(text);
    if (!ip) return fail_at(start, "invalid IPv4 address syntax");
    out = *ip;
    return true;
  }

  bool read_peer_id(PeerId& out) {
    std::size_t start = pos_;
    if (peek() != '"') return fail_type("a UUID string");
    std::string text;
    if (!read_string_token(text)) return false;
    auto id = parse_peer_id_text(text);
    if (!id) return fail_at(start, id.error());
    out = *id;
    return true;
  }

  bool read_optional_endpoint(std::optional<Endpoint>& out) {
    std::size_t start = pos_;
    if (peek() == 'n') {
      out.reset();
      return read_literal("null");
    }
    if (peek() != '"') return fail_type("socket address");
    std::string text;
    if (!read_string_token(text)) return false;
    auto endpoint = parse_socket_address(text);
    if (!endpoint) return fail_at(start, "invalid socket address syntax");
    out = *endpoint;
    return true;
  }

 private:
  // --- positions and faults -------------------------------------------------------------------

  bool at_end() const { return pos_ >= text_.size(); }
  // Returns an int so that the -1 for the end of the text cannot be mistaken for a byte; the cast
  // keeps bytes from 0x80 up positive.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }

  void skip_blanks() {
    // These four are the only blanks JSON allows between tokens; a form feed is not one of them.
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Overwrites whatever fault is stored. The first one survives only because callers return false
  // at once, so a new caller must not carry on after a failure.
  bool fail_at(std::size_t offset, std::string message) {
    fault_ = std::move(message);
    fault_offset_ = offset;
    return false;
  }
  bool fail(std::string message) { return fail_at(pos_, std::move(message)); }
  // At a place where a value must start.
  bool fail_no_value() { return fail(at_end() ? "EOF while parsing a value" : "expected value"); }

  std::string fault_text() const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < fault_offset_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("{} at line {} column {}", fault_, line, fault_offset_ - line_start + 1);
  }

  // Limits how deep arrays and objects may nest, and so how deep skip_value can recurse: level 128
  // is accepted, level 129 is a fault. The caller has already seen the bracket; the argument only
  // shows at the call which one it is.
  bool enter(char) {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    return true;
  }
  // Called after the closing bracket is consumed; the position is not touched. Levels are not
  // given back on a fault, as reading ends there.
  void leave() { --depth_; }

  // --- tokens -----------------------------------------------------------------------------------

  bool read_literal(std::string_view word) {
    // What follows the word is not looked at. In "truex" the word itself passes, and the caller
    // then fails on the x where it wants a comma or a closing bracket.
    for (char expected : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (text_[pos_] != expected) return fail("expected ident");
      ++pos_;
    }
    return true;
  }

  // Takes exactly four digits and leaves the position after them, or on the byte that is no hex
  // digit.
  bool read_hex4(std::uint32_t& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = text_[pos_];
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return fail("invalid escape");
      value = (value << 4) | static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return true;
  }

  // At the opening quote.
  bool read_string_token(std::string& out) {
    // next_member passes the same key buffer for each member of an object, so the old key must go
    // first.
    out.clear();
    ++pos_;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) return fail("EOF while parsing a string");
        char e = text_[pos_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            // The position is on the u, so one back is the backslash; surrogate faults are
            // reported there.
            std::size_t escape_start = pos_ - 1;
            ++pos_;
            std::uint32_t code = 0;
            if (!read_hex4(code)) return false;
            // Codes above U+FFFF are written as two escapes, a leading surrogate and then a
            // trailing one. Either half alone is no character and could not be stored as valid
            // UTF-8.
            if (code >= 0xdc00 && code <= 0xdfff) return fail_at(escape_start, "lone trailing surrogate in hex escape");
            if (code >= 0xd800 && code <= 0xdbff) {
              if (text_.substr(pos_, 2) != "\\u") return fail_at(escape_start, "lone leading surrogate in hex escape");
              pos_ += 2;
              std::uint32_t low = 0;
              if (!read_hex4(low)) return false;
              if (low < 0xdc00 || low > 0xdfff) return fail_at(escape_start, "lone leading surrogate in hex escape");
              code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            }
            append_utf8(out, code);
            continue;  // pos_ is past the escape already
          }
          default: return fail("invalid escape");
        }
        ++pos_;
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        // A multi-byte character is checked and copied as a whole, with length 0 standing for an
        // ill-formed one. Strings that come out of this function are therefore valid UTF-8, which
        // the writer asks for when the record is saved again.
        std::size_t length = utf8_sequence_length(text_.substr(pos_));
        if (length == 0) return fail("invalid unicode code point");
        out.append(text_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      out += static_cast<char>(c);
      ++pos_;
    }
  }

  bool is_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // At a '-' or a digit.
  bool read_number_token(Number& number) {
    std::size_t start = pos_;
    bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    // A leading zero must stand alone before any point or exponent: 0.5 is a number, 007 fails at
    // its second digit.
    if (text_[pos_] == '0') {
      ++pos_;
      if (is_digit()) return fail("invalid number");
    } else if (is_digit()) {
      while (is_digit()) ++pos_;
    } else {
      return fail("invalid number");
    }
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++pos_;
      // At least one digit must follow the point, so "1." is no number; the exponent below has the
      // same rule.
      if (!is_digit()) return at_end() ? fail("EOF while parsing a value") : fail("invalid number");
      while (is_digit()) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit()) return at_end() ? fail("EOF while parsing a value") : fail("invalid number");
      while (is_digit()) ++pos_;
    }
    number.text = text_.substr(start, pos_ - start);
    const char* first = number.text.data();
    const char* last = first + number.text.size();
    // The token's form is already checked, so the conversion can fail only on range.
    // 18446744073709551616 is one too large for 64 bits and falls through to be read as a double.
    if (integral) {
      if (negative) {
        if (std::from_chars(first, last, number.i).ec == std::errc{}) {
          number.kind = Number::Kind::Signed;
          return true;
        }
      } else if (std::from_chars(first, last, number.u).ec == std::errc{}) {
        number.kind = Number::Kind::Unsigned;
        return true;
      }
    }
    // Fractions, exponents and integers too long for 64 bits.
    number.kind = Number::Kind::Float;
    auto [end, error] = std::from_chars(first, last, number.f);
    // A value no double can hold, such as 1e400, is a fault even if its key is one that would be
    // ignored.
    if (error != std::errc{} || !std::isfinite(number.f)) return fail_at(start, "number out of range");
    return true;
  }

  // --- values -----------------------------------------------------------------------------------

  // Reports that the value here has the wrong type. A scalar is read first so that the message
  // can show it (a fault inside it is reported instead).
  bool fail_type(std::string_view expected) {
    // Reading the scalar moves the position, so the start is kept for the message.
    std::size_t start = pos_;
    std::string unexpected;
    switch (peek()) {
      case '"': {
        std::string text;
        if (!read_string_token(text)) return false;
        unexpected = "string " + quote_text(text);
        break;
      }
      case 't':
        if (!read_literal("true")) return false;
        unexpected = "boolean `true`";
        break;
      case 'f':
        if (!read_literal("false")) return false;
        unexpected = "boolean `false`";
        break;
      case 'n':
        if (!read_literal("null")) return false;
        unexpected = "null";
        break;
      // Arrays and objects are only named, not read; the reader stops here anyway.
      case '[': unexpected = "sequence"; break;
      case '{': unexpected = "map"; break;
      default:
        if (peek() == '-' || is_digit()) {
          Number number;
          if (!read_number_token(number)) return false;
          unexpected = number.kind == Number::Kind::Float ? fmt::format("floating point `{}`", float_text(number.f))
                                                          : fmt::format("integer `{}`", number.text);
          break;
        }
        return fail_no_value();
    }
    return fail_at(start, fmt::format("invalid type: {}, expected {}", unexpected, expected));
  }

  // Checks an ignored value as strictly as a wanted one: a bad escape or a missing comma under an
  // unknown key still fails the whole document. Repeated keys inside ignored objects are not
  // noticed.
  bool skip_value() {
    skip_blanks();
    switch (peek()) {
      case '"': {
        std::string ignored;
        return read_string_token(ignored);
      }
      case 't': return read_literal("true");
      case 'f': return read_literal("false");
      case 'n': return read_literal("null");
      case '[': {
        if (!enter('[')) return false;
        bool first = true, has = false;
        while (true) {
          if (!next_element(first, has)) return false;
          if (!has) break;
          if (!skip_value()) return false;
        }
        leave();
        return true;
      }
      case '{': {
        if (!enter('{')) return false;
        bool first = true, has = false;
        std::string key;
        std::size_t key_offset = 0;
        while (true) {
          if (!next_member(first, has, key, key_offset)) return false;
          if (!has) break;
          if (!skip_value()) return false;
        }
        leave();
        return true;
      }
      default:
        if (peek() == '-' || is_digit()) {
          Number ignored;
          return read_number_token(ignored);
        }
        return fail_no_value();
    }
  }

  // Moves to the next element of an array whose '[' is consumed; `has` is false once its ']' is.
  bool next_element(bool& first, bool& has) {
    skip_blanks();
    // No comma is expected before the first element. In "[,1]" the comma is therefore taken for
    // the start of an element, and the value reader reports it.
    if (first) {
      first = false;
    } else if (peek() == ',') {
      ++pos_;
      skip_blanks();
      if (peek() == ']') return fail("trailing comma");
    } else if (peek() != ']') {
      return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
    }
    if (peek() == ']') {
      ++pos_;
      has = false;
      return true;
    }
    if (at_end()) return fail("EOF while parsing a list");
    has = true;
    return true;
  }

  // Moves to the next member of an object whose '{' is consumed, reading its key and the colon;
  // `has` is false once its '}' is consumed.
  bool next_member(bool& first, bool& has, std::string& key, std::size_t& key_offset) {
    skip_blanks();
    if (first) {
      first = false;
      if (peek() == '}') {
        ++pos_;
        has = false;
        return true;
      }
    } else if (peek() == ',') {
      ++pos_;
      skip_blanks();
      if (peek() == '}') return fail("trailing comma");
    } else if (peek() == '}') {
      ++pos_;
      has = false;
      return true;
    } else {
      return fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
    if (peek() != '"') return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
    // Kept so that a duplicate key is reported at the key and not at its value.
    key_offset = pos_;
    if (!read_string_token(key)) return false;
    skip_blanks();
    if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
    // Blanks after the colon are left in place; the caller must skip them before it reads the
    // value.
    ++pos_;
    has = true;
    return true;
  }

  // A record as an object (keys in any order) or as an array of its values in the table's order.
  template <typename Record, std::size_t N>
  bool read_record(Record& record, const RecordShape<Record, N>& shape) {
    skip_blanks();
    if (peek() == '{') {
      if (!enter('{')) return false;
      std::array<bool, N> seen{};
      bool first = true, has = false;
      std::string key;
      std::size_t key_offset = 0;
      while (true) {
        if (!next_member(first, has, key, key_offset)) return false;
        if (!has) break;
        std::size_t index = 0;
        while (index < N && shape.fields[index].key != key) ++index;
        if (index == N) {
          if (!skip_value()) return false;  // not ours: dropped
          continue;
        }
        // Only the table's own keys are checked for duplicates; an unknown key may come twice.
        if (seen[index]) return fail_at(key_offset, fmt::format("duplicate field `{}`", key));
        seen[index] = true;
        // The field readers look at the current byte straight away, so blanks must be gone by now.
        skip_blanks();
        if (!shape.fields[index].read(*this, record)) return false;
      }
      leave();
      // The closing brace was just consumed, so it is one back; a missing field is reported there,
      // the first one in the table's order.
      std::size_t close = pos_ - 1;
      for (std::size_t i = 0; i < N; ++i) {
        if (shape.fields[i].required && !seen[i]) {
          return fail_at(close, fmt::format("missing field `{}`", shape.fields[i].key));
        }
      }
      return true;
    }
    if (peek() == '[') {
      if (!enter('[')) return false;
      bool first = true, has = true;
      std::size_t count = 0;
      // Stops after N values without having seen the closing bracket, which leaves `has` true. The
      // loop after it must then run even when nothing is left over: for a route of four values it
      // consumes the "]" and the count stays 4.
      while (count < N) {
        if (!next_element(first, has)) return false;
        if (!has) break;
        skip_blanks();
        if (!shape.fields[count].read(*this, record)) return false;
        ++count;
      }
      if (has) {
        // Count any values beyond the record's fields for the message.
        while (true) {
          if (!next_element(first, has)) return false;
          if (!has) break;
          if (!skip_value()) return false;
          ++count;
        }
      }
      leave();
      // With the node table 9, 10 or 11 values pass. A route needs exactly 4, so three give
      // "invalid length 3, expected struct RouteConfig with 4 elements".
      if (count < shape.min_array_length || count > N) {
        return fail_at(pos_ - 1, fmt::format("invalid length {}, expected {} with {} elements", count, shape.name, N));
      }
      return true;
    }
    return fail_type(shape.name);
  }

  std::string_view text_;
  // Offset of the next byte. It only moves forward and must not pass the end of the text, because
  // substr throws beyond it.
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string fault_;
  std::size_t fault_offset_ = 0;
};

// --- the tables ---------------------------------------------------------------------------------

constexpr RecordShape<RouteConfig, 4> kRouteShape{
    "struct RouteConfig",
    {{
        {"vpn_ip", true, [](Reader& r, RouteConfig& c) { return r.read_vpn_ip(c.vpn_ip); },
         [](Writer& w, const RouteConfig& c) { return w.text(c.vpn_ip.to_string()); }},
        {"peer_id", true, [](Reader& r, RouteConfig& c) { return r.read_peer_id(c.peer_id); },
         [](Writer& w, const RouteConfig& c) { return w.text(c.peer_id.to_string()); }},
        {"pub_key", true, [](Reader& r, RouteConfig& c) { return r.read_base64(c.pub_key); },
         [](Writer& w, const RouteConfig& c) { return w.text(encode_base64(c.pub_key)); }},
        {"endpoint", false, [](Reader& r, RouteConfig& c) { return r.read_optional_endpoint(c.endpoint); },
         [](Writer& w, const RouteConfig& c) {
           // The key is written even without an endpoint, as null, which read_optional_endpoint
           // turns back into an empty value.
           if (!c.endpoint) {
             w.raw("null");
             return true;
           }
           return w.text(format_socket_address(*c.endpoint));
         }},
    }},
    4};

// No routes give "[]". The key itself is already written, as for each field's write function.
bool write_routes(Writer& w, const std::vector<RouteConfig>& routes) {
  w.raw("[");
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) w.raw(",");
    if (!write_record(w, routes[i], kRouteShape)) return false;
  }
  w.raw("]");
  return true;
}

bool write_flag(Writer& w, bool flag) {
  w.raw(flag ? "true" : "false");
  return true;
}

// The secret, which the page's form of the record leaves out.
constexpr std::string_view kSecretKey = "private_key_base64";

// The order matters beyond looks: the array form has no keys, so a field inserted in the middle
// would give later values of stored arrays to the wrong fields. New fields belong at the end, and
// the 9 lets arrays stop before the two auto flags.
constexpr RecordShape<NodeConfig, 11> kNodeShape{
    "struct NodeConfig",
    {{
        {kSecretKey, true, [](Reader& r, NodeConfig& c) { return r.read_text(c.private_key_base64); },
         [](Writer& w, const NodeConfig& c) { return w.text(c.private_key_base64); }},
        {"public_key", true, [](Reader& r, NodeConfig& c) { return r.read_base64(c.public_key); },
         [](Writer& w, const NodeConfig& c) { return w.text(encode_base64(c.public_key)); }},
        {"network_name", false, [](Reader& r, NodeConfig& c) { return r.read_optional_text(c.network_name); },
         [](Writer& w, const NodeConfig& c) { return w.optional_text(c.network_name); }},
        {"network_password", false,
         [](Reader& r, NodeConfig& c) { return r.read_optional_text(c.network_password); },
         [](Writer& w, const NodeConfig& c) { return w.optional_text(c.network_password); }},
        {"signaling_server_url", false, [](Reader& r, NodeConfig& c) { return r.read_text(c.signaling_server_url); },
         [](Writer& w, const NodeConfig& c) { return w.text(c.signaling_server_url); }},
        {"routes", true, [](Reader& r, NodeConfig& c) { return r.read_routes(c.routes); },
         [](Writer& w, const NodeConfig& c) { return write_routes(w, c.routes); }},
        {"device_name", false, [](Reader& r, NodeConfig& c) { return r.read_optional_text(c.device_name); },
         [](Writer& w, const NodeConfig& c) { return w.optional_text(c.device_name); }},
        {"udp_relay_server", false,
         [](Reader& r, NodeConfig& c) { return r.read_optional_text(c.udp_relay_server); },
         [](Writer& w, const NodeConfig& c) { return w.optional_text(c.udp_relay_server); }},
        {"mtu", false, [](Reader& r, NodeConfig& c) { return r.read_optional_u16(c.mtu); },
         [](Writer& w, const NodeConfig& c) {
           // An unset value is null and a set 0 is "0", so the two stay apart when read back.
           w.raw(c.mtu ? std::to_string(*c.mtu) : "null");
           return true;
         }},
        {"auto_start", false, [](Reader& r, NodeConfig& c) { return r.read_bool(c.auto_start); },
         [](Writer& w, const NodeConfig& c) { return write_flag(w, c.auto_start); }},
        {"auto_connect", false, [](Reader& r, NodeConfig& c) { return r.read_bool(c.auto_connect); },
         [](Writer& w, const NodeConfig& c) { return write_flag(w, c.auto_connect); }},
    }},
    9};

// The record is handed out only once the whole text is used up; after a fault, or when anything
// but blanks follows the closing bracket, the partly filled record is dropped.
std::expected<NodeConfig, std::string> Reader::read_document() {
  NodeConfig config;
  skip_blanks();
  if (!read_record(config, kNodeShape)) return std::unexpected(fault_text());
  skip_blanks();
  if (!at_end()) {
    fail("trailing characters");
    return std::unexpected(fault_text());
  }
  return config;
}

// Defined after the tables because it needs kRouteShape, whose entries in turn call the Reader's
// members.
bool Reader::read_routes(std::vector<RouteConfig>& out) {
  if (peek() != '[') return fail_type("a sequence");
  if (!enter('[')) return false;
  out.clear();
  bool first = true, has = false;
  while (true) {
    if (!next_element(first, has)) return false;
    if (!has) break;
    // A new route for each element, so one without an endpoint does not inherit that of the route
    // before it.
    RouteConfig route;
    if (!read_record(route, kRouteShape)) return false;
    out.push_back(std::move(route));
  }
  leave();
  return true;
}

std::expected<std::string, std::string> write_node(const NodeConfig& c, std::string_view left_out) {
  Writer w;
  if (!write_record(w, c, kNodeShape, left_out)) return std::unexpected(w.fault());
  // The writer ends with this function, so its buffer is moved out; returning the reference as it
  // is would copy the text.
  return std::move(w.out());
}

}  // namespace

std::expected<std::string, std::string> write_config_json(const NodeConfig& c) { return write_node(c, {}); }

// The result cannot be loaded again as a record: read_config_json refuses it with "missing field
// `private_key_base64`".
std::expected<std::string, std::string> write_config_reply_json(const NodeConfig& c) {
  return write_node(c, kSecretKey);
}

// The reader only views the text and ends with this expression; the returned record holds its own
// copies, so the caller may free the text afterwards.
std::expected<NodeConfig, std::string> read_config_json(std::string_view json) { return Reader(json).read_document(); }

}  // namespace vez
