#pragma once
// Reading the network server's answer bodies and events as JSON, strictly (parse_outside_json: one
// value with white space around it at most, no NUL byte, at most 64 levels of nesting). A leading
// byte-order mark is not white space either, so a body that starts with one is not JSON.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vez {

// The value, or the reader's message saying where the text stopped being JSON. A \uXXXX escape
// of a lone UTF-16 surrogate, which the reader refuses, reads as U+001A (SUB) instead, so that one
// bad text does not spoil the whole answer.
std::expected<nlohmann::json, std::string> parse_server_json(std::string_view body);

// The text with every escape of a lone surrogate replaced by \u001a; pairs and every other
// escape kept.
std::string replace_lone_surrogate_escapes(std::string_view text);

// A member of an answer or an event that is a string: none when the value is not an object, or
// the member is missing or of another JSON type.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key);

struct HttpAnswer;

// A 2xx answer's body as JSON: why the body did not arrive whole when it did not (the client's
// error text), else parse_server_json of the body.
std::expected<nlohmann::json, std::string> parse_answer_json(const HttpAnswer& answer);

}  // namespace vez
