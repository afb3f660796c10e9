// The device tree as one XML or one JSON document: every slot text under
// its field's name, nested as host, cluster, adapters, modules and storage
// units; a null slot gives nothing.
#pragma once

#include <cstdio>

#include "device_tree.h"

namespace vlx_status {

void print_xml_report(FILE *out, const device_tree *tree);
void print_json_report(FILE *out, const device_tree *tree);

}  // namespace vlx_status
