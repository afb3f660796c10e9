// The base of the objects that build agent payloads: one purveyor per
// reported managed-object type, the text parameters that travel into the
// envelope, the payload characteristics and the server's public key, and the
// steps every fabricator shares (bzip2 compression, hybrid encryption, the
// bookkeeping around each payload).
//
// Threads: no lock; the owner calls it from one thread at a time. The
// purveyors guard their own state against the managers' signal threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_agent_payload/purveyor/purveyor_factory.h"
#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/crypto/vlx_crypto.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

class AgentAccessKey;

namespace payload_characteristics {
enum enumeration : std::uint32_t {
  ENCRYPT = 1,
  COMPRESS = 2,
};
}  // namespace payload_characteristics

// The serialised payload and envelope bytes.
using payload_buffer_t = shared_byte_array;

class payload_fabricator {
 public:
  static const std::string PAYLOAD_PARAM_HOST_UUID;
  static const std::string PAYLOAD_PARAM_SHUTDOWN;
  static const std::string PAYLOAD_PARAM_BUGREPORT_PUSH_INTERVAL;
  static const std::string PAYLOAD_PARAM_LOG_DIR_PATH;
  static const std::string PAYLOAD_PARAM_IS_LOCALHOST;

  // Makes and initialises one purveyor per wanted type through the factory
  // (which files them in this fabricator's map) and takes the host uuid.
  payload_fabricator(const boost::shared_ptr<vortel_data_mgr>& data_mgr,
                     const boost::shared_ptr<purveyor_factory>& factory,
                     bool drop_identifying_attrs,
                     const boost::shared_ptr<mobj_type_set_t>& mobj_types);
  payload_fabricator(const payload_fabricator&) = delete;
  payload_fabricator& operator=(const payload_fabricator&) = delete;
  virtual ~payload_fabricator();

  virtual void init();
  // The serialised payload in out and length; false leaves both untouched.
  virtual bool create_payload(payload_buffer_t& out, std::uint64_t& length, bool send_all) = 0;
  virtual bool critical_data_changed(const boost::shared_ptr<mobj_type_set_t>& types);
  virtual bool need_to_create_payload(const boost::shared_ptr<AgentAccessKey>& key);
  // Replaces data and size with their bzip2 compression; false (an ERROR
  // line, nothing changed) when that fails or the size needs more than 32 bits.
  virtual bool compress_payload(payload_buffer_t& data, std::uint64_t& size);

  void set_include_zrs_data(bool include) { include_zrs_data_ = include; }
  void set_payload_characteristics(std::uint32_t characteristics) {
    payload_characteristics_ = characteristics;
  }
  bool has_characteristic(payload_characteristics::enumeration c) const {
    return (payload_characteristics_ & c) != 0;
  }
  boost::shared_ptr<mobj_type_set_t> get_payload_mobj_types() const { return mobj_types_; }
  // The DER encoding of the server's RSA public key; bytes that do not parse
  // leave no key.
  void set_rsa_public_key(const std::string& der);
  // The value, or the empty text when the key is absent.
  const std::string& get_payload_param(const std::string& key) const;
  void set_payload_param(const std::string& key, const std::string& value);
  void clear_payload_param(const std::string& key);
  void prepare_for_payload_creation();
  void payload_sent_successfully();
  // Shuts every purveyor down whatever the flag.
  void set_shutdown_flag(bool flag);
  // Replaces data and size with the AES-256 encryption of the data under a
  // fresh key, and puts that key and IV, sealed with the server's key, into
  // the two texts. False (an ERROR line, nothing changed) without a key or
  // for a size that needs more than 32 bits.
  bool encrypt_payload(payload_buffer_t& data, std::uint64_t& size, std::string* encrypted_key,
                       std::string* encrypted_iv);

 protected:
  // The factory is made over this fabricator's own map, once it exists.
  using factory_maker_t =
      std::function<boost::shared_ptr<purveyor_factory>(purveyor_map_t* purveyors)>;
  payload_fabricator(const boost::shared_ptr<vortel_data_mgr>& data_mgr,
                     const factory_maker_t& make_factory, bool drop_identifying_attrs,
                     const boost::shared_ptr<mobj_type_set_t>& mobj_types);

  static vlx_logger logger();

  purveyor_map_t purveyors_;
  const bool drop_identifying_attrs_;
  bool include_zrs_data_ = false;
  bool shutdown_flag_ = false;
  const boost::shared_ptr<mobj_type_set_t> mobj_types_;
  std::uint32_t payload_characteristics_ = 0;
  RSA* rsa_public_key_ = nullptr;
  std::map<std::string, std::string> payload_params_;
};

}  // namespace vlx
