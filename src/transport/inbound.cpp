#include "transport/inbound.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "mbus/codec.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"

namespace transport {

namespace {

// Answers a message that cannot be run; seq is its FLD_SEQ when one was found.
void badMessage(mbus::Looper& looper, std::optional<uint32_t> seq, const Sender& from,
                const std::string& why) {
  if (mbus::CommandObserver* observer = looper.commandObserver()) observer->badMessage();
  if (!from.route || (from.matchedBySeq && !seq)) {
    mbus::remoteDiag("bad message")
        << from.tag << ": bad message" << (from.on.empty() ? "" : " on ") << from.on << ": " << why;
    return;
  }
  mbus::message request;
  if (seq) request.insert<mbus::u32_id>(mbus::FLD_SEQ, *seq);
  request.setRoute(from.route);
  looper.replyMessage(request, mbus::errorMsg(mbus::ERR_BAD_MESSAGE, "bad message: " + why));
}

std::optional<uint32_t> sequenceOf(const mbus::message& msg) {
  const mbus::Field* seq = msg.find(mbus::FLD_SEQ);
  return seq && seq->type == mbus::FieldType::U32 ? std::optional(seq->num) : std::nullopt;
}

std::string tooLarge(size_t bytes) {
  return "message of " + std::to_string(bytes) + " bytes exceeds " +
         std::to_string(mbus::kMaxMessage);
}

// Only the fields a command can read are kept for its life: a sender's
// unknown fields would otherwise ride along with it, any number of them.
void keepDeclaredFields(mbus::message& msg) {
  const auto fields = msg.fields();
  if (std::all_of(fields.begin(), fields.end(),
                  [](const mbus::Field& f) { return mbus::declaredFieldType(f.id).has_value(); }))
    return;
  mbus::message kept;
  for (const mbus::Field& f : fields) {
    if (!mbus::declaredFieldType(f.id)) continue;
    switch (f.type) {
      case mbus::FieldType::U32:
        kept.insert<mbus::u32_id>(f.id, f.num);
        break;
      case mbus::FieldType::Be32:
        kept.insert<mbus::be32_id>(f.id, f.num);
        break;
      case mbus::FieldType::Bool:
        kept.insert<mbus::bool_id>(f.id, f.num != 0);
        break;
      case mbus::FieldType::String:
        kept.insert<mbus::string_id>(f.id, f.str);
        break;
      case mbus::FieldType::Ip6:
        kept.insert<mbus::ip6_id>(f.id, f.str);
        break;
    }
  }
  msg = std::move(kept);
}

// What a request holds while in flight: its copy, and twice as much again
// for what its work makes of it (a probe's script holds its sends and
// patterns, its connection the bytes the peer has not taken yet), plus the
// objects. Measured: 400 probes of a 1 MiB send to a peer that never reads
// held 3.3 MB each.
size_t requestCost(const mbus::message& msg) {
  return 3 * mbus::encodedSize(msg) + 2048;
}

// Gives a request's room back with its one reply, or when it ends without.
class AdmittedRoute : public mbus::ReplyRoute {
 public:
  AdmittedRoute(std::shared_ptr<mbus::Admission> admission,
                std::shared_ptr<mbus::SenderShare> sender, size_t cost,
                std::shared_ptr<mbus::ReplyRoute> inner)
      : admission_(std::move(admission)),
        sender_(std::move(sender)),
        cost_(cost),
        inner_(std::move(inner)) {}
  ~AdmittedRoute() override { release(); }
  void deliver(const mbus::message& request, mbus::message&& reply) override {
    release();
    inner_->deliver(request, std::move(reply));
  }
  uint32_t permissions() const override { return inner_->permissions(); }
  mbus::SenderShare* sender() const override { return sender_.get(); }

 private:
  void release() {
    if (sender_) admission_->release(*sender_, cost_);
    sender_.reset();
  }
  std::shared_ptr<mbus::Admission> admission_;
  std::shared_ptr<mbus::SenderShare> sender_;
  size_t cost_;
  std::shared_ptr<mbus::ReplyRoute> inner_;
};

// The checks every message passes, however it came, then the dispatch.
void dispatch(mbus::Looper& looper, mbus::message& msg, const Sender& from) {
  std::optional<std::string> error;
  if (!msg.has(mbus::FLD_CMD)) error = "missing command field";
  if (!error) error = mbus::exclusiveFieldConflict(msg);
  if (error) {
    return badMessage(looper, sequenceOf(msg), from, *error);
  }
  mbus::CommandObserver* observer = looper.commandObserver();
  const uint32_t cmd = msg.get<mbus::u32_id>(mbus::FLD_CMD);
  const bool oneWay = mbus::isOneWayCommand(cmd);
  // A one-way command is counted as sent; any other by its reply.
  if (oneWay) {
    if (observer) observer->observe(cmd, nullptr);
    if (!from.route) return looper.dispatchMessage(msg);
  }
  if (!from.route) {
    mbus::remoteDiag("dropped command")
        << from.tag << ": command " << cmd << (from.on.empty() ? "" : " on ") << from.on
        << " has no reply subject, dropped";
    return;
  }
  // What a sender with a share to keep leaves with the service is bounded.
  if (!oneWay && from.share) keepDeclaredFields(msg);
  msg.setRoute(oneWay || !observer ? from.route : observer->observe(cmd, from.route));
  if (!oneWay && from.share) {
    const size_t cost = requestCost(msg);
    std::string why;
    if (!looper.admission()->admit(*from.share, cost, why))
      return looper.replyMessage(msg, mbus::errorMsg(mbus::ERR_BUSY, "busy: " + why));
    msg.setRoute(
        std::make_shared<AdmittedRoute>(looper.admission(), from.share, cost, msg.route()));
  }
  looper.dispatchMessage(msg);
}

}  // namespace

void receiveMessage(mbus::Looper& looper, std::string_view body, const Sender& from) {
  mbus::message msg;
  std::optional<std::string> error;
  if (body.size() > mbus::kMaxMessage)
    error = tooLarge(body.size());
  else
    error = mbus::decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(), msg);
  // Past the size bound the bytes are not scanned for a sequence number.
  if (error)
    return badMessage(looper,
                      body.size() <= mbus::kMaxMessage ? mbus::findSequence(body) : std::nullopt,
                      from, *error);
  dispatch(looper, msg, from);
}

void receiveMessage(mbus::Looper& looper, mbus::message msg, const Sender& from) {
  std::optional<std::string> error;
  if (const size_t bytes = mbus::encodedSize(msg); bytes > mbus::kMaxMessage)
    error = tooLarge(bytes);
  else
    error = mbus::fieldTypeConflict(msg);
  if (error) {
    return badMessage(looper, sequenceOf(msg), from, *error);
  }
  dispatch(looper, msg, from);
}

}  // namespace transport
