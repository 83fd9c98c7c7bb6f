#pragma once

// Route-based ESP tunnels made of kernel objects only: an XFRM interface on the uplink, two
// static AES-GCM security associations and three policies tied to the interface's if_id. Both
// ends derive every identifier and the key from configuration they share, so two nodes
// configured as mirror images install matching objects.

#include "model/check_result.hpp"
#include "model/tunnel_check.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The word after the first "dev" of a route query's output.
std::optional<std::string> parse_route_dev(std::string_view output);

// The interface that carries the outer traffic: source_interface, the interface holding
// local_outer, the route to outer_remote, else the default route's.
Result<std::string> find_esp_uplink(const TunnelCheck& check);

// tunnel_key trimmed, hexadecimal after "0x"/"0X", else decimal, into 32 bits.
std::optional<uint32_t> parse_tunnel_key_id(const std::optional<std::string>& tunnel_key);

// "esp|<lower>|<higher>" of the two inner addresses, when both can be had.
std::optional<std::string> esp_inner_pair_key(const TunnelCheck& check);

// The inner pair text, else "esp|" + id.
std::string esp_base_text(const TunnelCheck& check);

// The XFRM interface id: the tunnel key when it reads, else the low 31 bits of the hash of the
// inner pair text (of the id without one), 0 counted as 1. Creation and teardown both use this
// one derivation, and a saved monitor's default key is the same value.
uint32_t derive_esp_if_id(const TunnelCheck& check);

// "0x" + the hashed id, for a saved ESP monitor with both inner addresses and no key.
std::optional<std::string> default_esp_tunnel_key(const TunnelCheck& check);

uint16_t derive_esp_reqid(const TunnelCheck& check);

// 256 to 268435455, from the direction's source and destination outer texts and the if_id.
uint32_t derive_esp_spi(std::string_view source, std::string_view destination, uint32_t if_id);

// "0x" and 40 hex digits: five 32-bit words, word i the first four bytes of HMAC-SHA256 keyed
// with the key label over BASE + "|" + i (0 counted as 1).
std::string derive_esp_aead_key(const TunnelCheck& check, std::string_view key_label);

// The address with "/128" when it holds a colon, else "/32".
std::string host_selector(std::string_view address);

// The node's ESP key label: the trimmed contents of its file. Error when the file is missing
// or blank: "ESP key label is missing: ..." naming the file.
Result<std::string> read_esp_key_label(const std::string& path);

struct EspEndpoints {
    std::string local_outer;
    std::string remote_outer;
    std::string local_inner;
    std::string remote_inner;
    uint32_t if_id = 0;
    uint32_t spi_out = 0;
    uint32_t spi_in = 0;
};

// The three policies and two states of an earlier run of the same configuration, every failure
// ignored (the teardown removes with the same commands).
void delete_stale_esp_xfrm(const EspEndpoints& endpoints);

// Installs the two states (through `ip -batch -`, so the key never shows in an argument list)
// and the three policies on the interface; records the esp_* details.
Status create_esp_xfrm_tunnel(const TunnelCheck& check, const std::string& interface, CheckDetails& details,
                              std::string_view key_label);

}  // namespace castellavor
