#pragma once
// Field ids and error codes that belong to the runtime itself.
#include <cstdint>

#include "mbus/message.hpp"

// The runtime's own fields: X(name, id, type).
#define MBUS_RESERVED_FIELDS(X)                                       \
  X(FLD_STATUS, 0xff0001, U32)      /* reply kind */                  \
  X(FLD_ERR_CODE, 0xff0002, U32)    /* code of an error reply */      \
  X(FLD_ERR_TEXT, 0xff0003, String) /* failure or error text */       \
  X(FLD_SEQ, 0xff0004, U32)         /* request number, echoed back */ \
  X(FLD_CMD, 0xff0007, U32)         /* command code */

namespace mbus {

MBUS_RESERVED_FIELDS(MBUS_FIELD_CONSTANT)
inline constexpr FieldDef kReservedFields[] = {MBUS_RESERVED_FIELDS(MBUS_FIELD_DEF)};

// Values of FLD_STATUS.
inline constexpr uint32_t STATUS_OK = 0;
inline constexpr uint32_t STATUS_FAILED = 1;
inline constexpr uint32_t STATUS_ERROR = 2;

inline constexpr uint32_t ERR_TIMEOUT = 0xfe000d;
inline constexpr uint32_t ERR_UNKNOWN_COMMAND = 0xff0001;
inline constexpr uint32_t ERR_DENIED = 0xff0002;
inline constexpr uint32_t ERR_BAD_MESSAGE = 0xff0003;
// A request still running when the service stopped.
inline constexpr uint32_t ERR_SERVICE_STOPPING = 0xff0004;
// 0xff0005 and 0xff0006 are the client's own (bus lost, name unresolved).
// A request refused because its sender, or the service, has no room left.
inline constexpr uint32_t ERR_BUSY = 0xff0007;

// Permission bits a transport grants a trusted sender.
inline constexpr uint32_t ALL_PERMISSIONS = 0xffffffff;

}  // namespace mbus
