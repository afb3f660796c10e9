/*
 * Updates the agent, then asks it for the seconds until the next pass; without an agent the normal
 * interval applies.
 */
#include "vlx_smis/agent/cim_agent_mgr.h"
#include "vlx_smis/core/update_loop.h"

namespace cimple {

int agent_pass_interval(cim_agent_mgr* agent) {
  if (!agent) return update_loop::NORMAL_INTERVAL_SECONDS;
  agent->update();
  return agent->update_sleep_seconds();
}

}  // namespace cimple
