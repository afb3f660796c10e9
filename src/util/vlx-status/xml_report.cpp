/*
 * Builds the whole device tree as an XML document in memory, then prints it in one go. Adapters
 * sit beside the host element under the root, while modules and their vsus nest inside their
 * adapter.
 */
#include <tinyxml.h>

#include "document_reports.h"

namespace vlx_status {

namespace {

// One child element per present slot, in index order; the library escapes
// the texts.
template <size_t N>
void add_fields(TiXmlElement *parent, char *const *slots, const std::array<const char *, N> &names) {
  // N comes from the names alone, so slots must hold at least N pointers in the same order: with
  // slot 1 null, names 0 and 2 still get their own texts.
  for (size_t i = 0; i < N; ++i) {
    if (!slots[i]) continue;
    auto *field = new TiXmlElement(names[i]);
    // Linking passes ownership to the parent, so the document frees every node when it goes out of
    // scope.
    field->LinkEndChild(new TiXmlText(slots[i]));
    parent->LinkEndChild(field);
  }
}

}  // namespace

void print_xml_report(FILE *out, const device_tree *tree) {
  TiXmlDocument doc;
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  auto *root = new TiXmlElement("vlx-status");
  doc.LinkEndChild(root);
  auto *host = new TiXmlElement("host");
  root->LinkEndChild(host);
  add_fields(host, tree->host_slots, host_field_names);
  auto *cluster = new TiXmlElement("cluster");
  host->LinkEndChild(cluster);
  add_fields(cluster, tree->cluster_slots, cluster_field_names);
  for (uint16_t i = 0; i < tree->adapter_count; ++i) {
    const adapter_entry *a = tree->adapters[i];
    auto *adapter = new TiXmlElement("adapter");
    root->LinkEndChild(adapter);
    add_fields(adapter, a->slots, adapter_field_names);
    for (uint16_t j = 0; j < a->module_count; ++j) {
      const module_entry *m = a->modules[j];
      auto *module = new TiXmlElement("nubrim");
      adapter->LinkEndChild(module);
      add_fields(module, m->slots, nbm_field_names);
      for (uint16_t k = 0; k < m->vsu_count; ++k) {
        auto *vsu = new TiXmlElement("vsu");
        module->LinkEndChild(vsu);
        add_fields(vsu, m->vsus[k]->slots, vsu_field_names);
      }
    }
  }
  TiXmlPrinter printer;
  // Set before Accept, which formats the text as it visits the nodes.
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  doc.Accept(&printer);
  std::fputs(printer.CStr(), out);
}

}  // namespace vlx_status
