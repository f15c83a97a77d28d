#pragma once
// A self-signed certificate (P-256, valid to 2126), for tests that need a
// trust list to read but make no connection with it.

namespace testing_support {

inline constexpr const char* kCaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBiDCCAS2gAwIBAgIUCfxb9ydsAhBZgA6Vk3h442W+k8AwCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNc29uZGUgdGVzdCBDQTAgFw0yNjEyMTMwODAxMzBaGA8yMTI2\n"
    "MTExOTA4MDEzMFowGDEWMBQGA1UEAwwNc29uZGUgdGVzdCBDQTBZMBMGByqGSM49\n"
    "AgEGCCqGSM49AwEHA0IABO52zvRbdXTwXqmE18c0AsHAb9Dnm09kJJHg92kMv0a9\n"
    "9hk8RzJvc5ID2ez0uoAjem85jQLYeU1I2InqJ7npSz2jUzBRMB0GA1UdDgQWBBR7\n"
    "jW6DyLeE5l4qEDqO4WmVK/GqZDAfBgNVHSMEGDAWgBR7jW6DyLeE5l4qEDqO4WmV\n"
    "K/GqZDAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQCJG0gYin7K\n"
    "+/4Gi8Q3hezu8gOxDhmoGkQVkMKxoaD6HQIhAMdsNoNqlbe/B2U6G1hQvKuDpBsk\n"
    "eqT4N4XR9ZVGK1ro\n"
    "-----END CERTIFICATE-----\n";

}  // namespace testing_support
