#!/usr/bin/env python3
"""Expands the management provider's table of device entry points.

Inputs: src/lib/vlx_mgmt_mzl/binding/mzl_entries.tsv (the 884 entry points in
binding order) and the device library's attribute data (--mzl-data, read
through mzl_gen.py), which gives the attribute members' ids and value types.

Outputs, into --out (the build tree, never the source tree):
  libmzl_interface.h     vlx::libmzl_interface: one typed pointer per row
  mzl_interface.h        vlx::mzl_interface: one pure operation per row
                         but mzl_is_driver_loaded
  mzl_defaults.h/.cpp    vlx::mzl_defaults: the neutral answer of each row
  mzl_libmzl.h/.cpp      mzl_libmzl over the bound record, libmzl_symbols
                         and vlx::mzl_get_mzl_interface
  mzl_forwarders.h/.cpp  the exported C forwarders, with the export table's
                         result types (the slots and back ends keep the
                         library's)
  mzl_api.h              vlx::mzl_api: the device API's operations
  mzl_signature_check.cpp  re-declares, after the device library's C header
                         only, every row that header has
  lib32vlxsmis.map       the provider's linker version script (with the
                         OS-storage library's names of --os-exports)
  lib32vlxsmis_exports.txt  the exported names, one a line (test data)
  mzl_entry_kinds.txt    name, forwarder kind, fallback and default class of
                         every row (test data)
  mzl_forwarder_cases.inc   one test case per forwarder (for the tests'
                         harness: a call with distinct arguments, the
                         arguments it must pass on, its kind and default)
  production_mzl_api_cases.inc  the same cases through production_mzl_api
  mzl_recording_backend.inc the operations of a test back end that records
                         each call and answers a fixed value of its type
  production_mzl_api.h/.cpp  (into --production-out) vlx::production_mzl_api,
                         the in-process device API over the forwarders
  scripted_mzl_api.h     (into --testing-out) vlx_testing::scripted_mzl_api,
                         the device API over the tests' scripted library
                         (vlx_mgmt_mzl/testing/scripted_api_core.h): each
                         operation answers by its kind

With --sdk-entries it expands src/lib/vlx_mgmt_mzl/sdk_backend/libvlx_entries.tsv
(the outside SDK's 86 entry points) alone, into
  libvlx_interface.h     vlx::libvlx_interface: one typed pointer per row
  libvlx_symbols.cpp     libvlx_symbols with each row's default
  libvlx_sdk.h           the entry points as C prototypes and row numbers
  libvlx_<variant>.map   export lists of the test stand-in's variants

With --sdk-attributes it expands src/lib/vlx_mgmt_mzl/sdk_backend/sdk_attributes.tsv
(sdk_attributes_gen.py) over the entry table, into
  sdk_attributes.inc/.cpp   the attribute overrides of vlx::mzl_libvlx
  sdk_attribute_cases.inc   one test case per row

Any count that differs from what the table promises stops the build.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mzl_gen  # noqa: E402  (the device library's attribute data reader)
import gen_output  # noqa: E402

ROWS = 884
ABSENT = 97
# Forwarder kinds; the counts add up to 883 with mzl_init and mzl_fini. The
# kind follows the exported result type: the getters of WIDE_GETTERS return
# 64 bits, every other getter 32 (the enumerations among them), and both
# kinds answer 0 unbound.
EXPECTED_KINDS = {'status': 99, 'u8': 459, 'u16': 17, 'u64': 59, 'float': 46, 'u32': 193,
                  'compare': 6, 'poll': 2, 'init': 1, 'fini': 1}
# The same rows by the device library's own result types, which its typed
# slots and the back ends keep: its attribute data holds the enumerations
# (31 of them) in 64 bits and the two geom_block_max_bytes getters in 32.
EXPECTED_LIBRARY_KINDS = {'u64': 90, 'u32': 162}
# The getters exported with a 64-bit result. A forwarder whose exported type
# differs from the library's converts value-preservingly: an enumeration
# keeps its low 32 bits (where its value lives), a 32-bit size is widened.
WIDE_GETTERS = frozenset((
    'mzl_bytecode_base_address', 'mzl_current_errors', 'mzl_current_info',
    'mzl_current_warnings', 'mzl_factory_size_bytes', 'mzl_first_use_ts',
    'mzl_formatted_min_required_sectors', 'mzl_geom_block_max_bytes',
    'mzl_geom_block_max_bytes_raw', 'mzl_groomer_high_water', 'mzl_groomer_low_water',
    'mzl_hw_failure_reason', 'mzl_in_use_physical_sectors', 'mzl_lifetime_ext_target_date',
    'mzl_max_overformat_size_bytes', 'mzl_max_physical_allowed_sectors',
    'mzl_min_physical_reserved_sectors', 'mzl_minimal_mode_reason', 'mzl_nand_module_mask',
    'mzl_nbm_capabilities', 'mzl_nbm_format_max_size_bytes',
    'mzl_nbm_format_pstore_reserved_bytes', 'mzl_nbm_format_size_bytes',
    'mzl_nbm_format_sparse_min_required_sectors', 'mzl_nbm_format_sparse_size_sectors',
    'mzl_numeric_id', 'mzl_origin_ts', 'mzl_packets_available', 'mzl_packets_max_physical',
    'mzl_packets_mfr_required', 'mzl_packets_read_only_threshold',
    'mzl_packets_write_reduced_threshold', 'mzl_physical_size_bytes',
    'mzl_prealloc_ram_required_mb', 'mzl_ram_available_kernel_bytes',
    'mzl_ram_available_physical_bytes', 'mzl_ram_available_virtual_bytes',
    'mzl_ram_total_physical_bytes', 'mzl_ram_total_virtual_bytes', 'mzl_ram_usage_current_bytes',
    'mzl_ram_usage_peak_bytes', 'mzl_sector_count', 'mzl_session_copied_bytes',
    'mzl_session_erased_bytes', 'mzl_session_masked_page_read_bytes',
    'mzl_session_masked_page_read_valid_bytes', 'mzl_session_read_ops',
    'mzl_session_read_zero_bytes', 'mzl_session_write_ops', 'mzl_shipped_capacity_bytes',
    'mzl_size_bytes', 'mzl_total_logical_bytes_read', 'mzl_total_logical_bytes_written',
    'mzl_total_physical_bytes_read', 'mzl_total_physical_bytes_written',
    'mzl_write_pwr_throttling_count', 'mzl_write_reg_update_accumulator',
    'mzl_write_reg_update_count', 'mzl_write_thermal_throttling_count'))
WIDE_COUNT = 59
EXPECTED_U8 = {'has': 390, 'cursor': 5, 'other': 64}
EXPECTED_FALLBACKS = {'init': 1, 'fini': 1, 'is_driver_loaded': 1, 'destroy': 1,
                      'presence': 384, 'getter': 384, 'compare': 6, 'none': 106}
# Default classes of vlx::mzl_defaults: status, 64-bit and floating point
# counted; the rest answer 0 or null.
EXPECTED_DEFAULTS = {'status': 100, 'u64': 59, 'float': 46}
CURSORS = ('mzl_bytecode_iterate', 'mzl_csr_nbm_iterate', 'mzl_nbm_iterate',
           'mzl_nand_module_iterate', 'mzl_vsu_iterate')
POLLS = ('mzl_op_is_running', 'mzl_op_get_progress_percent')
NOT_IMPLEMENTED = 18
LIBRARY_UNAVAILABLE = 21
VALUE_TYPES = {'uint8': 'uint8_t', 'uint16': 'uint16_t', 'uint32': 'uint32_t',
               'uint64': 'uint64_t', 'int64': 'int64_t', 'float': 'float',
               'string': 'const char*'}
# Where the two operations the table lacks sit in vlx::mzl_api.
CLUSTER_AFTER = 'mzl_vortel_trim_running'

errors = []


def fail(msg):
    errors.append(msg)


def report_errors():
    """Prints the failures, one a line, on standard error; whether there were any."""
    for msg in errors:
        print(f'mzl_binding_gen: {msg}', file=sys.stderr)
    return bool(errors)


def split_params(params):
    """[(type, name)] of a C parameter list."""
    if params == 'void':
        return []
    out = []
    for p in params.split(','):
        p = p.strip()
        cut = max(p.rfind('*'), p.rfind(' '))
        out.append((p[:cut + 1].strip(), p[cut + 1:].strip()))
    return out


def read_members(data_dir):
    """Attribute members of the device library: name -> (role, id, C type)."""
    kinds = mzl_gen.read_kinds(os.path.join(data_dir, 'kinds.txt'))
    rows = mzl_gen.read_fields(os.path.join(data_dir, 'fields.txt'), {k['name'] for k in kinds})
    if mzl_gen.errors:
        for e in mzl_gen.errors:
            fail(f'attribute data: {e}')
        return {}
    members = {}
    for r in rows:
        get, has, sset = mzl_gen.member_names(r)
        if r['type'] not in VALUE_TYPES:
            continue
        ctype = VALUE_TYPES[r['type']]
        if get:
            members[get] = ('get', r['id'], ctype)
        if has:
            members[has] = ('has', r['id'], ctype)
        if sset:
            members[sset] = ('set', r['id'], ctype)
    return members


def library_exports(data_dir, members):
    names = set(members)
    with open(os.path.join(data_dir, 'exports.txt'), encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                names.add(line)
    return names


def tsv_rows(path, columns):
    """(where, cells) of each row of a tab-separated file, blank and '#' lines
    passed over; a row with another number of cells fails and is passed over."""
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            cols = line.split('\t')
            where = f'{path}:{n}'
            if len(cols) != columns:
                fail(f'{where}: expected {columns} tab-separated columns')
                continue
            yield where, cols


def read_entries(path, members):
    entries = []
    seen = set()
    for where, cols in tsv_rows(path, 4):
        name, result, params, absent = cols
        if not name.startswith('mzl_'):
            fail(f'{where}: {name} is not an mzl_ name')
        if name in seen:
            fail(f'{where}: {name} given twice')
        seen.add(name)
        if absent not in ('absent', '-'):
            fail(f'{where}: absent column must be "absent" or "-"')
        e = dict(name=name, absent=absent == 'absent', where=where, id=None, role=None)
        if result == '=' and params == '=':
            if e['absent']:
                fail(f'{where}: an absent row has no attribute member to refer to')
                continue
            if name not in members:
                fail(f'{where}: {name} is not an attribute member of the device library')
                continue
            role, fid, ctype = members[name]
            e['role'], e['id'] = role, fid
            if role == 'get':
                e['result'], e['params'] = ctype, [('void*', 'handle'), ('vlx_error_t*', 'err')]
            elif role == 'has':
                e['result'], e['params'] = 'uint8_t', [('void*', 'handle'), ('vlx_error_t*', 'err')]
            else:
                e['result'] = 'vlx_error_code_t'
                e['params'] = [('void*', 'handle'), (ctype, 'value'), ('vlx_error_t*', 'err')]
        elif '=' in (result, params):
            fail(f'{where}: "=" stands for both the result and the parameters')
            continue
        else:
            if name in members:
                fail(f'{where}: {name} is an attribute member; write "=" and take it from the data')
            e['result'], e['params'] = result, split_params(params)
            for _, pn in e['params']:
                if pn in ('bound', 'table_'):
                    fail(f'{where}: parameter name {pn} is reserved for the generated code')
            if e['absent']:
                # Rows of attributes the library lacks: the role follows the name.
                if '_has_' in name:
                    e['role'] = 'has'
                elif '_set_' in name:
                    e['role'] = 'set'
                elif (name not in CURSORS and result not in ('vlx_error_code_t',)
                      and [t for t, _ in e['params']] == ['void*', 'vlx_error_t*']):
                    e['role'] = 'get'
        entries.append(e)
    return entries


INT64_TYPES = ('uint64_t', 'int64_t')


def export_result(e):
    """The result type of the exported forwarder: the library's, except for
    the getters whose width the export table fixes."""
    name, result = e['name'], e['result']
    if name in WIDE_GETTERS:
        return result if result in INT64_TYPES else 'uint64_t'
    if result in INT64_TYPES and e['role'] == 'get':
        return 'uint32_t'
    return result


def value_kind(result):
    if result == 'uint8_t':
        return 'u8'
    if result == 'uint16_t':
        return 'u16'
    if result in INT64_TYPES:
        return 'u64'
    if result == 'float':
        return 'float'
    return 'u32'


def classify(e):
    """Forwarder kind, fallback and default class of a row."""
    name = e['name']
    e['lib_result'] = e['result']
    e['export'] = export_result(e)
    result = e['export']
    if name == 'mzl_init':
        kind = 'init'
    elif name == 'mzl_fini':
        kind = 'fini'
    elif name == 'mzl_is_driver_loaded':
        kind = None
    elif name.startswith('mzl_compare_'):
        kind = 'compare'
    elif name in POLLS:
        kind = 'poll'
    elif result == 'vlx_error_code_t':
        kind = 'status'
    else:
        kind = value_kind(result)
    e['kind'] = kind
    e['lib_kind'] = value_kind(e['result']) if kind in ('u64', 'u32') else kind
    if kind == 'u8':
        e['u8'] = 'has' if '_has_' in name else 'cursor' if name in CURSORS else 'other'

    special = {'mzl_init': 'init', 'mzl_fini': 'fini', 'mzl_is_driver_loaded': 'is_driver_loaded',
               'mzl_destroy': 'destroy'}
    if name in special:
        fb = special[name]
    elif kind == 'compare':
        fb = 'compare'
    elif e['role'] == 'has':
        fb = 'presence'
    elif e['role'] == 'get':
        fb = 'getter'
    else:
        fb = 'none'
    e['fallback'] = fb

    if kind == 'fini' or kind is None:
        d = 'none'
    elif name in CURSORS or name == 'mzl_is_handle_open' or kind == 'poll':
        d = 'quiet_zero'
    elif kind == 'compare':
        d = 'one'
    elif kind in ('status', 'init'):
        d = 'status'
    elif kind == 'u64':
        d = 'u64'
    elif kind == 'float':
        d = 'float'
    else:
        d = 'zero'
    e['default'] = d


def check(entries, exports):
    if len(entries) != ROWS:
        fail(f'{len(entries)} rows, expected {ROWS}')
    absent = sum(e['absent'] for e in entries)
    if absent != ABSENT:
        fail(f'{absent} rows marked absent, expected {ABSENT}')
    counts = {}
    lib_counts = {}
    u8 = {}
    fallbacks = {}
    defaults = {}
    for e in entries:
        counts[e['kind']] = counts.get(e['kind'], 0) + 1
        lib_counts[e['lib_kind']] = lib_counts.get(e['lib_kind'], 0) + 1
        if e['name'] in WIDE_GETTERS and (e['role'] != 'get' or e['result'] not in
                                           INT64_TYPES + ('uint32_t',)):
            fail(f'{e["where"]}: {e["name"]} is a 64-bit export but not a numeric getter')
        if e['kind'] == 'u8':
            u8[e['u8']] = u8.get(e['u8'], 0) + 1
        fallbacks[e['fallback']] = fallbacks.get(e['fallback'], 0) + 1
        defaults[e['default']] = defaults.get(e['default'], 0) + 1
        # The name rules of the forwarder kinds must agree with the types.
        n = e['name']
        if '_has_' in n and e['result'] != 'uint8_t':
            fail(f'{e["where"]}: {n} has "_has_" but returns {e["result"]}')
        if (('_set_' in n or '_create' in n) and '_has_' not in n
                and n != 'mzl_nbm_format_create_pstore' and e['result'] != 'vlx_error_code_t'):
            fail(f'{e["where"]}: {n} is a setter or creator but returns {e["result"]}')
        if e['kind'] == 'compare' and e['result'] != 'int':
            fail(f'{e["where"]}: comparison {n} must return int')
        if e['fallback'] == 'none' and not (e['kind'] == 'status' or n in CURSORS
                                           or n == 'mzl_is_handle_open' or e['kind'] == 'poll'):
            fail(f'{e["where"]}: {n} has no fallback and no null-slot answer')
        has_err = bool(e['params']) and e['params'][-1][0] == 'vlx_error_t*'
        if e['kind'] not in ('compare', 'poll', 'fini', None) and not has_err:
            fail(f'{e["where"]}: {n} takes no error record last')
        if e['absent'] and n in exports:
            fail(f'{e["where"]}: {n} is marked absent but the device library exports it')
    counts.pop(None, None)
    for k, want in EXPECTED_KINDS.items():
        if counts.get(k, 0) != want:
            fail(f'{counts.get(k, 0)} forwarders of kind {k}, expected {want}')
    for k, want in EXPECTED_LIBRARY_KINDS.items():
        if lib_counts.get(k, 0) != want:
            fail(f'{lib_counts.get(k, 0)} rows of library kind {k}, expected {want}')
    if len(WIDE_GETTERS) != WIDE_COUNT:
        fail(f'{len(WIDE_GETTERS)} 64-bit exports listed, expected {WIDE_COUNT}')
    missing = sorted(WIDE_GETTERS - {e['name'] for e in entries})
    if missing:
        fail(f'64-bit exports without a row: {", ".join(missing)}')
    for k, want in EXPECTED_U8.items():
        if u8.get(k, 0) != want:
            fail(f'{u8.get(k, 0)} 8-bit forwarders of the {k} group, expected {want}')
    for k, want in EXPECTED_FALLBACKS.items():
        if fallbacks.get(k, 0) != want:
            fail(f'{fallbacks.get(k, 0)} rows with fallback {k}, expected {want}')
    for k, want in EXPECTED_DEFAULTS.items():
        if defaults.get(k, 0) != want:
            fail(f'{defaults.get(k, 0)} defaults of class {k}, expected {want}')
    names = [e['name'] for e in entries]
    if CLUSTER_AFTER not in names:
        fail(f'{CLUSTER_AFTER} missing: the cluster-master operations follow it')


# ---------------------------------------------------------------- emitters

BANNER = ('// Generated by scripts/gen/mzl_binding_gen.py from '
          'src/lib/vlx_mgmt_mzl/binding/mzl_entries.tsv; do not edit.\n')


def decl(e, with_names=True):
    if not e['params']:
        return 'void'
    return ', '.join(f'{t} {n}' if with_names else t for t, n in e['params'])


def args(e):
    return ', '.join(n for _, n in e['params'])


def err_arg(e):
    return e['params'][-1][1]


def zero(result):
    return {'float': '0.0f', 'const char*': 'nullptr'}.get(result, '0')


def fallback_expr(e):
    fb = e['fallback']
    if fb == 'none':
        return 'nullptr'
    fn = {'init': 'mzl_fallback_init', 'fini': 'mzl_fallback_fini',
          'is_driver_loaded': 'mzl_fallback_is_driver_loaded', 'destroy': 'mzl_fallback_destroy',
          'presence': 'mzl_fallback_not_implemented_zero', 'compare': 'mzl_fallback_zero',
          'getter': f'mzl_fallback_not_implemented<{e["result"]}>'}[fb]
    # The slot's own type: a fallback of another type fails to compile here.
    return f'reinterpret_cast<void*>(static_cast<{e["name"]}_fn>(&{fn}))'


def emit_libmzl_interface(entries):
    out = [BANNER, '#pragma once\n\n#include <stdint.h>\n\n#include "vlx_mgmt/common/vlx_error.h"\n\n',
           '// Function types of the device library\'s entry points.\n']
    for e in entries:
        out.append(f'using {e["name"]}_fn = {e["result"]} (*)({decl(e, False)});\n')
    out.append('\nnamespace vlx {\n\n'
               '// The bound entry points of libmzl.so, one per row of libmzl_symbols and\n'
               '// in its order. Each member is typed as the library\'s C function.\n'
               'struct libmzl_interface {\n')
    for e in entries:
        out.append(f'  {e["name"]}_fn {e["name"]};\n')
    out.append('};\n\n')
    out.append(f'inline constexpr uint32_t libmzl_row_count = {len(entries)};\n\n}}  // namespace vlx\n')
    return ''.join(out)


def ops(entries):
    return [e for e in entries if e['kind'] is not None]


def emit_mzl_interface(entries):
    out = [BANNER, '#pragma once\n\n#include <stdint.h>\n\n#include "vlx_mgmt/common/vlx_error.h"\n\n',
           'namespace vlx {\n\n'
           '// The provider\'s device interface: one operation per device entry point\n'
           '// (all but mzl_is_driver_loaded), in binding order, each with the C\n'
           '// function\'s own parameters and result.\n'
           'class mzl_interface {\n public:\n  virtual ~mzl_interface() = default;\n\n']
    for e in ops(entries):
        out.append(f'  virtual {e["result"]} {e["name"]}({decl(e)}) = 0;\n')
    out.append('};\n\n}  // namespace vlx\n')
    return ''.join(out)


def emit_defaults(entries):
    h = [BANNER, '#pragma once\n\n#include "vlx_mgmt_mzl/generated/mzl_interface.h"\n\n',
         'namespace vlx {\n\n'
         '// The neutral answer of every entry point, so that a back end derived from\n'
         '// it overrides only what it serves: error 18 and a zero value, except\n'
         '// the cursors, the open test and the polls (0, record untouched), the\n'
         '// comparisons (1) and mzl_fini (nothing).\n'
         'class mzl_defaults : public mzl_interface {\n public:\n']
    c = [BANNER, '#include "vlx_mgmt_mzl/generated/mzl_defaults.h"\n\n',
         'namespace vlx {\n\nnamespace {\nconstexpr vlx_error_code_t kNotImplemented = %d;\n}  // namespace\n\n'
         % NOT_IMPLEMENTED]
    for e in ops(entries):
        h.append(f'  {e["result"]} {e["name"]}({decl(e)}) override;\n')
        sig = f'{e["result"]} mzl_defaults::{e["name"]}({decl(e)})'
        d = e['default']
        if d == 'none':
            body = ''
        elif d == 'quiet_zero':
            body = '  return 0;\n'
        elif d == 'one':
            body = '  return 1;\n'
        elif d == 'status':
            body = f'  return set_error(kNotImplemented, {err_arg(e)});\n'
        else:
            body = f'  set_error(kNotImplemented, {err_arg(e)});\n  return {zero(e["result"])};\n'
        c.append(f'{sig} {{\n{body}}}\n\n')
    h.append('};\n\n}  // namespace vlx\n')
    c.append('}  // namespace vlx\n')
    return ''.join(h), ''.join(c)


def emit_libmzl(entries):
    h = [BANNER, '#pragma once\n\n#include "vlx_mgmt/common/shared_library.h"\n'
         '#include "vlx_mgmt_mzl/generated/libmzl_interface.h"\n'
         '#include "vlx_mgmt_mzl/generated/mzl_interface.h"\n\n',
         '// The back end over libmzl.so: each operation calls the bound entry point\n'
         '// of its row. Rows without a fallback answer for a name the library\n'
         '// lacks; mzl_init, mzl_fini and mzl_destroy test their slots too.\n'
         'class mzl_libmzl : public vlx::mzl_interface {\n public:\n'
         '  // Takes one reference on the bound library; throws std::exception when\n'
         '  // it cannot be loaded.\n'
         '  mzl_libmzl();\n  ~mzl_libmzl() override;\n'
         '  mzl_libmzl(const mzl_libmzl&) = delete;\n  mzl_libmzl& operator=(const mzl_libmzl&) = delete;\n\n']
    c = [BANNER, '#include "vlx_mgmt_mzl/generated/mzl_libmzl.h"\n\n#include <exception>\n#include <new>\n\n',
         'namespace vlx {\nlibmzl_interface libmzl_table;\n}  // namespace vlx\n\n'
         'symbol_info libmzl_symbols[] = {\n']
    for e in entries:
        c.append(f'    {{"{e["name"]}", reinterpret_cast<void**>(&vlx::libmzl_table.{e["name"]}),\n'
                 f'     {fallback_expr(e)}}},\n')
    c.append('};\nconst uint32_t libmzl_symbol_count = sizeof libmzl_symbols / sizeof libmzl_symbols[0];\n'
             f'static_assert(sizeof libmzl_symbols / sizeof libmzl_symbols[0] == {ROWS});\n\n')
    c.append('namespace {\n'
             f'constexpr vlx_error_code_t kNotImplemented = {NOT_IMPLEMENTED};\n'
             f'constexpr vlx_error_code_t kLibraryUnavailable = {LIBRARY_UNAVAILABLE};\n'
             '}  // namespace\n\n'
             'mzl_libmzl::mzl_libmzl() : table_(vlx::acquire_libmzl()) {\n'
             '  if (table_ == nullptr) throw std::exception();\n}\n\n'
             'mzl_libmzl::~mzl_libmzl() { vlx::release_libmzl(&table_); }\n\n')
    for e in ops(entries):
        h.append(f'  {e["result"]} {e["name"]}({decl(e)}) override;\n')
        n = e['name']
        call = f'table_->{n}({args(e)})'
        sig = f'{e["result"]} mzl_libmzl::{n}({decl(e)})'
        if n == 'mzl_init':
            body = (f'  if (table_->{n} == nullptr) return set_error(kLibraryUnavailable, {err_arg(e)});\n'
                    f'  return {call};\n')
        elif n == 'mzl_fini':
            body = f'  if (table_->{n} != nullptr) {call};\n'
        elif e['fallback'] != 'none' and n != 'mzl_destroy':
            body = f'  return {call};\n'
        elif e['kind'] == 'status':
            body = (f'  if (table_->{n} == nullptr) return set_error(kNotImplemented, {err_arg(e)});\n'
                    f'  return {call};\n')
        elif e['kind'] == 'poll':
            body = f'  if (table_->{n} == nullptr) return 0;\n  return {call};\n'
        else:  # the cursors and the open test
            body = (f'  if (table_->{n} == nullptr) {{\n    set_error(kNotImplemented, {err_arg(e)});\n'
                    f'    return 0;\n  }}\n  return {call};\n')
        c.append(f'{sig} {{\n{body}}}\n\n')
    h.append('\n private:\n  vlx::libmzl_interface* table_;\n};\n\n'
             'namespace vlx {\n'
             '// A new back end over libmzl.so, owned by the caller; null when the\n'
             '// library cannot be loaded or memory runs out.\n'
             'mzl_interface* mzl_get_mzl_interface();\n}  // namespace vlx\n')
    c.append('namespace vlx {\n\nmzl_interface* mzl_get_mzl_interface() {\n'
             '  try {\n    return new mzl_libmzl();\n  } catch (const std::exception&) {\n'
             '    return nullptr;\n  }\n}\n\n}  // namespace vlx\n')
    return ''.join(h), ''.join(c)


def emit_forwarders(entries):
    c = [BANNER, '#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"\n\n'
         '#include "vlx_mgmt_mzl/binding/mzl_binding.h"\n\n',
         'namespace {\n'
         f'constexpr vlx_error_code_t kNotImplemented = {NOT_IMPLEMENTED};\n'
         '}  // namespace\n\n'
         '// Each forwarder calls the bound back end\'s operation of its name with\n'
         '// its arguments unchanged and returns its result in the exported type\n'
         '// (an enumeration\'s low 32 bits, a 32-bit size widened), or answers as\n'
         '// unbound: error 18 and a zero value, the comparisons and polls 0 with no\n'
         '// record. An exception from a back end is answered the same way, so none\n'
         '// leaves the C interface.\n'
         'extern "C" {\n\n']
    for e in ops(entries):
        n = e['name']
        if n in ('mzl_init', 'mzl_fini'):
            continue  # mzl_binding.cpp
        sig = f'VLX_MZL_EXPORT {e["export"]} {n}({decl(e)})'
        call = f'bound->{n}({args(e)})'
        if e['export'] != e['result']:
            call = f'static_cast<{e["export"]}>({call})'
        if e['kind'] == 'status':
            unbound = f'return set_error(kNotImplemented, {err_arg(e)});'
        elif e['kind'] in ('compare', 'poll'):
            unbound = 'return 0;'
        else:
            unbound = f'set_error(kNotImplemented, {err_arg(e)});\n  return {zero(e["export"])};'
        c.append(f'{sig} {{\n  if (vlx::mzl_interface* bound = vlx::mzl_bound_backend()) {{\n'
                 f'    try {{\n      return {call};\n    }} catch (...) {{\n    }}\n  }}\n'
                 f'  {unbound}\n}}\n\n')
    c.append('}  // extern "C"\n')
    return ''.join(c)


def emit_forwarders_h(entries):
    out = [BANNER, '#pragma once\n\n#include <stdint.h>\n\n#include "vlx_mgmt/common/vlx_error.h"\n\n',
           '// The provider\'s exported device entry points, in binding order.\n'
           '#ifdef __cplusplus\nextern "C" {\n#endif\n']
    for e in ops(entries):
        out.append(f'__attribute__((visibility("default"))) {e["export"]} {e["name"]}({decl(e)});\n')
    out.append('#ifdef __cplusplus\n}  // extern "C"\n#endif\n')
    return ''.join(out)


def api_name(n):
    return n[len('mzl_'):]


def emit_api(entries):
    out = [BANNER, '#pragma once\n\n#include <stdint.h>\n\n#include "vlx_mgmt_mzl/api.h"\n\n',
           'namespace vlx {\n\n'
           '// The device API: one operation per device entry point, in binding order\n'
           '// and named without "mzl_"; mzl_init, mzl_fini and mzl_destroy are the\n'
           '// inherited init, fini and destroy, and mzl_is_driver_loaded has none.\n'
           '// Handles are untyped pointers.\n'
           'class mzl_api : public api {\n public:\n']
    for e in ops(entries):
        n = e['name']
        if n in ('mzl_init', 'mzl_fini', 'mzl_destroy'):
            continue
        out.append(f'  virtual {e["result"]} {api_name(n)}({decl(e)}) = 0;\n')
        if n == CLUSTER_AFTER:
            out.append('  virtual uint8_t has_is_cluster_master(void* handle, vlx_error_t* err) = 0;\n'
                       '  virtual uint8_t is_cluster_master(void* handle, vlx_error_t* err) = 0;\n')
    out.append('};\n\n}  // namespace vlx\n')
    return ''.join(out)


def emit_production(entries):
    """vlx::production_mzl_api: each member one call of the exported entry
    point of its name, arguments and result unchanged; the cluster role,
    the constructor and the OS-storage API are hand-written beside it."""
    h = [BANNER, '#pragma once\n\n#include <stdint.h>\n\n#include <atomic>\n\n'
         '#include <boost/shared_ptr.hpp>\n\n'
         '#include "vlx_mgmt_mzl/generated/mzl_api.h"\n#include "vlx_mgmt_mzl/mzl_os_api.h"\n\n',
         'namespace vlx {\n\n'
         '// The in-process device API: every operation calls the provider\'s exported\n'
         '// entry point of its name with its arguments unchanged and returns its\n'
         '// result unchanged. The host\'s cluster role comes from the OS-storage API\n'
         '// (its own production one when none is given). Construction calls\n'
         '// nothing, and the destructor does not call fini.\n'
         'class production_mzl_api final : public mzl_api {\n public:\n'
         '  explicit production_mzl_api(boost::shared_ptr<mzl_os_api> os_api = {});\n'
         '  ~production_mzl_api() override;\n\n'
         '  int get_api_type() override { return 0; }\n'
         '  // The access code is passed on as it is and never logged.\n'
         '  vlx_error_code_t init(void* access, vlx_error_t* err) override;\n'
         '  void fini() override;\n'
         '  vlx_error_code_t destroy(void** handle, vlx_error_t* err) override;\n']
    c = [BANNER, '#include "vlx_mgmt_mzl/binding/production_mzl_api.h"\n\n'
         '#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"\n\nnamespace vlx {\n\n'
         'vlx_error_code_t production_mzl_api::init(void* access, vlx_error_t* err) {\n'
         '  return ::mzl_init(reinterpret_cast<uintptr_t>(access), err);\n}\n\n'
         'void production_mzl_api::fini() { ::mzl_fini(); }\n\n'
         'vlx_error_code_t production_mzl_api::destroy(void** handle, vlx_error_t* err) {\n'
         '  return ::mzl_destroy(handle, err);\n}\n']
    for e in ops(entries):
        n = e['name']
        if n in ('mzl_init', 'mzl_fini', 'mzl_destroy'):
            continue
        m = api_name(n)
        h.append(f'  {e["result"]} {m}({decl(e)}) override;\n')
        call = f'::{n}({args(e)})'
        if e['export'] != e['result']:
            call = f'static_cast<{e["result"]}>({call})'
        c.append(f'\n{e["result"]} production_mzl_api::{m}({decl(e)}) {{\n  return {call};\n}}\n')
        if n == CLUSTER_AFTER:
            h.append('  // 1: master, 2: member, 0: none, each answered and kept for\n'
                     '  // is_cluster_master; any other answer is false and forgets the role.\n'
                     '  uint8_t has_is_cluster_master(void* handle, vlx_error_t* err) override;\n'
                     '  // The role the last has_is_cluster_master found; without one, false\n'
                     '  // and error 11.\n'
                     '  uint8_t is_cluster_master(void* handle, vlx_error_t* err) override;\n')
    h.append('\n private:\n  boost::shared_ptr<mzl_os_api> os_api_;\n'
             '  // The cluster role kept by has_is_cluster_master: -1 unknown, else 0 or 1.\n'
             '  std::atomic<int> cluster_master_{-1};\n};\n\n}  // namespace vlx\n')
    c.append('\n}  // namespace vlx\n')
    return ''.join(h), ''.join(c)


def emit_signature_check(entries, exports):
    out = [BANNER,
           '// Compiled against the device library\'s C header alone: every entry point\n'
           '// that the header declares is declared again as the provider binds it, so\n'
           '// a row unlike the library\'s function stops the build.\n'
           '#include "mzl/handles/generated/mzl_api.h"\n\nextern "C" {\n']
    count = 0
    for e in entries:
        if e['name'] in exports:
            out.append(f'{e["result"]} {e["name"]}({decl(e)});\n')
            count += 1
    out.append('}\n')
    return ''.join(out), count


def case_args(e):
    """The arguments a forwarding case calls an operation with, and the bits
    it expects each to arrive as: the error record as it is, every other
    parameter the case's numbered argument of its type."""
    call_args = []
    expect = []
    i = 0
    for t, pn in e['params']:
        if t == 'vlx_error_t*' and pn == 'err':
            call_args.append('err')
            expect.append('fwd_test::bits(err)')
        else:
            call_args.append(f'fwd_test::arg<{t}>({i})')
            expect.append(f'fwd_test::bits(fwd_test::arg<{t}>({i}))')
            i += 1
    return call_args, expect


