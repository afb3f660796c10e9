#!/usr/bin/env python3
"""Expands the device library's attribute table into its C interface.

Inputs (src/lib/mzl/handles/data): fields.txt (the 421 attribute rows with the
kinds and groups that carry them), kinds.txt (the 25 handle kinds with their
expected counts) and exports.txt (the hand-written exported entry points).

Outputs, into --out (the build tree, never the source tree):
  mzl_field_table.cpp   the field table
  mzl_types.h           handle kinds and the per-kind functions (internal)
  mzl_type_tables.cpp   per kind: id-to-group pairs and the six functions
  mzl_members.cpp       the getters, presence tests and setters
  mzl_api.h             the public C header
  libmzl.map            the linker version script of libmzl.so
  libmzl_exports.txt    the exported names, one a line (for the export test)

Any count that differs from what the data promises stops the build.

With --os-data DIR --os-out DIR it expands the OS-storage library's field
data instead (see os_main below).
"""
import argparse
import os
import sys

import gen_output

ROWS = 421
TYPES = {  # name: (code, C type, accessor suffix)
    'none': (0, None, None),
    'uint16': (1, 'uint16_t', 'uint16'),
    'uint64': (2, 'uint64_t', 'uint64'),
    'int64': (3, 'int64_t', 'int64'),
    'string': (4, 'const char *', 'string'),
    'uint32': (5, 'uint32_t', 'uint32'),
    'float': (6, 'float', 'float'),
    'uint8': (7, 'uint8_t', 'uint8'),
}
EXPECTED_TYPES = {'uint8': 88, 'uint16': 21, 'uint32': 104, 'uint64': 96, 'int64': 3,
                  'float': 46, 'string': 62, 'none': 1}
EXPECTED_PRIVATE = 134
EXPECTED_SHARED = 142
EXPECTED_GETTERS = 386
EXPECTED_PRESENCE = 386
EXPECTED_SETTERS = 51
EXPECTED_KINDS = 25
PER_TYPE = ('validate_handle', 'validate_field', 'convert_id_to_group', 'clear_group', 'init', 'fini')
# Kinds whose members carry the kind's name: mzl_<kind>_<name>.
PREFIXED = {'nbm_attach', 'nbm_detach', 'nbm_format', 'nbm_ioctl_lock', 'nbm_mel',
            'nbm_sure_erase', 'nbm_update', 'vsu_factory'}

errors = []


def fail(msg):
    errors.append(msg)


def data_lines(path):
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if line:
                yield n, line.split()


def read_kinds(path):
    kinds = []
    for n, w in data_lines(path):
        if len(w) != 7:
            fail(f'{path}:{n}: expected 7 columns')
            continue
        code, name = int(w[0]), w[1]
        kinds.append(dict(code=code, name=name, attrs=int(w[2]), private=int(w[3]),
                          groups=int(w[4]), highest=int(w[5]), setters=int(w[6])))
    if [k['code'] for k in kinds] != list(range(len(kinds))):
        fail('kinds.txt: codes must run from 0 without gaps')
    if len(kinds) != EXPECTED_KINDS:
        fail(f'kinds.txt: {len(kinds)} kinds, expected {EXPECTED_KINDS}')
    return kinds


def read_fields(path, kind_names):
    rows = []
    for n, w in data_lines(path):
        if len(w) != 6:
            fail(f'{path}:{n}: expected 6 columns')
            continue
        fid, name, typ, access, members, carried = w
        fid = int(fid)
        if typ not in TYPES:
            fail(f'{path}:{n}: unknown value type {typ}')
        if access not in ('pub', 'priv'):
            fail(f'{path}:{n}: access must be pub or priv')
        if members not in ('get', 'get+set', 'set', '-'):
            fail(f'{path}:{n}: unknown members {members}')
        groups = {}
        if carried != '-':
            for item in carried.split(','):
                kind, _, group = item.partition(':')
                if kind not in kind_names:
                    fail(f'{path}:{n}: unknown kind {kind}')
                    continue
                g = int(group) if group.isdigit() else 0
                if g == 0:
                    fail(f'{path}:{n}: attribute {fid} has group 0 on kind {kind}')
                if kind in groups:
                    fail(f'{path}:{n}: kind {kind} given twice')
                groups[kind] = g
        rows.append(dict(id=fid, name=None if name == '-' else name, type=typ,
                         private=access == 'priv', members=members, groups=groups))
    if [r['id'] for r in rows] != list(range(ROWS)):
        fail(f'fields.txt: ids must run from 0 to {ROWS - 1} without gaps')
    return rows


def member_names(row):
    """(getter, presence test, setter) names; None where the row has none."""
    if row['members'] == '-' or row['name'] is None:
        return None, None, None
    kinds = list(row['groups'])
    prefixed = [k for k in kinds if k in PREFIXED]
    if prefixed:
        if len(kinds) != 1:
            fail(f'attribute {row["id"]}: an operation kind shares it with {kinds}')
        pre = f'mzl_{prefixed[0]}_'
    else:
        pre = 'mzl_'
    name = row['name']
    get = f'{pre}{name}' if row['members'] in ('get', 'get+set') else None
    has = f'{pre}has_{name}' if get else None
    sset = f'{pre}set_{name}' if row['members'] in ('set', 'get+set') else None
    return get, has, sset


