#pragma once
// The `call ID=VALUE` syntax: any message, fields by id.
#include <string>
#include <string_view>

#include "mbus/message.hpp"

namespace cli {

// Parses one ID=VALUE into msg. ID: decimal or 0x number. VALUE: decimal or
// 0x number (u32), true/false (bool), dotted IPv4 (be32), bracketed IPv6
// (ip6, e.g. [::1]), or a quoted byte
// string with C escapes (string). False with a reason on bad input.
bool parseCallField(std::string_view arg, mbus::message& msg, std::string& error);

}  // namespace cli
