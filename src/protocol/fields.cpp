/*
 * Registers the service's field types and command rules with the bus, and builds a probe's target
 * from a request.
 */
#include "protocol/fields.hpp"

#include "mbus/looper.hpp"
#include "mbus/message.hpp"

void declareServiceFields() {
  for (const mbus::FieldDef& f : kServiceFields) mbus::declareFieldType(f.id, f.type);
  // Sending a raw datagram is never answered.
  mbus::declareOneWayCommand(CMD_SEND_DATAGRAM);
  mbus::declareExclusiveFields(FLD_ADDRESS, FLD_ADDRESS6);
}

support::Endpoint targetEndpoint(const mbus::message& msg) {
  // The cast keeps the low 16 bits, so 65616 becomes port 80.
  const auto port = static_cast<uint16_t>(msg.get<mbus::u32_id>(FLD_PORT));
  if (const mbus::Field* f = msg.find(FLD_ADDRESS6); f && f->type == mbus::FieldType::Ip6)
    if (auto a = support::IP6Addr::fromBytes(f->str)) return support::Endpoint(*a, port);
  return support::Endpoint(support::IPAddr{msg.get<mbus::be32_id>(FLD_ADDRESS)}, port);
}