def check(rows, kinds):
    counts = {t: 0 for t in TYPES}
    for r in rows:
        counts[r['type']] += 1
    for t, want in EXPECTED_TYPES.items():
        if counts[t] != want:
            fail(f'{counts[t]} attributes of type {t}, expected {want}')
    private = sum(r['private'] for r in rows)
    if private != EXPECTED_PRIVATE:
        fail(f'{private} private attributes, expected {EXPECTED_PRIVATE}')
    shared = sum(len(r['groups']) > 1 for r in rows)
    if shared != EXPECTED_SHARED:
        fail(f'{shared} shared attributes, expected {EXPECTED_SHARED}')
    for r in rows:
        if r['id'] == 0:
            if r['groups'] or r['members'] != '-':
                fail('attribute 0 belongs to no kind and has no member')
            continue
        if not r['groups']:
            fail(f'attribute {r["id"]} belongs to no kind')
        if r['name'] is None and (r['members'] != '-' or r['type'] != 'uint8' or not r['private']):
            fail(f'attribute {r["id"]} has no name: it must be a private uint8 without members')
    for k in kinds:
        mine = [r for r in rows if k['name'] in r['groups']]
        groups = {r['groups'][k['name']] for r in mine}
        got = dict(attrs=len(mine), private=sum(r['private'] for r in mine), groups=len(groups),
                   highest=max(groups, default=0),
                   setters=sum(r['members'] in ('set', 'get+set') for r in mine))
        for key, value in got.items():
            if value != k[key]:
                fail(f'kind {k["name"]}: {value} {key}, expected {k[key]}')


def c_string(s):
    return 'nullptr' if s is None else '"' + s + '"'


