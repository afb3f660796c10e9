// The two salts shared with the management server: the default password salt
// and the order-authentication salt. Both are settings whose defaults are the
// values the server uses; a deployment whose server holds other values sets them
// once at start-up.
#pragma once

#include <array>
#include <cstdint>

namespace vlx {

class vlx_shared_keys {
public:
    using salt_t = std::array<std::uint8_t, 8>;

    static const salt_t DEFAULT_SALT_DEFAULT;
    static const salt_t CMD_SALT_DEFAULT;

    // Copies, so that a concurrent change never tears a salt in use.
    static salt_t get_default_salt();
    static salt_t get_cmd_salt();

    static void set_default_salt(const salt_t& salt);
    static void set_cmd_salt(const salt_t& salt);
    // Back to the built-in defaults.
    static void reset_salts();
};

}  // namespace vlx
