#!/usr/bin/env python3
"""Expands the management schema data into C++ sources (standard library only).

One run per data folder:

    schema_gen.py --data DIR --out DIR --include-prefix PREFIX
                  [--framework DIR --framework-include-prefix PREFIX]
                  [--records-out DIR --records-include-prefix PREFIX]
    schema_gen.py --host-fields TSV --host-fields-out FILE
    schema_gen.py --pb-transforms DIR --pb-transforms-out DIR
                  --framework DIR --schemas DIR...

The second form expands the management host handle's table of values that
callers store in the handle (columns field, type, group; type one of
HOST_FIELD_TYPES, group one of HOST_FIELD_GROUPS) into an X-macro list, one
VLX_MGMT_HOST_FIELD(field, C++ type, group) line per row in table order.

The third form writes the record-to-update transforms: it loads the
framework and the other schema folders with the same loader and checks,
reads DIR's pb_transforms.tsv (class, type, product, total, then the count
per typed operation: string, uint8, uint16, uint32, uint64, int64, float),
caching_transforms.tsv (class, key, kind: lists given as they are, in
order) and pb_transform_exclusions.tsv (key, name: never reported), and
derives every other class's list: each record whose name has the class's
type, in byte order of the name, minus the exclusions, with the operation of
its storage code (1 uint8, 2 uint16, 3 uint32, 4, 8 and 9 uint64, 5 int64,
6 string, 7 float). A derived count unlike the table's, a key in two lists,
or a class without a list stops the run. It writes pb_transforms.h and .cpp
(one class <class>_pb_transform each: transform() as one call per entry,
and transform_to_pb) and pb_transform_classes.inc
(VLX_PB_TRANSFORM(class, type, product) per row).

The framework run gets only --data (src/lib/vlx_mgmt/common/schema); a
product run (src/lib/vlx_mgmt_mzl/schema) also names the framework folder,
whose files are read and checked as well, so that keys and names are unique
over every product and attributes may use the framework's classes and the
command records. Only the data folder's own classes and products are
written. Every file is written on every run.

Data files: tab-separated UTF-8; a line starting with '#' is a comment and
an empty line is skipped; the first other line is the header, which must
name exactly the columns below, in order; an empty cell means none. Texts
stand exactly as they are printed (no quoting, no escapes, blanks kept).
Numbers are decimal or 0x-hexadecimal.

  mobj_types.tsv (framework only): value, name, lower, description, accepted
      The rows of the class managed_object_type, ascending. lower is empty
      for an inactive type, else the name in lower case. accepted is empty
      for the built list (lower; upper; CamelCase; and the run-together
      lower form for two or more words), else the whole list joined by '|'.
  op_fields.tsv (framework only): name, value_type
      The common fields of operations, written out as op_fields.inc.
  op_targets.tsv (framework only): type
      The types an operation's op_parent_obj may refer to (@OP_TARGETS).
  enum_classes.tsv: class, kind, value_type, not_found, min, max, describe
      kind value|mask; value_type 'enumeration' for a nested 32-bit type,
      else the C type written to enum_types.h; not_found 0|all (what
      from_string answers for an unknown name); min and max the exported
      MIN and MAX (empty for none; they must be the table's smallest and
      largest value); describe none|value|u64 (get_description taking the
      value type or a 64-bit value).
  enum_rows.tsv: class, value, name, description
      Rows of each class, ascending; description only in describing
      classes (empty there is the empty text).
  <product>_attributes.tsv: key, name, display, kind, storage, enum,
                            targets, type_attr, base
      One record per row. name is "<type>:<attribute>" with the type's name
      in lower case; kind and storage the value kind and storage code;
      enum the class of a kind 8/9 record's value map (@NONE: its values
      have no names, and the record gets no map); targets the target
      type names joined by '|', or @OP_TARGETS, for kind 5/6; type_attr the
      name of the kind-8 "<name>_type" record of the same type; base the
      name of the COMMAND record with the same attribute name (empty for
      the record itself). The management array keeps file order; other
      products order types as <product>_types.tsv lists them (else by first
      appearance) and, within a type, records
      by byte order of the attribute name.
  <product>_op_fields.tsv: field, kind, storage, display, enum, targets,
                           type_attr, base, then one column per type
      The fields that several operation types share, one row per field and
      one key column per type (headed by the type's lower-case name); every
      key cell is the record "<type>:<field>" with the row's other cells.
      A type_attr without a colon names the record of the same type.
  <product>_types.tsv: type (lower-case names)
      The order of the types in the product's array, in place of the order
      of first appearance; every type of the product's records is listed.
  <product>_roles.tsv: type, uuid, is_available, alias, default_alias,
                       parent_agent_uuid (keys of that type's records)
  <product>_params.tsv: key, direction (in|out|inout)
  <product>_critical.tsv: key
  <product>_holders.tsv: key, holder (priv|none)
      Which class of a type holds an attribute: priv the type's private
      record class, none no class (the schema keeps the record); a key not
      listed is held by the public class. A product with this file gets a
      record class pair for every type of its records (see below).

Outputs, in --out:
  enums.h, enums.cpp       the data folder's classes and row tables
  enum_types.h             the C value types (only when a class has one)
  op_fields.inc            VLX_OP_FIELD(name, value_type) per common field
  <product>_attributes.h/.cpp  the records in vlx::object_attributes, the
      _ref_targets arrays, <product>_attribute_table (null-terminated),
      <product>_attach_enum_names(), and the role, parameter and critical
      keys as zero-terminated arrays.

  With --records-out, for each type of a product with a holders file, in
  DIR: <type>/generated/<type>.h and .cpp, the public class vlx::<type>
  and the private vlx::<type>_priv, each with its value members in byte
  order of the attribute names, a presence set of n + 1 bits (bit 0
  unused), virtual has_/set_/clear_ and a plain get_ per attribute (get_
  that would hide a record operation takes _value: get_type_value), the
  constant table own_attributes (key, name, storage code, holder), and
  switch-dispatched access by key. Storage codes give the member types:
  1-5 unsigned 8/16/32/64-bit and signed 64-bit, 6 shared constant string,
  7 float, 8 the class's value type (vlx::<class>::enumeration, or its C
  type), 9 signed 32-bit; 8 and 9 go through the uint64 pair.

With --handles DIR --handles-out DIR --handles-include-prefix P (a product
run with --records-include-prefix), one handle class per descriptor
DIR/<type>.tsv, written to <handles-out>/<kind>/generated/<name>.h and .cpp
as its source_path names them. A descriptor has the same line rules; first
the settings, one a line as "@<setting>\t<value>":
  class          the generated class (adapter_hnd_gen)
  record         the record class it fills (adapter_priv); its type is the
                 name without "_priv"
  api            mzl | mzl_os: the device or the OS-storage API
  mobj           the managed-object type (ADAPTER)
  mixins         bases after hnd_base, joined by ",": parent_agent,
                 parent_nbm, access (empty for none)
  open_close     yes | no: open the library handle around the groups
  clear_cache    yes | no: clear the library's cache before the groups of
                 every refresh but the first
  identity       after | before | none | uuid: the identity steps
                 (is_available, mobj_type, parent_agent_uuid with that mixin,
                 uuid) after or before the static fields, not at all, or
                 the uuid alone (before them)
  record_access  typed | by_key: the record's generated operations, or the
                 by-key families of a management record (keys from the schema)
  compare        api | none (optional, api by default): compare_<type>_handle
                 asks the API's compare_<type>, or answers 0
  backing        library | none (optional, library by default): the handle
                 owns a library handle (taken by the constructor, destroyed
                 with the handle), or it has none and reads only what its
                 manager gives it (no API field, no timed group, no open,
                 cache clear or compare)
  static_only    yes | no (optional, no by default): the record is filled at
                 the first refresh only; a later refresh reads nothing and
                 clears no cache (no groups)
  source_path    src/lib/<P>/<kind>/generated/<name>
  @group\t<name>\t<timed|computed|hook_timed>\t<default seconds|->\t<forced_by>[\tgated_by\t<group>]
                 the field groups in run order: timed groups read the API on
                 their interval (key "<type>:<name>"), hook_timed ones read the
                 handle's accessors on theirs, computed ones read the
                 handle's accessors on every refresh ("-" for no interval);
                 forced_by none | settable (a pending settable change forces
                 the group at the next unforced refresh); a computed group
                 gated_by an earlier group runs only on forced refreshes and
                 on those where that group's updater reported a change
  @group\t<name>\tconditional\t<trigger>\tnone
                 a group read from the API on every forced refresh, and on an
                 unforced one only when the updater of <trigger> (a timed
                 group declared before it) reported a change
  @request\t<name>\t<group>\t<setter field>
                 a named refresh request: the setter of the settable field
                 raises it, the next unforced refresh reads <group> whatever
                 its interval and consumes it (a forced one leaves it raised);
                 several requests may force one group
  @hook\t<field>\t<record|none>
                 when given, one line per accessor pair left to the subclass,
                 in the order the pairs are declared; "record" pairs are given
                 the record being built
  settable       (optional) the settable fields joined by ",", in the order
                 records write them (else the table's order)
  setters        (optional) fields with an API setter of their own that raises
                 no request and is not applied from records, joined by ","
  counts         (optional) the expected totals, "name=value" joined by
                 blanks: static, static_api, static_hooks, identity, private
                 (static fields of the private class), dynamic, groups, timed,
                 settable, hooks; a total that differs stops the run
then the table "field\tgroup\tsource\tapi_name\tsettable", fields in read
order: group is static or a declared group; source api (the API pair
has_<api_name>/<api_name>), held (kept by the handle, with generated
set_/clear_/has_/get_ under one mutex of the handle, copied into the
record in one step per group), handle (has_<field>()/get_<field>() of the handle:
a mixin's, or pure for the subclass) or paths (the access mixin's
persistent paths); api_name is empty for the field's own name; settable is
empty, api (written through set_<field>, in a timed group) or held.
The table may have a sixth column "mark": rescan marks a field of a group
whose newly reported or changed value sets the handle's rescan-required
flag for that refresh. Source command (with the current_command mixin)
copies current_command, current_command_phase and current_command_progress
from the module's current command, read in one step per group.
The run stops on an unknown field, a field of another type or of no class,
a settable field outside a timed group or not held, a group declared and
unused or used and undeclared, a field listed twice, and a by-key field
whose key the schema lacks. API names are not checked here: the compiler
checks every call against the API class.

A descriptor with "@kind\toperation" describes the handle of one
device-library operation on a flash module (base op_hnd_base, the frame in
handles/op_handle_frame.h). It has no groups, no intervals, no open/close, no
cache clearing and no field table; its settings are:
  class, record, mobj, source_path   as above; api must be mzl
  op_type        the operation_type row the handle's type is set to
  phase          the text of its running phase (OP_PHASE_<TEXT>)
  updaters       every updater, joined by ",", in run order: the four of
                 the frame (externally_updated_op_cmd_cmn_data,
                 externally_updated_op_cmn_data, op_result, op_phase) and,
                 exactly when fields are read back, <type>_params; an
                 updater runs after those whose fields it reads
  readback       record fields read back once the operation stopped, through
                 <type>_has_<field>/<type>_<field> (may be empty)
  settable       record fields written in this order through
                 <type>_set_<field> (may be empty)
and, optional:
  static         record fields read once, by the first refresh, through
                 <type>_has_<field>/<type>_<field> (default: none)
  validate       yes: the start asks <type>_validate before op_start, and a
                 refusal ends the operation as a refused op_start does
                 (default: no)
  held           settable fields the handle keeps itself instead of handing
                 them to the library (set_/clear_/has_/get_ on the handle);
                 the updater <type>_data, which runs exactly when some are
                 held, copies them into the record (default: none)
A settable text field is handed to the library as its characters.
The frame's own operation fields may be neither read back, settable nor
static, and a field is not both static and read back.

Any error in the data is printed as "file:line: message" and the run fails
without writing anything.
"""

import argparse
import os
import re
import sys

MOBJ_CLASS = 'managed_object_type'
MAX_KEY = 2110
# Value kinds and the storage codes each may use.
KIND_STORAGE = {1: {1, 2, 3, 9}, 2: {6}, 3: {7}, 4: {4, 5}, 5: {6}, 6: {6}, 8: {8}, 9: {4}}
# Products whose provider array keeps the data file's order.
FILE_ORDER_PRODUCTS = {'mgmt'}
# The enum cell of a kind 8 or 9 record whose values have no names.
NO_VALUE_NAMES = '@NONE'
IDENT = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')

COLUMNS = {
    'mobj_types': ['value', 'name', 'lower', 'description', 'accepted'],
    'op_fields': ['name', 'value_type'],
    'op_targets': ['type'],
    'enum_classes': ['class', 'kind', 'value_type', 'not_found', 'min', 'max', 'describe'],
    'enum_rows': ['class', 'value', 'name', 'description'],
    'attributes': ['key', 'name', 'display', 'kind', 'storage', 'enum', 'targets',
                   'type_attr', 'base'],
    'roles': ['type', 'uuid', 'is_available', 'alias', 'default_alias', 'parent_agent_uuid'],
    'params': ['key', 'direction'],
    'critical': ['key'],
    'types': ['type'],
    'holders': ['key', 'holder'],
}
OP_MATRIX_COLUMNS = ['field', 'kind', 'storage', 'display', 'enum', 'targets', 'type_attr', 'base']
ROLE_FIELDS = COLUMNS['roles'][1:]


class Errors:
    def __init__(self):
        self.items = []

    def add(self, where, message):
        self.items.append('%s:%d: %s' % (where[0], where[1], message))

    def report(self):
        """Prints the errors, if any, and says whether there were some."""
        for item in self.items:
            print(item, file=sys.stderr)
        if self.items:
            print('schema_gen: %d error(s); nothing written' % len(self.items), file=sys.stderr)
        return bool(self.items)


class Row(dict):
    """One data line: its cells by column name, and where it stands."""

    def __init__(self, where, cells):
        super().__init__(cells)
        self.where = where


def tsv_lines(path):
    """(where, cells) of every line of a tab-separated file that is neither
    empty nor a comment; where is (path, line number)."""
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if line.endswith('\r'):
                line = line[:-1]
            if not line or line.startswith('#'):
                continue
            yield (path, number), line.split('\t')


def cells_ok(where, cells, width, errors):
    """Whether a data line has the header's width and no control character."""
    if len(cells) != width:
        errors.add(where, '%d cells, expected %d' % (len(cells), width))
        return False
    if any(ord(ch) < 0x20 for c in cells for ch in c):
        errors.add(where, 'control character in a cell')
        return False
    return True


def read_table(path, kind, errors):
    rows = []
    header = None
    columns = COLUMNS[kind]
    for where, cells in tsv_lines(path):
        if header is None:
            header = cells
            if header != columns:
                errors.add(where, 'header must be "%s"' % '\t'.join(columns))
                return []
            continue
        if cells_ok(where, cells, len(columns), errors):
            rows.append(Row(where, zip(columns, cells)))
    if header is None:
        errors.add((path, 1), 'no header line')
    return rows


def number(row, column, errors, empty_ok=False):
    text = row[column]
    if text == '' and empty_ok:
        return None
    try:
        if re.fullmatch(r'0[xX][0-9a-fA-F]+', text):
            return int(text, 16)
        if re.fullmatch(r'[0-9]+', text):
            return int(text, 10)
    except ValueError:
        pass
    errors.add(row.where, '%s "%s" is not a number' % (column, text))
    return None


def to_int(text):
    """A number cell already checked by number()."""
    return int(text, 16) if text[:2] in ('0x', '0X') else int(text, 10)