def kind_set_name(kinds_of_row, kinds):
    codes = sorted(k['code'] for k in kinds if k['name'] in kinds_of_row)
    return 'kinds_' + '_'.join(str(c) for c in codes), codes


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--data')
    ap.add_argument('--out')
    # The OS-storage library's field data (see os_main), expanded instead.
    ap.add_argument('--os-data')
    ap.add_argument('--os-out')
    a = ap.parse_args()
    if a.os_data or a.os_out:
        if not (a.os_data and a.os_out):
            ap.error('--os-data and --os-out go together')
        os_main(a.os_data, a.os_out)
        return
    if not (a.data and a.out):
        ap.error('--data and --out are required')

    kinds = read_kinds(os.path.join(a.data, 'kinds.txt'))
    kind_names = [k['name'] for k in kinds]
    rows = read_fields(os.path.join(a.data, 'fields.txt'), set(kind_names))
    handwritten = [w[0] for _, w in data_lines(os.path.join(a.data, 'exports.txt'))]
    if not errors:
        check(rows, kinds)

    members = []  # (name, role, row)
    for r in rows:
        get, has, sset = member_names(r)
        for name, role in ((get, 'get'), (has, 'has'), (sset, 'set')):
            if name:
                members.append((name, role, r))
    n_get = sum(m[1] == 'get' for m in members)
    n_has = sum(m[1] == 'has' for m in members)
    n_set = sum(m[1] == 'set' for m in members)
    for got, want, what in ((n_get, EXPECTED_GETTERS, 'getters'), (n_has, EXPECTED_PRESENCE, 'presence tests'),
                            (n_set, EXPECTED_SETTERS, 'setters')):
        if got != want:
            fail(f'{got} {what}, expected {want}')
    per_type = [f'mzl_{k}_{f}' for k in kind_names for f in PER_TYPE]
    if len(per_type) != 150:
        fail(f'{len(per_type)} per-type functions, expected 150')
    seen = set()
    for name in [m[0] for m in members] + handwritten + per_type:
        if name in seen:
            fail(f'duplicate name {name}')
        seen.add(name)
    if errors:
        for e in errors:
            print(f'mzl_gen: {e}', file=sys.stderr)
        sys.exit(1)

    exported = sorted([m[0] for m in members] + handwritten)
    os.makedirs(a.out, exist_ok=True)
    banner = '// Generated by scripts/gen/mzl_gen.py from src/lib/mzl/handles/data; do not edit.\n'

    def write(name, text):
        with open(os.path.join(a.out, name), 'w', encoding='utf-8') as f:
            f.write(text)

    # Field table.
    out = [banner, '#include "mzl/handles/mzl_sdk_internal.h"\n\n',
           'extern "C" const mzl_sdk_field mzl_sdk_field_table[MZL_SDK_FIELD_COUNT] = {\n']
    for r in rows:
        # The rows without a name read "internal data", as every name the
        # library does not show.
        name = r['name'] if r['name'] is not None else 'internal data'
        out.append(f'    {{{c_string(name)}, {TYPES[r["type"]][0]}, {str(r["private"]).lower()}}},'
                   f'  // {r["id"]}\n')
    out.append('};\n')
    write('mzl_field_table.cpp', ''.join(out))

    # Kinds and per-type functions (internal header).
    out = [banner, '#pragma once\n\n#include "mzl/handles/mzl_sdk_internal.h"\n\n',
           'enum mzl_handle_type : uint64_t {\n']
    for k in kinds:
        out.append(f'  MZL_HANDLE_{k["name"].upper()} = {k["code"]},\n')
    out.append('};\n\nextern "C" {\n')
    for k in kinds:
        n = k['name']
        out.append(f'MZL_INTERNAL vlx_error_code_t mzl_{n}_validate_handle(mzl_handle_t handle, vlx_error_t *err);\n'
                   f'MZL_INTERNAL vlx_error_code_t mzl_{n}_validate_field(mzl_handle_t handle, uint32_t id, vlx_error_t *err);\n'
                   f'MZL_INTERNAL vlx_error_code_t mzl_{n}_convert_id_to_group(uint32_t id, uint16_t *group, vlx_error_t *err);\n'
                   f'MZL_INTERNAL vlx_error_code_t mzl_{n}_clear_group(mzl_handle_t handle, uint16_t group, vlx_error_t *err);\n'
                   f'MZL_INTERNAL vlx_error_code_t mzl_{n}_init(void);\n'
                   f'MZL_INTERNAL void mzl_{n}_fini(void);\n')
    out.append('}\n\nnamespace mzl {\n// Every kind, by code.\nMZL_INTERNAL extern const kind_desc *const kind_descs[];\n'
               '// The six functions of every kind, by code.\nstruct kind_functions {\n'
               '  vlx_error_code_t (*validate_handle)(mzl_handle_t, vlx_error_t *);\n'
               '  vlx_error_code_t (*validate_field)(mzl_handle_t, uint32_t, vlx_error_t *);\n'
               '  vlx_error_code_t (*convert_id_to_group)(uint32_t, uint16_t *, vlx_error_t *);\n'
               '  vlx_error_code_t (*clear_group)(mzl_handle_t, uint16_t, vlx_error_t *);\n'
               '  vlx_error_code_t (*init)(void);\n  void (*fini)(void);\n};\n'
               'MZL_INTERNAL extern const kind_functions kind_funcs[];\n'
               f'constexpr size_t kind_count = {len(kinds)};\n}}  // namespace mzl\n')
    write('mzl_types.h', ''.join(out))

    out = [banner, '#include "mzl/handles/generated/mzl_types.h"\n\nnamespace {\n\n']
    for k in kinds:
        n = k['name']
        pairs = [(r['id'], r['groups'][n]) for r in rows if n in r['groups']]
        out.append(f'const mzl::field_group {n}_pairs[] = {{\n')
        for i in range(0, len(pairs), 8):
            out.append('    ' + ' '.join(f'{{{fid}, {g}}},' for fid, g in pairs[i:i + 8]) + '\n')
        out.append('};\n')
        out.append(f'const mzl::kind_desc {n}_desc = {{{k["code"]}, "{n}", {n}_pairs, '
                   f'sizeof {n}_pairs / sizeof {n}_pairs[0], {k["highest"]}}};\n'
                   f'mzl::type_tables {n}_tables;\n\n')
    out.append('}  // namespace\n\nnamespace mzl {\nconst kind_desc *const kind_descs[] = {\n')
    for k in kinds:
        out.append(f'    &{k["name"]}_desc,\n')
    out.append('};\nconst kind_functions kind_funcs[] = {\n')
    for k in kinds:
        n = k['name']
        out.append(f'    {{mzl_{n}_validate_handle, mzl_{n}_validate_field, mzl_{n}_convert_id_to_group, '
                   f'mzl_{n}_clear_group, mzl_{n}_init, mzl_{n}_fini}},\n')
    out.append('};\n}  // namespace mzl\n\nextern "C" {\n\n')
    for k in kinds:
        n = k['name']
        out.append(
            f'vlx_error_code_t mzl_{n}_validate_handle(mzl_handle_t handle, vlx_error_t *err) {{\n'
            f'  return mzl::type_validate_handle({n}_desc, handle, err);\n}}\n'
            f'vlx_error_code_t mzl_{n}_validate_field(mzl_handle_t handle, uint32_t id, vlx_error_t *err) {{\n'
            f'  return mzl::type_validate_field({n}_tables, handle, id, err);\n}}\n'
            f'vlx_error_code_t mzl_{n}_convert_id_to_group(uint32_t id, uint16_t *group, vlx_error_t *err) {{\n'
            f'  return mzl::type_convert_id_to_group({n}_tables, id, group, err);\n}}\n'
            f'vlx_error_code_t mzl_{n}_clear_group(mzl_handle_t handle, uint16_t group, vlx_error_t *err) {{\n'
            f'  return mzl::type_clear_group({n}_tables, {n}_desc, handle, group, err);\n}}\n'
            f'vlx_error_code_t mzl_{n}_init(void) {{ return mzl::type_init({n}_tables, {n}_desc, mzl_{n}_fini); }}\n'
            f'void mzl_{n}_fini(void) {{ mzl::type_fini({n}_tables); }}\n\n')
    out.append('}  // extern "C"\n')
    write('mzl_type_tables.cpp', ''.join(out))

    # Members.
    sets = {}
    for r in rows:
        if len(r['groups']) > 1 and r['members'] != '-':
            name, codes = kind_set_name(r['groups'], kinds)
            sets[name] = codes
    out = [banner, '#include "mzl/handles/generated/mzl_api.h"\n#include "mzl/handles/generated/mzl_types.h"\n\n',
           'namespace {\n\n// Kind checks of the attributes that several kinds carry.\n']
    for name, codes in sorted(sets.items()):
        out.append(f'constexpr uint64_t {name}[] = {{{", ".join(str(c) for c in codes)}}};\n'
                   f'vlx_error_code_t {name}_validate_handle(mzl_handle_t handle, vlx_error_t *err) {{\n'
                   f'  return mzl::kinds_validate_handle({name}, {len(codes)}, handle, err);\n}}\n')
    out.append('\n}  // namespace\n\nextern "C" {\n\n')
    for name, role, r in members:
        ctype = TYPES[r['type']][1]
        acc = TYPES[r['type']][2]
        if len(r['groups']) > 1:
            kc = kind_set_name(r['groups'], kinds)[0] + '_validate_handle'
            fc = 'mzl::shared_validate_field'
        else:
            k = next(iter(r['groups']))
            kc, fc = f'mzl_{k}_validate_handle', f'mzl_{k}_validate_field'
        fid = r['id']
        if role == 'get':
            out.append(f'{ctype} {name}(mzl_handle_t handle, vlx_error_t *err) {{\n'
                       f'  return mzl_sdk_get_{acc}(handle, {fid}, err, {kc}, {fc});\n}}\n')
        elif role == 'has':
            out.append(f'uint8_t {name}(mzl_handle_t handle, vlx_error_t *err) {{\n'
                       f'  return mzl_sdk_has(handle, {fid}, err, {fc});\n}}\n')
        else:
            out.append(f'vlx_error_code_t {name}(mzl_handle_t handle, {ctype} value, vlx_error_t *err) {{\n'
                       f'  if (vlx_error_code_t r = {kc}(handle, err)) return r;\n'
                       f'  return mzl_sdk_set_{acc}(handle, {fid}, value, err, {kc}, {fc});\n}}\n')
    out.append('\n}  // extern "C"\n')
    write('mzl_members.cpp', ''.join(out))

    # Public header.
    out = [banner, '// The attribute functions of the device library: a getter, a presence\n'
           '// test and, where the attribute can be set, a setter per attribute.\n',
           '#pragma once\n\n#include "mzl/handles/mzl_os_storage.h"\n#include "mzl/handles/mzl_sdk.h"\n\n#ifdef __cplusplus\nextern "C" {\n#endif\n\n']
    for name, role, r in members:
        ctype = TYPES[r['type']][1]
        if role == 'get':
            out.append(f'MZL_EXPORT {ctype} {name}(mzl_handle_t handle, vlx_error_t *err);\n')
        elif role == 'has':
            out.append(f'MZL_EXPORT uint8_t {name}(mzl_handle_t handle, vlx_error_t *err);\n')
        else:
            out.append(f'MZL_EXPORT vlx_error_code_t {name}(mzl_handle_t handle, {ctype} value, vlx_error_t *err);\n')
    out.append('\n#ifdef __cplusplus\n}  // extern "C"\n#endif\n')
    write('mzl_api.h', ''.join(out))

    write('libmzl.map', '# Generated by scripts/gen/mzl_gen.py; do not edit.\n{\n  global:\n'
          + ''.join(f'    {n};\n' for n in exported) + '  local:\n    *;\n};\n')
    write('libmzl_exports.txt', ''.join(f'{n}\n' for n in exported))


