// The three RSA keys the management server signs its API answers with. Each is
// the base64 text of a 294-byte DER SubjectPublicKeyInfo (RSA, 2048 bits,
// exponent 65537) in lines of 64 characters with a line break before and
// after. The values are fixed when the agent is built (cmake/ServerKeys.cmake):
// the operator's keys, or a test key set that the build generated for itself.
#pragma once

#include <array>
#include <string_view>

namespace zavro_agent::constants::public_keys {

extern const char ZAVRO_SERVER_PUBLIC_KEY_1[];
extern const char ZAVRO_SERVER_PUBLIC_KEY_2[];
extern const char ZAVRO_SERVER_PUBLIC_KEY_3[];

// The three keys in that order.
extern const std::array<std::string_view, 3> ZAVRO_SERVER_PUBLIC_KEY_LIST;

// True when the build generated its own test key set in place of the
// operator's keys: such an agent trusts only a test server.
bool using_generated_test_keys();

}  // namespace zavro_agent::constants::public_keys