def emit_test_cases(entries):
    cases = [BANNER]
    rec = [BANNER]
    for e in ops(entries):
        n = e['name']
        call_args, expect = case_args(e)
        recorded = ', '.join(f'fwd_test::bits({pn})' for _, pn in e['params'])
        if e['result'] == 'void':
            rec.append(f'void {n}({decl(e)}) override {{ record("{n}", {{{recorded}}}); }}\n')
        else:
            rec.append(f'{e["result"]} {n}({decl(e)}) override {{\n'
                       f'  record("{n}", {{{recorded}}});\n'
                       f'  return fwd_test::answer<{e["result"]}>();\n}}\n')
        if n in ('mzl_init', 'mzl_fini'):
            continue
        answer = f'fwd_test::bits(static_cast<{e["export"]}>(fwd_test::answer<{e["result"]}>()))'
        cases.append(f'{{"{n}", "{e["kind"]}", "{e["default"]}",\n'
                     f' [](vlx_error_t* err) {{ return fwd_test::bits({n}({", ".join(call_args)})); }},\n'
                     f' [](vlx_error_t* err) {{ return std::vector<uint64_t>{{{", ".join(expect)}}}; }},\n'
                     f' {answer},\n [] {{ return {answer}; }}}},\n')
    return ''.join(cases), ''.join(rec)