# ---------------------------------------------------------------------------
# The OS-storage library (--os-data DIR --os-out DIR).
#
# Inputs (src/lib/vlx_mgmt_mzl/os_storage/data): fields.txt (the 28 fields
# with their value types, private flags and getter checks), kinds.txt (the
# seven kinds, their groups, loaders, path items and the shared checks) and
# exports.txt (the hand-written entry points).
#
# Outputs, into --os-out (the build tree):
#   mzl_os_generated.h   field ids, kind codes and every generated function
#   mzl_os_tables.cpp    the field table, the kinds' layouts and loaders, the
#                        per-kind functions and the shared checks
#   mzl_os_members.cpp   the getters and presence tests
#   mzl_os_exports.txt   every exported mzl_os_* name, one a line
# ---------------------------------------------------------------------------
OS_FIELDS = 28
OS_ROWS = 30  # row 0, the 28 fields and the terminator
OS_KINDS = 7
OS_CHECKS = 11
OS_PRIVATE = 28
OS_PER_KIND = ('init', 'fini', 'convert_id_to_group', 'validate_handle', 'validate_field',
               'clear_group')
OS_EXPORTS = 174
OS_C_TYPES = {'uint8': 'uint8_t', 'uint16': 'uint16_t', 'uint32': 'uint32_t',
              'uint64': 'uint64_t', 'int64': 'int64_t', 'float': 'float', 'string': 'const char*'}


