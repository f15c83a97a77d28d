/*
 * Tracks a node-status lookup's bookkeeping. The constructor stores the command and starts its
 * timeout. takeId and then link give it a transaction id and an entry in the resolver's pending
 * map. The destructor undoes both, so a later answer can't find a deleted lookup.
 */
#include "netbios/netbios_request.hpp"

#include "protocol/fields.hpp"

NetbiosRequest::NetbiosRequest(const mbus::message& msg) {
  request = msg;
  armTimeout();
}

NetbiosRequest::~NetbiosRequest() {
  // A lookup that failed before takeId still holds kNoId and has no allocator, so nothing is
  // freed.
  if (id != kNoId) allocator->free(id);
  if (linkedInto) linkedInto->erase(id);
}

void NetbiosRequest::takeId(mbus::Allocator& ids) {
  allocator = &ids;
  id = ids.allocate();
}

void NetbiosRequest::link(PendingMap& pending) {
  pending.emplace(id, this);
  linkedInto = &pending;
}

void NetbiosRequest::setNames(std::string name, std::string group) {
  reply.insert<mbus::string_id>(FLD_NAME, std::move(name));
  reply.insert<mbus::string_id>(FLD_GROUP_NAME, std::move(group));
}

void NetbiosRequest::setTable(std::string_view nameTable, std::string_view unitId) {
  // Copied once, into the reply's own storage.
  if (!unitId.empty()) reply.insert<mbus::string_id>(FLD_MAC, unitId);
  reply.insert<mbus::string_id>(FLD_NAMES, nameTable);
}
