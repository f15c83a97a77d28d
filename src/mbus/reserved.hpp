#pragma once
// Field ids and error codes that belong to the runtime itself.
#include <cstdint>

namespace mbus {

inline constexpr uint32_t FLD_STATUS = 0xff0001;    // u32: reply kind
inline constexpr uint32_t FLD_ERR_CODE = 0xff0002;  // u32: code of an error reply
inline constexpr uint32_t FLD_ERR_TEXT = 0xff0003;  // string: failure or error text
inline constexpr uint32_t FLD_SEQ = 0xff0004;       // u32: request number, echoed in the reply
inline constexpr uint32_t FLD_CMD = 0xff0007;       // u32: command code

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

// Permission bits a transport grants a trusted sender.
inline constexpr uint32_t ALL_PERMISSIONS = 0xffffffff;

}  // namespace mbus
