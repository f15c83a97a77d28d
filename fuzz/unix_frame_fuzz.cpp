// Feeds an arbitrary byte stream to the unix transport's frame reader, as a
// client's socket would deliver it. The stream is fed whole, cut at every
// single point (short streams) and cut into pieces whose sizes the first two
// input bytes steer; every way must yield the same frames and the same end.
// Each frame then goes through the path the server takes: decodeMessage,
// and findSequence when that fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/message.hpp"
#include "protocol/fields.hpp"
#include "transport/unix/frame.hpp"

namespace {

struct Outcome {
  std::vector<std::string> frames;
  transport::FrameReader::Status last = transport::FrameReader::Status::NeedMore;
  uint32_t announced = 0;
  size_t buffered = 0;

  bool operator==(const Outcome&) const = default;
};

// Drains every whole frame; false once the reader meets a frame too large,
// after which the server drops the client and reads nothing more.
bool drain(transport::FrameReader& reader, Outcome& out) {
  std::string_view body;
  for (;;) {
    out.last = reader.next(body);
    if (out.last == transport::FrameReader::Status::Frame) {
      out.frames.emplace_back(body);
      continue;
    }
    if (out.last == transport::FrameReader::Status::TooLarge) {
      out.announced = reader.announced();
      out.buffered = 0;
      return false;
    }
    // What waits for more bytes (after a frame too large nothing is read).
    out.buffered = reader.buffered();
    return true;
  }
}

// Feeds stream in pieces that end at each of cuts (ascending), then the rest.
Outcome feed(std::string_view stream, const std::vector<size_t>& cuts) {
  transport::FrameReader reader;
  Outcome out;
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : stream.size();
    // A fresh copy per piece, so a read past what was handed over is caught.
    const std::string piece(stream.substr(at, end - at));
    reader.append(piece.data(), piece.size());
    at = end;
    if (!drain(reader, out)) break;
  }
  return out;
}

void checkFrame(std::string_view body) {
  const std::string copy(body);
  const auto* bytes = reinterpret_cast<const uint8_t*>(copy.data());
  mbus::message msg;
  const auto error = mbus::decodeMessage(bytes, copy.size(), msg);
  const auto seq = mbus::findSequence(copy);
  if (error) return;
  // A message that decodes has its sequence number found by the fallback too.
  const mbus::Field* f = msg.find(mbus::FLD_SEQ);
  if (f && f->type == mbus::FieldType::U32 && (!seq || *seq != f->num)) std::abort();
  if (!f && seq) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool declared = (declareServiceFields(), true);
  (void)declared;
  if (size < 2) return 0;
  const unsigned step = data[0] % 64 + 1;
  const unsigned spread = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Outcome whole = feed(stream, {});

  // Every single cut of a short stream.
  if (stream.size() <= 512)
    for (size_t k = 0; k <= stream.size(); ++k)
      if (!(feed(stream, {k}) == whole)) std::abort();

  // Many pieces: sizes from 1 to step, varied by spread.
  std::vector<size_t> cuts;
  uint32_t state = spread * 2654435761u + step;
  for (size_t at = 0;;) {
    state = state * 1103515245u + 12345u;
    at += 1 + (state >> 16) % step;
    if (at >= stream.size()) break;
    cuts.push_back(at);
  }
  if (!(feed(stream, cuts) == whole)) std::abort();

  for (const std::string& body : whole.frames) checkFrame(body);
  return 0;
}
