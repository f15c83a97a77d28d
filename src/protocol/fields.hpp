#pragma once
// The service's command codes, message fields and error codes.
#include <cstdint>

#include "mbus/message.hpp"
#include "mbus/reserved.hpp"
#include "support/ip_addr.hpp"

using mbus::FLD_CMD;

inline constexpr uint32_t CMD_TCP_PROBE = 1;
inline constexpr uint32_t CMD_UDP_PROBE = 2;
inline constexpr uint32_t CMD_NETBIOS_LOOKUP = 3;
inline constexpr uint32_t CMD_SEND_DATAGRAM = 4;

// The service's fields: X(name, id, type). The constants below, the types
// the decoder checks and the protocol page's test all come from this list.
#define SONDE_SERVICE_FIELDS(X)                        \
  X(FLD_TIMEOUT, 1, U32)  /* ms; default 10000 */      \
  X(FLD_ELAPSED, 2, U32)  /* ms (reply) */             \
  X(FLD_ADDRESS, 3, Be32) /* IPv4 address */           \
  X(FLD_PORT, 4, U32)     /* low 16 bits used */       \
  X(FLD_SKIP_FIRST_EXPECT, 5, Bool)                    \
  X(FLD_NO_INITIAL_SEND, 6, Bool)                      \
  X(FLD_SEND1, 7, String)                              \
  X(FLD_EXPECT1, 8, String)                            \
  X(FLD_SEND2, 9, String)                              \
  X(FLD_EXPECT2, 10, String)                           \
  X(FLD_SEND3, 11, String)                             \
  X(FLD_EXPECT3, 12, String)                           \
  X(FLD_CONNECTED, 13, Bool)    /* reply */            \
  X(FLD_GROUP_NAME, 14, String) /* reply */            \
  X(FLD_PAYLOAD, 15, String)                           \
  X(FLD_ADDRESS6, 16, Ip6)    /* instead of 3 */       \
  X(FLD_STEP, 17, U32)        /* reply: 1-3, 0 */      \
  X(FLD_RECEIVED, 18, String) /* reply */              \
  X(FLD_REJECT1, 19, String)                           \
  X(FLD_REJECT2, 20, String)                           \
  X(FLD_REJECT3, 21, String)                           \
  X(FLD_MAC, 22, String)         /* reply: 6 bytes */  \
  X(FLD_NAMES, 23, String)       /* reply: 18 each */  \
  X(FLD_TLS, 24, Bool)           /* request: 1 */      \
  X(FLD_STARTTLS, 25, U32)       /* request: 1, 1-2 */ \
  X(FLD_SERVER_NAME, 26, String) /* SNI, checked */    \
  X(FLD_TLS_INSECURE, 27, Bool)                        \
  X(FLD_CA_PEM, 28, String) /* <= 64 KiB */            \
  X(FLD_MIN_CERT_DAYS, 29, U32)                        \
  X(FLD_TLS_VERSION, 30, String)  /* reply */          \
  X(FLD_TLS_CIPHER, 31, String)   /* reply */          \
  X(FLD_CERT_NOT_AFTER, 32, U32)  /* reply: unix s */  \
  X(FLD_CERT_SUBJECT, 33, String) /* reply */          \
  X(FLD_CERT_ISSUER, 34, String)  /* reply */          \
  X(FLD_CERT_SAN, 35, String)     /* reply */          \
  X(FLD_CERT_SHA256, 36, String)  /* reply: 32 B */    \
  X(FLD_INSTANCE, 37, String)     /* reply: all */     \
  X(FLD_WANT_REPORT, 38, Bool)    /* request: 1, 2 */  \
  X(FLD_REPORT, 39, String)       /* reply: events */  \
  X(FLD_NAME, 0xfe0010, String)   /* reply */

SONDE_SERVICE_FIELDS(MBUS_FIELD_CONSTANT)
inline constexpr mbus::FieldDef kServiceFields[] = {SONDE_SERVICE_FIELDS(MBUS_FIELD_DEF)};

inline constexpr uint32_t DEFAULT_TIMEOUT_MS = 10000;

using mbus::ERR_TIMEOUT;

// Permission value commands 1 to 4 require.
inline constexpr uint32_t PROBE_POLICY = 0x600;

// Declares the types of the fields above, so decoders reject wrong types.
void declareServiceFields();

// The target of commands 1, 2 and 4: FLD_ADDRESS6 when given, else
// FLD_ADDRESS, with FLD_PORT.
support::Endpoint targetEndpoint(const mbus::message& msg);