def emit_production_cases(entries):
    """One case per member of production_mzl_api, in the forwarder cases'
    form; the call goes through prod_test::api(), which the test defines."""
    cases = [BANNER]
    for e in ops(entries):
        n = e['name']
        if n in ('mzl_init', 'mzl_fini'):
            continue
        call_args, expect = case_args(e)
        answer = (f'static_cast<{e["result"]}>(static_cast<{e["export"]}>('
                  f'fwd_test::answer<{e["result"]}>()))')
        cases.append(f'{{"{n}", "{e["kind"]}", "{e["default"]}",\n'
                     f' [](vlx_error_t* err) {{ return fwd_test::bits(prod_test::api().{api_name(n)}('
                     f'{", ".join(call_args)})); }},\n'
                     f' [](vlx_error_t* err) {{ return std::vector<uint64_t>{{{", ".join(expect)}}}; }},\n'
                     f' fwd_test::bits({answer}),\n [] {{ return fwd_test::bits({answer}); }}}},\n')
    return ''.join(cases)


def scripted_body(e):
    """The body of one scripted_mzl_api operation: its answer by kind."""
    n = api_name(e['name'])
    ps = e['params']
    types = [t for t, _ in ps]
    err = ps[-1][1] if ps and ps[-1][0] == 'vlx_error_t*' else 'nullptr'
    handle = next((pn for t, pn in ps if t == 'void*'), 'nullptr')
    if e['kind'] == 'compare':
        return f'return answer_compare("{n}", {ps[0][1]}, {ps[1][1]});'
    if e['kind'] == 'poll':
        running = 'true' if e['name'] == 'mzl_op_is_running' else 'false'
        return f'return answer_poll("{n}", {ps[0][1]}, {running});'
    if e['name'] in CURSORS:
        parent = ps[0][1] if types[0] == 'void*' else 'nullptr'
        cursor = next(pn for t, pn in ps if t == 'void**')
        return f'return answer_iterate("{n}", {parent}, {cursor}, free_previous, {err});'
    if e['name'] == 'mzl_persistent_paths':
        return f'return answer_paths({ps[0][1]}, {ps[1][1]}, {ps[2][1]}, {err});'
    if e['name'] == 'mzl_op_wait_for_result':
        return f'return answer_wait({ps[0][1]}, {err});'
    if e['result'] == 'vlx_error_code_t':
        out = next((pn for t, pn in ps if t == 'void**'), None)
        if out is not None:
            return f'return answer_create("{n}", {handle}, {out}, {err});'
        values = [(t, pn) for t, pn in ps if t not in ('void*', 'vlx_error_t*')]
        if '_set_' in e['name'] and len(values) == 1:
            return f'return answer_set("{n}", {handle}, {values[0][1]}, {err});'
        return f'return answer_status("{n}", {handle}, {err});'
    if e.get('u8') == 'has':
        return f'return answer_has("{n}", {handle}, {err});'
    return f'return answer_value<{e["result"]}>("{n}", {handle}, {err});'