def os_read_fields(path):
    rows = []
    for n, w in data_lines(path):
        if len(w) != 5:
            fail(f'{path}:{n}: expected 5 columns')
            continue
        fid, name, typ, access, chk = w
        if not fid.isdigit():
            fail(f'{path}:{n}: the id must be a number')
            continue
        if typ not in TYPES:
            fail(f'{path}:{n}: unknown value type {typ}')
        if access not in ('pub', 'priv'):
            fail(f'{path}:{n}: access must be pub or priv')
        rows.append(dict(id=int(fid), name=name, type=typ, private=access == 'priv', check=chk,
                         where=f'{path}:{n}', kinds={}))
    if [r['id'] for r in rows] != list(range(OS_FIELDS + 1)):
        fail(f'fields.txt: ids must run from 0 to {OS_FIELDS} without gaps '
             f'({len(rows)} rows, {len(rows) + 1} with the terminator, expected {OS_ROWS})')
    return rows


def os_read_kinds(path, fields):
    kinds, checks, by_name = [], {}, {}
    by_id = {r['id']: r for r in fields}
    for n, w in data_lines(path):
        where = f'{path}:{n}'
        tag = w[0]
        if tag == 'kind':
            if len(w) != 7:
                fail(f'{where}: a kind row has 7 columns')
                continue
            k = dict(code=int(w[1]), name=w[2], handle=w[3], platform=w[4], n_groups=int(w[5]),
                     n_fields=int(w[6]), groups={}, loaders={}, paths=None, where=where)
            if k['name'] in by_name:
                fail(f'{where}: kind {k["name"]} given twice')
            kinds.append(k)
            by_name[k['name']] = k
            continue
        if tag == 'check':
            if len(w) < 3:
                fail(f'{where}: a check row names its kinds')
                continue
            if w[1] in checks:
                fail(f'{where}: check {w[1]} given twice')
            checks[w[1]] = dict(name=w[1], kinds=w[2:], where=where)
            continue
        if tag not in ('group', 'load', 'paths') or len(w) < 3:
            fail(f'{where}: unknown row')
            continue
        k = by_name.get(w[1])
        if k is None:
            fail(f'{where}: unknown kind {w[1]}')
            continue
        if tag == 'paths':
            k['paths'] = int(w[2])
            continue
        g = int(w[2])
        if tag == 'group':
            if len(w) < 5:
                fail(f'{where}: a group row names its loader and fields')
                continue
            if g in k['groups']:
                fail(f'{where}: group {g} of {k["name"]} given twice')
            ids = []
            for x in w[4:]:
                if not x.isdigit() or int(x) not in by_id or int(x) == 0:
                    fail(f'{where}: kind {k["name"]} names an unknown field {x}')
                    continue
                ids.append(int(x))
            k['groups'][g] = dict(number=g, loader=w[3], fields=ids, where=where)
            continue
        steps = []
        for s in w[3:]:
            parts = s.split(':')
            step = dict(text=s, item=None, second=None, field=0, kind=None, limit=0)
            try:
                if '+' in parts[0]:
                    a, b = parts[0].split('+')
                    step.update(item=int(a), second=int(b), kind='flags', field=int(parts[1]))
                    if len(parts) != 2:
                        raise ValueError
                elif len(parts) == 2 and parts[1] == 'fetch':
                    step.update(item=int(parts[0]), kind='fetch')
                else:
                    step.update(item=int(parts[0]), field=int(parts[1]), kind='value')
                    if len(parts) == 3:
                        if parts[2] == 'w':
                            step['kind'] = 'widened'
                        else:
                            step.update(kind='text', limit=int(parts[2]))
                    elif len(parts) != 2:
                        raise ValueError
            except (ValueError, IndexError):
                fail(f'{where}: malformed step {s}')
                continue
            steps.append(step)
        if g in k['loaders']:
            fail(f'{where}: the loader of group {g} of {k["name"]} given twice')
        k['loaders'][g] = dict(steps=steps, where=where)
    if len(kinds) != OS_KINDS:
        fail(f'kinds.txt: {len(kinds)} kinds, expected {OS_KINDS}')
    if len(checks) != OS_CHECKS:
        fail(f'kinds.txt: {len(checks)} shared checks, expected {OS_CHECKS}')
    return kinds, checks


