// Registry of the driver-fault counters that device models keep.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vmk/dma.h"
#include "vmk/sim.h"

namespace {

// Answered straight from the DMA registry by vmk_sim_flag_total, so no source has to be registered
// for it.
constexpr const char *kDmaViolations = "dma_violations";

struct Source {
  vmk_sim_flag_source src;
  bool live = false;
};

struct Registry {
  std::mutex mu;
  // Entries are never erased, only marked not live, so an id keeps its meaning and is never given
  // out again.
  std::vector<Source> sources;            // index = id
  std::map<std::string, uint64_t> retired;  // totals of unregistered sources
  std::vector<std::string> names;         // every name seen, in order
};

Registry &reg() {
  // Never deleted, so device models torn down during static destruction can still unregister.
  static Registry *r = new Registry;
  return *r;
}

// The caller holds r.mu. A name shared by several sources is listed once.
void note_name(Registry &r, const std::string &n) {
  for (const auto &have : r.names)
    if (have == n) return;
  r.names.push_back(n);
}

}  // namespace

int vmk_sim_flags_register(const vmk_sim_flag_source *src) {
  if (!src || !src->names || !src->read) return -1;
  Registry &r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  // Seeded before the source's own names, so index 0 is the DMA counter whichever call comes
  // first.
  if (r.names.empty()) r.names.push_back(kDmaViolations);
  for (const char *const *n = src->names; *n; ++n) note_name(r, *n);
  // Only the struct is copied: the names array and ctx it points to must stay valid while the
  // source is registered.
  r.sources.push_back(Source{*src, true});
  return int(r.sources.size() - 1);
}

void vmk_sim_flags_unregister(int id) {
  Registry &r = reg();
  vmk_sim_flag_source src;
  {
    std::lock_guard<std::mutex> g(r.mu);
    if (id < 0 || size_t(id) >= r.sources.size() || !r.sources[size_t(id)].live) return;
    src = r.sources[size_t(id)].src;
  }
  // Read outside the lock: a model takes its own lock to answer.
  std::vector<std::pair<std::string, uint64_t>> last;
  for (unsigned i = 0; src.names[i]; ++i) last.emplace_back(src.names[i], src.read(src.ctx, i));
  std::lock_guard<std::mutex> g(r.mu);
  // Going dead and adding to retired happen under one lock, so a total's snapshot finds this
  // source either live or retired, never both.
  r.sources[size_t(id)].live = false;
  for (auto &[n, v] : last) r.retired[n] += v;
}

size_t vmk_sim_flag_names(void) {
  Registry &r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.names.empty()) r.names.push_back(kDmaViolations);
  return r.names.size();
}

const char *vmk_sim_flag_name(size_t idx) {
  Registry &r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.names.empty()) r.names.push_back(kDmaViolations);
  return idx < r.names.size() ? r.names[idx].c_str() : nullptr;
}

// Sums retired and live counts: 5 retired plus live sources reading 2 and 1 gives 8. An unknown
// name gives 0.
uint64_t vmk_sim_flag_total(const char *name) {
  if (!name) return 0;
  const std::string n = name;
  if (n == kDmaViolations) return vmk_sim_dma_violations();
  Registry &r = reg();
  // Matches are collected under the lock and read after it is released, as in unregister.
  std::vector<std::pair<vmk_sim_flag_source, unsigned>> live;
  uint64_t total = 0;
  {
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.retired.find(n);
    if (it != r.retired.end()) total = it->second;
    for (const Source &s : r.sources) {
      if (!s.live) continue;
      for (unsigned i = 0; s.src.names[i]; ++i)
        if (n == s.src.names[i]) live.emplace_back(s.src, i);
    }
  }
  for (auto &[s, i] : live) total += s.read(s.ctx, i);
  return total;
}
