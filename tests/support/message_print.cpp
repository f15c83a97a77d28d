/*
 * Lets gtest print messages readably in failures: PrintTo writes each field as id, type name and
 * value, choosing the value's form from the field type.
 */
#include "support/message_print.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace mbus {

void PrintTo(const message& m, std::ostream* os) {
  *os << '{';
  bool first = true;
  for (const Field& f : m.fields()) {
    if (!first) *os << ", ";
    first = false;
    char id[16];
    // Ids above 255 print in hex, smaller ones in decimal.
    snprintf(id, sizeof id, f.id > 255 ? "0x%x" : "%u", f.id);
    *os << id << ':' << fieldTypeName(f.type) << '=';
    switch (f.type) {
      case FieldType::U32:
        *os << f.num;
        break;
      case FieldType::Be32: {
        char text[INET_ADDRSTRLEN];
        // The bytes of num are printed as they sit in memory, in dotted form.
        inet_ntop(AF_INET, &f.num, text, sizeof text);
        *os << text;
        break;
      }
      case FieldType::Bool:
        *os << (f.num ? "true" : "false");
        break;
      case FieldType::Ip6: {
        // "?" stays when the field does not hold exactly 16 bytes.
        char text[INET6_ADDRSTRLEN] = "?";
        if (f.str.size() == 16) inet_ntop(AF_INET6, f.str.data(), text, sizeof text);
        *os << text;
        break;
      }
      case FieldType::String:
        *os << '"';
        for (unsigned char c : f.str) {
          // Control bytes, bytes from 0x7f up, quotes and backslashes print as \xNN, so "a\0b"
          // shows as "a\x00b".
          if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            *os << c;
          } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            *os << esc;
          }
        }
        *os << '"';
        break;
    }
  }
  *os << '}';
}

}  // namespace mbus