def os_check(fields, kinds, checks):
    by_id = {r['id']: r for r in fields}
    kind_names = {k['name'] for k in kinds}
    if sorted(k['code'] for k in kinds) != list(range(len(kinds))):
        fail('kinds.txt: kind codes must run from 0 without gaps')
    for c in checks.values():
        if c['name'] in kind_names:
            fail(f'{c["where"]}: shared check {c["name"]} has a kind\'s name')
        for kn in c['kinds']:
            if kn not in kind_names:
                fail(f'{c["where"]}: unknown kind {kn}')
    private = sum(r['private'] for r in fields)
    if private != OS_PRIVATE:
        fail(f'fields.txt: {private} private fields, expected {OS_PRIVATE}')
    names = [r['name'] for r in fields]
    for r in fields:
        if names.count(r['name']) > 1:
            fail(f'{r["where"]}: field name {r["name"]} given twice')
        if r['id'] == 0:
            if r['name'] != 'none' or r['type'] != 'none' or r['check'] != '-':
                fail(f'{r["where"]}: row 0 is "none", of type none, without a check')
            continue
        if r['type'] == 'none':
            fail(f'{r["where"]}: field {r["id"]} has no value type')
        if r['check'] not in kind_names and r['check'] not in checks:
            fail(f'{r["where"]}: unknown check {r["check"]}')
    for k in kinds:
        numbers = sorted(k['groups'])
        if numbers != list(range(1, len(numbers) + 1)):
            fail(f'{k["where"]}: the groups of {k["name"]} must run from 1 without gaps')
        if len(numbers) != k['n_groups']:
            fail(f'kind {k["name"]}: {len(numbers)} groups, expected {k["n_groups"]}')
        ids = [f for g in k['groups'].values() for f in g['fields']]
        if len(ids) != k['n_fields']:
            fail(f'kind {k["name"]}: {len(ids)} fields, expected {k["n_fields"]}')
        for f in set(ids):
            if ids.count(f) > 1:
                fail(f'kind {k["name"]}: field {f} in two groups')
            by_id[f]['kinds'][k['name']] = next(g for g, v in k['groups'].items() if f in v['fields'])
        used_items = set()
        for g, grp in k['groups'].items():
            ld = k['loaders'].get(g)
            if ld is None:
                fail(f'{grp["where"]}: group {g} of {k["name"]} has no load row')
                continue
            stored = []
            for s in ld['steps']:
                for item in (s['item'], s['second']):
                    if item is None:
                        continue
                    if item >= 32 or item in used_items:
                        fail(f'{ld["where"]}: item {item} of {k["name"]} read twice or out of range')
                    if item == k['paths'] and s['kind'] != 'fetch':
                        fail(f'{ld["where"]}: the paths item {item} of {k["name"]} holds no field')
                    used_items.add(item)
                if s['kind'] == 'fetch':
                    continue
                f = by_id.get(s['field'])
                if f is None or s['field'] not in grp['fields']:
                    fail(f'{ld["where"]}: step {s["text"]} stores field {s["field"]}, '
                         f'which is not in group {g} of {k["name"]}')
                    continue
                stored.append(s['field'])
                want = {'string': 'text', 'uint64': ('value', 'widened', 'flags')}.get(f['type'], 'value')
                if s['kind'] not in want:
                    fail(f'{ld["where"]}: step {s["text"]} does not fit field {f["name"]} ({f["type"]})')
                if s['kind'] == 'text' and s['limit'] <= 0:
                    fail(f'{ld["where"]}: step {s["text"]} needs a positive text limit')
            if sorted(stored) != sorted(grp['fields']):
                fail(f'{ld["where"]}: the loader of group {g} of {k["name"]} stores {sorted(stored)}, '
                     f'the group holds {sorted(grp["fields"])}')
        for g in k['loaders']:
            if g not in k['groups']:
                fail(f'{k["loaders"][g]["where"]}: a loader for the missing group {g}')
    for r in fields[1:]:
        if not r['kinds']:
            fail(f'{r["where"]}: field {r["id"]} ({r["name"]}) is in no kind')
            continue
        if r['check'] in kind_names:
            accepted = {r['check']}
        elif r['check'] in checks:
            accepted = set(checks[r['check']]['kinds'])
        else:
            continue
        if not set(r['kinds']) <= accepted:
            fail(f'{r["where"]}: check {r["check"]} refuses a kind that carries {r["name"]}')


