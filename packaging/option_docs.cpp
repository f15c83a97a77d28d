// Writes the parts of sonde's documentation made from its option table: the
// man page (its template with the option list and version filled in) and the
// bash completion. Run by the build; see packaging/CMakeLists.txt.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/option_table.hpp"

namespace {

bool replace(std::string& text, const std::string& mark, const std::string& with) {
  const size_t at = text.find(mark);
  if (at == std::string::npos) return false;
  text.replace(at, mark.size(), with);
  return true;
}

bool write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "option_docs: cannot write '" << path << "'\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: option_docs MAN_TEMPLATE VERSION MAN_OUT COMPLETION_OUT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream page;
  page << in.rdbuf();
  std::string text = page.str();
  if (!in || !replace(text, "@OPTIONS@\n", cli::manOptions())) {
    std::cerr << "option_docs: '" << argv[1] << "' has no line @OPTIONS@\n";
    return 1;
  }
  while (replace(text, "@VERSION@", argv[2])) {
  }
  return write(argv[3], text) && write(argv[4], cli::bashCompletion()) ? 0 : 1;
}
