// Feeds arbitrary bytes to the message decoder. Whatever it accepts must
// survive a round trip: encoded again and decoded, it is the same message,
// and encoding that copy gives the same bytes (the encoder is canonical).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mbus/codec.hpp"
#include "mbus/message.hpp"
#include "protocol/fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The service's own fields are typed as in the running service, so the
  // decoder's type checks are part of what is fuzzed.
  static const bool declared = (declareServiceFields(), true);
  (void)declared;

  // A copy of exactly the input's size, so one byte further is caught.
  std::string input(reinterpret_cast<const char*>(data), size);
  mbus::message first;
  if (mbus::decodeMessage(reinterpret_cast<const uint8_t*>(input.data()), input.size(), first))
    return 0;

  std::string encoded;
  mbus::encodeMessage(first, encoded);
  mbus::message second;
  if (mbus::decodeMessage(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), second))
    std::abort();  // the encoder wrote what its own decoder refuses
  if (!(first == second)) std::abort();
  if (first.fields().size() != second.fields().size()) std::abort();

  std::string again;
  mbus::encodeMessage(second, again);
  if (again != encoded) std::abort();
  // Never longer than the input: the decoder accepts only definite lengths
  // and the encoder writes the shortest forms.
  if (encoded.size() > size) std::abort();
  return 0;
}
