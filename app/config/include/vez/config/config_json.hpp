#pragma once
// The JSON form of NodeConfig.
//
// Written: compact (no blanks or line breaks), every key always present in declared order, absent
// values as null, byte vectors as standard padded Base64, peer ids in hyphenated lower case.
//
// Read: an object with keys in any order (unknown keys skipped, a key twice is an error, required
// keys tested in declared order), or an array of the values in declared order. Nesting is limited
// to 128 levels; blanks, tabs, line feeds and carriage returns may follow the record, nothing else.
// An error text is the fault followed by " at line {} column {}" (both from 1, the column in
// bytes), e.g. "missing field `routes` at line 1 column 98".
#include <expected>
#include <string>
#include <string_view>

#include "vez/config/node_config.hpp"

namespace vez {

// Fails only when a text field is not valid UTF-8 (JSON cannot carry it).
std::expected<std::string, std::string> write_config_json(const NodeConfig& config);

std::expected<NodeConfig, std::string> read_config_json(std::string_view json);

// The record as the web UI receives it from load_config: the written form without
// `private_key_base64`. The page has no use for the node's secret, so it never leaves the native side.
std::expected<std::string, std::string> write_config_reply_json(const NodeConfig& config);

}  // namespace vez