def c_string(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append('\\' + ch)
        elif ch == '?':
            out.append('\\?')  # no trigraphs
        else:
            out.append(ch)
    return '"%s"' % ''.join(out)


def camel(name):
    return ''.join(w[:1].upper() + w[1:].lower() for w in name.split('_'))


def built_accepted(upper):
    names = [upper.lower(), upper, camel(upper)]
    if '_' in upper:
        names.append(upper.lower().replace('_', ''))
    return names


class EnumClass:
    def __init__(self, row, folder):
        self.row = row
        self.folder = folder
        self.name = row['class']
        self.kind = row['kind']
        self.value_type = row['value_type']
        self.not_found = row['not_found']
        self.describe = row['describe']
        self.min = None
        self.max = None
        self.rows = []  # (value, name, description, where)

    @property
    def nested(self):
        return self.value_type == 'enumeration'

    @property
    def cpp_type(self):
        return 'enumeration' if self.nested else self.value_type


class Schema:
    def __init__(self, errors):
        self.errors = errors
        self.types = []         # (value, name, lower, description, accepted list|None, where)
        self.type_by_name = {}
        self.type_by_lower = {}
        self.mobj_rows = []     # managed_object_type's rows, from mobj_types.tsv
        self.op_fields = []
        self.op_targets = []
        self.classes = {}       # name -> EnumClass
        self.class_order = []
        self.products = {}      # name -> dict(folder, records, roles, params, critical)
        self.product_order = []
        self.records_by_key = {}
        self.records_by_name = {}

    # -- loading -----------------------------------------------------------

    def load_folder(self, folder, is_framework):
        e = self.errors
        path = lambda n: os.path.join(folder, n)
        if is_framework:
            if not os.path.exists(path('mobj_types.tsv')):
                e.add((path('mobj_types.tsv'), 0), 'missing')
                return
            self.load_types(read_table(path('mobj_types.tsv'), 'mobj_types', e))
            if os.path.exists(path('op_fields.tsv')):
                for r in read_table(path('op_fields.tsv'), 'op_fields', e):
                    if not IDENT.match(r['name']) or not r['value_type']:
                        e.add(r.where, 'bad operation field')
                    self.op_fields.append(r)
            if os.path.exists(path('op_targets.tsv')):
                for r in read_table(path('op_targets.tsv'), 'op_targets', e):
                    if r['type'] not in self.type_by_name:
                        e.add(r.where, 'unknown type "%s"' % r['type'])
                    else:
                        self.op_targets.append(r['type'])
        if os.path.exists(path('enum_classes.tsv')):
            self.load_classes(folder, read_table(path('enum_classes.tsv'), 'enum_classes', e))
        if os.path.exists(path('enum_rows.tsv')):
            self.load_rows(folder, read_table(path('enum_rows.tsv'), 'enum_rows', e))
        for cls in self.class_order:
            c = self.classes[cls]
            if c.folder == folder:
                self.finish_class(c)
        for name in sorted(os.listdir(folder)):
            m = re.fullmatch(r'([a-z][a-z0-9_]*)_attributes\.tsv', name)
            if m:
                self.load_product(folder, m.group(1))

    def load_types(self, rows):
        e = self.errors
        cls_rows = []
        for r in rows:
            value = number(r, 'value', e)
            name = r['name']
            if value is None:
                continue
            if not IDENT.match(name):
                e.add(r.where, 'type name "%s" is not an identifier' % name)
                continue
            lower = r['lower']
            if lower and lower != name.lower():
                e.add(r.where, 'lower-case name "%s" is not "%s"' % (lower, name.lower()))
            accepted = None
            if r['accepted']:
                if not lower:
                    e.add(r.where, 'accepted names on an inactive type')
                accepted = r['accepted'].split('|')
            elif lower:
                accepted = built_accepted(name)
            self.types.append((value, name, lower, r['description'], accepted, r.where))
            self.type_by_name[name] = value
            self.type_by_lower[name.lower()] = value
            cls_rows.append((value, name, r['description'], r.where))
        self.mobj_rows = cls_rows

    def load_classes(self, folder, rows):
        e = self.errors
        for r in rows:
            name = r['class']
            if not IDENT.match(name):
                e.add(r.where, 'class name "%s" is not an identifier' % name)
                continue
            if name in self.classes:
                first = self.classes[name].row.where
                e.add(r.where, 'class %s already defined at %s:%d' % (name, first[0], first[1]))
                continue
            if r['kind'] not in ('value', 'mask'):
                e.add(r.where, 'kind must be value or mask')
            if r['value_type'] != 'enumeration' and not IDENT.match(r['value_type']):
                e.add(r.where, 'value_type must be enumeration or a C type name')
            if r['not_found'] not in ('0', 'all'):
                e.add(r.where, 'not_found must be 0 or all')
            if r['describe'] not in ('none', 'value', 'u64'):
                e.add(r.where, 'describe must be none, value or u64')
            c = EnumClass(r, folder)
            c.min = number(r, 'min', e, empty_ok=True)
            c.max = number(r, 'max', e, empty_ok=True)
            self.classes[name] = c
            self.class_order.append(name)
            if name == MOBJ_CLASS:
                for value, row_name, desc, where in self.mobj_rows:
                    c.rows.append((value, row_name, desc, where))

    def load_rows(self, folder, rows):
        e = self.errors
        for r in rows:
            c = self.classes.get(r['class'])
            if c is None or c.folder != folder:
                e.add(r.where, 'row of unknown class "%s"' % r['class'])
                continue
            if c.name == MOBJ_CLASS:
                e.add(r.where, 'rows of %s belong in mobj_types.tsv' % MOBJ_CLASS)
                continue
            value = number(r, 'value', e)
            if value is None:
                continue
            if c.describe == 'none' and r['description']:
                e.add(r.where, 'description in class %s, which has none' % c.name)
            c.rows.append((value, r['name'], r['description'], r.where))

    def finish_class(self, c):
        e = self.errors
        if not c.rows:
            e.add(c.row.where, 'class %s has no rows' % c.name)
            return
        values = {}
        names = {}
        previous = None
        for value, name, desc, where in c.rows:
            if not IDENT.match(name):
                e.add(where, 'row name "%s" is not an identifier' % name)
            if value in values:
                e.add(where, 'value %d repeated in class %s (first at line %d)'
                      % (value, c.name, values[value][1]))
            elif previous is not None and value < previous:
                e.add(where, 'row out of order in class %s: %d after %d' % (c.name, value, previous))
            if name in names:
                e.add(where, 'name %s repeated in class %s (first at line %d)'
                      % (name, c.name, names[name][1]))
            if c.kind == 'mask' and value != 0 and value & (value - 1):
                e.add(where, 'mask row %s of class %s is neither 0 nor one bit' % (hex(value), c.name))
            if value >= 1 << 64:
                e.add(where, 'value does not fit 64 bits')
            if not c.nested and value > 0x7FFFFFFF:
                e.add(where, 'value of a C value type does not fit an int')
            values.setdefault(value, where)
            names.setdefault(name, where)
            previous = value if previous is None else max(previous, value)
        low = min(v for v, _, _, _ in c.rows)
        high = max(v for v, _, _, _ in c.rows)
        if c.min is not None and c.min != low:
            e.add(c.row.where, 'min %d is not the smallest value %d' % (c.min, low))
        if c.max is not None and c.max != high:
            e.add(c.row.where, 'max %d is not the largest value %d' % (c.max, high))

    def load_product(self, folder, product):
        e = self.errors
        if product in self.products:
            e.add((os.path.join(folder, product + '_attributes.tsv'), 1),
                  'product %s defined twice' % product)
            return
        p = {'folder': folder, 'records': [], 'roles': [], 'params': [], 'critical': []}
        self.products[product] = p
        self.product_order.append(product)
        rows = read_table(os.path.join(folder, product + '_attributes.tsv'), 'attributes', e)
        fn = os.path.join(folder, product + '_op_fields.tsv')
        if os.path.exists(fn):
            rows += self.read_op_matrix(fn)
        for r in rows:
            rec = self.load_record(product, r)
            if rec:
                p['records'].append(rec)
        fn = os.path.join(folder, product + '_types.tsv')
        if os.path.exists(fn):
            p['type_order'] = []
            for r in read_table(fn, 'types', e):
                t = self.type_by_lower.get(r['type']) if r['type'] == r['type'].lower() else None
                if t is None:
                    e.add(r.where, '"%s" is not a type\'s lower-cased name' % r['type'])
                elif t in p['type_order']:
                    e.add(r.where, 'type %s listed twice' % r['type'])
                else:
                    p['type_order'].append(t)
        for part in ('roles', 'params', 'critical'):
            fn = os.path.join(folder, '%s_%s.tsv' % (product, part))
            if os.path.exists(fn):
                p[part] = read_table(fn, part, e)
        fn = os.path.join(folder, product + '_holders.tsv')
        if os.path.exists(fn):
            p['holders'] = read_table(fn, 'holders', e)

    def read_op_matrix(self, path):
        """The rows of an op_fields matrix, one attribute row per key cell."""
        e = self.errors
        rows = []
        header = None
        for where, cells in tsv_lines(path):
            if header is None:
                header = cells
                types = header[len(OP_MATRIX_COLUMNS):]
                if header[:len(OP_MATRIX_COLUMNS)] != OP_MATRIX_COLUMNS or not types:
                    e.add(where, 'header must be "%s" and one column per type'
                          % '\t'.join(OP_MATRIX_COLUMNS))
                    return []
                for t in types:
                    if t != t.lower() or t not in self.type_by_lower:
                        e.add(where, 'column "%s" is not a type\'s lower-cased name' % t)
                continue
            if not cells_ok(where, cells, len(header), e):
                continue
            row = dict(zip(header, cells))
            for t in types:
                type_attr = row['type_attr']
                if type_attr and ':' not in type_attr:
                    type_attr = '%s:%s' % (t, type_attr)
                rows.append(Row(where, {
                    'key': row[t], 'name': '%s:%s' % (t, row['field']),
                    'display': row['display'], 'kind': row['kind'],
                    'storage': row['storage'], 'enum': row['enum'],
                    'targets': row['targets'], 'type_attr': type_attr,
                    'base': row['base']}))
        if header is None:
            e.add((path, 1), 'no header line')
        return rows

    def load_record(self, product, r):
        e = self.errors
        key = number(r, 'key', e)
        kind = number(r, 'kind', e)
        storage = number(r, 'storage', e)
        if key is None or kind is None or storage is None:
            return None
        name = r['name']
        rec = {'product': product, 'key': key, 'name': name, 'display': r['display'],
               'kind': kind, 'storage': storage, 'enum': r['enum'], 'targets': r['targets'],
               'type_attr': r['type_attr'], 'base': r['base'], 'where': r.where}
        if key == 0 or key > MAX_KEY:
            e.add(r.where, 'key %d outside 1 to %d' % (key, MAX_KEY))
        if key in self.records_by_key:
            first = self.records_by_key[key]['where']
            e.add(r.where, 'key %d already used at %s:%d by %s, so not free for %s'
                  % (key, first[0], first[1], self.records_by_key[key]['name'], name))
        else:
            self.records_by_key[key] = rec
        if name in self.records_by_name:
            first = self.records_by_name[name]['where']
            e.add(r.where, 'name %s already used at %s:%d' % (name, first[0], first[1]))
        else:
            self.records_by_name[name] = rec
        type_part, colon, attr = name.partition(':')
        rec['attr'] = attr
        rec['type'] = self.type_by_lower.get(type_part) if colon else None
        if rec['type'] is None:
            e.add(r.where, 'type part "%s" of %s is not a type\'s lower-cased name' % (type_part, name))
        rec['ident'] = name.lower().replace(':', '_')
        if not attr or not IDENT.match(rec['ident']):
            e.add(r.where, 'name %s does not make an identifier' % name)
        if kind not in KIND_STORAGE or storage not in KIND_STORAGE[kind]:
            e.add(r.where, 'kind %d with storage %d is not a valid pair' % (kind, storage))
        return rec

    # -- cross checks --------------------------------------------------------

    def check_products(self):
        e = self.errors
        idents = {}
        for product in self.product_order:
            p = self.products[product]
            for rec in p['records']:
                self.check_record(rec)
                other = idents.get(rec['ident'])
                if other and other['name'] != rec['name']:
                    e.add(rec['where'], 'record object %s also made from %s'
                          % (rec['ident'], other['name']))
                idents.setdefault(rec['ident'], rec)
            if 'type_order' in p:
                listed = set(p['type_order'])
                for rec in p['records']:
                    if rec['type'] is not None and rec['type'] not in listed:
                        e.add(rec['where'], 'type of %s is missing from %s_types.tsv'
                              % (rec['name'], product))
                        listed.add(rec['type'])
            own = {rec['key']: rec for rec in p['records']}
            for r in p['roles']:
                t = self.type_by_name.get(r['type'])
                if t is None:
                    e.add(r.where, 'unknown type "%s"' % r['type'])
                for field in ROLE_FIELDS:
                    if r[field] == '':
                        continue
                    k = number(r, field, e)
                    if k is not None and (k not in own or own[k]['type'] != t):
                        e.add(r.where, '%s key %d is not a %s attribute of product %s'
                              % (field, k, r['type'], product))
            for r in p['params']:
                k = number(r, 'key', e)
                if r['direction'] not in ('in', 'out', 'inout'):
                    e.add(r.where, 'direction must be in, out or inout')
                if k is not None and k not in own:
                    e.add(r.where, 'parameter key %d is not an attribute of product %s' % (k, product))
            for r in p['critical']:
                k = number(r, 'key', e)
                if k is not None and k not in own:
                    e.add(r.where, 'critical key %d is not an attribute of product %s' % (k, product))

    def check_record(self, rec):
        e = self.errors
        where = rec['where']
        kind = rec['kind']
        if kind in (8, 9):
            if rec['enum'] != NO_VALUE_NAMES and rec['enum'] not in self.classes:
                e.add(where, 'kind %d record %s without a known class ("%s")'
                      % (kind, rec['name'], rec['enum']))
        elif rec['enum']:
            e.add(where, 'class %s set on a kind %d record' % (rec['enum'], kind))
        targets = rec['targets']
        rec['target_list'] = []
        if kind in (5, 6):
            if not targets:
                e.add(where, 'kind %d record %s without targets' % (kind, rec['name']))
            elif targets == '@OP_TARGETS':
                rec['target_list'] = list(self.op_targets)
                if not self.op_targets:
                    e.add(where, '@OP_TARGETS without op_targets.tsv')
            else:
                for t in targets.split('|'):
                    if t not in self.type_by_name:
                        e.add(where, 'unknown target type "%s"' % t)
                    rec['target_list'].append(t)
        elif targets:
            e.add(where, 'targets set on a kind %d record' % kind)
        ta = rec['type_attr']
        rec['type_attr_rec'] = None
        if ta or kind == 6:
            want = rec['name'] + '_type'
            other = self.records_by_name.get(ta)
            if kind not in (5, 6) or ta != want or other is None or other['kind'] != 8:
                e.add(where, 'type_attr of %s must be the kind-8 record %s' % (rec['name'], want))
            else:
                rec['type_attr_rec'] = other
        base = rec['base']
        rec['base_rec'] = rec
        if base:
            other = self.records_by_name.get(base)
            if (other is None or other['type'] != self.type_by_name.get('COMMAND')
                    or other['attr'] != rec['attr'] or other is rec):
                e.add(where, 'base of %s must be the COMMAND record command:%s'
                      % (rec['name'], rec['attr']))
            else:
                rec['base_rec'] = other

    def array_order(self, product):
        records = self.products[product]['records']
        if product in FILE_ORDER_PRODUCTS:
            return list(records)
        type_rank = {t: i for i, t in enumerate(self.products[product].get('type_order', []))}
        for rec in records:
            type_rank.setdefault(rec['type'], len(type_rank))
        return sorted(records, key=lambda r: (type_rank[r['type']], r['attr'].encode('utf-8')))

    # -- record classes ------------------------------------------------------

    def check_holders(self):
        """Sorts each product's records into the classes that hold them, for
        every product with a holders file: p['record_kinds'] lists, per type
        in the product's type order, the public and the private attributes in
        byte order of their names."""
        e = self.errors
        for product in self.product_order:
            p = self.products[product]
            if 'holders' not in p:
                continue
            own = {rec['key']: rec for rec in p['records']}
            holder = {}
            for r in p['holders']:
                k = number(r, 'key', e)
                if r['holder'] not in ('priv', 'none'):
                    e.add(r.where, 'holder must be priv or none, not "%s"' % r['holder'])
                if k is None:
                    continue
                if k not in own:
                    e.add(r.where, 'holder key %d is not an attribute of product %s' % (k, product))
                elif k in holder:
                    e.add(r.where, 'holder key %d listed twice (first at line %d)'
                          % (k, holder[k][1].where[1]))
                else:
                    holder[k] = (r['holder'], r)
            kinds = []
            for t in self.products[product].get('type_order', []) or sorted(
                    {rec['type'] for rec in p['records'] if rec['type'] is not None}):
                pub, priv = [], []
                for rec in p['records']:
                    if rec['type'] != t:
                        continue
                    h = holder.get(rec['key'], ('public', None))[0]
                    if h == 'none':
                        continue
                    if rec['storage'] == 8:
                        c = self.classes.get(rec['enum'])
                        if c is None or not c.value_type or (
                                not c.nested and not IDENT.match(c.value_type)):
                            e.add(rec['where'], 'storage-8 attribute %s: class "%s" has no value type'
                                  % (rec['name'], rec['enum']))
                    (priv if h == 'priv' else pub).append(rec)
                order = lambda r: r['attr'].encode('utf-8')
                kinds.append((t, sorted(pub, key=order), sorted(priv, key=order)))
            p['record_kinds'] = kinds


# -- writers -------------------------------------------------------------------

BANNER = '// Generated by scripts/gen/schema_gen.py from %s; do not edit.\n'


def hexval(value, mask):
    return '0x%X' % value if mask and value else str(value)


def write_enums(schema, folder, out, prefix, files):
    classes = [schema.classes[n] for n in schema.class_order if schema.classes[n].folder == folder]
    source = os.path.relpath(folder)
    c_types = [c for c in classes if not c.nested]
    h = [BANNER % source, '#pragma once\n\n#include <cstdint>\n#include <set>\n#include <string>\n\n']
    if any(c.name == MOBJ_CLASS for c in classes):
        h.append('#include <boost/shared_ptr.hpp>\n\n')
    h.append('#include "vlx_mgmt/common/enum_table.h"\n')
    if c_types:
        h.append('#include "%s/enum_types.h"\n' % prefix)
    h.append('\nnamespace vlx {\n')
    if any(c.name == MOBJ_CLASS for c in classes):
        h.append('\nclass ini_parser;\n')
    cpp = [BANNER % source, '#include "%s/enums.h"\n\nnamespace vlx {\n' % prefix]
    for c in classes:
        mask = c.kind == 'mask'
        t = c.cpp_type
        h.append('\nclass %s {\n public:\n' % c.name)
        if c.nested:
            h.append('  enum enumeration : uint32_t {\n')
            for value, name, _, _ in c.rows:
                h.append('    %s = %s,\n' % (name, hexval(value, mask)))
            h.append('  };\n')
        if c.min is not None:
            h.append('  static constexpr int32_t MIN = %d;\n' % c.min)
        if c.max is not None:
            h.append('  static constexpr int32_t MAX = %d;\n' % c.max)
        h.append('  static constexpr int row_count = %d;\n' % len(c.rows))
        h.append('  static const enum_row rows[row_count];\n')
        if c.describe != 'none':
            h.append('  static const enum_row descriptions[row_count];\n')
        h.append('  static bool is_valid(%s value);\n' % t)
        h.append('  static bool is_valid(const std::string& name);\n')
        h.append('  static uint64_t from_string(const std::string& name);\n')
        if mask:
            h.append('  static std::string to_string(uint64_t mask);\n')
            h.append('  static std::set<%s> convert_to_set(uint64_t mask);\n' % t)
        else:
            h.append('  static std::string to_string(%s value);\n' % t)
        if c.describe == 'value':
            h.append('  static const char* get_description(%s value);\n' % t)
        elif c.describe == 'u64':
            h.append('  static const char* get_description(uint64_t value);\n')
        if c.name == MOBJ_CLASS:
            active = [x for x in schema.types if x[2]]
            h.append(MOBJ_EXTRAS % (len(active) + 1, len(active)))
        h.append('\n  %s() = delete;\n};\n' % c.name)

        q = '%s::' % c.name
        cpp.append('\nconst enum_row %srows[%srow_count] = {\n' % (q, q))
        for value, name, _, _ in c.rows:
            cpp.append('    {%s, %s},\n' % (hexval(value, mask), c_string(name)))
        cpp.append('};\n')
        if c.describe != 'none':
            cpp.append('const enum_row %sdescriptions[%srow_count] = {\n' % (q, q))
            for value, _, desc, _ in c.rows:
                cpp.append('    {%s, %s},\n' % (hexval(value, mask), c_string(desc)))
            cpp.append('};\n')
        nf = '0' if c.not_found == '0' else 'enum_not_found'
        cpp.append('bool %sis_valid(%s value) {\n'
                   '  return enum_rows_contain_value(rows, row_count, static_cast<uint64_t>(value));\n}\n'
                   % (q, t))
        cpp.append('bool %sis_valid(const std::string& name) {\n'
                   '  return enum_rows_contain_name(rows, row_count, name);\n}\n' % q)
        cpp.append('uint64_t %sfrom_string(const std::string& name) {\n'
                   '  return enum_rows_value_of(rows, row_count, name, %s);\n}\n' % (q, nf))
        if mask:
            cpp.append('std::string %sto_string(uint64_t mask) {\n'
                       '  return enum_rows_join_names(rows, row_count, mask);\n}\n' % q)
            qt = q + t if c.nested else t
            cpp.append('std::set<%s> %sconvert_to_set(uint64_t mask) {\n'
                       '  return enum_table_mask_set<%s>(rows, row_count, mask);\n}\n' % (qt, q, qt))
        else:
            cpp.append('std::string %sto_string(%s value) {\n'
                       '  return enum_rows_name_of(rows, row_count, static_cast<uint64_t>(value));\n}\n'
                       % (q, t))
        if c.describe != 'none':
            arg = t if c.describe == 'value' else 'uint64_t'
            cpp.append('const char* %sget_description(%s value) {\n'
                       '  return enum_rows_name_of(descriptions, row_count, static_cast<uint64_t>(value));\n}\n'
                       % (q, arg))
        if c.name == MOBJ_CLASS:
            cpp.append(mobj_tables(schema))
    h.append('\n}  // namespace vlx\n')
    cpp.append('\n}  // namespace vlx\n')
    files['enums.h'] = ''.join(h)
    files['enums.cpp'] = ''.join(cpp)
    if c_types:
        files['enum_types.h'] = enum_types(c_types, source)


MOBJ_EXTRAS = '''
  // The active types in ascending order, ended by 0, with their lower-case
  // names and lists of accepted names (each ended by a null pointer) at the
  // same positions.
  static const uint32_t active_object_types[%d];
  static constexpr int active_type_count = %d;
  static const char* const active_object_names[active_type_count];
  static const char* const* const accepted_names[active_type_count];
  static bool is_valid_object_type(enumeration value);
  static boost::shared_ptr<std::string> get_name(enumeration value);
  static enumeration lookup_enum(const std::string& text);
  static boost::shared_ptr<std::set<enumeration>> all_types();
  static void mgmt_operation_types(boost::shared_ptr<std::set<enumeration>> types);
  // The device and OS-storage products' refresh intervals (seconds, 0 for
  // no answer) and operation types, defined with those products.
  static uint32_t get_mzl_update_interval(enumeration type,
                                          boost::shared_ptr<ini_parser> settings);
  static void mzl_operation_types(boost::shared_ptr<std::set<enumeration>> types);
  static uint32_t get_mzl_os_update_interval(enumeration type,
                                             boost::shared_ptr<ini_parser> settings);
  static void mzl_os_operation_types(boost::shared_ptr<std::set<enumeration>> types);
'''


def mobj_tables(schema):
    active = [x for x in schema.types if x[2]]
    out = ['const uint32_t managed_object_type::active_object_types[%d] = {\n' % (len(active) + 1)]
    out += ['    %s,\n' % x[1] for x in active]
    out.append('    0,\n};\n')
    out.append('const char* const managed_object_type::active_object_names[active_type_count] = {\n')
    out += ['    %s,\n' % c_string(x[2]) for x in active]
    out.append('};\n')
    out.append('namespace {\n')
    for x in active:
        out.append('const char* const accepted_%s[] = {%s, nullptr};\n'
                   % (x[2], ', '.join(c_string(n) for n in x[4])))
    out.append('}  // namespace\n')
    out.append('const char* const* const managed_object_type::accepted_names[active_type_count] = {\n')
    out += ['    accepted_%s,\n' % x[2] for x in active]
    out.append('};\n')
    return ''.join(out)


def enum_types(classes, source):
    out = [BANNER % source,
           '// The value types of the device and OS-storage enumerations, for C and C++.\n'
           '#ifndef VLX_GENERATED_ENUM_TYPES_H\n#define VLX_GENERATED_ENUM_TYPES_H\n\n'
           '#include <stdint.h>\n\n'
           '// In C++ the types are 32-bit unsigned, so that every 32-bit value is one of\n'
           '// theirs; C compilers give them an unsigned int since no value is negative.\n'
           '#ifdef __cplusplus\n#define VLX_ENUM_TYPE(name) enum name : uint32_t\n'
           '#else\n#define VLX_ENUM_TYPE(name) enum name\n#endif\n']
    for c in classes:
        out.append('\ntypedef VLX_ENUM_TYPE(%s) {\n' % c.value_type)
        for value, name, _, _ in c.rows:
            out.append('  %s = %s,\n' % (name, hexval(value, c.kind == 'mask')))
        out.append('} %s;\n' % c.value_type)
    out.append('\n#undef VLX_ENUM_TYPE\n\n#endif\n')
    return ''.join(out)


def write_op_fields(schema, folder, files):
    out = [BANNER % os.path.relpath(folder),
           '// The common fields of every operation, in order:\n'
           '//   VLX_OP_FIELD(name, value_type)   value_type within namespace vlx\n'
           '#ifndef VLX_OP_FIELD\n#error "define VLX_OP_FIELD before including op_fields.inc"\n#endif\n']
    for r in schema.op_fields:
        out.append('VLX_OP_FIELD(%s, %s)\n' % (r['name'], r['value_type']))
    out.append('#undef VLX_OP_FIELD\n')
    files['op_fields.inc'] = ''.join(out)


def write_product(schema, product, prefix, fw_prefix, files):
    p = schema.products[product]
    records = schema.array_order(product)
    source = os.path.relpath(os.path.join(p['folder'], product + '_attributes.tsv'))
    linked = [r['base_rec'] for r in records] + [r['type_attr_rec'] for r in records if r['type_attr_rec']]
    other_products = sorted({r['product'] for r in linked} - {product})
    enum_headers = []
    for rec in records:
        if rec['kind'] in (8, 9) and rec['enum'] != NO_VALUE_NAMES:
            c = schema.classes[rec['enum']]
            hdr = '%s/enums.h' % (prefix if c.folder == p['folder'] else fw_prefix)
            if hdr not in enum_headers:
                enum_headers.append(hdr)
    h = [BANNER % source, '#pragma once\n\n#include <cstdint>\n\n'
         '#include "vlx_mgmt/common/attribute_type.h"\n']
    for o in other_products:
        folder = schema.products[o]['folder']
        h.append('#include "%s/%s_attributes.h"\n' % (
            prefix if folder == p['folder'] else fw_prefix, o))
    h.append('\nnamespace vlx {\nnamespace object_attributes {\n\n')
    for rec in records:
        h.append('extern attribute_type %s;\n' % rec['ident'])
    h.append('\n')
    for rec in records:
        if rec['target_list']:
            h.append('extern const uint32_t %s_ref_targets[%d];\n'
                     % (rec['ident'], len(rec['target_list']) + 1))
    h.append('\n}  // namespace object_attributes\n\n')
    h.append('// The records in provider order, ended by a null pointer.\n'
             'constexpr int %s_attribute_count = %d;\n'
             'extern const attribute_type* const %s_attribute_table[%s_attribute_count + 1];\n'
             % (product, len(records), product, product))
    h.append('// Gives each enumeration and enumeration-set record a new map of its\n'
             '// class\'s value names, in table order.\n'
             'void %s_attach_enum_names();\n' % product)
    h.append('// Per-type role keys (ended by a row of type 0), and the input, output\n'
             '// and critical keys (each ended by 0).\n'
             'extern const attribute_roles %s_attribute_roles[];\n'
             'extern const uint16_t %s_param_in_keys[];\n'
             'extern const uint16_t %s_param_out_keys[];\n'
             'extern const uint16_t %s_critical_keys[];\n' % ((product,) * 4))
    h.append('\n}  // namespace vlx\n')

    cpp = [BANNER % source, '#include "%s/%s_attributes.h"\n' % (prefix, product)]
    for hdr in enum_headers:
        cpp.append('#include "%s"\n' % hdr)
    cpp.append('\nnamespace vlx {\nnamespace object_attributes {\n\n')
    for rec in records:
        if rec['target_list']:
            cpp.append('const uint32_t %s_ref_targets[%d] = {\n' % (rec['ident'], len(rec['target_list']) + 1))
            for t in rec['target_list']:
                cpp.append('    managed_object_type::%s,\n' % t)
            cpp.append('    managed_object_type::NONE,\n};\n')
    cpp.append('\n// Built in this order when the library is loaded, destroyed in reverse.\n')
    type_names = {v: n for v, n, _, _, _, _ in schema.types}
    for rec in records:
        cpp.append('attribute_type %s(%d, %s, %s, managed_object_type::%s, %d, %d, %s, %s, &%s);\n' % (
            rec['ident'], rec['key'], c_string(rec['name']), c_string(rec['display']),
            type_names[rec['type']], rec['kind'], rec['storage'],
            rec['ident'] + '_ref_targets' if rec['target_list'] else 'nullptr',
            '&' + rec['type_attr_rec']['ident'] if rec['type_attr_rec'] else 'nullptr',
            rec['base_rec']['ident']))
    cpp.append('\n}  // namespace object_attributes\n\n')
    cpp.append('const attribute_type* const %s_attribute_table[%s_attribute_count + 1] = {\n'
               % (product, product))
    for rec in records:
        cpp.append('    &object_attributes::%s,\n' % rec['ident'])
    cpp.append('    nullptr,\n};\n\n')
    cpp.append('void %s_attach_enum_names() {\n' % product)
    for rec in records:
        if rec['kind'] in (8, 9) and rec['enum'] != NO_VALUE_NAMES:
            cls = rec['enum']
            cpp.append('  object_attributes::%s.enum_names = make_enum_name_map(%s::rows, %s::row_count);\n'
                       % (rec['ident'], cls, cls))
    cpp.append('}\n\n')
    cpp.append('const attribute_roles %s_attribute_roles[] = {\n' % product)
    for r in p['roles']:
        keys = [str(to_int(r[f])) if r[f] else '0' for f in ROLE_FIELDS]
        cpp.append('    {managed_object_type::%s, %s},\n' % (r['type'], ', '.join(keys)))
    cpp.append('    {managed_object_type::NONE, 0, 0, 0, 0, 0},\n};\n')
    ins = [r['key'] for r in p['params'] if r['direction'] in ('in', 'inout')]
    outs = [r['key'] for r in p['params'] if r['direction'] in ('out', 'inout')]
    crit = [r['key'] for r in p['critical']]
    for name, keys in (('param_in', ins), ('param_out', outs), ('critical', crit)):
        cpp.append('const uint16_t %s_%s_keys[] = {%s};\n'
                   % (product, name, ', '.join([str(to_int(k)) for k in keys] + ['0'])))
    cpp.append('\n}  // namespace vlx\n')
    files['%s_attributes.h' % product] = ''.join(h)
    files['%s_attributes.cpp' % product] = ''.join(cpp)


# -- record classes -------------------------------------------------------------

STORAGE_TYPES = {1: 'std::uint8_t', 2: 'std::uint16_t', 3: 'std::uint32_t', 4: 'std::uint64_t',
                 5: 'std::int64_t', 6: 'const_string_ptr_t', 7: 'float', 9: 'std::int32_t'}
# The by-key families in mobj_bucket order: (name, value type, storage codes).
FAMILIES = [('string', 'const_string_ptr_t', (6,)), ('uint8', 'std::uint8_t', (1,)),
            ('uint16', 'std::uint16_t', (2,)), ('uint32', 'std::uint32_t', (3,)),
            ('int32', 'std::int32_t', ()), ('uint64', 'std::uint64_t', (4, 8, 9)),
            ('int64', 'std::int64_t', (5,)), ('float', 'float', (7,))]
# Plain getters that would hide an operation of mobj_bucket take a suffix.
RESERVED_GETTERS = {'get_type', 'get_all_set_attrs'}


def record_members(schema, recs):
    """(record, member type, identifier, getter name) in class order."""
    out = []
    for rec in recs:
        if rec['storage'] == 8:
            c = schema.classes[rec['enum']]
            t = '%s::enumeration' % c.name if c.nested else c.value_type
        else:
            t = STORAGE_TYPES[rec['storage']]
        ident = rec['attr']
        getter = 'get_' + ident
        if getter in RESERVED_GETTERS:
            getter += '_value'
        out.append((rec, t, ident, getter))
    return out


def record_declarations(name, base, members, bits, own_ops, is_priv):
    h = []
    h.append('class %s : public %s {\n public:\n' % (name, base))
    h.append('  // The attributes this class declares, in bit order.\n'
             '  static const record_attribute_table own_attributes;\n\n')
    h.append('  %s();\n  %s(const %s&) = default;\n  %s& operator=(const %s&) = default;\n'
             '  ~%s() override;\n\n' % (name, name, name, name, name, name))
    if not is_priv:
        h.append('  managed_object_type::enumeration get_type() const override;\n')
    if own_ops:
        h.append('  bool has_val(std::uint16_t key) const override;\n'
                 '  void clear_val(std::uint16_t key) override;\n'
                 '  boost::shared_ptr<attribute_bitset> get_all_set_attrs() const override;\n\n')
        for fam, vt, _ in FAMILIES:
            h.append('  %s get_%s_val(std::uint16_t key) const override;\n' % (vt, fam))
            h.append('  void set_%s_val(std::uint16_t key, %s value) override;\n' % (fam, vt))
        h.append('\n')
    pub = name if not is_priv else base
    if is_priv:
        h.append('  // The other record counts as holding no private attribute unless it is\n'
                 '  // a %s too.\n' % name)
        h.append('  bool operator==(const %s& other) const override;\n' % pub)
        h.append('  void compare(const %s& other, attribute_bitset& changed,\n'
                 '               attribute_bitset& removed) const override;\n' % pub)
        h.append('  // An empty pointer changes nothing.\n'
                 '  void merge_from(boost::shared_ptr<%s> other) override;\n' % pub)
    else:
        h.append('  // The same attributes held, each with an equal value.\n'
                 '  virtual bool operator==(const %s& other) const;\n' % name)
        h.append('  // This record is the older state: changed gets what other added or\n'
                 '  // altered, removed what it dropped; nothing is cleared in either.\n'
                 '  virtual void compare(const %s& other, attribute_bitset& changed,\n'
                 '                       attribute_bitset& removed) const;\n' % name)
        h.append('  // Takes each attribute this record lacks from other (the first record\n'
                 '  // wins); strings are shared. An empty pointer changes nothing.\n'
                 '  virtual void merge_from(boost::shared_ptr<%s> other);\n' % name)
    if members:
        h.append('\n')
    for i, (rec, t, ident, getter) in enumerate(members, 1):
        arg = 'value' if rec['storage'] != 6 else 'value'
        store = '%s_ = std::move(value);' % ident if rec['storage'] == 6 else '%s_ = value;' % ident
        h.append('  virtual bool has_%s() const { return %s[%d]; }\n' % (ident, bits, i))
        h.append('  virtual void set_%s(%s %s) {\n    %s.set(%d);\n    %s\n  }\n'
                 % (ident, t, arg, bits, i, store))
        h.append('  virtual void clear_%s() { %s.reset(%d); }\n' % (ident, bits, i))
        h.append('  %s %s() const { return %s_; }\n' % (t, getter, ident))
    h.append('\n private:\n')
    for rec, t, ident, getter in members:
        init = '{}' if rec['storage'] == 6 else '{}'
        h.append('  %s %s_%s;\n' % (t, ident, init))
    if members:
        h.append('  boost::dynamic_bitset<> %s;\n' % bits)
    h.append('};\n')
    return ''.join(h)


def record_definitions(schema, t_name, name, base, members, bits, is_priv):
    c = []
    n = len(members)
    holder = 'private_part' if is_priv else 'public_part'
    if members:
        c.append('\nnamespace {\nconst record_attribute %s_rows[%d] = {\n' % (name, n))
        for rec, _, ident, _ in members:
            c.append('    {%d, %s, %d, record_holder::%s},\n'
                     % (rec['key'], c_string(ident), rec['storage'], holder))
        c.append('};\n}  // namespace\n\n')
        c.append('const record_attribute_table %s::own_attributes = {%s_rows, %d};\n\n'
                 % (name, name, n))
        c.append('%s::%s() : %s(%d) {}\n' % (name, name, bits, n + 1))
    else:
        c.append('\nconst record_attribute_table %s::own_attributes = {nullptr, 0};\n\n' % name)
        c.append('%s::%s() = default;\n' % (name, name))
    c.append('%s::~%s() = default;\n' % (name, name))
    if not is_priv:
        c.append('\nmanaged_object_type::enumeration %s::get_type() const {\n'
                 '  return managed_object_type::%s;\n}\n' % (name, t_name))
    up = base + '::' if is_priv else None
    if members:
        # has_val, clear_val
        c.append('\nbool %s::has_val(std::uint16_t key) const {\n  switch (key) {\n' % name)
        for i, (rec, _, _, _) in enumerate(members, 1):
            c.append('    case %d:\n      return %s[%d];\n' % (rec['key'], bits, i))
        c.append('    default:\n      return %s;\n  }\n}\n'
                 % ('%shas_val(key)' % up if up else 'false'))
        c.append('\nvoid %s::clear_val(std::uint16_t key) {\n  switch (key) {\n' % name)
        for rec, _, ident, _ in members:
            c.append('    case %d:\n      clear_%s();\n      return;\n' % (rec['key'], ident))
        c.append('    default:\n%s      return;\n  }\n}\n'
                 % ('      %sclear_val(key);\n' % up if up else ''))
        c.append('\nboost::shared_ptr<attribute_bitset> %s::get_all_set_attrs() const {\n'
                 '  // Every present attribute is missing from an empty record, so the\n'
                 '  // removed keys are the present ones.\n'
                 '  boost::shared_ptr<attribute_bitset> result(new attribute_bitset);\n'
                 '  const %s empty;\n  attribute_bitset scratch;\n'
                 '  compare(empty, scratch, *result);\n  return result;\n}\n' % (name, name))
        for fam, vt, codes in FAMILIES:
            mine = [m for m in members if m[0]['storage'] in codes]
            fallback_get = '%sget_%s_val(key)' % (up, fam) if up else ('{}' if fam == 'string' else '0')
            c.append('\n%s %s::get_%s_val(std::uint16_t key) const {\n' % (vt, name, fam))
            if mine:
                c.append('  switch (key) {\n')
                for rec, t, ident, _ in mine:
                    s = rec['storage']
                    if s == 8:
                        expr = 'static_cast<std::uint32_t>(%s_)' % ident
                    elif s == 9:
                        expr = 'static_cast<std::uint64_t>(static_cast<std::int64_t>(%s_))' % ident
                    else:
                        expr = '%s_' % ident
                    c.append('    case %d:\n      return %s;\n' % (rec['key'], expr))
                c.append('    default:\n      return %s;\n  }\n}\n' % fallback_get)
            else:
                c.append('  return %s;\n}\n' % fallback_get)
            c.append('\nvoid %s::set_%s_val(std::uint16_t key, %s value) {\n' % (name, fam, vt))
            fallback_set = '%sset_%s_val(key, %s);\n' % (
                up, fam, 'std::move(value)' if fam == 'string' else 'value') if up else None
            if mine:
                c.append('  switch (key) {\n')
                for rec, t, ident, _ in mine:
                    s = rec['storage']
                    if s == 8:
                        expr = 'static_cast<%s>(static_cast<std::uint32_t>(value))' % t
                    elif s == 9:
                        expr = 'static_cast<std::int32_t>(static_cast<std::uint32_t>(value))'
                    elif s == 6:
                        expr = 'std::move(value)'
                    else:
                        expr = 'value'
                    c.append('    case %d:\n      set_%s(%s);\n      return;\n' % (rec['key'], ident, expr))
                c.append('    default:\n%s      return;\n  }\n}\n'
                         % ('      ' + fallback_set if fallback_set else ''))
            else:
                c.append('  %s}\n' % fallback_set if fallback_set else '}\n')
    pub = base if is_priv else name
    # operator==
    c.append('\nbool %s::operator==(const %s& other) const {\n' % (name, pub))
    if is_priv:
        c.append('  if (!%soperator==(other)) return false;\n' % up)
        if members:
            c.append('  const %s* o = dynamic_cast<const %s*>(&other);\n'
                     '  if (!o) return %s.none();\n' % (name, name, bits))
    else:
        c.append('  const %s* o = &other;\n' % name)
    for rec, _, ident, _ in members:
        c.append('  if (!record_same(has_%s(), o->has_%s(), %s_, o->%s_)) return false;\n'
                 % (ident, ident, ident, ident))
    c.append('  return true;\n}\n')
    # compare
    c.append('\nvoid %s::compare(const %s& other, attribute_bitset& changed,\n'
             '%s attribute_bitset& removed) const {\n' % (name, pub, ' ' * (len(name) + 14)))
    if is_priv:
        c.append('  %scompare(other, changed, removed);\n' % up)
        if members:
            c.append('  const %s* o = dynamic_cast<const %s*>(&other);\n  if (!o) {\n' % (name, name))
            for rec, _, ident, _ in members:
                c.append('    compare_helper(has_%s(), false, false, changed, removed, %d);\n'
                         % (ident, rec['key']))
            c.append('    return;\n  }\n')
    else:
        c.append('  const %s* o = &other;\n' % name)
    for rec, _, ident, _ in members:
        c.append('  record_compare(has_%s(), o->has_%s(), %s_, o->%s_, changed, removed, %d);\n'
                 % (ident, ident, ident, ident, rec['key']))
    c.append('}\n')
    # merge_from
    c.append('\nvoid %s::merge_from(boost::shared_ptr<%s> other) {\n  if (!other) return;\n'
             % (name, pub))
    if is_priv:
        if members:
            c.append('  if (const %s* o = dynamic_cast<const %s*>(other.get())) {\n' % (name, name))
            for rec, _, ident, _ in members:
                c.append('    if (!has_%s() && o->has_%s()) set_%s(o->%s_);\n'
                         % (ident, ident, ident, ident))
            c.append('  }\n')
        c.append('  %smerge_from(std::move(other));\n' % up)
    else:
        c.append('  const %s* o = other.get();\n' % name)
        for rec, _, ident, _ in members:
            c.append('  if (!has_%s() && o->has_%s()) set_%s(o->%s_);\n'
                     % (ident, ident, ident, ident))
    c.append('}\n')
    return ''.join(c)


def write_records(schema, product, prefix, fw_prefix, records_prefix, files):
    """<kind>/generated/<kind>.h and .cpp: the public and the private record
    class of each type of the product."""
    p = schema.products[product]
    source = os.path.relpath(os.path.join(p['folder'], product + '_holders.tsv'))
    type_names = {v: n for v, n, _, _, _, _ in schema.types}
    type_lower = {v: l or n.lower() for v, n, l, _, _, _ in schema.types}
    for t, pub, priv in p['record_kinds']:
        kind = type_lower[t]
        pub_m = record_members(schema, pub)
        priv_m = record_members(schema, priv)
        headers = ['vlx_mgmt/common/generated/enums.h']
        for rec, _, _, _ in pub_m + priv_m:
            if rec['storage'] == 8:
                c = schema.classes[rec['enum']]
                hdr = '%s/enums.h' % (prefix if c.folder == p['folder'] else fw_prefix)
                if hdr not in headers:
                    headers.append(hdr)
        h = [BANNER % source, '// The %s records: %s (%d attributes) and %s_priv (%d more).\n'
             % (kind, kind, len(pub_m), kind, len(priv_m)),
             '#pragma once\n\n#include <cstdint>\n#include <utility>\n\n'
             '#include <boost/dynamic_bitset.hpp>\n#include <boost/shared_ptr.hpp>\n\n']
        h += ['#include "%s"\n' % x for x in headers]
        h.append('#include "vlx_mgmt/common/managed_object/mobj_bucket.h"\n'
                 '#include "vlx_mgmt/common/managed_object/record_support.h"\n\nnamespace vlx {\n\n')
        h.append(record_declarations(kind, 'mobj_bucket', pub_m, 'bits_', True, False))
        h.append('\n')
        h.append(record_declarations(kind + '_priv', kind, priv_m, 'priv_bits_', bool(priv_m), True))
        h.append('\n}  // namespace vlx\n')
        cpp = [BANNER % source, '#include "%s/%s/generated/%s.h"\n\nnamespace vlx {\n'
               % (records_prefix, kind, kind)]
        cpp.append(record_definitions(schema, type_names[t], kind, 'mobj_bucket', pub_m, 'bits_', False))
        cpp.append(record_definitions(schema, type_names[t], kind + '_priv', kind, priv_m,
                                      'priv_bits_', True))
        cpp.append('\n}  // namespace vlx\n')
        files['%s/generated/%s.h' % (kind, kind)] = ''.join(h)
        files['%s/generated/%s.cpp' % (kind, kind)] = ''.join(cpp)


# -- generated handles -----------------------------------------------------------

HANDLE_SETTINGS = ('class', 'record', 'api', 'mobj', 'mixins', 'open_close', 'clear_cache',
                   'identity', 'record_access', 'source_path')
# Settings a descriptor may leave out, with the value it then has.
HANDLE_OPTIONAL = {'compare': 'api', 'kind': 'object', 'backing': 'library', 'static_only': 'no',
                   'setters': '', 'counts': '', 'settable': ''}
HANDLE_CHOICES = {'kind': ('object', 'operation', 'host_operation'),
                  'api': ('mzl', 'mzl_os', 'mgmt'), 'open_close': ('yes', 'no'),
                  'clear_cache': ('yes', 'no'), 'identity': ('after', 'before', 'none', 'uuid'),
                  'record_access': ('typed', 'by_key'), 'compare': ('api', 'none'),
                  'backing': ('library', 'none'), 'static_only': ('yes', 'no')}
HANDLE_MIXINS = ('current_command', 'parent_agent', 'parent_nbm', 'access')
# The handle accessors a mixin already provides.
MIXIN_FIELDS = {'parent_agent': {'parent_agent_uuid'}, 'parent_nbm': {'parent_nbm'}}
HANDLE_COLUMNS = ['field', 'group', 'source', 'api_name', 'settable']
HANDLE_MARK_COLUMNS = HANDLE_COLUMNS + ['mark']
GROUP_KINDS = ('timed', 'computed', 'hook_timed', 'conditional')
# What the source "command" copies, from nbm_current_command::state.
COMMAND_FIELDS = {'current_command': ('has_command', 'command'),
                  'current_command_phase': ('has_phase', 'phase'),
                  'current_command_progress': ('has_progress', 'progress')}
COUNT_NAMES = ('static', 'static_api', 'static_hooks', 'identity', 'private', 'dynamic', 'groups',
               'timed', 'settable', 'hooks')
# A by-key handle fills a record of the management product, whose classes
# the framework's run generates under vlx_mgmt/<kind>/generated/.
BY_KEY_HEADER = 'vlx_mgmt/%s/generated/%s.h'
# Value types of by-key fields, by storage code (8 and 9 go through uint64).
BY_KEY_TYPES = {1: 'std::uint8_t', 2: 'std::uint16_t', 3: 'std::uint32_t', 4: 'std::uint64_t',
                5: 'std::int64_t', 6: 'const_string_ptr_t', 7: 'float', 8: 'std::uint64_t',
                9: 'std::uint64_t'}


def generated_rel(e, s, w, include_prefix):
    """A descriptor's @source_path below src/lib/<include prefix>/, which must
    name a file in a generated/ folder of a kind (else it fails)."""
    want = 'src/lib/%s/' % include_prefix
    if not s['source_path'].startswith(want) or '/generated/' not in s['source_path']:
        e.add(w['source_path'][1], 'source_path must be %s<kind>/generated/<name>' % want)
    return s['source_path'][len(want):]


def read_handle(schema, path, include_prefix):
    """One descriptor: its settings, groups and fields, each checked against
    the record type it fills. None when it has errors."""
    e = schema.errors
    before = len(e.items)
    settings = {}
    groups = []      # dicts: name, kind, default, forced_by, where
    requests = []    # dicts: name, group, setter, where
    hooks = []       # dicts: field, record, where
    fields = []
    header = None
    for where, cells in tsv_lines(path):
        if cells[0].startswith('@'):
            if header is not None:
                e.add(where, 'setting after the table header')
                continue
            name = cells[0][1:]
            if name == 'group':
                if len(cells) not in (5, 7) or (len(cells) == 7 and cells[5] != 'gated_by'):
                    e.add(where, '@group needs name, kind, default seconds and forced_by, '
                          'then optionally gated_by and a group')
                    continue
                _, g, kind, default, forced = cells[:5]
                gate = cells[6] if len(cells) == 7 else None
                if gate is not None:
                    if not any(x['name'] == gate for x in groups):
                        e.add(where, 'gate %s of group %s is no group declared before it' % (gate, g))
                    elif kind != 'computed':
                        e.add(where, 'only a computed group is gated; %s is %s' % (g, kind))
                if not IDENT.match(g):
                    e.add(where, 'group name "%s" is not an identifier' % g)
                if g == 'static' or any(x['name'] == g for x in groups):
                    e.add(where, 'group %s declared twice' % g)
                    continue
                if kind not in GROUP_KINDS:
                    e.add(where, 'group kind must be timed, computed or hook_timed, not "%s"' % kind)
                if kind == 'computed':
                    if default != '-':
                        e.add(where, 'a computed group has no interval: write "-"')
                elif kind == 'conditional':
                    trigger = next((x for x in groups if x['name'] == default), None)
                    if trigger is None or trigger['kind'] not in ('timed', 'hook_timed'):
                        e.add(where, 'conditional group %s needs a timed group declared before it, '
                              'not "%s"' % (g, default))
                    if forced != 'none':
                        e.add(where, 'a conditional group is forced by its trigger only')
                elif not re.fullmatch(r'[0-9]+', default):
                    e.add(where, 'default seconds "%s" is not a number' % default)
                if forced not in ('none', 'settable'):
                    e.add(where, 'forced_by must be none or settable')
                elif forced == 'settable' and kind == 'computed':
                    e.add(where, 'a computed group is read on every refresh; nothing forces it')
                groups.append({'name': g, 'kind': kind, 'default': default,
                               'forced_by': forced, 'gate': gate, 'where': where, 'used': False})
                continue
            if name == 'request':
                if len(cells) != 4:
                    e.add(where, '@request needs name, group and setter field')
                    continue
                _, rq, g, setter = cells
                if not IDENT.match(rq):
                    e.add(where, 'request name "%s" is not an identifier' % rq)
                elif any(x['name'] == rq for x in requests):
                    e.add(where, 'request %s declared twice' % rq)
                elif not any(x['name'] == g for x in groups):
                    e.add(where, 'request %s has no group: %s is not a declared group' % (rq, g))
                else:
                    requests.append({'name': rq, 'group': g, 'setter': setter, 'where': where})
                continue
            if name == 'hook':
                if len(cells) != 3 or cells[2] not in ('record', 'none'):
                    e.add(where, '@hook needs a field and record or none')
                    continue
                if any(x['field'] == cells[1] for x in hooks):
                    e.add(where, 'hook %s declared twice' % cells[1])
                    continue
                hooks.append({'field': cells[1], 'record': cells[2] == 'record', 'where': where})
                continue
            if (name not in HANDLE_SETTINGS and name not in HANDLE_OPTIONAL
                    and name not in OP_SETTINGS and name not in HOST_OP_SETTINGS
                    and name not in OP_OPTIONAL):
                e.add(where, 'unknown setting "@%s"' % name)
                continue
            if name in settings:
                e.add(where, 'setting @%s given twice' % name)
                continue
            if len(cells) > 2:
                e.add(where, '@%s takes one value' % name)
                continue
            value = cells[1] if len(cells) == 2 else ''
            if name in HANDLE_CHOICES and value not in HANDLE_CHOICES[name]:
                e.add(where, '@%s must be %s, not "%s"' % (name, ' or '.join(HANDLE_CHOICES[name]), value))
            settings[name] = (value, where)
            continue
        if settings.get('kind', ('',))[0] in ('operation', 'host_operation'):
            e.add(where, 'an operation handle has no field table: its fields are settings')
            return None
        if header is None:
            header = cells
            if header not in (HANDLE_COLUMNS, HANDLE_MARK_COLUMNS):
                e.add(where, 'header must be "%s"' % '\t'.join(HANDLE_COLUMNS))
                return None
            header_where = where
            continue
        if cells_ok(where, cells, len(header), e):
            row = Row(where, zip(header, cells))
            row.setdefault('mark', '')
            fields.append(row)
    if settings.get('kind', ('',))[0] in ('operation', 'host_operation'):
        if groups:
            e.add(groups[0]['where'], 'an operation handle has no field groups')
        if settings['kind'][0] == 'host_operation':
            return read_host_op_handle(schema, path, settings, include_prefix, before)
        return read_op_handle(schema, path, settings, include_prefix, before)
    if header is None:
        e.add((path, 1), 'no table header')
        return None
    for name in settings:
        if (name in OP_SETTINGS or name in HOST_OP_SETTINGS or name in OP_OPTIONAL) \
                and name not in HANDLE_SETTINGS and name not in HANDLE_OPTIONAL:
            e.add(settings[name][1], '@%s is a setting of an operation handle only' % name)
    for name in HANDLE_SETTINGS:
        if name not in settings:
            e.add(header_where, 'setting @%s missing' % name)
    if len(e.items) != before:
        return None
    if settings.get('api', ('',))[0] == 'mgmt':
        e.add(settings['api'][1], '@api mgmt is for host operation handles only')
        return None
    s = {k: v[0] for k, v in settings.items()}
    for k, v in HANDLE_OPTIONAL.items():
        s.setdefault(k, v)
    h = {'path': path, 'settings': s, 'groups': groups, 'fields': [], 'where': settings,
         'requests': requests, 'hooks': hooks}
    check_handle(schema, h, fields, include_prefix)
    return h if len(e.items) == before else None


def check_handle(schema, h, rows, include_prefix):
    e = schema.errors
    s = h['settings']
    w = h['where']
    for name in ('class', 'record'):
        if not IDENT.match(s[name]):
            e.add(w[name][1], '@%s "%s" is not an identifier' % (name, s[name]))
    if s['mobj'] not in schema.type_by_name:
        e.add(w['mobj'][1], 'unknown managed-object type "%s"' % s['mobj'])
    mixins = [m for m in s['mixins'].split(',') if m]
    for m in mixins:
        if m not in HANDLE_MIXINS:
            e.add(w['mixins'][1], 'unknown mixin "%s"' % m)
    h['mixins'] = mixins
    h['rel'] = generated_rel(e, s, w, include_prefix)
    record = s['record']
    type_lower = record[:-len('_priv')] if record.endswith('_priv') else record
    h['type'] = type_lower
    t = schema.type_by_lower.get(type_lower)
    if t is None:
        e.add(w['record'][1], 'record %s is not of a managed-object type' % record)
        return
    h['type_name'] = next(n for v, n, _, _, _, _ in schema.types if v == t)
    typed = s['record_access'] == 'typed'
    members = {}  # attribute -> record dict
    if typed:
        kinds = None
        for product in schema.product_order:
            for kt, pub, priv in schema.products[product].get('record_kinds', []):
                if kt == t:
                    kinds = (pub, priv)
        if kinds is None:
            e.add(w['record'][1], 'type %s has no generated record classes' % type_lower)
            return
        pub, priv = kinds
        members = {r['attr']: r for r in pub}
        if record.endswith('_priv'):
            members.update({r['attr']: r for r in priv})
        h['held_by_priv'] = {r['attr'] for r in priv}
    else:
        members = {r['attr']: r for r in schema.records_by_name.values() if r['type'] == t}
    h['members'] = members

    def attribute(where, name):
        rec = members.get(name)
        if rec is not None:
            return rec
        full = schema.records_by_name.get('%s:%s' % (type_lower, name))
        others = sorted(r['name'] for r in schema.records_by_name.values()
                        if r['attr'] == name and r['type'] != t)
        if not typed:
            e.add(where, 'key %s:%s is not in the schema' % (type_lower, name))
        elif full is not None:
            e.add(where, 'field %s is held by no class of %s' % (name, record))
        elif others:
            e.add(where, 'field %s is of another type (%s), not of %s' % (name, ', '.join(others), record))
        else:
            e.add(where, 'unknown field %s: %s has none' % (name, record))
        return None

    identity = ['is_available', 'mobj_type', 'uuid']
    if 'parent_agent' in mixins:
        identity.append('parent_agent_uuid')
    if s['identity'] == 'uuid':
        identity = ['uuid']
    backed = s['backing'] == 'library'
    if not backed:
        for name, bad in (('open_close', 'yes'), ('clear_cache', 'yes'), ('compare', 'api')):
            if s[name] == bad:
                e.add(w[name][1] if name in w else w['backing'][1],
                      'a handle without a library handle has no @%s %s' % (name, bad))
        if 'access' in mixins:
            e.add(w['mixins'][1], 'the access mixin reads through a library handle, which @backing none lacks')
    if s['static_only'] == 'yes':
        for g in h['groups']:
            e.add(g['where'], 'a static-only handle has no groups; %s is one' % g['name'])
        for name in ('open_close', 'clear_cache'):
            if s[name] == 'yes':
                e.add(w[name][1], 'a static-only handle reads nothing after its first refresh: no @%s yes'
                      % name)
    if s['identity'] != 'none':
        for name in identity:
            if name not in members:
                e.add(w['identity'][1], 'identity steps need %s, which %s lacks' % (name, record))
    group_by_name = {g['name']: g for g in h['groups']}
    seen = {}
    for r in rows:
        name = r['field']
        if name in seen:
            e.add(r.where, 'field %s listed twice (first at line %d)' % (name, seen[name]))
            continue
        seen[name] = r.where[1]
        if name in identity and s['identity'] != 'none':
            e.add(r.where, 'field %s is set by the identity steps' % name)
            continue
        rec = attribute(r.where, name)
        if r['source'] not in ('api', 'held', 'handle', 'paths', 'command'):
            e.add(r.where, 'source must be api, held, handle, paths or command, not "%s"' % r['source'])
            continue
        if r['source'] == 'command' and ('current_command' not in mixins or name not in COMMAND_FIELDS):
            e.add(r.where, 'source command gives %s, with the current_command mixin'
                  % ', '.join(sorted(COMMAND_FIELDS)))
            continue
        if r['mark'] not in ('', 'rescan'):
            e.add(r.where, 'mark must be empty or rescan, not "%s"' % r['mark'])
        elif r['mark'] == 'rescan' and r['group'] == 'static':
            e.add(r.where, 'static field %s is read once: it cannot mark a rescan' % name)
        g = r['group']
        group = None
        if g != 'static':
            group = group_by_name.get(g)
            if group is None:
                e.add(r.where, 'group %s used and undeclared' % g)
                continue
            group['used'] = True
        src = r['source']
        if src == 'held' and r['api_name']:
            e.add(r.where, 'held field %s is kept by the handle; it has no library getter' % name)
        elif r['api_name'] and (src != 'api' or not IDENT.match(r['api_name'])):
            e.add(r.where, 'api_name is an identifier, and only for source api')
        if src == 'api' and not backed:
            e.add(r.where, 'field %s is read from the API, and the handle has no library handle' % name)
        if src == 'paths' and (g != 'static' or 'access' not in mixins):
            e.add(r.where, 'persistent paths are a static field of a handle with the access mixin')
        if src == 'paths' and rec is not None and rec['storage'] != 6:
            e.add(r.where, 'persistent paths are a text; %s has storage code %d' % (name, rec['storage']))
        if group is not None:
            from_api = group['kind'] in ('timed', 'conditional')
            if from_api and src != 'api':
                e.add(r.where, 'group %s is read from the API; field %s is not' % (g, name))
            if from_api and not backed:
                e.add(r.where, 'group %s is read from the API, and the handle has no library handle' % g)
            elif not from_api and src == 'api':
                e.add(r.where, 'group %s reads the handle\'s accessors; field %s is read from the API'
                      % (g, name))
        if r['settable'] not in ('', 'api', 'held'):
            e.add(r.where, 'settable must be empty, api or held')
        elif r['settable'] == 'api' and (group is None or group['kind'] != 'timed' or src != 'api'):
            e.add(r.where, 'settable field %s is not in a timed group' % name)
        elif r['settable'] == 'held' and src != 'held':
            e.add(r.where, 'settable field %s is not held' % name)
        if rec is None:
            continue
        h['fields'].append({'name': name, 'group': g, 'source': src,
                            'api': r['api_name'] or name, 'settable': r['settable'], 'rec': rec,
                            'where': r.where, 'rescan': r['mark'] == 'rescan'})
    for g in h['groups']:
        if not g['used']:
            e.add(g['where'], 'group %s declared and unused' % g['name'])
        forced = [f for f in h['fields'] if f['group'] == g['name'] and f['settable']]
        if g['forced_by'] == 'settable' and not forced:
            e.add(g['where'], 'group %s is forced by a settable field but holds none' % g['name'])
    by_name = {f['name']: f for f in h['fields']}
    for rq in h['requests']:
        f = by_name.get(rq['setter'])
        if f is None or f['settable'] != 'api' or f['group'] != rq['group']:
            e.add(rq['where'], 'request %s: %s is not a settable field of group %s'
                  % (rq['name'], rq['setter'], rq['group']))
        else:
            f.setdefault('requests', []).append(rq['name'])
    order = [x for x in s['settable'].split(',') if x]
    if order:
        settable = [f['name'] for f in h['fields'] if f['settable']]
        if sorted(order) != sorted(settable):
            e.add(w['settable'][1], '@settable must list each settable field once: %s'
                  % ', '.join(settable))
        else:
            rank = {n: i for i, n in enumerate(order)}
            h['settable_order'] = rank
    h['setters'] = []
    for name in [x for x in s['setters'].split(',') if x]:
        # A setter's attribute need not be a field of the record.
        rec = members.get(name) or schema.records_by_name.get('%s:%s' % (type_lower, name))
        if rec is None:
            e.add(w['setters'][1], 'setter %s: %s has no attribute %s' % (name, type_lower, name))
            continue
        if name in by_name and by_name[name]['settable']:
            e.add(w['setters'][1], 'setter %s is already a settable field' % name)
            continue
        h['setters'].append({'name': name, 'api': name, 'rec': rec})
    provided = set().union(*(MIXIN_FIELDS.get(m, set()) for m in mixins)) if mixins else set()
    wanted = [f['name'] for f in h['fields']
              if f['source'] == 'paths' or (f['source'] == 'handle' and f['name'] not in provided)]
    if h['hooks']:
        for hk in h['hooks']:
            if hk['field'] not in wanted:
                e.add(hk['where'], 'hook %s is no field read from the handle\'s own accessors'
                      % hk['field'])
        named = {hk['field'] for hk in h['hooks']}
        for name in wanted:
            if name not in named:
                e.add(by_name[name]['where'], 'field %s is read from a hook without a @hook line' % name)
    if s['counts']:
        check_counts(schema, h, identity, wanted)


def check_counts(schema, h, identity, hooks):
    """The totals a descriptor states, against what it holds."""
    e = schema.errors
    where = h['where']['counts'][1]
    fields = h['fields']
    statics = [f for f in fields if f['group'] == 'static']
    ident = identity if h['settings']['identity'] != 'none' else []
    private = h.get('held_by_priv', set())
    have = {
        'static': len(statics) + len(ident),
        'static_api': sum(f['source'] == 'api' for f in statics),
        'static_hooks': sum(f['source'] in ('handle', 'paths') for f in statics),
        'identity': len(ident),
        'private': sum(f['name'] in private for f in statics) + sum(n in private for n in ident),
        'dynamic': len(fields) - len(statics),
        'groups': len(h['groups']),
        'timed': sum(g['kind'] in ('timed', 'hook_timed') for g in h['groups']),
        'settable': sum(bool(f['settable']) for f in fields),
        'hooks': len(h['hooks']) or len(hooks),
    }
    seen = set()
    for item in h['settings']['counts'].split():
        name, _, value = item.partition('=')
        if name not in COUNT_NAMES or not re.fullmatch(r'[0-9]+', value) or name in seen:
            e.add(where, 'count "%s" is not one of %s=<number>, each once' % (item, ', '.join(COUNT_NAMES)))
            continue
        seen.add(name)
        if have[name] != int(value):
            e.add(where, 'count %s is %d, @counts says %s' % (name, have[name], value))


# -- generated operation handles ---------------------------------------------------

# The settings of "@kind operation"; readback and settable may be empty.
OP_SETTINGS = ('kind', 'class', 'record', 'api', 'mobj', 'op_type', 'phase', 'updaters',
               'readback', 'settable', 'source_path')
# Settings of "@kind operation" a descriptor may leave out, with their values then.
OP_OPTIONAL = {'static': '', 'validate': 'no', 'held': ''}
# The updaters every operation runs; "<type>_params" reads the readback fields.
OP_COMMON_UPDATERS = ('externally_updated_op_cmd_cmn_data', 'externally_updated_op_cmn_data',
                      'op_result', 'op_phase')
# The fields the operation frame fills itself (op_handle_frame.h).
OP_FRAME_FIELDS = {'batch_uuid', 'is_latest', 'mobj_type', 'op_parent_obj', 'op_parent_obj_type',
                   'origin_cm', 'phase', 'progress_percent', 'result_code', 'result_msg',
                   'source', 'status', 'sub_operations_executed', 'suppress_alerts',
                   'timestamp_end', 'timestamp_start', 'timestamp_user_initiated', 'type',
                   'vme_task_id'}


def read_op_descriptor(schema, path, settings, include_prefix, before, known, what, api_why,
                       apis=('mzl',)):
    """The settings an operation and a host operation descriptor share, checked
    against the record they name; both run the same frame over the same record
    kinds, so the checks must not drift apart. Returns (h, s, w, members) or
    None when the descriptor is too broken to read on."""
    e = schema.errors
    where = settings['kind'][1]
    for name in settings:
        if name not in known:
            e.add(settings[name][1], '@%s is not a setting of %s' % (name, what))
    for name in known:
        if name not in settings:
            e.add(where, 'setting @%s missing' % name)
    if len(e.items) != before:
        return None
    s = {k: v[0] for k, v in settings.items()}
    w = settings
    s['record_access'] = 'typed'
    h = {'path': path, 'settings': s, 'groups': [], 'fields': [], 'where': w, 'mixins': []}
    for name in ('class', 'record', 'op_type'):
        if not IDENT.match(s[name]):
            e.add(w[name][1], '@%s "%s" is not an identifier' % (name, s[name]))
    if s['api'] not in apis:
        e.add(w['api'][1], api_why)
    if s['mobj'] not in schema.type_by_name:
        e.add(w['mobj'][1], 'unknown managed-object type "%s"' % s['mobj'])
    ops = schema.classes.get('operation_type')
    if ops is not None and s['op_type'] not in {r[1] for r in ops.rows}:
        e.add(w['op_type'][1], 'unknown operation type "%s"' % s['op_type'])
    if not s['phase']:
        e.add(w['phase'][1], 'the running phase is a text')
    h['rel'] = generated_rel(e, s, w, include_prefix)
    record = s['record']
    type_lower = record[:-len('_priv')] if record.endswith('_priv') else record
    h['type'] = type_lower
    t = schema.type_by_lower.get(type_lower)
    kinds = None
    for product in schema.product_order:
        for kt, pub, priv in schema.products[product].get('record_kinds', []):
            if kt == t:
                kinds = (pub, priv)
    if t is None or kinds is None:
        e.add(w['record'][1], 'record %s is not a generated record of a managed-object type' % record)
        return None
    pub, priv = kinds
    members = {r['attr']: r for r in pub}
    if record.endswith('_priv'):
        members.update({r['attr']: r for r in priv})
    missing = sorted(OP_FRAME_FIELDS - set(members))
    if missing:
        e.add(w['record'][1], 'record %s lacks the operation fields %s' % (record, ', '.join(missing)))
    return h, s, w, members


def op_field_list(e, s, w, name, members, record, identifiers):
    """The fields a setting @NAME of an operation descriptor lists, each once,
    none the frame fills, all members of the record; a field that is not
    (nor, with IDENTIFIERS, a field name that is no identifier) fails and is
    left out."""
    out = []
    for f in [x for x in s[name].split(',') if x]:
        if identifiers and not IDENT.match(f):
            e.add(w[name][1], 'field "%s" in @%s is not an identifier' % (f, name))
        elif f in out:
            e.add(w[name][1], 'field %s listed twice in @%s' % (f, name))
        elif f in OP_FRAME_FIELDS:
            e.add(w[name][1], 'field %s is an operation field the frame fills' % f)
        elif f not in members:
            e.add(w[name][1], 'unknown field %s: %s has none' % (f, record))
        else:
            out.append(f)
    return out


def read_op_handle(schema, path, settings, include_prefix, before):
    """An operation descriptor: settings only, checked against its record."""
    e = schema.errors
    for name, default in OP_OPTIONAL.items():
        settings.setdefault(name, (default, settings['kind'][1]))
    got = read_op_descriptor(schema, path, settings, include_prefix, before,
                             OP_SETTINGS + tuple(OP_OPTIONAL), 'an operation handle',
                             'operation handles drive device-library operations: @api must be mzl')
    if got is None:
        return None
    h, s, w, members = got
    h['members'] = members
    record = s['record']
    type_lower = h['type']

    def field_list(name):
        return op_field_list(e, s, w, name, members, record, False)

    readback = field_list('readback')
    settable = field_list('settable')
    statics = field_list('static')
    held = field_list('held')
    for f in held:
        if f not in settable:
            e.add(w['held'][1], 'held field %s is not settable' % f)
    for f in statics:
        if f in readback:
            e.add(w['static'][1], 'field %s is both static and read back' % f)
    if s['validate'] not in ('yes', 'no'):
        e.add(w['validate'][1], '@validate must be yes or no, not "%s"' % s['validate'])
    params = '%s_params' % type_lower
    data = '%s_data' % type_lower
    updaters = [u for u in s['updaters'].split(',') if u]
    for u in updaters:
        if u not in OP_COMMON_UPDATERS and u != params and u != data:
            e.add(w['updaters'][1], 'unknown updater %s (the parameters updater is %s)' % (u, params))
    if (data in updaters) != bool(held):
        e.add(w['updaters'][1], 'updater %s runs exactly when fields are held' % data)
    for u in OP_COMMON_UPDATERS:
        if updaters.count(u) != 1:
            e.add(w['updaters'][1], 'updater %s must run once' % u)
    if (params in updaters) != bool(readback):
        e.add(w['updaters'][1], 'updater %s runs exactly when fields are read back' % params)
    pos = {u: i for i, u in enumerate(updaters)}

    def after(a, b):
        if a in pos and b in pos and pos[a] <= pos[b]:
            e.add(w['updaters'][1], 'updater %s reads what %s writes: it runs after it' % (a, b))

    after(params, 'externally_updated_op_cmn_data')
    after('op_result', 'externally_updated_op_cmn_data')
    after('op_phase', 'op_result')
    h['updaters'] = updaters
    h['readback'] = [{'name': f, 'rec': members[f]} for f in readback]
    h['settable'] = [{'name': f, 'rec': members[f]} for f in settable]
    h['static'] = [{'name': f, 'rec': members[f]} for f in statics]
    h['held'] = [{'name': f, 'rec': members[f]} for f in held]
    return h if len(e.items) == before else None


def op_phase_constant(phase):
    return 'OP_PHASE_' + re.sub(r'[^A-Z0-9]+', '_', phase.upper()).strip('_')


def settable_fields_source(schema, h, cls, record, settable, after):
    """A handle's modify_object, which applies a bucket's settable fields and
    then runs AFTER (the text of its second callback, with what goes before
    it on the line), and apply_all_settable_fields, one step a field."""
    out = ['vlx_error_code_t %s::modify_object(mobj_bucket_ptr bucket, vlx_error_t& error) {\n'
           '  tracer trace(loggers().trace, "modify_object");\n'
           '  return frame::modify_with<R>(\n      bucket, error, "%s", loggers().main,\n'
           '      [&](const R* r, vlx_error_t& e) { return apply_all_settable_fields(r, e); },%s);\n}\n\n'
           % (cls, record, after)]
    steps = []
    for f in settable:
        fx = handle_field_expr(schema, h, f)
        steps.append('      {"%s", %s.present(*record),\n'
                     '       [&](vlx_error_t* e) { return set_%s(%s.value(*record), e); }},\n'
                     % (f['name'], fx, f['name'], fx))
    out.append('vlx_error_code_t %s::apply_all_settable_fields(const R* record, vlx_error_t& error) {\n'
               '  return frame::apply_settable_fields({\n%s                                      },\n'
               '                                      error, loggers().main);\n}\n\n'
               % (cls, ''.join(steps)))
    return out


def op_refresh_declarations(hd, h, record):
    """Appends an operation handle's declarations of its refresh: the
    dynamic and static data and one updater each."""
    hd.append('  virtual void update_dynamic_data(%s* new_record, %s* old_record, bool force,\n'
              '                                   bool had_record);\n' % (record, record))
    hd.append('  virtual void populate_static_data(%s* record);\n' % record)
    for u in h['updaters']:
        hd.append('  virtual bool update_%s(%s* old_record, %s* new_record);\n' % (u, record, record))


def op_source_head(h, source, records_prefix, record, cls, kind, phase, phase_text):
    """The start of an operation handle's source: its includes, the record
    alias, its phase name constant and its loggers."""
    c = [BANNER % source, '#include "%s/%s.h"\n\n#include <boost/make_shared.hpp>\n\n'
         '#include "vlx_logger/tracer.h"\n\n'
         'namespace vlx {\nnamespace {\nusing R = %s;\n}  // namespace\n\n'
         % (records_prefix, h['rel'], record)]
    c.append('const const_string_ptr_t %s::%s = boost::make_shared<const std::string>(%s);\n\n'
             % (cls, phase, c_string(phase_text)))
    c.append('const handle_loggers& %s::loggers() {\n'
             '  static const handle_loggers the_loggers("%s", "%s");\n  return the_loggers;\n}\n\n'
             % (cls, kind, cls))
    return c


def op_update_dynamic_data(c, cls, h, phase_call):
    """Appends an operation handle's update_dynamic_data, which runs every
    updater on every refresh, and returns the updaters whose whole body is
    one call of the operation frame (PHASE_CALL for op_phase)."""
    c.append('void %s::update_dynamic_data(R* new_record, R* old_record, bool force, bool had_record) {\n'
             '  tracer trace(loggers().trace, "update_dynamic_data");\n'
             '  // Every updater on every refresh: an operation has no intervals.\n'
             '  (void)force;\n  (void)had_record;\n' % cls)
    for u in h['updaters']:
        c.append('  update_%s(old_record, new_record);\n' % u)
    c.append('}\n\n')
    return {'externally_updated_op_cmd_cmn_data': 'op_frame::update_op_cmd_cmn(*this, old_record, new_record)',
            'externally_updated_op_cmn_data': 'op_frame::update_op_cmn(*this, old_record, new_record)',
            'op_result': 'op_frame::update_op_result(*this, old_record, new_record)',
            'op_phase': phase_call}


def op_updater_head(c, cls, u, calls):
    """Appends the head of an operation handle's updater U; True when CALLS
    gave its whole body (then appended and closed)."""
    c.append('bool %s::update_%s(R* old_record, R* new_record) {\n'
             '  tracer trace(loggers().field_group, "update_%s");\n' % (cls, u, u))
    if u in calls:
        c.append('  return %s;\n}\n\n' % calls[u])
        return True
    return False


def write_op_handle(schema, h, records_prefix, files):
    s = h['settings']
    cls = s['class']
    record = s['record']
    kind = h['type']
    source = os.path.relpath(h['path'])
    vt = lambda f: handle_value_type(schema, h, f['rec'])
    phase = op_phase_constant(s['phase'])
    rec_hdr = '%s/%s/generated/%s.h' % (records_prefix, kind, kind)
    settable = h['settable']
    readback = h['readback']
    hd = [BANNER % source, '#pragma once\n\n#include <cstdint>\n#include <mutex>\n\n#include <boost/shared_ptr.hpp>\n\n'
          '#include "vlx_mgmt/common/op_hnd_base.h"\n'
          '#include "vlx_mgmt_mzl/generated/mzl_api.h"\n'
          '#include "vlx_mgmt_mzl/handles/handle_frame.h"\n'
          '#include "vlx_mgmt_mzl/handles/op_handle_frame.h"\n'
          '#include "vlx_mgmt_mzl/nbm/nbm_current_command.h"\n'
          '#include "%s"\n\nnamespace vlx {\n\n' % rec_hdr]
    hd.append('class %s : public op_hnd_base {\n public:\n' % cls)
    hd.append('  // The phase while the operation runs; the same shared text every time.\n'
              '  static const const_string_ptr_t %s;\n\n' % phase)
    hd.append('  // Takes ownership of sdk_handle; asks the library nothing until the\n'
              '  // first refresh. parent is the module the operation works on.\n'
              '  %s(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid, void* sdk_handle,\n'
              '      boost::shared_ptr<nbm_current_command> parent, bool is_sub_operation);\n'
              '  // Destroys the library operation once and lets the module go.\n'
              '  ~%s() override;\n\n' % (cls, cls))
    hd.append('  void init() override;\n  void update_data_cache(bool force) override;\n'
              '  mobj_bucket_ptr get_generic_cached_data() override;\n')
    if settable:
        hd.append('  // Writes the settable fields; never refreshes.\n'
                  '  vlx_error_code_t modify_object(mobj_bucket_ptr bucket, vlx_error_t& error) override;\n')
    hd.append('  bool rescan_required() const override;\n  void* get_backing_handle() const override;\n'
              '  void set_phase(const_string_ptr_t phase) override;\n'
              '  void clear_phase() override;\n'
              '  void set_progress_percent(std::uint32_t percent) override;\n'
              '  // Claims the module first: error 32 while another operation holds it.\n'
              '  vlx_error_t start() override;\n'
              '  vlx_error_t start_compound_or_sdk_op() override;\n'
              '  vlx_error_t wait_for_compound_or_sdk_op_result() override;\n'
              '  bool is_compound_or_sdk_op_running() const override;\n'
              '  std::uint32_t get_compound_or_sdk_op_progress_percent(vlx_error_t& err) const override;\n\n')
    hd.append('  // The published record; never changed once handed out. Null before\n'
              '  // the first refresh.\n'
              '  virtual boost::shared_ptr<%s> get_cached_data() const;\n' % record)
    if settable:
        hd.append('  virtual vlx_error_code_t apply_all_settable_fields(const %s* record, vlx_error_t& error);\n'
                  % record)
    hd.append('  virtual int compare_%s_handle(void* other);\n' % kind)
    held_names = {f['name'] for f in h.get('held', [])}
    for f in settable:
        if f['name'] in held_names:
            hd.append('  // Kept by the handle, never handed to the library.\n')
        hd.append('  virtual vlx_error_code_t set_%s(%s value, vlx_error_t* error);\n' % (f['name'], vt(f)))
    for f in h.get('held', []):
        hd.append('  virtual void clear_%s();\n  virtual bool has_%s() const;\n  virtual %s get_%s() const;\n'
                  % (f['name'], f['name'], vt(f), f['name']))
    op_refresh_declarations(hd, h, record)
    if readback:
        hd.append('  // Whether the parameters must not be read back yet.\n'
                  '  bool operation_still_running(%s* record) const;\n' % record)
    hd.append('\n protected:\n  static const handle_loggers& loggers();\n\n'
              '  void* backing_handle_;\n  boost::shared_ptr<nbm_current_command> nbm_hnd_;\n'
              '  boost::shared_ptr<mzl_api> api_;\n  boost::shared_ptr<%s> cached_data_;\n'
              '  frame::reentry_check reentry_;\n' % record)
    if h.get('held'):
        hd.append('  // The values the handle keeps; under held_mutex_.\n  mutable std::mutex held_mutex_;\n')
        for f in h['held']:
            hd.append('  bool has_%s_ = false;\n  %s %s_{};\n' % (f['name'], vt(f), f['name']))
    hd.append('};\n\n}  // namespace vlx\n')

    c = op_source_head(h, source, records_prefix, record, cls, kind, phase, s['phase'])
    c.append('%s::%s(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid, void* sdk_handle,\n'
             '    boost::shared_ptr<nbm_current_command> parent, bool is_sub_operation)\n'
             '    : op_hnd_base(std::move(uuid), managed_object_type::%s, is_sub_operation),\n'
             '      backing_handle_(sdk_handle),\n      nbm_hnd_(std::move(parent)),\n'
             '      api_(std::move(api)) {\n'
             '  op_hnd_base_gen::set_type(operation_type::%s);\n}\n\n'
             % (cls, cls, s['mobj'], s['op_type']))
    c.append('%s::~%s() {\n  op_frame::destroy(*this, nbm_hnd_.get(), api_.get(), &backing_handle_, "%s",\n'
             '                    loggers().main);\n}\n\n' % (cls, cls, kind))
    c.append('void %s::init() { update_data_cache(false); }\n\n' % cls)
    c.append('void %s::update_data_cache(bool force) {\n  reentry_.check(uuid_);\n'
             '  tracer trace(loggers().trace, "update_data_cache");\n'
             '  // A step of another operation never announces its changes.\n'
             '  refresh_cached_record(\n      cached_data_,\n      [&] {\n        reentry_.enter();\n'
             '        return frame::build_record<R>(\n            cached_data_, force, [&](R* r) { populate_static_data(r); },\n'
             '            [&](R* n, R* o, bool f, bool had) { update_dynamic_data(n, o, f, had); });\n'
             '      },\n      !is_sub_operation());\n  reentry_.leave();\n}\n\n' % cls)
    c.append('boost::shared_ptr<R> %s::get_cached_data() const { return read_cached_record(cached_data_); }\n\n'
             'mobj_bucket_ptr %s::get_generic_cached_data() { return get_cached_data(); }\n\n'
             'bool %s::rescan_required() const { return false; }\n\n'
             'void* %s::get_backing_handle() const { return backing_handle_; }\n\n'
             'int %s::compare_%s_handle(void* other) {\n  (void)other;\n  return 0;\n}\n\n'
             % (cls, cls, cls, cls, cls, kind))
    c.append('void %s::set_phase(const_string_ptr_t phase) {\n'
             '  op_frame::set_phase(*this, *nbm_hnd_, std::move(phase));\n}\n\n'
             'void %s::clear_phase() { op_frame::clear_phase(*this, *nbm_hnd_); }\n\n'
             'void %s::set_progress_percent(std::uint32_t percent) {\n'
             '  op_frame::set_progress_percent(*this, *nbm_hnd_, percent);\n}\n\n'
             'vlx_error_t %s::start() {\n'
             '  return op_frame::start(*this, *nbm_hnd_, operation_type::%s, %s,\n'
             '                         [&] { return op_hnd_base::start(); });\n}\n\n'
             'vlx_error_t %s::start_compound_or_sdk_op() {\n'
             '  return op_frame::start_sdk_op(*this, *nbm_hnd_, *api_, backing_handle_, %s%s);\n}\n\n'
             'vlx_error_t %s::wait_for_compound_or_sdk_op_result() {\n'
             '  return op_frame::wait_for_sdk_op_result(*api_, backing_handle_);\n}\n\n'
             'bool %s::is_compound_or_sdk_op_running() const {\n'
             '  return op_frame::is_sdk_op_running(*api_, backing_handle_);\n}\n\n'
             'std::uint32_t %s::get_compound_or_sdk_op_progress_percent(vlx_error_t& err) const {\n'
             '  return op_frame::sdk_op_progress_percent(*api_, backing_handle_, err);\n}\n\n'
             % (cls, cls, cls, cls, s['op_type'], phase, cls, phase,
                ',\n                               &mzl_api::%s_validate' % kind
                if s['validate'] == 'yes' else '', cls, cls, cls))
    if settable:
        c.extend(settable_fields_source(schema, h, cls, record, settable, ' [] {}'))
        for f in settable:
            n = f['name']
            if n in held_names:
                c.append('vlx_error_code_t %s::set_%s(%s value, vlx_error_t* error) {\n'
                         '  {\n    std::lock_guard<std::mutex> lock(held_mutex_);\n'
                         '    %s_ = std::move(value);\n    has_%s_ = true;\n  }\n'
                         '  return set_error(0, error);\n}\n\n'
                         'void %s::clear_%s() {\n  std::lock_guard<std::mutex> lock(held_mutex_);\n'
                         '  has_%s_ = false;\n}\n\n'
                         'bool %s::has_%s() const {\n  std::lock_guard<std::mutex> lock(held_mutex_);\n'
                         '  return has_%s_;\n}\n\n'
                         '%s %s::get_%s() const {\n  std::lock_guard<std::mutex> lock(held_mutex_);\n'
                         '  return %s_;\n}\n\n'
                         % (cls, n, vt(f), n, n, cls, n, n, cls, n, n, vt(f), cls, n, n))
            elif vt(f) == 'const_string_ptr_t':
                c.append('vlx_error_code_t %s::set_%s(%s value, vlx_error_t* error) {\n'
                         '  return api_->%s_set_%s(backing_handle_, value ? value->c_str() : nullptr, error);\n}\n\n'
                         % (cls, n, vt(f), kind, n))
            else:
                c.append('vlx_error_code_t %s::set_%s(%s value, vlx_error_t* error) {\n'
                         '  return api_->%s_set_%s(backing_handle_, value, error);\n}\n\n'
                         % (cls, n, vt(f), kind, n))
    c.append('void %s::populate_static_data(R* record) {\n'
             '  tracer trace(loggers().trace, "populate_static_data");\n'
             '  op_frame::populate_static_data(record, *this);\n' % cls)
    if h['static']:
        c.append('  vlx_error_t err{};\n')
    for f in h['static']:
        c.append('  frame::static_field(record, %s,\n'
                 '                      [&] { return api_->%s_has_%s(backing_handle_, &err) != 0; },\n'
                 '                      [&] { return api_->%s_%s(backing_handle_, &err); });\n'
                 % (handle_field_expr(schema, h, f), kind, f['name'], kind, f['name']))
    c.append('}\n\n')
    calls = op_update_dynamic_data(c, cls, h,
                                   'op_frame::update_op_phase(*this, *nbm_hnd_, old_record, new_record)')
    for u in h['updaters']:
        if op_updater_head(c, cls, u, calls):
            continue
        if u == '%s_data' % kind:
            c.append('  bool changed = false;\n')
            for f in h['held']:
                c.append('  changed |= op_frame::held_field(new_record, old_record, %s,\n'
                         '                                 [&] { return has_%s(); }, [&] { return get_%s(); });\n'
                         % (handle_field_expr(schema, h, f), f['name'], f['name']))
            c.append('  return changed;\n}\n\n')
            continue
        c.append('  if (operation_still_running(new_record)) return false;\n'
                 '  vlx_error_t err{};\n  bool changed = false;\n')
        for f in readback:
            c.append('  changed |= frame::field_rule(new_record, old_record, %s,\n'
                     '                               [&] { return api_->%s_has_%s(backing_handle_, &err) != 0; },\n'
                     '                               [&] { return api_->%s_%s(backing_handle_, &err); });\n'
                     % (handle_field_expr(schema, h, f), kind, f['name'], kind, f['name']))
        c.append('  return changed;\n}\n\n')
    if readback:
        c.append('bool %s::operation_still_running(R* record) const {\n'
                 '  return op_frame::operation_still_running(*this, *api_, backing_handle_, record->get_status());\n}\n\n'
                 % cls)
    c.append('}  // namespace vlx\n')
    files[h['rel'] + '.h'] = ''.join(hd)
    files[h['rel'] + '.cpp'] = ''.join(c)


# -- generated operation handles of the host ---------------------------------------

# "@kind host_operation": an operation the host runs on itself. Its request
# fields are stored by the handle (@stored) and published by its type group;
# a settable field it does not store goes to a pure setter of the subclass
# and is never published; phase and progress are mirrored into the host's
# current command.
# The API a host operation's handle and manager hold, by @api: its class and
# header.
HOST_OP_APIS = {'mzl': ('mzl_api', 'vlx_mgmt_mzl/generated/mzl_api.h'),
                'mgmt': ('mgmt_api', 'vlx_mgmt_mzl/mgmt_api.h')}
HOST_OP_SETTINGS = ('kind', 'class', 'record', 'api', 'mobj', 'op_type', 'phase', 'updaters',
                    'stored', 'settable', 'source_path')


def read_host_op_handle(schema, path, settings, include_prefix, before):
    e = schema.errors
    got = read_op_descriptor(schema, path, settings, include_prefix, before, HOST_OP_SETTINGS,
                             'a host operation handle',
                             'a host operation handle holds the device API or the management '
                             'API: @api must be mzl or mgmt', ('mzl', 'mgmt'))
    if got is None:
        return None
    h, s, w, members = got
    record = s['record']
    type_lower = h['type']

    def field_list(name):
        return op_field_list(e, s, w, name, members, record, True)

    stored = field_list('stored')
    settable = field_list('settable')
    data = '%s_data' % type_lower
    updaters = [u for u in s['updaters'].split(',') if u]
    for u in updaters:
        if u not in OP_COMMON_UPDATERS and u != data:
            e.add(w['updaters'][1], 'unknown updater %s (the type group is %s)' % (u, data))
    for u in OP_COMMON_UPDATERS:
        if updaters.count(u) != 1:
            e.add(w['updaters'][1], 'updater %s must run once' % u)
    if (data in updaters) != bool(stored):
        e.add(w['updaters'][1], 'updater %s runs exactly when the handle stores fields' % data)
    pos = {u: i for i, u in enumerate(updaters)}
    if 'op_phase' in pos and 'op_result' in pos and pos['op_phase'] <= pos['op_result']:
        e.add(w['updaters'][1], 'updater op_phase reads what op_result writes: it runs after it')
    if 'op_result' in pos and 'externally_updated_op_cmn_data' in pos and \
            pos['op_result'] <= pos['externally_updated_op_cmn_data']:
        e.add(w['updaters'][1],
              'updater op_result reads what externally_updated_op_cmn_data writes: it runs after it')
    h['updaters'] = updaters
    h['stored'] = [{'name': f, 'rec': members[f]} for f in stored]
    # A settable field the handle does not store has no record member: its
    # value is a text handed to the subclass, which keeps it to itself.
    h['settable'] = [{'name': f, 'rec': members.get(f), 'stored': f in stored} for f in settable]
    return h if len(e.items) == before else None


def write_host_op_handle(schema, h, records_prefix, files):
    s = h['settings']
    cls = s['class']
    record = s['record']
    kind = h['type']
    source = os.path.relpath(h['path'])
    vt = lambda f: handle_value_type(schema, h, f['rec'])
    phase = op_phase_constant(s['phase'])
    rec_hdr = '%s/%s/generated/%s.h' % (records_prefix, kind, kind)
    stored = h['stored']
    settable = h['settable']
    api_cls, api_hdr = HOST_OP_APIS[s['api']]
    hd = [BANNER % source, '#pragma once\n\n#include <cstdint>\n\n#include <boost/shared_ptr.hpp>\n\n'
          '#include "vlx_mgmt/common/managed_object/record_frame.h"\n'
          '#include "vlx_mgmt/common/op_hnd_base.h"\n'
          '#include "vlx_mgmt/host/host_hnd.h"\n'
          '#include "vlx_mgmt/host/host_op_frame.h"\n'
          '#include "%s"\n'
          '#include "%s"\n\nnamespace vlx {\n\n' % (api_hdr, rec_hdr)]
    hd.append('// The generated part of the host operation: its stored request fields,\n'
              '// its published record and the mirroring of its phase and progress into\n'
              '// the host\'s current command. The work comes from the subclass.\n')
    hd.append('class %s : public op_hnd_base {\n public:\n' % cls)
    hd.append('  // The phase while the operation runs; the same shared text every time.\n'
              '  static const const_string_ptr_t %s;\n\n' % phase)
    hd.append('  // Throws std::invalid_argument without a host. Refreshes nothing: the\n'
              '  // first refresh is the manager\'s init.\n'
              '  %s(boost::shared_ptr<%s> api, const_string_ptr_t uuid,\n'
              '      boost::shared_ptr<host_hnd> host);\n  ~%s() override;\n\n' % (cls, api_cls, cls))
    hd.append('  void init() override;\n  void update_data_cache(bool force) override;\n'
              '  mobj_bucket_ptr get_generic_cached_data() override;\n'
              '  // Applies the settable fields; never refreshes.\n'
              '  vlx_error_code_t modify_object(mobj_bucket_ptr bucket, vlx_error_t& error) override;\n'
              '  bool rescan_required() const override;\n  void* get_backing_handle() const override;\n'
              '  void set_phase(const_string_ptr_t phase) override;\n'
              '  void clear_phase() override;\n'
              '  void set_progress_percent(std::uint32_t percent) override;\n\n')
    hd.append('  // The published record; never changed once handed out. Null before\n'
              '  // the first refresh.\n'
              '  virtual boost::shared_ptr<%s> get_cached_data() const;\n'
              '  virtual vlx_error_code_t apply_all_settable_fields(const %s* record, vlx_error_t& error);\n'
              % (record, record))
    for f in stored:
        n = f['name']
        hd.append('  virtual vlx_error_code_t set_%s(%s value, vlx_error_t* error);\n'
                  '  virtual void clear_%s();\n  virtual %s get_%s() const;\n  virtual bool has_%s() const;\n'
                  % (n, vt(f), n, vt(f), n, n))
    for f in settable:
        if not f['stored']:
            hd.append('  // Kept by the subclass alone; never published.\n'
                      '  virtual vlx_error_code_t set_%s(%s value, vlx_error_t* error) = 0;\n'
                      % (f['name'], vt(f)))
    op_refresh_declarations(hd, h, record)
    hd.append('\n protected:\n  static const handle_loggers& loggers();\n\n'
              '  boost::shared_ptr<host_hnd> host_;\n  boost::shared_ptr<%s> api_;\n'
              '  boost::shared_ptr<%s> cached_data_;\n' % (api_cls, record))
    for f in stored:
        hd.append('  host_op_frame::stored_field<%s> %s_;\n' % (vt(f), f['name']))
    hd.append('  frame::reentry_check reentry_;\n};\n\n}  // namespace vlx\n')

    c = op_source_head(h, source, records_prefix, record, cls, kind, phase, s['phase'])
    c.append('%s::%s(boost::shared_ptr<%s> api, const_string_ptr_t uuid,\n'
             '    boost::shared_ptr<host_hnd> host)\n'
             '    : op_hnd_base(std::move(uuid), managed_object_type::%s, false),\n'
             '      host_(host_op_frame::require_host(std::move(host), "%s")),\n'
             '      api_(std::move(api)) {\n'
             '  op_hnd_base_gen::set_type(operation_type::%s);\n}\n\n'
             '%s::~%s() = default;\n\n'
             % (cls, cls, api_cls, s['mobj'], cls, s['op_type'], cls, cls))
    c.append('void %s::init() { update_data_cache(false); }\n\n' % cls)
    c.append('void %s::update_data_cache(bool force) {\n  reentry_.check(uuid_);\n'
             '  tracer trace(loggers().trace, "update_data_cache");\n'
             '  refresh_cached_record(cached_data_, [&] {\n    reentry_.enter();\n'
             '    return frame::build_record<R>(\n        cached_data_, force, [&](R* r) { populate_static_data(r); },\n'
             '        [&](R* n, R* o, bool f, bool had) { update_dynamic_data(n, o, f, had); });\n'
             '  });\n  reentry_.leave();\n}\n\n' % cls)
    c.append('boost::shared_ptr<R> %s::get_cached_data() const { return read_cached_record(cached_data_); }\n\n'
             'mobj_bucket_ptr %s::get_generic_cached_data() { return get_cached_data(); }\n\n'
             'bool %s::rescan_required() const { return false; }\n\n'
             'void* %s::get_backing_handle() const { return nullptr; }\n\n'
             % (cls, cls, cls, cls))
    c.append('void %s::set_phase(const_string_ptr_t phase) {\n'
             '  host_op_frame::set_phase(*this, *host_, std::move(phase));\n}\n\n'
             'void %s::clear_phase() { host_op_frame::clear_phase(*this, *host_); }\n\n'
             'void %s::set_progress_percent(std::uint32_t percent) {\n'
             '  host_op_frame::set_progress_percent(*this, *host_, percent);\n}\n\n' % (cls, cls, cls))
    c.extend(settable_fields_source(schema, h, cls, record, settable, ' [] {}'))
    for f in stored:
        n = f['name']
        c.append('vlx_error_code_t %s::set_%s(%s value, vlx_error_t* error) {\n'
                 '  %s_.set(fields_mutex_, std::move(value));\n  return set_error(0, error);\n}\n\n'
                 'void %s::clear_%s() { %s_.clear(fields_mutex_); }\n\n'
                 '%s %s::get_%s() const { return %s_.get(fields_mutex_); }\n\n'
                 'bool %s::has_%s() const { return %s_.has(fields_mutex_); }\n\n'
                 % (cls, n, vt(f), n, cls, n, n, vt(f), cls, n, n, cls, n, n))
    c.append('void %s::populate_static_data(R* record) {\n'
             '  tracer trace(loggers().trace, "populate_static_data");\n'
             '  op_frame::populate_static_data(record, *this);\n}\n\n' % cls)
    calls = op_update_dynamic_data(c, cls, h,
                                   'host_op_frame::update_op_phase(*this, *host_, old_record, new_record)')
    for u in h['updaters']:
        if op_updater_head(c, cls, u, calls):
            continue
        c.append('  bool changed = false;\n')
        for f in stored:
            n = f['name']
            c.append('  changed |= op_frame::held_field(new_record, old_record, %s,\n'
                     '                                  [&] { return has_%s(); }, [&] { return get_%s(); });\n'
                     % (handle_field_expr(schema, h, f), n, n))
        c.append('  return changed;\n}\n\n')
    c.append('}  // namespace vlx\n')
    files[h['rel'] + '.h'] = ''.join(hd)
    files[h['rel'] + '.cpp'] = ''.join(c)


# The host operations' managers: one table, a row a manager, read by every
# run that writes host operation handles. Columns: kind (the record kind and
# the handle descriptor's type), api (mzl or mgmt, as the descriptor's @api)
# and the hand-written handle class the manager creates, declared in
# <kind>/<handle>.h. A run writes the manager of each descriptor it reads;
# rows of another run's descriptors are left to that run.
HOST_OP_MANAGER_COLUMNS = ('kind', 'api', 'handle')


def read_host_op_managers(schema, path):
    e = schema.errors
    rows = {}
    for where, cells in tsv_lines(path):
        if not cells_ok(where, cells, len(HOST_OP_MANAGER_COLUMNS), e):
            continue
        row = dict(zip(HOST_OP_MANAGER_COLUMNS, cells))
        row['where'] = where
        for name in ('kind', 'handle'):
            if not IDENT.match(row[name]):
                e.add(where, '%s "%s" is not an identifier' % (name, row[name]))
        if row['api'] not in HOST_OP_APIS:
            e.add(where, 'api must be %s, not "%s"' % (' or '.join(sorted(HOST_OP_APIS)), row['api']))
        if row['kind'] in rows:
            e.add(where, 'kind %s listed twice' % row['kind'])
            continue
        rows[row['kind']] = row
    return rows


def match_host_op_managers(schema, handles, rows):
    """The manager row of each host operation descriptor; a descriptor
    without one, or one whose API differs, is an error."""
    e = schema.errors
    out = {}
    for h in handles:
        if h['settings'].get('kind') != 'host_operation':
            continue
        row = rows.get(h['type'])
        where = h['where']['kind'][1]
        if row is None:
            e.add(where, 'no manager row for %s in the host operation managers\' table' % h['type'])
        elif row['api'] != h['settings']['api']:
            e.add(row['where'], 'api %s of %s differs from its descriptor\'s @api %s'
                  % (row['api'], h['type'], h['settings']['api']))
        else:
            out[h['type']] = row
    return out


def write_host_op_manager(schema, h, row, records_prefix, files):
    """The operation's generated manager, beside its generated handle: typed
    lookups of live and finished records, the handle factory and the default
    create_operation. The hand-written <type>_mgr supplies the rest."""
    kind = h['type']
    source = os.path.relpath(h['path'])
    record = h['settings']['record']
    public = record[:-len('_priv')] if record.endswith('_priv') else record
    api_cls, api_hdr = HOST_OP_APIS[row['api']]
    mgr = '%s_mgr_gen' % kind
    hnd = row['handle']
    rel = os.path.dirname(h['rel']) + '/' + mgr
    rec_hdr = '%s/%s/generated/%s.h' % (records_prefix, kind, kind)
    hd = [BANNER % source, '#pragma once\n\n#include <string>\n\n#include <boost/shared_ptr.hpp>\n\n'
          '#include "vlx_mgmt/common/op_mgr_base.h"\n'
          '#include "vlx_mgmt/host/host_hnd.h"\n'
          '#include "%s"\n'
          '#include "%s"\n\nnamespace vlx {\n\nclass %s;\nclass vortel_data_mgr;\n\n'
          % (api_hdr, rec_hdr, hnd)]
    hd.append('class %s : public op_mgr_base {\n public:\n'
              '  %s(boost::shared_ptr<%s> api, const vortel_data_mgr& data_mgr);\n'
              '  ~%s() override;\n\n'
              '  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override;\n'
              '  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override;\n'
              '  // The live record of the operation, or the one kept when it was\n'
              '  // destroyed; empty when there is neither.\n'
              '  virtual boost::shared_ptr<%s> get_cached_data(const std::string& uuid);\n'
              '  virtual boost::shared_ptr<%s> get_cached_private_data(const std::string& uuid);\n'
              '  // A new operation of the host, registered and refreshed once; empty,\n'
              '  // with nothing added, without a host. Neither applies fields nor starts.\n'
              '  virtual boost::shared_ptr<%s> create_operation(boost::shared_ptr<host_hnd> host,\n'
              '                                                const_string_ptr_t uuid);\n'
              '  // The handle alone: not registered, not refreshed.\n'
              '  virtual boost::shared_ptr<%s> create_%s(const_string_ptr_t uuid,\n'
              '                                                boost::shared_ptr<host_hnd> host);\n\n'
              ' protected:\n  boost::shared_ptr<%s> api_;\n};\n\n}  // namespace vlx\n'
              % (mgr, mgr, api_cls, mgr, public, record, hnd, hnd, hnd, api_cls))
    c = [BANNER % source, '#include "%s/%s.h"\n\n#include <boost/make_shared.hpp>\n\n'
         '#include "%s/%s/%s.h"\n\nnamespace vlx {\n\n' % (records_prefix, rel, records_prefix, kind, hnd)]
    c.append('%s::%s(boost::shared_ptr<%s> api, const vortel_data_mgr& data_mgr)\n'
             '    : op_mgr_base(data_mgr), api_(std::move(api)) {}\n\n%s::~%s() = default;\n\n'
             % (mgr, mgr, api_cls, mgr, mgr))
    c.append('boost::shared_ptr<%s> %s::get_cached_private_data(const std::string& uuid) {\n'
             '  auto live = boost::dynamic_pointer_cast<%s>(get_mobj_handle(uuid));\n'
             '  if (live) return live->get_cached_data();\n'
             '  return boost::dynamic_pointer_cast<%s>(get_finished_bucket(uuid));\n}\n\n'
             'boost::shared_ptr<%s> %s::get_cached_data(const std::string& uuid) {\n'
             '  return get_cached_private_data(uuid);\n}\n\n'
             'mobj_bucket_ptr %s::get_generic_cached_private_data(const std::string& uuid) {\n'
             '  return get_cached_private_data(uuid);\n}\n\n'
             'mobj_bucket_ptr %s::get_generic_cached_data(const std::string& uuid) {\n'
             '  return get_cached_data(uuid);\n}\n\n'
             % (record, mgr, hnd, record, public, mgr, mgr, mgr))
    c.append('boost::shared_ptr<%s> %s::create_%s(const_string_ptr_t uuid,\n'
             '                                                boost::shared_ptr<host_hnd> host) {\n'
             '  return boost::make_shared<%s>(api_, std::move(uuid), std::move(host), data_mgr_);\n}\n\n'
             'boost::shared_ptr<%s> %s::create_operation(boost::shared_ptr<host_hnd> host,\n'
             '                                                const_string_ptr_t uuid) {\n'
             '  boost::shared_ptr<%s> op;\n  if (!host) return op;\n'
             '  op = create_%s(std::move(uuid), host);\n'
             '  update_handles_with_op(op, host->get_uuid());\n  return op;\n}\n\n}  // namespace vlx\n'
             % (hnd, mgr, hnd, hnd, hnd, mgr, hnd, hnd))
    files[rel + '.h'] = ''.join(hd)
    files[rel + '.cpp'] = ''.join(c)


def read_handles(schema, folder, include_prefix):
    out = []
    names = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith('.tsv'):
            continue
        h = read_handle(schema, os.path.join(folder, name), include_prefix)
        if h is None:
            continue
        cls = h['settings']['class']
        if cls in names:
            schema.errors.add(h['where']['class'][1], 'class %s also made by %s' % (cls, names[cls]))
        names[cls] = name
        out.append(h)
    return out


def handle_value_type(schema, h, rec):
    if h['settings']['record_access'] == 'by_key':
        return BY_KEY_TYPES[rec['storage']]
    return record_members(schema, [rec])[0][1]


def handle_field_expr(schema, h, f):
    """The field-accessor expression of one field of the handle's record."""
    rec = f['rec']
    t = handle_value_type(schema, h, rec)
    if h['settings']['record_access'] == 'by_key':
        return 'frame::key_field<R, %s>{%d}' % (t, rec['key'])
    getter = record_members(schema, [rec])[0][3]
    n = rec['attr']
    return ('frame::member_field<R, %s>{&R::has_%s, &R::%s, &R::set_%s, &R::clear_%s}'
            % (t, n, getter, n, n))


def handle_sources(f, record='', hook_records=()):
    """(presence, value) expressions of where a field is read from; a hook
    that takes the record being built is given `record`."""
    if f['source'] == 'api':
        return ('api_->has_%s(backing_handle_, &err) != 0' % f['api'],
                'api_->%s(backing_handle_, &err)' % f['api'])
    if f['source'] == 'paths':
        return 'has_persistent_paths()', 'get_persistent_paths()'
    if f['source'] == 'command':
        has, get = COMMAND_FIELDS[f['name']]
        return 'command.%s' % has, 'command.%s' % get
    arg = record if f['name'] in hook_records else ''
    return 'has_%s(%s)' % (f['name'], arg), 'get_%s(%s)' % (f['name'], arg)


def write_handle(schema, h, records_prefix, files):
    s = h['settings']
    cls = s['class']
    record = s['record']
    kind = h['type']
    api_cls = 'mzl_api' if s['api'] == 'mzl' else 'mzl_os_api'
    api_hdr = ('vlx_mgmt_mzl/generated/mzl_api.h' if s['api'] == 'mzl'
               else 'vlx_mgmt_mzl/mzl_os_api.h')
    typed = s['record_access'] == 'typed'
    rec_hdr = ('%s/%s/generated/%s.h' % (records_prefix, kind, kind)) if typed else (
        BY_KEY_HEADER % (kind, kind))
    mixins = h['mixins']
    groups = h['groups']
    timed = [g for g in groups if g['kind'] not in ('computed', 'conditional')]
    forced = [g for g in groups if g['forced_by'] == 'settable']
    fields = h['fields']
    statics = [f for f in fields if f['group'] == 'static']
    held = [f for f in fields if f['source'] == 'held']
    provided = set().union(*(MIXIN_FIELDS.get(m, set()) for m in mixins)) if mixins else set()
    hooks = [f for f in fields if f['source'] == 'handle' and f['name'] not in provided]
    settable = [f for f in fields if f['settable']]
    if h.get('settable_order'):
        settable.sort(key=lambda f: h['settable_order'][f['name']])
    requests = h.get('requests', [])
    setters = h.get('setters', [])
    rescan = any(f.get('rescan') for f in fields)
    hook_records = {hk['field'] for hk in h.get('hooks', []) if hk['record']}
    if h.get('hooks'):
        by_name = {f['name']: f for f in fields}
        hooks = [by_name[hk['field']] for hk in h['hooks']]
    triggers = {g['default'] for g in groups if g['kind'] == 'conditional'}
    source = os.path.relpath(h['path'])
    guard_sdk = s['api']
    backed = s['backing'] == 'library'
    vt = lambda f: handle_value_type(schema, h, f['rec'])

    bases = ['public hnd_base']
    if 'current_command' in mixins:
        bases.append('public nbm_current_command')
    if 'parent_agent' in mixins:
        bases.append('public parent_agent')
    if 'parent_nbm' in mixins:
        bases.append('public parent_nbm')
    if 'access' in mixins:
        bases.append('public access<boost::shared_ptr<%s>>' % api_cls)
    hd = [BANNER % source, '#pragma once\n\n#include <atomic>\n#include <cstdint>\n#include <mutex>\n\n'
          '#include <boost/shared_ptr.hpp>\n\n'
          '#include "vlx_mgmt/common/hnd_base.h"\n'
          '#include "vlx_mgmt/common/managed_object/ini_parser.h"\n']
    if 'parent_agent' in mixins:
        hd.append('#include "vlx_mgmt/common/managed_object/parent_agent.h"\n')
    hd.append('#include "%s"\n' % api_hdr)
    if 'access' in mixins:
        hd.append('#include "vlx_mgmt_mzl/handles/access.h"\n')
    hd.append('#include "vlx_mgmt_mzl/handles/handle_frame.h"\n')
    if 'current_command' in mixins:
        hd.append('#include "vlx_mgmt_mzl/nbm/nbm_current_command.h"\n')
    if 'parent_nbm' in mixins:
        hd.append('#include "vlx_mgmt_mzl/handles/parent_nbm.h"\n')
    hd.append('#include "%s"\n\nnamespace vlx {\n\n' % rec_hdr)
    hd.append('class %s : %s {\n public:\n' % (cls, ', '.join(bases)))
    params = ['boost::shared_ptr<%s> api' % api_cls, 'const_string_ptr_t uuid']
    if backed:
        params.append('void* sdk_handle')
    if timed:
        params.append('ini_parser_ptr update_interval_parser')
    if backed:
        hd.append('  // Takes ownership of sdk_handle; reads nothing until the first refresh.\n')
    else:
        hd.append('  // Owns no library handle: the record holds what the manager gives.\n')
    hd.append('  %s(%s);\n' % (cls, ', '.join(params)))
    if backed:
        hd.append('  // Destroys the library handle through the API, once.\n')
    hd.append('  ~%s() override;\n\n' % cls)
    hd.append('  void init() override;\n  void update_data_cache(bool force) override;\n'
              '  mobj_bucket_ptr get_generic_cached_data() override;\n')
    if settable:
        hd.append('  vlx_error_code_t modify_object(mobj_bucket_ptr bucket, vlx_error_t& error) override;\n')
    hd.append('  bool rescan_required() const override;\n  void* get_backing_handle() const override;\n\n')
    hd.append('  // The published record; never changed once handed out. Null before\n'
              '  // the first refresh.\n'
              '  virtual boost::shared_ptr<%s> get_cached_data() const;\n' % record)
    if settable:
        hd.append('  virtual vlx_error_code_t apply_all_settable_fields(const %s* record, vlx_error_t& error);\n'
                  % record)
    for f in held:
        hd.append('  virtual vlx_error_code_t set_%s(%s value, vlx_error_t* error);\n'
                  '  virtual void clear_%s();\n' % (f['name'], vt(f), f['name']))
    if backed:
        hd.append('  virtual int compare_%s_handle(void* other);\n' % kind)
    for f in settable + setters:
        if f.get('settable', 'api') == 'api':
            hd.append('  virtual vlx_error_code_t set_%s(%s value, vlx_error_t* error);\n' % (f['name'], vt(f)))
    hd.append('  virtual void update_dynamic_data(%s* new_record, %s* old_record, bool force,\n'
              '                                   bool had_record);\n' % (record, record))
    hd.append('  virtual void populate_static_data(%s* record);\n' % record)
    for f in held:
        hd.append('  virtual %s get_%s();\n  virtual bool has_%s();\n' % (vt(f), f['name'], f['name']))
    for f in hooks:
        if f['source'] == 'paths':
            # The access part's pair, left to the subclass here as well.
            hd.append('  %s get_persistent_paths() override = 0;\n'
                      '  bool has_persistent_paths() override = 0;\n' % vt(f))
            continue
        param = '%s* record' % record if f['name'] in hook_records else ''
        hd.append('  virtual %s get_%s(%s) = 0;\n  virtual bool has_%s(%s) = 0;\n'
                  % (vt(f), f['name'], param, f['name'], param))
    for g in groups:
        extra = ', bool force' if g['kind'] not in ('computed', 'conditional') else ''
        hd.append('  virtual bool update_%s(%s* old_record, %s* new_record%s);\n'
                  % (g['name'], record, record, extra))
    hd.append('\n protected:\n  static const handle_loggers& loggers();\n\n')
    if backed:
        hd.append('  void* backing_handle_;\n')
    if timed:
        hd.append('  ini_parser_ptr update_interval_parser_;\n')
    if forced:
        hd.append('  // Set by a settable field\'s setter: the next unforced refresh reads\n'
                  '  // that field\'s group whatever its interval.\n'
                  '  std::atomic<bool> settable_field_set_{false};\n')
    for rq in requests:
        hd.append('  // Raised by set_%s: the next unforced refresh reads group %s.\n'
                  '  std::atomic<bool> request_%s_{false};\n' % (rq['setter'], rq['group'], rq['name']))
    if rescan:
        hd.append('  // Set by a refresh that saw a rescan field appear or change; reset\n'
                  '  // when the next refresh starts.\n'
                  '  std::atomic<bool> rescan_required_{false};\n')
    hd.append('  boost::shared_ptr<%s> api_;\n  boost::shared_ptr<%s> cached_data_;\n' % (api_cls, record))
    if held:
        hd.append('  mutable std::mutex held_mutex_;\n')
    for f in held:
        hd.append('  bool has_%s_ = false;\n  %s %s_{};\n' % (f['name'], vt(f), f['name']))
    for g in timed:
        hd.append('  // Monotonic seconds before which the group is not read again.\n'
                  '  std::int64_t next_update_%s_ = 0;\n' % g['name'])
    hd.append('  frame::reentry_check reentry_;\n};\n\n}  // namespace vlx\n')

    c = [BANNER % source, '#include "%s/%s.h"\n\n#include "vlx_logger/tracer.h"\n\n'
         'namespace vlx {\nnamespace {\nusing R = %s;\n}  // namespace\n\n'
         % (records_prefix, h['rel'], record)]
    c.append('const handle_loggers& %s::loggers() {\n'
             '  static const handle_loggers the_loggers("%s", "%s");\n  return the_loggers;\n}\n\n'
             % (cls, kind, cls))
    init = ['hnd_base(std::move(uuid), managed_object_type::%s)' % s['mobj']]
    if 'access' in mixins:
        init.append('access<boost::shared_ptr<%s>>(api, sdk_handle)' % api_cls)
    if backed:
        init.append('backing_handle_(sdk_handle)')
    if timed:
        init.append('update_interval_parser_(std::move(update_interval_parser))')
    init.append('api_(std::move(api))')
    c.append('%s::%s(%s)\n    : %s {}\n\n'
             % (cls, cls, ', '.join(params), ',\n      '.join(init)))
    if backed:
        c.append('%s::~%s() {\n  if (api_) {\n    frame::destroy_backing(*api_, &backing_handle_, "%s", "%s",\n'
                 '                           loggers().main);\n  }\n}\n\n' % (cls, cls, kind, guard_sdk))
    else:
        c.append('// No library handle to destroy.\n%s::~%s() = default;\n\n' % (cls, cls))
    c.append('void %s::init() { update_data_cache(false); }\n\n' % cls)
    c.append('void %s::update_data_cache(bool force) {\n  reentry_.check(uuid_);\n'
             '  tracer trace(loggers().trace, "update_data_cache");\n'
             '  frame::reentry_check::leave_on_exit leave(reentry_);\n'
             '  refresh_cached_record(cached_data_, [&] {\n    reentry_.enter();\n%s'
             '    return frame::build_record<R>(\n        cached_data_, force, [&](R* r) { populate_static_data(r); },\n'
             '        [&](R* n, R* o, bool f, bool had) { update_dynamic_data(n, o, f, had); });\n'
             '  });\n}\n\n'
             % (cls, '    rescan_required_.store(false);\n' if rescan else ''))
    c.append('boost::shared_ptr<R> %s::get_cached_data() const { return read_cached_record(cached_data_); }\n\n'
             'mobj_bucket_ptr %s::get_generic_cached_data() { return get_cached_data(); }\n\n'
             'bool %s::rescan_required() const { return %s; }\n\n'
             'void* %s::get_backing_handle() const { return %s; }\n\n'
             % (cls, cls, cls, 'rescan_required_.load()' if rescan else 'false', cls,
                'backing_handle_' if backed else 'nullptr'))
    if not backed:
        pass  # nothing to compare without a library handle
    elif s['compare'] == 'api':
        c.append('int %s::compare_%s_handle(void* other) {\n  return api_->compare_%s(other, backing_handle_);\n}\n\n'
                 % (cls, kind, kind))
    else:
        c.append('int %s::compare_%s_handle(void* other) { return 0; }\n\n' % (cls, kind))
    if settable:
        c.extend(settable_fields_source(schema, h, cls, record, settable,
                                        '\n      [&] { update_data_cache(true); }'))
    if settable or setters:
        for f in settable + setters:
            if f.get('settable', 'api') != 'api':
                continue
            c.append('vlx_error_code_t %s::set_%s(%s value, vlx_error_t* error) {\n'
                     '  // Serialised with refreshes, which may replace the library handle.\n'
                     '  reentry_.check(uuid_);\n  vlx_error_code_t rc;\n  {\n'
                     '    boost::lock_guard<boost::mutex> serialise(update_mutex_);\n'
                     '    rc = api_->set_%s(backing_handle_, value, error);\n  }\n'
                     % (cls, f['name'], vt(f), f['api']))
            if [g for g in forced if g['name'] == f.get('group')]:
                c.append('  settable_field_set_.store(true);\n')
            for rq in f.get('requests', []):
                c.append('  // Raised whatever the result: the group shows the device\'s value.\n'
                         '  request_%s_.store(true);\n' % rq)
            c.append('  return rc;\n}\n\n')
    for f in held:
        n = f['name']
        c.append('vlx_error_code_t %s::set_%s(%s value, vlx_error_t* error) {\n'
                 '  {\n    std::lock_guard<std::mutex> lock(held_mutex_);\n'
                 '    %s_ = std::move(value);\n    has_%s_ = true;\n  }\n  return set_error(0, error);\n}\n\n'
                 'void %s::clear_%s() {\n  std::lock_guard<std::mutex> lock(held_mutex_);\n  has_%s_ = false;\n}\n\n'
                 '%s %s::get_%s() {\n  std::lock_guard<std::mutex> lock(held_mutex_);\n  return %s_;\n}\n\n'
                 'bool %s::has_%s() {\n  std::lock_guard<std::mutex> lock(held_mutex_);\n  return has_%s_;\n}\n\n'
                 % (cls, n, vt(f), n, n, cls, n, n, vt(f), cls, n, n, cls, n, n))
    # populate_static_data
    agent = ', static_cast<const parent_agent&>(*this)' if 'parent_agent' in mixins else ''
    ident = '  frame::identity_steps(record, *this%s);\n' % agent
    body = ['void %s::populate_static_data(R* record) {\n'
            '  tracer trace(loggers().trace, "populate_static_data");\n' % cls]
    if s['identity'] == 'before':
        body.append(ident)
    elif s['identity'] == 'uuid':
        body.append('  if (has_uuid()) record->set_uuid(get_uuid());\n')
    if any(f['source'] == 'api' for f in statics):
        body.append('  vlx_error_t err{};\n')
    for f in statics:
        has, get = handle_sources(f, 'record', hook_records)
        body.append('  frame::static_field(record, %s,\n                      [&] { return %s; },\n'
                    '                      [&] { return %s; });\n' % (handle_field_expr(schema, h, f), has, get))
    if s['identity'] == 'after':
        body.append(ident)
    if not statics and s['identity'] == 'none':
        body.append('  (void)record;\n')
    body.append('}\n\n')
    c += body
    # update_dynamic_data
    c.append('void %s::update_dynamic_data(R* new_record, R* old_record, bool force, bool had_record) {\n'
             '  tracer trace(loggers().trace, "update_dynamic_data");\n' % cls)
    if s['open_close'] == 'yes':
        c.append('  if (!frame::open_backing(*api_, backing_handle_, loggers().main)) return;\n')
    if s['clear_cache'] == 'yes':
        c.append('  if (had_record) frame::clear_backing_cache(*api_, backing_handle_, *uuid_, loggers().main);\n')
    else:
        c.append('  (void)had_record;\n')
    if not timed:
        c.append('  (void)force;\n')
    if not groups:
        c.append('  (void)new_record;\n  (void)old_record;\n')
    gates = {g['gate'] for g in groups if g['gate']} | triggers
    if forced:
        c.append('  // Unforced, a pending settable change forces its group once.\n'
                 '  const bool settable_pending = !force && settable_field_set_.exchange(false);\n')
    for g in groups:
        group_requests = [rq for rq in requests if rq['group'] == g['name']]
        keep = 'const bool %s_changed = ' % g['name'] if g['name'] in gates else ''
        if g['gate']:
            c.append('  // Only when %s changed something (or the refresh is forced);\n'
                     '  // else the record keeps the previous value.\n'
                     '  if (force || %s_changed) update_%s(old_record, new_record);\n'
                     % (g['gate'], g['gate'], g['name']))
        elif g['kind'] == 'computed':
            c.append('  %supdate_%s(old_record, new_record);\n' % (keep, g['name']))
        elif g['kind'] == 'conditional':
            c.append('  if (force || %s_changed) update_%s(old_record, new_record);\n'
                     % (g['default'], g['name']))
        elif group_requests:
            # Every request of the group is consumed, also when one suffices.
            c.append('  bool requested_%s = false;\n  if (!force) {\n' % g['name'])
            for rq in group_requests:
                c.append('    requested_%s |= request_%s_.exchange(false);\n' % (g['name'], rq['name']))
            c.append('  }\n')
            pending = ' || settable_pending' if g['forced_by'] == 'settable' else ''
            c.append('  %supdate_%s(old_record, new_record, force || requested_%s%s);\n'
                     % (keep, g['name'], g['name'], pending))
        elif g['forced_by'] == 'settable':
            c.append('  %supdate_%s(old_record, new_record, force || settable_pending);\n'
                     % (keep, g['name']))
        else:
            c.append('  %supdate_%s(old_record, new_record, force);\n' % (keep, g['name']))
    if s['open_close'] == 'yes':
        c.append('  api_->close(backing_handle_, nullptr);\n')
    c.append('}\n\n')
    for g in groups:
        gf = [f for f in fields if f['group'] == g['name']]
        extra = ', bool force' if g['kind'] not in ('computed', 'conditional') else ''
        c.append('bool %s::update_%s(R* old_record, R* new_record%s) {\n'
                 '  tracer trace(loggers().field_group, "update_%s");\n' % (cls, g['name'], extra, g['name']))
        if g['kind'] not in ('computed', 'conditional'):
            c.append('  const int interval = handle_intervals::get(update_interval_parser_, "%s:%s", %s);\n'
                     '  if (!frame::group_due(&next_update_%s_, interval, force)) return false;\n'
                     % (kind, g['name'], g['default'], g['name']))
        if any(f['source'] == 'api' for f in gf):
            c.append('  vlx_error_t err{};\n')
        gheld = [f for f in gf if f['source'] == 'held']
        if gheld:
            # One step under the held fields' mutex: a setter on another
            # thread never leaves the record with half of its change.
            for f in gheld:
                c.append('  bool held_has_%s = false;\n  %s held_%s{};\n' % (f['name'], vt(f), f['name']))
            c.append('  {\n    std::lock_guard<std::mutex> lock(held_mutex_);\n')
            for f in gheld:
                c.append('    held_has_%s = has_%s_;\n    held_%s = %s_;\n' % (f['name'], f['name'], f['name'], f['name']))
            c.append('  }\n')
        if any(f['source'] == 'command' for f in gf):
            c.append('  // Command, phase and progress in one consistent read.\n'
                     '  const nbm_current_command::state command = read_current_command();\n')
        c.append('  bool changed = false;\n')
        for f in gf:
            has, get = handle_sources(f, 'new_record', hook_records)
            if f['source'] == 'held':
                has, get = 'held_has_%s' % f['name'], 'held_%s' % f['name']
            mark = ',\n                               &rescan_required_' if f.get('rescan') else ''
            c.append('  changed |= frame::field_rule(new_record, old_record, %s,\n'
                     '                               [&] { return %s; },\n'
                     '                               [&] { return %s; }%s);\n'
                     % (handle_field_expr(schema, h, f), has, get, mark))
        c.append('  return changed;\n}\n\n')
    c.append('}  // namespace vlx\n')
    files[h['rel'] + '.h'] = ''.join(hd)
    files[h['rel'] + '.cpp'] = ''.join(c)


HOST_FIELD_TYPES = {'string': 'const_string_ptr_t', 'uint8': 'std::uint8_t',
                    'uint32': 'std::uint32_t', 'uint64': 'std::uint64_t',
                    'online_status': 'host_online_status::enumeration'}
HOST_FIELD_GROUPS = ('host', 'host_data', 'placeholder')


def host_fields_main(argv):
    ap = argparse.ArgumentParser(description='Expands the host handle\'s value table')
    ap.add_argument('--host-fields', required=True)
    ap.add_argument('--host-fields-out', required=True)
    args = ap.parse_args(argv)
    errors = Errors()
    rows, seen, header = [], set(), None
    for where, cells in tsv_lines(args.host_fields):
        if header is None:
            header = cells
            if header != ['field', 'type', 'group']:
                errors.add(where, 'header must be "field\ttype\tgroup"')
                break
            continue
        if not cells_ok(where, cells, 3, errors):
            continue
        field, kind, group = cells
        if not re.fullmatch(r'[a-z][a-z0-9_]*', field):
            errors.add(where, 'field "%s" is no lower-case name' % field)
        elif field in seen:
            errors.add(where, 'field "%s" listed twice' % field)
        seen.add(field)
        if kind not in HOST_FIELD_TYPES:
            errors.add(where, 'type "%s" is none of %s' % (kind, ', '.join(sorted(HOST_FIELD_TYPES))))
        if group not in HOST_FIELD_GROUPS:
            errors.add(where, 'group "%s" is none of %s' % (group, ', '.join(HOST_FIELD_GROUPS)))
        rows.append((field, HOST_FIELD_TYPES.get(kind), group))
    if header is None:
        errors.add((args.host_fields, 1), 'no header line')
    if errors.report():
        return 1
    text = ('// Generated from %s by schema_gen.py; do not edit.\n'
            % os.path.basename(args.host_fields))
    text += ''.join('VLX_MGMT_HOST_FIELD(%s, %s, %s)\n' % r for r in rows)
    os.makedirs(os.path.dirname(os.path.abspath(args.host_fields_out)), exist_ok=True)
    with open(args.host_fields_out, 'w', encoding='utf-8') as f:
        f.write(text)
    return 0


# -- record-to-update transforms ---------------------------------------------------

# Storage code -> typed operation of the transforms (transform_<kind>).
PB_STORAGE_KINDS = {1: 'uint8', 2: 'uint16', 3: 'uint32', 4: 'uint64', 5: 'int64', 6: 'string',
                    7: 'float', 8: 'uint64', 9: 'uint64'}
PB_KINDS = ['string', 'uint8', 'uint16', 'uint32', 'uint64', 'int64', 'float']
PB_PRODUCTS = ('mgmt', 'mzl', 'mzl_os', 'mzl_pelk', 'hlv', 'none')
COLUMNS.update({'pb_transforms': ['class', 'type', 'product', 'total'] + PB_KINDS,
                'caching_transforms': ['class', 'key', 'kind'],
                'pb_transform_exclusions': ['key', 'name']})


def pb_lists(schema, table, caching, exclusions, errors):
    """Each class's list of (key, kind, name) in report order, checked: a
    schema class takes every record of its type in byte order of the name,
    minus the exclusions; a class of the caching table takes its rows as
    given. The derived counts must be the table's, no key may stand in two
    lists, and every class needs a list."""
    e = errors
    excluded = {}
    for r in exclusions:
        k = number(r, 'key', e)
        rec = schema.records_by_name.get(r['name'])
        if rec is None or k is None or rec['key'] != k:
            e.add(r.where, 'exclusion %s (%s) is no record of the schemas' % (r['name'], r['key']))
        else:
            excluded[k] = rec
    by_type = {}
    for rec in schema.records_by_key.values():
        by_type.setdefault(rec['type'], []).append(rec)
    cached = {}
    for r in caching:
        k = number(r, 'key', e)
        if r['kind'] not in PB_KINDS:
            e.add(r.where, 'kind "%s" is none of %s' % (r['kind'], ', '.join(PB_KINDS)))
        elif k is not None:
            cached.setdefault(r['class'], []).append((k, r['kind'], None, r.where))
    classes, lists, seen = set(), [], {}
    for r in table:
        cls = r['class']
        t = schema.type_by_name.get(r['type'])
        if cls in classes:
            e.add(r.where, 'class %s listed twice' % cls)
        classes.add(cls)
        if t is None:
            e.add(r.where, 'unknown type "%s"' % r['type'])
            continue
        if r['product'] not in PB_PRODUCTS:
            e.add(r.where, 'product "%s" is none of %s' % (r['product'], ', '.join(PB_PRODUCTS)))
        counts = [number(r, c, e) for c in ['total'] + PB_KINDS]
        if None in counts:
            continue
        if cls in cached:
            entries = cached[cls]
        else:
            recs = sorted((rec for rec in by_type.get(t, []) if rec['key'] not in excluded),
                          key=lambda rec: rec['name'].encode('utf-8'))
            entries = [(rec['key'], PB_STORAGE_KINDS.get(rec['storage']), rec, rec['where'])
                       for rec in recs]
        if not entries:
            e.add(r.where, 'class %s has no list: no record names type %s' % (cls, r['type']))
            continue
        for k, kind, rec, where in entries:
            if kind is None:
                e.add(where, 'record %s has storage code %d, which no transform reports'
                      % (rec['name'], rec['storage']))
            if k in seen:
                e.add(where, 'key %d%s of %s already in the list of %s'
                      % (k, ' (%s)' % rec['name'] if rec else '', cls, seen[k]))
            seen.setdefault(k, cls)
        if counts[0] != len(entries):
            e.add(r.where, '%s_pb_transform: %d attributes derived, %d expected'
                  % (cls, len(entries), counts[0]))
        for kind, want in zip(PB_KINDS, counts[1:]):
            got = [x for x in entries if x[1] == kind]
            if len(got) != want:
                names = ', '.join(x[2]['name'] if x[2] else str(x[0]) for x in got)
                e.add(r.where, '%s_pb_transform: %d %s attributes derived, %d expected (%s)'
                      % (cls, len(got), kind, want, names))
        lists.append((cls, r['type'], r['product'],
                      [(k, kind, rec['name'] if rec else None) for k, kind, rec, _ in entries]))
    for cls, entries in cached.items():
        if cls not in classes:
            e.add(entries[0][3], 'caching list of %s, which the table lacks' % cls)
    return lists


def write_pb_transforms(lists, source, files):
    banner = BANNER % source
    h = [banner, '// One class per reported type: its attribute list as straight-line calls of\n'
         '// the typed operations, and the entry point that a purveyor stores.\n'
         '#pragma once\n\n#include "vlx_agent_payload/transforms/pb_transform.h"\n\n'
         'namespace vlx {\n']
    for cls, _, _, entries in lists:
        h.append('\n// %d attributes.\nclass %s_pb_transform final : public pb_transform {\n'
                 ' public:\n  using pb_transform::pb_transform;\n'
                 '  ~%s_pb_transform() override;\n'
                 '  void transform();\n'
                 '  static void transform_to_pb(mobj_bucket_ptr bucket, pb_attr_adder_t adder,\n'
                 '                              const attribute_bitset& changed,\n'
                 '                              const attribute_bitset& unavailable);\n};\n'
                 % (len(entries), cls, cls))
    h.append('\n}  // namespace vlx\n')
    cpp = [banner, '#include "vlx_agent_payload/transforms/generated/pb_transforms.h"\n\n'
           '#include <utility>\n\nnamespace vlx {\n']
    for cls, _, _, entries in lists:
        cpp.append('\n%s_pb_transform::~%s_pb_transform() = default;\n\n' % (cls, cls))
        cpp.append('void %s_pb_transform::transform() {\n' % cls)
        for k, kind, name in entries:
            cpp.append('  transform_%s(%d);%s\n' % (kind, k, '  // ' + name if name else ''))
        cpp.append('}\n\n')
        cpp.append('void %s_pb_transform::transform_to_pb(mobj_bucket_ptr bucket, pb_attr_adder_t adder,\n'
                   '                                   const attribute_bitset& changed,\n'
                   '                                   const attribute_bitset& unavailable) {\n'
                   '  %s_pb_transform t(std::move(bucket), std::move(adder), changed, unavailable);\n'
                   '  t.transform();\n}\n' % (cls, cls))
    cpp.append('\n}  // namespace vlx\n')
    inc = [banner, '// Every transform class: VLX_PB_TRANSFORM(class stem, managed-object type,\n'
           '// product of its lookup function, none for a class no lookup hands out).\n'
           '#ifndef VLX_PB_TRANSFORM\n#error "define VLX_PB_TRANSFORM before including this list"\n'
           '#endif\n']
    for cls, t, product, _ in lists:
        inc.append('VLX_PB_TRANSFORM(%s, %s, %s)\n' % (cls, t, product))
    inc.append('#undef VLX_PB_TRANSFORM\n')
    files['pb_transforms.h'] = ''.join(h)
    files['pb_transforms.cpp'] = ''.join(cpp)
    files['pb_transform_classes.inc'] = ''.join(inc)


def write_files(out, files):
    """Writes each text under its relative name in out."""
    for name, text in files.items():
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


def pb_transforms_main(argv):
    ap = argparse.ArgumentParser(description='Expands the record-to-update transforms')
    ap.add_argument('--pb-transforms', required=True)
    ap.add_argument('--pb-transforms-out', required=True)
    ap.add_argument('--framework', required=True)
    ap.add_argument('--schemas', nargs='+', default=[])
    args = ap.parse_args(argv)
    errors = Errors()
    schema = Schema(errors)
    schema.load_folder(os.path.normpath(args.framework), True)
    for folder in args.schemas:
        schema.load_folder(os.path.normpath(folder), False)
    schema.check_products()
    folder = os.path.normpath(args.pb_transforms)
    table, caching, exclusions = (
        read_table(os.path.join(folder, kind + '.tsv'), kind, errors)
        for kind in ('pb_transforms', 'caching_transforms', 'pb_transform_exclusions'))
    lists = pb_lists(schema, table, caching, exclusions, errors) if not errors.items else []
    if errors.report():
        return 1
    files = {}
    write_pb_transforms(lists, os.path.relpath(os.path.join(folder, 'pb_transforms.tsv')), files)
    write_files(args.pb_transforms_out, files)
    return 0


def main(argv):
    if '--host-fields' in argv:
        return host_fields_main(argv)
    if '--pb-transforms' in argv:
        return pb_transforms_main(argv)
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--data', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--include-prefix', required=True)
    ap.add_argument('--framework')
    ap.add_argument('--framework-include-prefix')
    ap.add_argument('--records-out')
    ap.add_argument('--records-include-prefix')
    ap.add_argument('--handles')
    ap.add_argument('--handles-out')
    ap.add_argument('--handles-include-prefix')
    ap.add_argument('--host-op-managers')
    args = ap.parse_args(argv)
    if bool(args.handles) != bool(args.handles_out) or bool(args.handles) != bool(
            args.handles_include_prefix):
        ap.error('--handles, --handles-out and --handles-include-prefix go together')
    if args.handles and not args.records_include_prefix:
        ap.error('--handles needs the records (--records-out, --records-include-prefix)')
    if bool(args.records_out) != bool(args.records_include_prefix):
        ap.error('--records-out and --records-include-prefix go together')
    if args.framework and not args.framework_include_prefix:
        ap.error('--framework needs --framework-include-prefix')

    errors = Errors()
    schema = Schema(errors)
    data = os.path.normpath(args.data)
    framework = os.path.normpath(args.framework) if args.framework else data
    schema.load_folder(framework, True)
    if data != framework:
        schema.load_folder(data, False)
    schema.check_products()
    schema.check_holders()
    handles = []
    host_op_rows = {}
    if args.handles and not errors.items:
        handles = read_handles(schema, os.path.normpath(args.handles), args.handles_include_prefix)
        rows = read_host_op_managers(schema, args.host_op_managers) if args.host_op_managers else {}
        host_op_rows = match_host_op_managers(schema, handles, rows)
    if errors.report():
        return 1

    files = {}
    write_enums(schema, data, args.out, args.include_prefix, files)
    if data == framework and schema.op_fields:
        write_op_fields(schema, data, files)
    for product in schema.product_order:
        if schema.products[product]['folder'] == data:
            write_product(schema, product, args.include_prefix,
                          args.framework_include_prefix or args.include_prefix, files)
    record_files = {}
    if args.records_out:
        for product in schema.product_order:
            p = schema.products[product]
            if p['folder'] == data and 'record_kinds' in p:
                write_records(schema, product, args.include_prefix,
                              args.framework_include_prefix or args.include_prefix,
                              args.records_include_prefix, record_files)
    handle_files = {}
    for h in handles:
        if h['settings'].get('kind') == 'operation':
            write_op_handle(schema, h, args.handles_include_prefix, handle_files)
        elif h['settings'].get('kind') == 'host_operation':
            write_host_op_handle(schema, h, args.handles_include_prefix, handle_files)
            write_host_op_manager(schema, h, host_op_rows[h['type']], args.handles_include_prefix,
                                  handle_files)
        else:
            write_handle(schema, h, args.handles_include_prefix, handle_files)
    for out, written in ((args.out, files), (args.records_out, record_files),
                         (args.handles_out, handle_files)):
        write_files(out, written)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
