#include "vlx_shared_keys.h"

#include <mutex>

namespace vlx {

const vlx_shared_keys::salt_t vlx_shared_keys::DEFAULT_SALT_DEFAULT = {0x5a, 0x3c, 0x91, 0x07,
                                                                       0xe4, 0x6b, 0x28, 0xd3};
const vlx_shared_keys::salt_t vlx_shared_keys::CMD_SALT_DEFAULT = {0xc7, 0x12, 0x4e, 0xa9,
                                                                   0x3f, 0x80, 0xb5, 0x66};

namespace {

struct salt_settings {
    std::mutex mutex;
    vlx_shared_keys::salt_t default_salt = vlx_shared_keys::DEFAULT_SALT_DEFAULT;
    vlx_shared_keys::salt_t cmd_salt = vlx_shared_keys::CMD_SALT_DEFAULT;
};

salt_settings& settings() {
    static salt_settings s;
    return s;
}

}  // namespace

vlx_shared_keys::salt_t vlx_shared_keys::get_default_salt() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return s.default_salt;
}

vlx_shared_keys::salt_t vlx_shared_keys::get_cmd_salt() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return s.cmd_salt;
}

void vlx_shared_keys::set_default_salt(const salt_t& salt) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.default_salt = salt;
}

void vlx_shared_keys::set_cmd_salt(const salt_t& salt) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.cmd_salt = salt;
}

void vlx_shared_keys::reset_salts() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.default_salt = DEFAULT_SALT_DEFAULT;
    s.cmd_salt = CMD_SALT_DEFAULT;
}

}  // namespace vlx
