#include <json/json.h>

#include <sstream>

#include "document_reports.h"

namespace vlx_status {

namespace {

// One member per present slot; an object without any is null.
template <size_t N>
Json::Value fields(char *const *slots, const std::array<const char *, N> &names) {
  Json::Value object;
  for (size_t i = 0; i < N; ++i)
    if (slots[i]) object[names[i]] = slots[i];
  return object;
}

}  // namespace

void print_json_report(FILE *out, const device_tree *tree) {
  Json::Value root;
  root["version"] = "1.0";
  Json::Value host = fields(tree->host_slots, host_field_names);
  host["cluster"].append(fields(tree->cluster_slots, cluster_field_names));
  root["host"].append(host);
  for (uint16_t i = 0; i < tree->adapter_count; ++i) {
    const adapter_entry *a = tree->adapters[i];
    Json::Value adapter = fields(a->slots, adapter_field_names);
    for (uint16_t j = 0; j < a->module_count; ++j) {
      const module_entry *m = a->modules[j];
      Json::Value module = fields(m->slots, nbm_field_names);
      for (uint16_t k = 0; k < m->vsu_count; ++k) module["vsu"].append(fields(m->vsus[k]->slots, vsu_field_names));
      adapter["nubrim"].append(module);
    }
    root["adapter"].append(adapter);
  }
  std::ostringstream text;
  // The styled stream writer is the one whose layout the documents keep
  // (four blanks, members sorted by name); the library marks it deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledStreamWriter writer("    ");
#pragma GCC diagnostic pop
  writer.write(text, root);
  std::fputs(text.str().c_str(), out);
}

}  // namespace vlx_status