def emit_scripted(entries):
    out = [BANNER, '#pragma once\n\n#include <stdint.h>\n\n'
           '#include "vlx_mgmt_mzl/generated/mzl_api.h"\n'
           '#include "vlx_mgmt_mzl/testing/scripted_api_core.h"\n\n',
           'namespace vlx_testing {\n\n'
           '// The device API over the scripted library: presence tests answer the\n'
           '// object\'s has_ entry (absent: false), getters its value entry (absent: 0\n'
           '// or null), setters record the value, creators and iterators hand out\n'
           '// handles of the scripted objects, and every call is logged by its name.\n'
           'class scripted_mzl_api : public vlx::mzl_api, public scripted_api_core {\n public:\n'
           '  int get_api_type() override { return 0; }\n'
           '  vlx_error_code_t init(void* access, vlx_error_t* err) override {\n'
           '    return answer_status("init", nullptr, err);\n  }\n'
           '  void fini() override {}\n'
           '  vlx_error_code_t destroy(void** handle, vlx_error_t* err) override {\n'
           '    return answer_destroy(handle, err);\n  }\n']
    extra = {CLUSTER_AFTER: [
        dict(name='mzl_has_is_cluster_master', result='uint8_t', kind='u8', u8='has',
             params=[('void*', 'handle'), ('vlx_error_t*', 'err')]),
        dict(name='mzl_is_cluster_master', result='uint8_t', kind='u8', u8='other',
             params=[('void*', 'handle'), ('vlx_error_t*', 'err')])]}
    for e in ops(entries):
        if e['name'] in ('mzl_init', 'mzl_fini', 'mzl_destroy'):
            continue
        for x in [e] + extra.get(e['name'], []):
            out.append(f'  {x["result"]} {api_name(x["name"])}({decl(x)}) override {{\n'
                       f'    {scripted_body(x)}\n  }}\n')
    out.append('};\n\n}  // namespace vlx_testing\n')
    return ''.join(out)


