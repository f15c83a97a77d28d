#pragma once
// Reading a whole (small) file, with the reason it could not be read: every
// file a person names is read through here, so every such message says why.
#include <cstddef>
#include <optional>
#include <string>

namespace support {

// At most limit + 1 bytes of the file at path (so a caller sees when it is
// larger than limit); nullopt with why = strerror's text when it cannot be
// opened or read (a directory: "Is a directory").
std::optional<std::string> readFile(const std::string& path, size_t limit, std::string& why);

}  // namespace support
