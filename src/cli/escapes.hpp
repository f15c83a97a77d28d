#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// Decodes C escapes (\r \n \t \\ \0 \xHH \" \') into bytes. On a bad escape
// returns nullopt and describes it in error.
std::optional<std::string> decodeEscapes(std::string_view text, std::string& error);

// The reverse, for printing byte strings readably: printable ASCII stays,
// everything else becomes an escape.
std::string encodeEscapes(std::string_view bytes);

// Input quoted back in a message: escaped as above and cut after its first
// kShownBytes bytes (then "…"), so a message stays one short line however
// long the input.
inline constexpr size_t kShownBytes = 80;
std::string shownInput(std::string_view bytes);

}  // namespace cli