# ------------------------------------------------------ the outside SDK

SDK_ROWS = 86
# The answers of a name the SDK lacks, and how many rows give each.
SDK_DEFAULTS = {'4': 57, 'none': 6, '-1': 2, '0': 1, '1': 1, '6': 1, '7': 1, '8': 4, '9': 1,
                '14': 1, '{15, 0}': 1, '{14}': 1, '{7}': 2, '{6, 0, 0, 0, 0}': 1, '{7, 0}': 1,
                'plain': 5}
SDK_INFO_CALLS = 49  # the vlx_quillon_get_* rows, each answering 4
SDK_CORE = ('vlx_sdk_init', 'vlx_sdk_fini', 'vlx_get_sdk_api_version')
SDK_BANNER = ('// Generated by scripts/gen/mzl_binding_gen.py from '
              'src/lib/vlx_mgmt_mzl/sdk_backend/libvlx_entries.tsv; do not edit.\n')


def read_sdk_entries(path):
    entries = []
    seen = set()
    for where, cols in tsv_rows(path, 4):
        name, result, params, default = cols
        if name in seen:
            fail(f'{where}: {name} given twice')
        seen.add(name)
        if default not in SDK_DEFAULTS:
            fail(f'{where}: {name}: "{default}" is not an answer the SDK gives')
            continue
        if default == 'plain' and not name.endswith('2'):
            fail(f'{where}: {name}: only an extended operation (a name ending in 2) '
                 'falls back to its plain form')
        if name.endswith('2') and default != 'plain':
            fail(f'{where}: {name}: an extended operation falls back to its plain form')
        if default == 'none' and result != 'void':
            fail(f'{where}: {name}: "none" is the default of a call without result')
        if default.startswith('{') and not result.endswith('_status_record'):
            fail(f'{where}: {name}: a status record default needs a status record result')
        if default not in ('none', 'plain') and not default.startswith('{') and (
                result == 'void' or result.endswith('_record')):
            fail(f'{where}: {name}: a status number needs an integer result')
        entries.append(dict(name=name, result=result, params=split_params(params),
                            default=default, where=where))
    return entries