def os_main(data, out_dir):
    fields = os_read_fields(os.path.join(data, 'fields.txt'))
    kinds, checks = os_read_kinds(os.path.join(data, 'kinds.txt'), fields)
    handwritten = [w[0] for _, w in data_lines(os.path.join(data, 'exports.txt'))]
    if not errors:
        os_check(fields, kinds, checks)
    kinds.sort(key=lambda k: k['code'])
    members = []
    for r in fields[1:]:
        members.append((f'mzl_os_{r["name"]}', 'get', r))
        members.append((f'mzl_os_has_{r["name"]}', 'has', r))
    per_kind = [f'mzl_os_{k["name"]}_{f}' for k in kinds for f in OS_PER_KIND]
    shared = [f'mzl_os_{c}_{f}' for c in checks for f in ('validate_handle', 'validate_field')]
    exported = [m[0] for m in members] + handwritten + per_kind + shared
    seen = set()
    for name in exported:
        if not name.startswith('mzl_os_'):
            fail(f'exported name {name} lacks the prefix mzl_os_')
        if name in seen:
            fail(f'duplicate name {name}')
        seen.add(name)
    if not errors and len(exported) != OS_EXPORTS:
        fail(f'{len(exported)} exported names, expected {OS_EXPORTS}')
    if errors:
        for e in errors:
            print(f'mzl_gen: {e}', file=sys.stderr)
        sys.exit(1)

    os.makedirs(out_dir, exist_ok=True)
    banner = ('// Generated by scripts/gen/mzl_gen.py --os-data from '
              'src/lib/vlx_mgmt_mzl/os_storage/data; do not edit.\n')

    def write(name, text):
        gen_output.write_if_changed(os.path.join(out_dir, name), text)

    def ctype(r):
        return OS_C_TYPES[r['type']]

    # Header.
    h = [banner, '#pragma once\n\n#include "vlx_mgmt_mzl/os_storage/field_table.h"\n\n',
         '// Field ids.\nenum mzl_os_field_id : uint32_t {\n']
    for r in fields:
        h.append(f'  MZL_OS_FIELD_{r["name"].upper()} = {r["id"]},\n')
    h.append('};\n\nnamespace mzl_os {\n\n// Handle kinds.\nenum kind_code : uint64_t {\n')
    for k in kinds:
        h.append(f'  KIND_{k["name"].upper()} = {k["code"]},\n')
    h.append(f'}};\nconstexpr size_t KIND_COUNT = {len(kinds)};\n\n')
    for k in kinds:
        h.append(f'extern const kind_layout {k["name"]}_layout;\n')
    h.append('// Every kind\'s layout, by code.\nextern const kind_layout* const kind_layouts[KIND_COUNT];\n'
             '// Every shared check pair, in data order.\nstruct shared_check {\n  const char* name;\n'
             '  mzl_os_handle_check validate_handle;\n  mzl_os_field_check validate_field;\n'
             '  const uint64_t* kinds;\n  size_t kind_count;\n};\n'
             f'extern const shared_check shared_checks[{len(checks)}];\n\n}}  // namespace mzl_os\n\n'
             'extern "C" {\n\n')
    for k in kinds:
        n = k['name']
        h.append(f'bool mzl_os_{n}_init(void);\nvoid mzl_os_{n}_fini(void);\n'
                 f'vlx_error_code_t mzl_os_{n}_convert_id_to_group(uint32_t id, uint16_t* group, vlx_error* err);\n'
                 f'vlx_error_code_t mzl_os_{n}_validate_handle(void* handle, vlx_error* err);\n'
                 f'vlx_error_code_t mzl_os_{n}_validate_field(void* handle, uint32_t id, vlx_error* err);\n'
                 f'vlx_error_code_t mzl_os_{n}_clear_group(void* handle, uint32_t group, vlx_error* err);\n')
    h.append('\n')
    for c in checks:
        h.append(f'vlx_error_code_t mzl_os_{c}_validate_handle(void* handle, vlx_error* err);\n'
                 f'vlx_error_code_t mzl_os_{c}_validate_field(void* handle, uint32_t id, vlx_error* err);\n')
    h.append('\n')
    for name, role, r in members:
        if role == 'get':
            h.append(f'{ctype(r)} {name}(void* handle, vlx_error* err);\n')
        else:
            h.append(f'uint8_t {name}(void* handle, vlx_error* err);\n')
    h.append('\n}  // extern "C"\n')
    write('mzl_os_generated.h', ''.join(h))

    # Tables.
    kind_code = {k['name']: k['code'] for k in kinds}
    t = [banner, '#include "vlx_mgmt_mzl/os_storage/generated/mzl_os_generated.h"\n'
         '#include "vlx_mgmt_mzl/os_storage/object_handles.h"\n\n'
         f'const mzl_os::field_meta mzl_os::mzl_os_id_to_meta[{OS_ROWS}] = {{\n']
    for r in fields:
        t.append(f'    {{"{r["name"]}", {TYPES[r["type"]][0]}, {int(r["private"])}}},  // {r["id"]}\n')
    t.append('    {nullptr, 0, 0},\n};\n\nnamespace {\n\n')
    step_kind = {'value': 'value', 'text': 'text', 'widened': 'widened', 'fetch': 'fetch_only',
                 'flags': 'flags'}
    for k in kinds:
        n = k['name']
        fg = [0] * (OS_FIELDS + 1)
        for g, grp in k['groups'].items():
            for f in grp['fields']:
                fg[f] = g
        t.append(f'// {n}\nconst uint16_t {n}_field_groups[{OS_FIELDS + 1}] = {{{", ".join(map(str, fg))}}};\n')
        for g in sorted(k['groups']):
            grp = k['groups'][g]
            t.append(f'const uint32_t {n}_group_{g}[] = {{{", ".join(map(str, grp["fields"] + [0]))}}};\n')
        t.append(f'const uint32_t* const {n}_group_fields[] = {{nullptr, '
                 + ', '.join(f'{n}_group_{g}' for g in sorted(k['groups'])) + '};\n')
        for g in sorted(k['groups']):
            steps = k['loaders'][g]['steps']
            body = ', '.join(
                f'{{{s["item"]}, {s["second"] if s["second"] is not None else 0}, {s["field"]}, '
                f'mzl_os::step_kind::{step_kind[s["kind"]]}, {s["limit"]}}}' for s in steps)
            t.append(f'const mzl_os::load_step {n}_load_{g}[] = {{{body}}};\n')
        t.append(f'const mzl_os::group_loader {n}_loaders[] = {{'
                 + ', '.join(f'{{{g}, "load_group_{n}_{k["groups"][g]["loader"]}", {n}_load_{g}, '
                             f'{len(k["loaders"][g]["steps"])}}}' for g in sorted(k['groups'])) + '};\n')
        t.append(f'mzl_os::kind_tables {n}_tables;\n\n')
    for c in checks.values():
        codes = sorted(kind_code[x] for x in c['kinds'])
        t.append(f'const uint64_t {c["name"]}_kinds[] = {{{", ".join(map(str, codes))}}};\n')
    t.append('\n}  // namespace\n\nnamespace mzl_os {\n\n')
    for k in kinds:
        n = k['name']
        paths = k['paths'] if k['paths'] is not None else 'no_item'
        t.append(f'const kind_layout {n}_layout = {{{k["code"]}, "{n}", {len(k["groups"])}, {n}_field_groups, '
                 f'{n}_group_fields, {n}_loaders, {paths}, &{n}_tables}};\n')
    t.append('const kind_layout* const kind_layouts[KIND_COUNT] = {'
             + ', '.join(f'&{k["name"]}_layout' for k in kinds) + '};\n')
    t.append(f'const shared_check shared_checks[{len(checks)}] = {{\n')
    for c in checks.values():
        t.append(f'    {{"{c["name"]}", mzl_os_{c["name"]}_validate_handle, mzl_os_{c["name"]}_validate_field, '
                 f'{c["name"]}_kinds, {len(c["kinds"])}}},\n')
    t.append('};\n\n}  // namespace mzl_os\n\nextern "C" {\n\n')
    for k in kinds:
        n = k['name']
        t.append(
            f'bool mzl_os_{n}_init(void) {{ return mzl_os::kind_init(mzl_os::{n}_layout, mzl_os_{n}_fini); }}\n'
            f'void mzl_os_{n}_fini(void) {{ mzl_os::kind_fini(mzl_os::{n}_layout); }}\n'
            f'vlx_error_code_t mzl_os_{n}_convert_id_to_group(uint32_t id, uint16_t* group, vlx_error* err) {{\n'
            f'  return mzl_os::kind_convert_id_to_group(mzl_os::{n}_layout, id, group, err);\n}}\n'
            f'vlx_error_code_t mzl_os_{n}_validate_handle(void* handle, vlx_error* err) {{\n'
            f'  return mzl_os::kind_validate_handle(mzl_os::{n}_layout, handle, err);\n}}\n'
            f'vlx_error_code_t mzl_os_{n}_validate_field(void* handle, uint32_t id, vlx_error* err) {{\n'
            f'  return mzl_os::kind_validate_field(mzl_os::{n}_layout, handle, id, err);\n}}\n'
            f'vlx_error_code_t mzl_os_{n}_clear_group(void* handle, uint32_t group, vlx_error* err) {{\n'
            f'  mzl_os::handle_base* h = mzl_os::handle_base::from_opaque_handle(handle);\n'
            f'  return mzl_os::kind_clear_group(mzl_os::{n}_layout, dynamic_cast<mzl_os::{k["handle"]}*>(h), group,\n'
            f'                                  err);\n}}\n\n')
    for c in checks.values():
        t.append(f'vlx_error_code_t mzl_os_{c["name"]}_validate_handle(void* handle, vlx_error* err) {{\n'
                 f'  return mzl_os::kinds_validate_handle({c["name"]}_kinds, {len(c["kinds"])}, handle, err);\n}}\n'
                 f'vlx_error_code_t mzl_os_{c["name"]}_validate_field(void* handle, uint32_t id, vlx_error* err) {{\n'
                 f'  return mzl_os::shared_validate_field(handle, id, err);\n}}\n')
    t.append('\n}  // extern "C"\n')
    write('mzl_os_tables.cpp', ''.join(t))

    # Members.
    m = [banner, '#include "vlx_mgmt_mzl/os_storage/generated/mzl_os_generated.h"\n'
         '#include "vlx_mgmt_mzl/os_storage/accessors.h"\n\nextern "C" {\n\n']
    for name, role, r in members:
        chk = r['check']
        hc, fc = f'mzl_os_{chk}_validate_handle', f'mzl_os_{chk}_validate_field'
        if role == 'get':
            m.append(f'{ctype(r)} {name}(void* handle, vlx_error* err) {{\n'
                     f'  return mzl_os::mzl_sdk_get_{TYPES[r["type"]][2]}(handle, {r["id"]}, err, {hc}, {fc});\n}}\n')
        else:
            m.append(f'uint8_t {name}(void* handle, vlx_error* err) {{\n'
                     f'  return mzl_os::mzl_os_sdk_has(handle, {r["id"]}, err, {fc});\n}}\n')
    m.append('\n}  // extern "C"\n')
    write('mzl_os_members.cpp', ''.join(m))
    write('mzl_os_exports.txt', ''.join(f'{n}\n' for n in sorted(exported)))


if __name__ == '__main__':
    main()
