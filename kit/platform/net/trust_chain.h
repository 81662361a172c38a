#pragma once
// Windows only: the Windows chain engine and its SSL policy on a presented chain, given as DER
// bytes, so the half of the trust callback that speaks to Windows needs no OpenSSL and can be
// tested on its own. trust_windows.cpp hands it what OpenSSL received.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/platform/net/trust_verdict.h"

namespace kit::net::platform {

// What Windows says of `leaf` with the certificates the peer sent besides it, for a connection
// to `server_name` (UTF-8; empty: the policy leaves the name alone, as for an address literal,
// which the caller checks itself). `address_named` is left empty. None when Windows could not
// judge at all (a leaf it cannot read, no chain).
std::optional<WindowsVerdict> windows_verdict(std::string_view leaf,
                                              const std::vector<std::string>& sent,
                                              std::string_view server_name);

}  // namespace kit::net::platform