def check_sdk(entries):
    if len(entries) != SDK_ROWS:
        fail(f'{len(entries)} SDK rows, expected {SDK_ROWS}')
    counts = {}
    for e in entries:
        counts[e['default']] = counts.get(e['default'], 0) + 1
    for d, want in SDK_DEFAULTS.items():
        if counts.get(d, 0) != want:
            fail(f'{counts.get(d, 0)} SDK rows answer {d}, expected {want}')
    info = [e for e in entries if e['name'].startswith('vlx_quillon_get_')]
    if len(info) != SDK_INFO_CALLS or any(e['default'] != '4' for e in info):
        fail(f'{len(info)} vlx_quillon_get_* rows, expected {SDK_INFO_CALLS} answering 4')
    names = [e['name'] for e in entries]
    for n in SDK_CORE:
        if n not in names:
            fail(f'{n} missing from the SDK rows')


def sdk_params(e):
    return decl(e) if e['params'] else 'void'


def emit_sdk(entries):
    files = {}
    h = [SDK_BANNER, '#pragma once\n\n#include <stdint.h>\n\n'
         '#include "vlx_mgmt_mzl/sdk_backend/vlx_sdk_abi.h"\n\n'
         '// Function types of the SDK\'s entry points.\n']
    for e in entries:
        h.append(f'using {e["name"]}_fn = {e["result"]} (*)({decl(e, False)});\n')
    h.append('\nnamespace vlx {\n\n'
             '// The bound entry points of libvlx.so, one per row of libvlx_symbols and\n'
             '// in its order: the library\'s own function or the row\'s default.\n'
             'struct libvlx_interface {\n')
    for e in entries:
        h.append(f'  {e["name"]}_fn {e["name"]};\n')
    h.append('};\n\n')
    h.append(f'inline constexpr uint32_t libvlx_row_count = {len(entries)};\n\n}}  // namespace vlx\n')
    files['libvlx_interface.h'] = ''.join(h)

    c = [SDK_BANNER, '#include "vlx_mgmt_mzl/sdk_backend/libvlx_loader.h"\n'
         '#include "vlx_mgmt_mzl/generated/libvlx_interface.h"\n'
         '#include "vlx_mgmt_mzl/sdk_backend/libvlx_plain_forms.h"\n\n'
         '// The answer of each entry point the library lacks.\n'
         'namespace {\n\n']
    for e in entries:
        d = e['default']
        if d == 'plain':
            continue
        unnamed = ', '.join(t for t, _ in e['params']) or 'void'
        if d == 'none':
            body = ''
        elif d.startswith('{'):
            body = f'  return {e["result"]}{d};\n'
        else:
            body = f'  return static_cast<{e["result"]}>({d});\n'
        c.append(f'{e["result"]} default_{e["name"]}({unnamed}) {{\n{body}}}\n\n')
    c.append('}  // namespace\n\nnamespace vlx {\nlibvlx_interface libvlx_table;\n}  // namespace vlx\n\n'
             'symbol_info libvlx_symbols[] = {\n')
    for e in entries:
        fn = (f'&vlx::libvlx_plain_{e["name"][:-1]}' if e['default'] == 'plain'
              else f'&default_{e["name"]}')
        # The slot's own type: a default of another type fails to compile.
        c.append(f'    {{"{e["name"]}", reinterpret_cast<void**>(&vlx::libvlx_table.{e["name"]}),\n'
                 f'     reinterpret_cast<void*>(static_cast<{e["name"]}_fn>({fn}))}},\n')
    c.append('};\nconst uint32_t libvlx_symbol_count = sizeof libvlx_symbols / sizeof libvlx_symbols[0];\n'
             f'static_assert(sizeof libvlx_symbols / sizeof libvlx_symbols[0] == {SDK_ROWS});\n')
    files['libvlx_symbols.cpp'] = ''.join(c)

    p = [SDK_BANNER.replace('//', '/*', 1).rstrip('\n') + ' */\n',
         '#ifndef LIBVLX_SDK_H\n#define LIBVLX_SDK_H\n\n'
         '#include "vlx_mgmt_mzl/sdk_backend/vlx_sdk_abi.h"\n\n'
         '#ifdef __cplusplus\nextern "C" {\n#endif\n\n'
         '/* The SDK\'s entry points, as an implementation defines them. */\n']
    for e in entries:
        p.append(f'{e["result"]} {e["name"]}({sdk_params(e)});\n')
    p.append('\n/* Row numbers of the entry points, in binding order. */\nenum {\n')
    for i, e in enumerate(entries):
        p.append(f'  VLX_SDK_ENTRY_{e["name"]} = {i},\n')
    p.append(f'  VLX_SDK_ENTRY_COUNT = {len(entries)}\n}};\n\n'
             '#ifdef __cplusplus\n}\n#endif\n\n#endif\n')
    files['libvlx_sdk.h'] = ''.join(p)

    variants = {
        'full': [e['name'] for e in entries],
        'core': [e['name'] for e in entries if e['name'] in SDK_CORE],
        'plain': [e['name'] for e in entries if not e['name'].endswith('2')],
        'noinit': [e['name'] for e in entries if e['name'] != 'vlx_sdk_init'],
    }
    for v, names in variants.items():
        files[f'libvlx_{v}.map'] = ('{\n  global:\n' + ''.join(f'    {n};\n' for n in names)
                                    + '  local:\n    *;\n};\n')
    return files


