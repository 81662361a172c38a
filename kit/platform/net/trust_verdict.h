#pragma once
// Windows' verdict on a presented chain in OpenSSL's words, so a trust error reads the same on
// every platform. trust_windows.cpp gathers what Windows said; the reading itself is plain code,
// built and tested everywhere.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kit::net::platform {

// The HRESULTs (winerror.h) that the SSL policy answers with; trust_windows.cpp checks that they
// equal the system's.
inline constexpr std::uint32_t WIN_CERT_E_EXPIRED = 0x800B0101;
inline constexpr std::uint32_t WIN_CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr std::uint32_t WIN_CERT_E_CHAINING = 0x800B010A;
inline constexpr std::uint32_t WIN_CERT_E_REVOKED = 0x800B010C;
inline constexpr std::uint32_t WIN_CERT_E_UNTRUSTEDTESTROOT = 0x800B010D;
inline constexpr std::uint32_t WIN_CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr std::uint32_t WIN_CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr std::uint32_t WIN_TRUST_E_CERT_SIGNATURE = 0x80096004;

struct WindowsVerdict {
    std::uint32_t policy_error = 0;  // CERT_CHAIN_POLICY_STATUS::dwError; 0 when it passed
    std::size_t chain_length = 0;    // certificates in the chain Windows built, the leaf included
    // Of the certificates outside their validity, the one nearest the root (OpenSSL checks the
    // dates from there down): -1 not yet valid, 1 expired, 0 none.
    int out_of_time = 0;
    // For an address literal (which the policy is not given, as it compares names only): whether
    // the leaf's IP address entries hold it.
    std::optional<bool> address_named;
};

// The X509_V_* code OpenSSL gives for the same chain.
int openssl_code(const WindowsVerdict& verdict);

}  // namespace kit::net::platform
