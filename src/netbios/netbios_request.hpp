#pragma once
// One node-status lookup in flight: found again by its transaction id when
// the answer comes back to the resolver's shared socket.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "mbus/allocator.hpp"
#include "probe/pending_request.hpp"

class NetbiosRequest : public PendingRequest {
 public:
  static constexpr uint32_t kNoId = 0xFFFFFFFF;
  using PendingMap = std::map<uint32_t, NetbiosRequest*>;

  explicit NetbiosRequest(const mbus::message& msg);
  // Gives the id back and leaves the pending map, so no later answer finds it.
  ~NetbiosRequest() override;

  // Takes a free id from ids (which must have one).
  void takeId(mbus::Allocator& ids);
  // Enters this request into pending under its id.
  void link(PendingMap& pending);
  uint32_t id = kNoId;
  // The host queried (network order): only its answer completes the lookup.
  uint32_t address = 0;

  // The resolver completes or fails a request it holds.
  using PendingRequest::complete;
  using PendingRequest::fail;
  void setNames(std::string name, std::string group);
  // The whole name table (FLD_NAMES) and, when the answer had one, the unit
  // id (FLD_MAC).
  void setTable(std::string_view nameTable, std::string_view unitId);

 private:
  mbus::Allocator* allocator = nullptr;
  PendingMap* linkedInto = nullptr;  // null until linked
};