def write_files(out, files):
    os.makedirs(out, exist_ok=True)
    for name, text in files.items():
        gen_output.write_if_changed(os.path.join(out, name), text)


def sdk_main(path, out):
    entries = read_sdk_entries(path)
    check_sdk(entries)
    if report_errors():
        return 1
    write_files(out, emit_sdk(entries))
    return 0


def sdk_attributes_main(a):
    """--sdk-attributes: the SDK back end's attribute table over the entry table."""
    import sdk_attributes_gen
    if not (a.entries and a.mzl_data and a.sdk_maps and a.enum_rows):
        print('mzl_binding_gen: --sdk-attributes needs --entries, --mzl-data, --sdk-maps '
              'and --enum-rows', file=sys.stderr)
        return 2
    members = read_members(a.mzl_data)
    entries = read_entries(a.entries, members)
    results = {e['name']: e['result'] for e in entries if 'result' in e}
    files = {}
    if not errors:
        files = sdk_attributes_gen.expand(a.sdk_attributes, a.sdk_maps, a.enum_rows, results, fail)
    if report_errors():
        return 1
    write_files(a.out, files)
    return 0


def rest_main(a):
    """--rest-rows: the device API's REST accessors over the entry table."""
    import mzl_rest_gen
    if not (a.entries and a.mzl_data):
        print('mzl_binding_gen: --rest-rows needs --entries and --mzl-data', file=sys.stderr)
        return 2
    members = read_members(a.mzl_data)
    entries = read_entries(a.entries, members)
    files = {}
    if not errors:
        files = mzl_rest_gen.expand(a.rest_rows, entries, fail)
    if a.os_rest_fields and not errors:
        os_rows = mzl_gen.os_read_fields(os.path.join(a.os_rest_data, 'fields.txt'))
        for e in mzl_gen.errors:
            fail(f'OS-storage data: {e}')
        data = {r['name']: r['type'] for r in os_rows if r['id'] != 0}
        files.update(mzl_rest_gen.expand_os(a.os_rest_fields, data, fail))
    if report_errors():
        return 1
    write_files(a.out, files)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--sdk-attributes',
                    help='the SDK back end\'s attribute table (with --entries, --mzl-data, '
                         '--sdk-maps and --enum-rows; expanded alone)')
    ap.add_argument('--rest-rows',
                    help='the REST treatments of the entry table (with --entries and '
                         '--mzl-data; expanded alone)')
    # With --rest-rows: the OS-storage attributes over REST and the
    # OS-storage field data they are checked against.
    ap.add_argument('--os-rest-fields')
    ap.add_argument('--os-rest-data')
    ap.add_argument('--sdk-maps')
    ap.add_argument('--enum-rows')
    ap.add_argument('--entries')
    ap.add_argument('--mzl-data')
    ap.add_argument('--sdk-entries', help='the outside SDK\'s entry table (expanded alone)')
    ap.add_argument('--out', required=True)
    ap.add_argument('--testing-out')
    # Where the in-process device API class goes (production_mzl_api.h/.cpp).
    ap.add_argument('--production-out')
    # The OS-storage library's exported names (mzl_gen.py --os-data), which
    # the provider exports beside the forwarders.
    ap.add_argument('--os-exports')
    a = ap.parse_args()
    if a.sdk_entries:
        return sdk_main(a.sdk_entries, a.out)
    if a.sdk_attributes:
        return sdk_attributes_main(a)
    if a.rest_rows:
        return rest_main(a)
    if not (a.entries and a.mzl_data):
        ap.error('--entries and --mzl-data are required')

    members = read_members(a.mzl_data)
    exports = library_exports(a.mzl_data, members) if members else set()
    entries = read_entries(a.entries, members)
    for e in entries:
        classify(e)
    check(entries, exports)
    if report_errors():
        return 1

    os.makedirs(a.out, exist_ok=True)
    files = {}
    files['libmzl_interface.h'] = emit_libmzl_interface(entries)
    files['mzl_interface.h'] = emit_mzl_interface(entries)
    files['mzl_defaults.h'], files['mzl_defaults.cpp'] = emit_defaults(entries)
    files['mzl_libmzl.h'], files['mzl_libmzl.cpp'] = emit_libmzl(entries)
    files['mzl_forwarders.cpp'] = emit_forwarders(entries)
    files['mzl_forwarders.h'] = emit_forwarders_h(entries)
    files['mzl_api.h'] = emit_api(entries)
    if a.production_out:
        prod_h, prod_cpp = emit_production(entries)
    files['mzl_signature_check.cpp'], _ = emit_signature_check(entries, exports)
    files['mzl_forwarder_cases.inc'], files['mzl_recording_backend.inc'] = emit_test_cases(entries)
    files['production_mzl_api_cases.inc'] = emit_production_cases(entries)
    exported = [e['name'] for e in ops(entries)] + ['libmzl_symbols']
    if a.os_exports:
        with open(a.os_exports, encoding='utf-8') as f:
            os_names = [line.strip() for line in f if line.strip()]
        clash = sorted(set(os_names) & set(exported))
        if clash or len(set(os_names)) != len(os_names):
            print(f'mzl_binding_gen: OS-storage names given twice or clashing: {clash}',
                  file=sys.stderr)
            return 1
        exported += os_names
    files['lib32vlxsmis.map'] = ('{\n  global:\n' + ''.join(f'    {n};\n' for n in exported)
                                 + '  local:\n    *;\n};\n')
    files['lib32vlxsmis_exports.txt'] = ''.join(f'{n}\n' for n in exported)
    files['mzl_entry_kinds.txt'] = ''.join(
        f'{e["name"]} {e["kind"] or "-"} {e["fallback"]} {e["default"]} '
        f'{"absent" if e["absent"] else "-"} {"lib" if e["name"] in exports else "-"}\n'
        for e in entries)
    paths = {name: os.path.join(a.out, name) for name in files}
    if a.production_out:
        os.makedirs(a.production_out, exist_ok=True)
        for name, text in (('production_mzl_api.h', prod_h), ('production_mzl_api.cpp', prod_cpp)):
            files[name] = text
            paths[name] = os.path.join(a.production_out, name)
    if a.testing_out:
        os.makedirs(a.testing_out, exist_ok=True)
        files['scripted_mzl_api.h'] = emit_scripted(entries)
        paths['scripted_mzl_api.h'] = os.path.join(a.testing_out, 'scripted_mzl_api.h')
    for name, text in files.items():
        gen_output.write_if_changed(paths[name], text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
