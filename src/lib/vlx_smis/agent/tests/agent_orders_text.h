// What the tests of the agent exchange over a served card share: the
// system's protoc over the agent message schemas (VLX_PROTOC, VLX_PROTO_ROOT),
// which writes the orders and reads the replies, and the text of orders that
// run one command on a module.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "vlx_testing/temp_dir.h"

namespace agent_test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// protoc over the schema folder, the input on its standard input; its
// standard output, the test failing when it does.
inline std::string protoc(const std::string& mode, const std::string& schema,
                          const std::string& input) {
  vlx_testing::temp_dir dir("vlx_agent_protoc_");
  const std::string in = (dir / "in").string(), out = (dir / "out").string(),
                    err = (dir / "err").string();
  {
    std::ofstream f(in, std::ios::binary);
    f.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const std::string cmd = std::string("cd '") + VLX_PROTO_ROOT + "' && '" + VLX_PROTOC + "' " +
                          mode + " --proto_path=. " + schema + " < '" + in + "' > '" + out +
                          "' 2> '" + err + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << mode << ": " << slurp(err);
  return slurp(out);
}

// vlx.AgentOrders as text for session s1: one command (an UPDATE_OBJ on
// the module, with its command:params) under the key given.
inline std::string command_orders_text(const std::string& key, const std::string& command,
                                       const std::string& module, const std::string& params) {
  return "session_id: \"s1\"\n"
         "orders_key: \"" + key + "\"\n"
         "update {\n"
         "  uuid: \"" + command + "\"\n"
         "  type: MO_TYPE_COMMAND\n"
         "  update_type: UT_ADD\n"
         "  full_update: true\n"
         "  attr_update { attr_id: 1 update_type: UT_UPDATE string_val: \"" + command + "\" }\n"
         "  attr_update { attr_id: 3 update_type: UT_UPDATE int64_val: 16 }\n"
         "  attr_update { attr_id: 11 update_type: UT_UPDATE string_val: \"" + module + "\" }\n"
         "  attr_update { attr_id: 10 update_type: UT_UPDATE int64_val: 2 }\n"
         "  attr_update { attr_id: 897 update_type: UT_UPDATE string_val: \"" + params + "\" }\n"
         "}\n";
}

}  // namespace agent_test
