// TEMPORARY test controls shared by the layer stand-ins: forced start
// results and start and clean-up counters.
#include "standins/standin_controls.h"
#include "standins/vlx_standins.h"

#include "media/kelvane_device.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"

namespace {
int g_init_result[VLX_STANDIN_LAYERS_];
int g_init_calls[VLX_STANDIN_LAYERS_];
int g_cleanup_calls[VLX_STANDIN_LAYERS_];
uint32_t g_next_devnum = 0;

const char *const kInitNames[] = {"init_vlx_kelvane", "kvlx_scsi_init"};
const char *const kCleanupNames[] = {"cleanup_vlx_kelvane", "kvlx_scsi_cleanup"};
void trace(const char *e);

int take_result(vlx_standin_layer l) {
  trace(kInitNames[l]);
  g_init_calls[l]++;
  int rc = g_init_result[l];
  g_init_result[l] = 0;
  return rc;
}
}  // namespace

void vlx_standin_set_init_result(vlx_standin_layer layer, int result) {
  g_init_result[layer] = result;
}
int vlx_standin_init_calls(vlx_standin_layer layer) { return g_init_calls[layer]; }
int vlx_standin_cleanup_calls(vlx_standin_layer layer) { return g_cleanup_calls[layer]; }
void vlx_standin_reset(void) {
  for (int i = 0; i < VLX_STANDIN_LAYERS_; ++i) g_init_result[i] = g_init_calls[i] = g_cleanup_calls[i] = 0;
  g_next_devnum = 0;
  vlx_standin_trace_clear();
}
int vlx_standin_take_result(vlx_standin_layer l) { return take_result(l); }
void vlx_standin_count_cleanup(vlx_standin_layer l) {
  vlx_standin_trace(kCleanupNames[l]);
  g_cleanup_calls[l]++;
}
namespace {
void trace(const char *e) { vlx_standin_trace(e); }
}  // namespace

uint32_t vlx_standin_next_devnum(void) { return g_next_devnum++; }

namespace {
constexpr int kTrace = 64;
const char *g_trace[kTrace];
int g_ntrace = 0;
}  // namespace

void vlx_standin_trace(const char *event) {
  if (g_ntrace < kTrace) g_trace[g_ntrace++] = event;
}
int vlx_standin_trace_count(void) { return g_ntrace; }
void vlx_standin_trace_clear(void) { g_ntrace = 0; }
const char *vlx_standin_trace_at(int i) { return i >= 0 && i < g_ntrace ? g_trace[i] : nullptr; }
