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
"""
import argparse
import os
import sys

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
    ap.add_argument('--data', required=True)
    ap.add_argument('--out', required=True)
    a = ap.parse_args()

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


if __name__ == '__main__':
    main()
