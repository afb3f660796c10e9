#!/usr/bin/env python3
"""The schema generator over a small fixture: the fixture expands, the
product array is ordered, and each kind of broken row fails the run with the
file and line of that row and writes nothing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(os.path.dirname(HERE), 'schema_gen.py')
FIXTURE = os.path.join(HERE, 'fixture')


class Tree:
    """A copy of the fixture that a case may edit."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='schema_gen_test.')
        shutil.copytree(FIXTURE, os.path.join(self.root, 'data'))
        self.out = os.path.join(self.root, 'out')
        self.records = os.path.join(self.root, 'records')

    def path(self, name):
        return os.path.join(self.root, 'data', name)

    def replace(self, name, old, new):
        """Replaces the whole line old; returns its line number."""
        lines = self.read(self.path(name)).split('\n')
        number = lines.index(old)
        lines[number] = new
        self.write(self.path(name), '\n'.join(lines))
        return number + 1

    def append(self, name, line):
        """Adds a line at the end; returns its line number."""
        text = self.read(self.path(name))
        self.write(self.path(name), text + line + '\n')
        return text.count('\n') + 1

    def run(self, product=False, records=False, handles=False):
        args = [sys.executable, GENERATOR, '--out', self.out]
        if records:
            args += ['--records-out', self.records, '--records-include-prefix', 'p']
        if handles:
            args += ['--handles', self.path('handles'), '--handles-out', self.records,
                     '--handles-include-prefix', 'p']
        if product:
            args += ['--data', self.path('product'), '--include-prefix', 'p/generated',
                     '--framework', self.path('framework'),
                     '--framework-include-prefix', 'f/generated']
        else:
            args += ['--data', self.path('framework'), '--include-prefix', 'f/generated']
        return subprocess.run(args, capture_output=True, text=True)

    def output(self, name):
        return self.read(os.path.join(self.out, name))

    @staticmethod
    def read(path):
        with open(path, encoding='utf-8') as f:
            return f.read()

    @staticmethod
    def write(path, text):
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)

    def close(self):
        shutil.rmtree(self.root)


class GoodFixture(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()

    def tearDown(self):
        self.tree.close()

    def test_framework_run_writes_its_outputs(self):
        r = self.tree.run()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(self.tree.out)),
                         ['enums.cpp', 'enums.h', 'mgmt_attributes.cpp', 'mgmt_attributes.h',
                          'op_fields.inc'])
        cpp = self.tree.output('enums.cpp')
        # Texts as written, quotes escaped, double blanks kept.
        self.assertIn('{0x1, "Debug  info"}', cpp)
        self.assertIn('{0x4, "Host \\"id\\""}', cpp)
        self.assertIn('accepted_host[] = {"host", "HOST", "agent", nullptr}', cpp)
        self.assertIn('accepted_nbm[] = {"nbm", "NBM", "Nbm", nullptr}', cpp)
        # Not-found values as the classes say.
        self.assertIn('uint64_t zrs_data::from_string(const std::string& name) {\n'
                      '  return enum_rows_value_of(rows, row_count, name, 0);', cpp)
        self.assertIn('uint64_t operation_status::from_string(const std::string& name) {\n'
                      '  return enum_rows_value_of(rows, row_count, name, enum_not_found);', cpp)
        attrs = self.tree.output('mgmt_attributes.cpp')
        self.assertIn('attribute_type bug_report_status(414, "bug_report:status", "", '
                      'managed_object_type::BUG_REPORT, 8, 8, nullptr, nullptr, &command_status);',
                      attrs)
        self.assertIn('&command_op_parent_obj_type, &command_op_parent_obj);', attrs)
        self.assertIn('const uint16_t mgmt_param_in_keys[] = {1088, 0};', attrs)
        self.assertIn('const uint16_t mgmt_param_out_keys[] = {1088, 0};', attrs)
        self.assertIn('const uint16_t mgmt_critical_keys[] = {414, 5, 0};', attrs)
        # File order is kept for the management product.
        order = [line.split('::')[1].rstrip(',') for line in attrs.split('\n')
                 if line.startswith('    &object_attributes::')]
        self.assertEqual(order, ['command_status', 'command_op_parent_obj',
                                 'command_op_parent_obj_type', 'command_uuid', 'bug_report_status',
                                 'host_uuid', 'host_parent_cluster', 'host_zrs_data'])
        self.assertIn('VLX_OP_FIELD(status, operation_status::enumeration)',
                      self.tree.output('op_fields.inc'))

    def test_product_run_orders_types_then_names(self):
        r = self.tree.run(product=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(self.tree.out)),
                         ['dev_attributes.cpp', 'dev_attributes.h', 'enum_types.h', 'enums.cpp',
                          'enums.h'])
        attrs = self.tree.output('dev_attributes.cpp')
        order = [line.split('::')[1].rstrip(',') for line in attrs.split('\n')
                 if line.startswith('    &object_attributes::')]
        # Types by first appearance, records by the bytes after the colon
        # (capitals first); object names are lower case.
        self.assertEqual(order, ['nbm_alpha', 'nbm_beta', 'nbm_state', 'nbm_zeta', 'cluster_nbm',
                                 'cluster_uuid'])
        self.assertIn('#include "p/generated/enums.h"', attrs)
        types = self.tree.output('enum_types.h')
        self.assertIn('typedef VLX_ENUM_TYPE(dev_flags_t) {\n  DEV_FLAG_NONE = 0,\n'
                      '  DEV_FLAG_HOT = 0x10,\n} dev_flags_t;', types)

    def test_values_without_names(self):
        self.tree.append('product/dev_attributes.tsv', '44\tnbm:mode\t\t8\t8\t@NONE\t\t\t')
        # A record class needs a value type, which such a record lacks.
        self.tree.append('product/dev_holders.tsv', '44\tnone')
        r = self.tree.run(product=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        attrs = self.tree.output('dev_attributes.cpp')
        self.assertIn('attribute_type nbm_mode(44, "nbm:mode", "", managed_object_type::NBM, 8, 8, '
                      'nullptr, nullptr, &nbm_mode);', attrs)
        self.assertNotIn('nbm_mode.enum_names', attrs)
        self.assertIn('object_attributes::nbm_state.enum_names', attrs)


class BrokenRows(unittest.TestCase):
    """Each case breaks one row; the run must fail naming that file and line."""

    FW_ATTRS = 'framework/mgmt_attributes.tsv'
    DEV_ATTRS = 'product/dev_attributes.tsv'

    def expect_failure(self, edit, fragment, offset=0):
        """edit: (file, old line or None to append, new line)."""
        name, old, new = edit
        tree = Tree()
        try:
            line = tree.append(name, new) if old is None else tree.replace(name, old, new)
            # The product run reads both folders, so every check shows there.
            r = tree.run(product=True)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn('%s:%d: ' % (tree.path(name), line + offset), r.stderr)
            self.assertIn(fragment, r.stderr)
            self.assertFalse(os.path.exists(tree.out), 'nothing may be written')
        finally:
            tree.close()

    def cases(self, table):
        for edit, fragment, *offset in table:
            with self.subTest(row=edit[2]):
                self.expect_failure(edit, fragment, *offset)

    def test_key_or_name_used_twice_over_products(self):
        self.cases((
            ((self.DEV_ATTRS, '30\tcluster:uuid\t\t2\t6\t\t\t\t', '23\tcluster:uuid\t\t2\t6\t\t\t\t'),
             'key 23 already used'),
            ((self.DEV_ATTRS, None, '44\thost:uuid\t\t2\t6\t\t\t\t'), 'name host:uuid already used'),
            ((self.FW_ATTRS, None, '1\thost:other\t\t2\t6\t\t\t\t'), 'key 1 already used'),
        ))

    def test_key_zero_or_above_2110(self):
        self.cases((
            ((self.FW_ATTRS, None, '0\thost:k\t\t2\t6\t\t\t\t'), 'key 0 outside 1 to 2110'),
            ((self.DEV_ATTRS, None, '2111\tnbm:k\t\t2\t6\t\t\t\t'), 'key 2111 outside 1 to 2110'),
        ))

    def test_type_part_not_a_lower_cased_type(self):
        self.cases(tuple(
            ((self.FW_ATTRS, None, '99\t%s\t\t2\t6\t\t\t\t' % name), "is not a type's lower-cased name")
            for name in ('hosts:x', 'Host:x', 'host_x', 'vsu:x')))

    def test_kind_storage_pair_outside_the_table(self):
        self.cases(tuple(
            ((self.FW_ATTRS, None, '99\thost:x\t\t%s\t%s\t\t\t\t' % pair),
             'kind %s with storage %s is not a valid pair' % pair)
            for pair in (('2', '4'), ('1', '4'), ('4', '9'), ('7', '6'), ('0', '6'))))

    def test_enumeration_without_a_known_class(self):
        self.cases((
            ((self.FW_ATTRS, None, '99\thost:x\t\t8\t8\t\t\t\t'), 'kind 8 record host:x without a known class'),
            ((self.FW_ATTRS, None, '99\thost:x\t\t8\t8\tno_such\t\t\t'), 'without a known class ("no_such")'),
            ((self.DEV_ATTRS, '43\tnbm:beta\t\t9\t4\tdev_flags\t\t\t', '43\tnbm:beta\t\t9\t4\tdev_flagz\t\t\t'),
             'kind 9 record nbm:beta without a known class'),
            ((self.FW_ATTRS, None, '99\thost:x\t\t2\t6\tzrs_data\t\t\t'), 'class zrs_data set on a kind 2 record'),
        ))

    def test_targets_missing_or_set_elsewhere(self):
        self.cases((
            ((self.FW_ATTRS, '1088\thost:parent_cluster\t\t5\t6\t\tCLUSTER\t\t',
              '1088\thost:parent_cluster\t\t5\t6\t\t\t\t'), 'kind 5 record host:parent_cluster without targets'),
            ((self.FW_ATTRS, '11\tcommand:op_parent_obj\t\t6\t6\t\t@OP_TARGETS\tcommand:op_parent_obj_type\t',
              '11\tcommand:op_parent_obj\t\t6\t6\t\t\tcommand:op_parent_obj_type\t'), 'without targets'),
            ((self.FW_ATTRS, '23\thost:uuid\t\t2\t6\t\t\t\t', '23\thost:uuid\t\t2\t6\t\tHOST\t\t'),
             'targets set on a kind 2 record'),
            ((self.DEV_ATTRS, None, '44\tnbm:x\t\t5\t6\t\tNBM|DISK\t\t'), 'unknown target type "DISK"'),
        ))

    def test_type_attr_not_the_kind8_type_record_of_the_same_type(self):
        ref = '11\tcommand:op_parent_obj\t\t6\t6\t\t@OP_TARGETS\tcommand:op_parent_obj_type\t'
        ref_with = '11\tcommand:op_parent_obj\t\t6\t6\t\t@OP_TARGETS\t%s\t'
        fragment = 'type_attr of command:op_parent_obj must be the kind-8 record command:op_parent_obj_type'
        self.cases((
            ((self.FW_ATTRS, ref, ref_with % 'command:status'), fragment),
            ((self.FW_ATTRS, ref, ref_with % ''), fragment),
            ((self.FW_ATTRS, ref, ref_with % 'host:op_parent_obj_type'), fragment),
            # The right record, but not of kind 8: reported at the reference.
            ((self.FW_ATTRS, '10\tcommand:op_parent_obj_type\t\t8\t8\tmanaged_object_type\t\t\t',
              '10\tcommand:op_parent_obj_type\t\t1\t3\t\t\t\t'), fragment, -1),
            ((self.FW_ATTRS, '23\thost:uuid\t\t2\t6\t\t\t\t', '23\thost:uuid\t\t2\t6\t\t\thost:uuid_type\t'),
             'type_attr of host:uuid'),
        ))

    def test_base_not_the_command_record_of_the_same_name(self):
        old = '414\tbug_report:status\t\t8\t8\toperation_status\t\t\tcommand:status'
        self.cases(tuple(
            ((self.FW_ATTRS, old, old.replace('command:status', base)),
             'base of bug_report:status must be the COMMAND record command:status')
            for base in ('command:uuid', 'host:uuid', 'command:nothing', 'bug_report:status')))

    def test_role_parameter_or_critical_key_the_product_lacks(self):
        self.cases((
            (('framework/mgmt_roles.tsv', 'HOST\t23\t\t\t\t', 'HOST\t23\t424\t\t\t'), 'is_available key 424'),
            # A key of the product, but of another type.
            (('framework/mgmt_roles.tsv', 'COMMAND\t1\t\t\t\t', 'COMMAND\t23\t\t\t\t'), 'uuid key 23'),
            # A key of another product.
            (('product/dev_roles.tsv', 'CLUSTER\t30\t\t\t\t', 'CLUSTER\t30\t\t\t\t23'),
             'parent_agent_uuid key 23'),
            (('product/dev_params.tsv', '42\tin', '23\tin'), 'parameter key 23'),
            (('framework/mgmt_params.tsv', '1088\tinout', '1088\tboth'), 'direction must be'),
            (('framework/mgmt_critical.tsv', '5', '6'), 'critical key 6'),
            (('product/dev_critical.tsv', '40', '414'), 'critical key 414'),
        ))

    def test_enumeration_rows(self):
        self.cases((
            (('framework/enum_rows.tsv', 'operation_status\t2\tINIT\t', 'operation_status\t1\tINIT\t'),
             'value 1 repeated in class operation_status'),
            (('framework/enum_rows.tsv', 'operation_status\t2\tINIT\t', 'operation_status\t2\tQUEUED\t'),
             'name QUEUED repeated in class operation_status'),
            (('product/enum_rows.tsv', 'dev_state\t3\tDEV_UP\t', 'dev_state\t3\tDEV_DOWN\t'),
             'name DEV_DOWN repeated in class dev_state'),
            # Raising a row puts the next one out of order.
            (('framework/enum_rows.tsv', 'operation_status\t1\tQUEUED\t', 'operation_status\t3\tQUEUED\t'),
             'row out of order in class operation_status: 2 after 3', 1),
            (('framework/mobj_types.tsv', '32\tCLUSTER\tcluster\t\t', '3\tCLUSTER\tcluster\t\t'),
             'row out of order in class managed_object_type: 3 after 16'),
            (('framework/mobj_types.tsv', '32\tCLUSTER\tcluster\t\t', '32\tHOST\thost\t\t'),
             'name HOST repeated in class managed_object_type'),
            (('product/enum_rows.tsv', 'dev_flags\t0x10\tDEV_FLAG_HOT\tToo hot', 'dev_flags\t0x18\tDEV_FLAG_HOT\tToo hot'),
             'mask row 0x18 of class dev_flags is neither 0 nor one bit'),
            (('framework/enum_rows.tsv', 'zrs_data\t0x4\tHOSTID_INFO\tHost "id"', 'zrs_data\t0x5\tHOSTID_INFO\t'),
             'mask row 0x5 of class zrs_data is neither 0 nor one bit'),
            (('product/enum_rows.tsv', None, 'dev_nothing\t0\tX\t'), 'row of unknown class "dev_nothing"'),
            (('framework/enum_rows.tsv', 'operation_status\t2\tINIT\t', 'operation_status\t2\tINIT\tStarting'),
             'description in class operation_status, which has none'),
        ))

    def test_malformed_lines(self):
        self.cases((
            ((self.FW_ATTRS, None, '99\thost:x\t\t2\t6'), '5 cells, expected 9'),
            ((self.FW_ATTRS, None, '9x\thost:x\t\t2\t6\t\t\t\t'), 'key "9x" is not a number'),
            (('framework/op_targets.tsv', 'type', 'types'), 'header must be "type"'),
            (('framework/enum_classes.tsv', None, 'zrs_data\tmask\tenumeration\t0\t1\t4\tnone'),
             'class zrs_data already defined'),
            (('framework/enum_classes.tsv', 'operation_status\tvalue\tenumeration\tall\t0\t2\tnone',
              'operation_status\tvalue\tenumeration\tall\t0\t3\tnone'), 'max 3 is not the largest value 2'),
        ))


class ProductTables(unittest.TestCase):
    """A product's op_fields matrix (one key column per operation type) and
    its types file (the order of its types)."""

    MATRIX = 'product/dev_op_fields.tsv'
    TYPES = 'product/dev_types.tsv'
    MATRIX_TEXT = (
        '# Shared operation fields.\n'
        'field\tkind\tstorage\tdisplay\tenum\ttargets\ttype_attr\tbase\thost\tcluster\n'
        'status\t8\t8\tOperation Status\toperation_status\t\t\tcommand:status\t50\t51\n'
        'op_parent_obj_type\t8\t8\t\tmanaged_object_type\t\t\tcommand:op_parent_obj_type\t52\t53\n'
        'op_parent_obj\t6\t6\t\t\t@OP_TARGETS\top_parent_obj_type\tcommand:op_parent_obj\t54\t55\n')
    TYPES_TEXT = 'type\ncluster\nhost\nnbm\n'

    def tree(self, types=True):
        tree = Tree()
        tree.write(tree.path(self.MATRIX), self.MATRIX_TEXT)
        if types:
            tree.write(tree.path(self.TYPES), self.TYPES_TEXT)
        return tree

    def test_matrix_cells_become_records_in_the_listed_type_order(self):
        tree = self.tree()
        try:
            r = tree.run(product=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            attrs = tree.output('dev_attributes.cpp')
            self.assertIn('attribute_type host_op_parent_obj(54, "host:op_parent_obj", "", '
                          'managed_object_type::HOST, 6, 6, host_op_parent_obj_ref_targets, '
                          '&host_op_parent_obj_type, &command_op_parent_obj);', attrs)
            # A type_attr without a colon names the record of the cell's own type.
            self.assertIn('attribute_type cluster_op_parent_obj(55, "cluster:op_parent_obj", "", '
                          'managed_object_type::CLUSTER, 6, 6, cluster_op_parent_obj_ref_targets, '
                          '&cluster_op_parent_obj_type, &command_op_parent_obj);', attrs)
            self.assertIn('attribute_type cluster_status(51, "cluster:status", "Operation Status", '
                          'managed_object_type::CLUSTER, 8, 8, nullptr, nullptr, &command_status);',
                          attrs)
            order = [line.split('::')[1].rstrip(',') for line in attrs.split('\n')
                     if line.startswith('    &object_attributes::')]
            self.assertEqual(order, [
                'cluster_nbm', 'cluster_op_parent_obj', 'cluster_op_parent_obj_type',
                'cluster_status', 'cluster_uuid', 'host_op_parent_obj', 'host_op_parent_obj_type',
                'host_status', 'nbm_alpha', 'nbm_beta', 'nbm_state', 'nbm_zeta'])
        finally:
            tree.close()

    def test_without_a_types_file_types_keep_their_first_appearance(self):
        tree = self.tree(types=False)
        try:
            r = tree.run(product=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            attrs = tree.output('dev_attributes.cpp')
            order = [line.split('::')[1].rstrip(',') for line in attrs.split('\n')
                     if line.startswith('    &object_attributes::')]
            self.assertEqual(order[:4], ['nbm_alpha', 'nbm_beta', 'nbm_state', 'nbm_zeta'])
            self.assertEqual(order[-3:], ['host_op_parent_obj', 'host_op_parent_obj_type',
                                          'host_status'])
        finally:
            tree.close()

    def expect_failure(self, name, old, new, fragment, where=None):
        """Replaces line old of file name (None: appends new); the run must
        fail naming where (default: the edited file and line)."""
        tree = self.tree()
        try:
            line = tree.append(name, new) if old is None else tree.replace(name, old, new)
            r = tree.run(product=True)
            self.assertNotEqual(r.returncode, 0)
            file, number = where if where else (name, line)
            self.assertIn('%s:%d: ' % (tree.path(file), number), r.stderr)
            self.assertIn(fragment, r.stderr)
            self.assertFalse(os.path.exists(tree.out), 'nothing may be written')
        finally:
            tree.close()

    def test_broken_matrix_rows(self):
        header = 'field\tkind\tstorage\tdisplay\tenum\ttargets\ttype_attr\tbase\thost\tcluster'
        status = 'status\t8\t8\tOperation Status\toperation_status\t\t\tcommand:status\t50\t51'
        ref = 'op_parent_obj\t6\t6\t\t\t@OP_TARGETS\top_parent_obj_type\tcommand:op_parent_obj\t54\t55'
        cases = (
            (header, header.replace('\tbase', ''), 'header must be'),
            (header, header.replace('cluster', 'clusters'), 'column "clusters" is not a type'),
            (header, header.replace('cluster', 'Cluster'), 'column "Cluster" is not a type'),
            (status, status[:-3], '9 cells, expected 10'),
            (status, status.replace('\t51', '\t23'), 'key 23 already used'),
            (status, status.replace('\t51', '\t'), 'key "" is not a number'),
            (status, status.replace('command:status', 'command:uuid'),
             'base of host:status must be the COMMAND record command:status'),
            (status, status.replace('\t8\t8\t', '\t8\t4\t'), 'kind 8 with storage 4'),
            (ref, ref.replace('\top_parent_obj_type\t', '\tstatus\t'),
             'type_attr of host:op_parent_obj must be the kind-8 record host:op_parent_obj_type'),
            (ref, ref.replace('\top_parent_obj_type\t', '\tcluster:op_parent_obj_type\t'),
             'type_attr of host:op_parent_obj must be'),
        )
        for old, new, fragment in cases:
            with self.subTest(row=new):
                self.expect_failure(self.MATRIX, old, new, fragment)

    def test_broken_types_file(self):
        cases = (
            ('nbm', 'disk', '"disk" is not a type\'s lower-cased name', None),
            ('nbm', 'NBM', '"NBM" is not a type\'s lower-cased name', None),
            ('host', 'cluster', 'type cluster listed twice', None),
            ('type', 'types', 'header must be "type"', None),
            # A type of the product's records that the file leaves out is
            # reported at the first such record.
            ('cluster', '# cluster', 'type of cluster:uuid is missing from dev_types.tsv',
             ('product/dev_attributes.tsv', 6)),
        )
        for old, new, fragment, where in cases:
            with self.subTest(row=new):
                self.expect_failure(self.TYPES, old, new, fragment, where)


class RecordClasses(unittest.TestCase):
    """The record classes of a product with a holders file: one pair per
    type, members in byte order of the names, and each broken holder row
    or storage-8 attribute without a value type named by file and line."""

    HOLDERS = 'product/dev_holders.tsv'

    def test_one_class_pair_per_type(self):
        tree = Tree()
        try:
            r = tree.run(product=True, records=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            written = sorted(os.path.relpath(os.path.join(d, f), tree.records)
                             for d, _, fs in os.walk(tree.records) for f in fs)
            self.assertEqual(written, ['cluster/generated/cluster.cpp', 'cluster/generated/cluster.h',
                                       'nbm/generated/nbm.cpp', 'nbm/generated/nbm.h'])
            h = tree.read(os.path.join(tree.records, 'nbm/generated/nbm.h'))
            cpp = tree.read(os.path.join(tree.records, 'nbm/generated/nbm.cpp'))
            # Public members in byte order (capitals first); 40 is held by
            # no class and 43 by the private one.
            pub = h[h.index('class nbm :'):h.index('class nbm_priv')]
            self.assertLess(pub.index('has_Alpha()'), pub.index('has_state()'))
            self.assertNotIn('zeta', h)
            self.assertIn('virtual void set_state(dev_state_t value)', pub)
            self.assertIn('virtual void set_beta(std::uint64_t value)', h[h.index('class nbm_priv'):])
            self.assertIn('#include "p/generated/enums.h"', h)
            self.assertIn('{41, "Alpha", 1, record_holder::public_part}', cpp)
            self.assertIn('{43, "beta", 4, record_holder::private_part}', cpp)
            # Enumerations by key: low 32 bits in, zero-extended out.
            self.assertIn('set_state(static_cast<dev_state_t>(static_cast<std::uint32_t>(value)));', cpp)
            self.assertIn('return static_cast<std::uint32_t>(state_);', cpp)
            self.assertIn('return nbm::has_val(key);', cpp)
            self.assertIn('nbm::clear_val(key);', cpp)
            self.assertIn('return managed_object_type::NBM;', cpp)
            # Without --records-out nothing of them is written.
            shutil.rmtree(tree.records)
            self.assertEqual(tree.run(product=True).returncode, 0)
            self.assertFalse(os.path.exists(tree.records))
        finally:
            tree.close()

    def expect_failure(self, name, old, new, fragment, where=None, extra=None):
        tree = Tree()
        try:
            if extra:
                tree.append(*extra)
            line = tree.append(name, new) if old is None else tree.replace(name, old, new)
            r = tree.run(product=True, records=True)
            self.assertNotEqual(r.returncode, 0)
            file, number = where if where else (name, line)
            self.assertIn('%s:%d: ' % (tree.path(file), number), r.stderr)
            self.assertIn(fragment, r.stderr)
            self.assertFalse(os.path.exists(tree.out) or os.path.exists(tree.records),
                             'nothing may be written')
        finally:
            tree.close()

    def test_broken_holder_rows(self):
        cases = (
            (None, '23\tpriv', 'holder key 23 is not an attribute of product dev'),
            (None, '99\tpriv', 'holder key 99 is not an attribute of product dev'),
            (None, '43\tnone', 'holder key 43 listed twice (first at line 3)'),
            ('43\tpriv', '43\tprivate', 'holder must be priv or none, not "private"'),
            ('43\tpriv', '43\t', 'holder must be priv or none, not ""'),
            ('40\tnone', 'x40\tnone', 'key "x40" is not a number'),
            ('key\tholder', 'key\towner', 'header must be "key\tholder"'),
        )
        for old, new, fragment in cases:
            with self.subTest(row=new):
                self.expect_failure(self.HOLDERS, old, new, fragment)

    def test_storage_8_attribute_whose_class_has_no_value_type(self):
        # A class without a value type is itself reported; so is every
        # storage-8 attribute that a class holds with it.
        self.expect_failure('product/dev_attributes.tsv', None, '44\tnbm:mode\t\t8\t8\tdev_mode\t\t\t',
                            'storage-8 attribute nbm:mode: class "dev_mode" has no value type',
                            extra=('product/enum_classes.tsv', 'dev_mode\tvalue\t\tall\t\t\tnone'))


class HandleDescriptors(unittest.TestCase):
    """The handle classes of one descriptor per type: each descriptor
    generates its class beside the records, and each broken descriptor
    stops the run naming its file and line, with nothing written."""

    NBM = 'handles/nbm.tsv'
    HOST = 'handles/host.tsv'

    def test_each_descriptor_generates_its_class(self):
        tree = Tree()
        try:
            r = tree.run(product=True, records=True, handles=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            read = lambda n: tree.read(os.path.join(tree.records, n))
            h = read('nbm/generated/nbm_hnd_gen.h')
            cpp = read('nbm/generated/nbm_hnd_gen.cpp')
            self.assertIn('class nbm_hnd_gen : public hnd_base, public parent_nbm {', h)
            self.assertIn('#include "p/nbm/generated/nbm.h"', h)
            # The handle's own accessor of a handle-source field is left to the subclass.
            self.assertIn('virtual std::uint64_t get_beta() = 0;', h)
            self.assertIn('std::int64_t next_update_nbm_status_ = 0;', h)
            self.assertIn('std::atomic<bool> settable_field_set_{false};', h)
            self.assertNotIn('next_update_nbm_links_', h)
            # Groups in declared order, the settable one forced by a pending change.
            dyn = cpp[cpp.index('::update_dynamic_data('):]
            self.assertLess(dyn.index('frame::open_backing'), dyn.index('clear_backing_cache'))
            self.assertLess(dyn.index('update_nbm_status(old_record, new_record, force || settable_pending)'),
                            dyn.index('update_nbm_links(old_record, new_record);'))
            self.assertLess(dyn.index('update_nbm_links('), dyn.index('api_->close('))
            self.assertIn('handle_intervals::get(update_interval_parser_, "nbm:nbm_status", 5)', cpp)
            # An api_name replaces the field's name in the API pair.
            self.assertIn('api_->has_alpha_flag(backing_handle_, &err)', cpp)
            self.assertIn('api_->set_state(backing_handle_, value, error)', cpp)
            self.assertIn('frame::modify_with<R>(\n      bucket, error, "nbm_priv"', cpp)
            self.assertIn('frame::destroy_backing(*api_, &backing_handle_, "nbm", "mzl"', cpp)
            hc = read('host/generated/host_hnd_gen.cpp')
            self.assertIn('frame::key_field<R, std::uint64_t>{1205}', hc)
            self.assertIn('frame::key_field<R, const_string_ptr_t>{1088}', hc)
            self.assertIn('int host_hnd_gen::compare_host_handle(void* other) { return 0; }', hc)
            self.assertNotIn('clear_backing_cache', hc)
            self.assertIn('#include "vlx_mgmt/host/generated/host.h"',
                          read('host/generated/host_hnd_gen.h'))
        finally:
            tree.close()

    def expect_failure(self, name, old, new, fragment, where_offset=0):
        tree = Tree()
        try:
            line = tree.append(name, new) if old is None else tree.replace(name, old, new)
            r = tree.run(product=True, records=True, handles=True)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn('%s:%d: ' % (tree.path(name), line + where_offset), r.stderr)
            self.assertIn(fragment, r.stderr)
            self.assertFalse(os.path.exists(tree.out) or os.path.exists(tree.records),
                             'nothing may be written')
        finally:
            tree.close()

    def test_broken_descriptors(self):
        beta = 'beta\tnbm_links\thandle\t\t'
        links = '@group\tnbm_links\tcomputed\t-\tnone'
        cases = (
            # (file, line replaced or None to append, new text, message, line offset)
            (self.NBM, None, 'gamma\tstatic\tapi\t\t', 'unknown field gamma: nbm_priv has none', 0),
            (self.NBM, None, 'nbm\tstatic\tapi\t\t',
             'field nbm is of another type (cluster:nbm), not of nbm_priv', 0),
            (self.NBM, None, 'zeta\tstatic\tapi\t\t', 'field zeta is held by no class of nbm_priv', 0),
            (self.NBM, beta, 'beta\tnbm_links\thandle\t\tapi', 'settable field beta is not in a timed group', 0),
            (self.NBM, 'Alpha\tstatic\tapi\talpha_flag\t', 'Alpha\tstatic\tapi\t\tapi',
             'settable field Alpha is not in a timed group', 0),
            (self.NBM, beta, 'beta\tnbm_links\thandle\t\theld', 'settable field beta is not held', 0),
            (self.NBM, links, links + '\n@group\tspare\ttimed\t5\tnone', 'group spare declared and unused', 1),
            (self.NBM, beta, 'beta\tnbm_other\thandle\t\t', 'group nbm_other used and undeclared', 0),
            (self.NBM, None, 'Alpha\tstatic\tapi\t\t', 'field Alpha listed twice (first at line 15)', 0),
            (self.HOST, None, 'hostname\thost_info\tapi\t\t', 'key host:hostname is not in the schema', 0),
            (self.NBM, beta, 'beta\tnbm_status\thandle\t\t', 'group nbm_status is read from the API', 0),
            (self.NBM, links, '@group\tnbm_links\tsometimes\t-\tnone', 'group kind must be timed', 0),
            (self.NBM, '@identity\tnone', '@identity\tafter', 'identity steps need is_available', 0),
            (self.NBM, '@identity\tnone', '@identity\tsideways', '@identity must be after or before or none', 0),
            (self.NBM, '@mixins\tparent_nbm', '@mixins\tparent_nbm,owner', 'unknown mixin "owner"', 0),
            (self.NBM, '@api\tmzl', '@colour\tmzl', 'unknown setting "@colour"', 0),
            (self.NBM, '@api\tmzl', '@api\tmzl\n@api\tmzl', 'setting @api given twice', 1),
            # A missing setting is reported at the table header (line 14).
            (self.NBM, '@api\tmzl', '# no api', 'setting @api missing', 10),
            (self.NBM, 'field\tgroup\tsource\tapi_name\tsettable', 'field\tgroup\tsource',
             'header must be "field\tgroup\tsource\tapi_name\tsettable"', 0),
            (self.NBM, '@api\tmzl', '@api\tmzl\n@op_type\tATTACH_NBM',
             '@op_type is a setting of an operation handle only', 1),
        )
        for name, old, new, fragment, offset in cases:
            with self.subTest(row=new):
                self.expect_failure(name, old, new, fragment, offset)

    def test_storage_forms_generate(self):
        """A gated group, a handle without a library handle and a
        static-only handle, each as its generated code shows it."""
        tree = Tree()
        try:
            tree.replace(self.NBM, '@group\tnbm_links\tcomputed\t-\tnone',
                         '@group\tnbm_links\tcomputed\t-\tnone\tgated_by\tnbm_status')
            r = tree.run(product=True, records=True, handles=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            cpp = tree.read(os.path.join(tree.records, 'nbm/generated/nbm_hnd_gen.cpp'))
            dyn = cpp[cpp.index('::update_dynamic_data('):]
            self.assertIn('const bool nbm_status_changed = update_nbm_status(old_record, new_record, '
                          'force || settable_pending);', dyn)
            self.assertIn('if (force || nbm_status_changed) update_nbm_links(old_record, new_record);', dyn)
        finally:
            tree.close()
        common = (('@open_close\tyes', '@open_close\tno'), ('@clear_cache\tyes', '@clear_cache\tno'),
                  ('@group\tnbm_status\ttimed\t5\tsettable', '# no timed group'),
                  ('state\tnbm_status\tapi\t\tapi', '# no timed field'))
        forms = (
            ('no library handle',
             (('@identity\tnone', '@identity\tnone\n@backing\tnone\n@compare\tnone'),
              ('Alpha\tstatic\tapi\talpha_flag\t', '# no library field'))),
            ('static only',
             (('@identity\tnone', '@identity\tnone\n@static_only\tyes'),
              ('@group\tnbm_links\tcomputed\t-\tnone', '# no group'),
              ('beta\tnbm_links\thandle\t\t', '# no group field'))),
        )
        for what, edits in forms:
            with self.subTest(form=what):
                tree = Tree()
                try:
                    for old, new in common + edits:
                        tree.replace(self.NBM, old, new)
                    r = tree.run(product=True, records=True, handles=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    h = tree.read(os.path.join(tree.records, 'nbm/generated/nbm_hnd_gen.h'))
                    cpp = tree.read(os.path.join(tree.records, 'nbm/generated/nbm_hnd_gen.cpp'))
                    dyn = cpp[cpp.index('::update_dynamic_data('):]
                    dyn = dyn[:dyn.index('\n}\n')]
                    # Without a timed group the constructor takes no interval settings.
                    self.assertNotIn('update_interval_parser', h)
                    if what == 'no library handle':
                        self.assertIn('nbm_hnd_gen(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid);', h)
                        self.assertNotIn('backing_handle_', h + cpp)
                        self.assertNotIn('destroy_backing', cpp)
                        self.assertNotIn('compare_nbm_handle', h)
                        self.assertIn('void* nbm_hnd_gen::get_backing_handle() const { return nullptr; }', cpp)
                        self.assertIn('update_nbm_links(old_record, new_record);', dyn)
                    else:
                        self.assertIn('void* sdk_handle);', h)
                        self.assertIn('frame::destroy_backing', cpp)
                        # A later refresh reads nothing and clears no cache.
                        self.assertNotIn('update_', dyn.split('\n', 2)[2])
                        self.assertNotIn('clear_backing_cache', dyn)
                        self.assertIn('frame::static_field(record', cpp)
                finally:
                    tree.close()

    def test_broken_storage_forms(self):
        beta = 'beta\tnbm_links\thandle\t\t'
        links = '@group\tnbm_links\tcomputed\t-\tnone'
        status = '@group\tnbm_status\ttimed\t5\tsettable'
        identity = '@identity\tnone'
        cases = (
            # (line replaced, new text, message, line offset)
            (links, links + '\tgated_by\tnbm_other',
             'gate nbm_other of group nbm_links is no group declared before it', 0),
            (status, '@group\tnbm_early\tcomputed\t-\tnone\tgated_by\tnbm_status\n' + status,
             'gate nbm_status of group nbm_early is no group declared before it', 0),
            (links, '@group\tnbm_links\ttimed\t5\tnone\tgated_by\tnbm_status',
             'only a computed group is gated; nbm_links is timed', 0),
            (links, links + '\tgated\tnbm_status', '@group needs name, kind, default seconds', 0),
            (beta, 'beta\tnbm_links\theld\tbeta_get\t',
             'held field beta is kept by the handle; it has no library getter', 0),
            (identity, identity + '\n@static_only\tyes',
             'a static-only handle has no groups; nbm_status is one', 4),
            (identity, identity + '\n@backing\tnone\n@compare\tnone',
             'field Alpha is read from the API, and the handle has no library handle', 8),
            (identity, identity + '\n@backing\tnone\n@compare\tnone',
             'a handle without a library handle has no @open_close yes', -2),
            (identity, identity + '\n@backing\tlater', '@backing must be library or none', 1),
        )
        for old, new, fragment, offset in cases:
            with self.subTest(row=new):
                self.expect_failure(self.NBM, old, new, fragment, offset)



REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
PRODUCT_DATA = os.path.join(REPO, 'src', 'lib', 'vlx_mgmt_mzl', 'schema')
FRAMEWORK_DATA = os.path.join(REPO, 'src', 'lib', 'vlx_mgmt', 'common', 'schema')
DESCRIPTORS = os.path.join(REPO, 'src', 'lib', 'vlx_mgmt_mzl', 'handles')
SERVICE_LOG_DESCRIPTORS = os.path.join(REPO, 'src', 'lib', 'vlx_mgmt', 'bug_report')
HOST_OP_MANAGERS = os.path.join(REPO, 'src', 'lib', 'vlx_mgmt', 'host', 'host_operation_managers.tsv')


class OperationDescriptors(unittest.TestCase):
    """The operation handles' descriptors over the device product's own
    schema: the attach and detach descriptors expand, and each broken
    setting stops the run naming its file and line."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='schema_gen_op_test.')
        self.handles = os.path.join(self.root, 'handles')
        os.makedirs(self.handles)
        for name in ('nbm_attach.tsv', 'nbm_detach.tsv', 'nbm_format.tsv', 'nbm_update.tsv'):
            shutil.copy(os.path.join(DESCRIPTORS, name), self.handles)
        self.out = os.path.join(self.root, 'out')
        self.records = os.path.join(self.root, 'records')

    def tearDown(self):
        shutil.rmtree(self.root)

    def run_generator(self):
        return subprocess.run(
            [sys.executable, GENERATOR, '--out', self.out, '--data', PRODUCT_DATA,
             '--include-prefix', 'vlx_mgmt_mzl/generated', '--framework', FRAMEWORK_DATA,
             '--framework-include-prefix', 'vlx_mgmt/common/generated',
             '--records-out', self.records, '--records-include-prefix', 'vlx_mgmt_mzl',
             '--handles', self.handles, '--handles-out', self.records,
             '--handles-include-prefix', 'vlx_mgmt_mzl'],
            capture_output=True, text=True)

    def read(self, rel):
        with open(os.path.join(self.records, rel), encoding='utf-8') as f:
            return f.read()

    def test_attach_and_detach_expand(self):
        r = self.run_generator()
        self.assertEqual(r.returncode, 0, r.stderr)
        h = self.read('nbm_attach/generated/nbm_attach_hnd_gen.h')
        cpp = self.read('nbm_attach/generated/nbm_attach_hnd_gen.cpp')
        self.assertIn('class nbm_attach_hnd_gen : public op_hnd_base {', h)
        self.assertIn('static const const_string_ptr_t OP_PHASE_ATTACHING;', h)
        self.assertIn('boost::make_shared<const std::string>("Attaching")', cpp)
        # The updaters in the descriptor's order.
        dyn = cpp[cpp.index('::update_dynamic_data('):]
        order = [dyn.index('  update_%s(old_record, new_record);' % u) for u in (
            'externally_updated_op_cmd_cmn_data', 'externally_updated_op_cmn_data',
            'nbm_attach_params', 'op_result', 'op_phase')]
        self.assertEqual(order, sorted(order))
        # Read back through the type's entry points, only once stopped.
        params = cpp[cpp.index('::update_nbm_attach_params('):]
        self.assertLess(params.index('operation_still_running(new_record)'),
                        params.index('api_->nbm_attach_has_scan_mode(backing_handle_, &err)'))
        self.assertIn('return api_->nbm_attach_set_auto_online_all_vsu(backing_handle_, value, error);', cpp)
        steps = cpp[cpp.index('::apply_all_settable_fields('):]
        self.assertLess(steps.index('"auto_online_all_vsu"'), steps.index('"scan_mode"'))
        # No groups, no intervals, no open or cache clearing; sub-operations stay silent.
        for absent in ('handle_intervals', 'open_backing', 'clear_backing_cache', 'next_update_'):
            self.assertNotIn(absent, cpp + h)
        self.assertIn('!is_sub_operation());', cpp)
        dc = self.read('nbm_detach/generated/nbm_detach_hnd_gen.cpp')
        self.assertNotIn('operation_still_running', dc)
        self.assertNotIn('_params', dc)
        self.assertIn('return api_->nbm_detach_set_force(backing_handle_, value, error);', dc)
        self.assertIn('op_hnd_base_gen::set_type(operation_type::DETACH_NBM);', dc)

    def test_format_reads_its_limits_once_and_checks_before_it_starts(self):
        r = self.run_generator()
        self.assertEqual(r.returncode, 0, r.stderr)
        cpp = self.read('nbm_format/generated/nbm_format_hnd_gen.cpp')
        static = cpp[cpp.index('::populate_static_data('):cpp.index('::update_dynamic_data(')]
        order = [static.index('api_->nbm_format_has_%s(backing_handle_, &err)' % f) for f in (
            'max_sector_size_bytes', 'min_sector_size_bytes', 'power_of_two_sector_size',
            'disallow_overformat', 'max_size_bytes', 'sparse_min_required_sectors',
            'sector_size_multiplier')]
        self.assertEqual(order, sorted(order))
        self.assertIn('&mzl_api::nbm_format_validate);', cpp)
        # Neither setting given: no limits, no check.
        ac = self.read('nbm_attach/generated/nbm_attach_hnd_gen.cpp')
        static = ac[ac.index('::populate_static_data('):ac.index('::update_dynamic_data(')]
        self.assertNotIn('api_->', static)
        self.assertNotIn('_validate', ac)

    def test_update_keeps_its_held_fields_and_passes_texts_as_characters(self):
        r = self.run_generator()
        self.assertEqual(r.returncode, 0, r.stderr)
        h = self.read('nbm_update/generated/nbm_update_hnd_gen.h')
        cpp = self.read('nbm_update/generated/nbm_update_hnd_gen.cpp')
        for f in ('firmware_filename', 'firmware_revision', 'firmware_version'):
            self.assertIn('virtual void clear_%s();' % f, h)
            setter = cpp[cpp.index('::set_%s(' % f):]
            setter = setter[:setter.index('\n}\n')]
            self.assertNotIn('api_->', setter)
        self.assertIn('api_->nbm_update_set_override_part_number(backing_handle_, '
                      'value ? value->c_str() : nullptr, error);', cpp)
        data = cpp[cpp.index('::update_nbm_update_data('):]
        self.assertLess(data.index('has_firmware_filename()'), data.index('return changed;'))
        self.assertIn('&mzl_api::nbm_update_validate);', cpp)

    def expect_failure(self, name, old, new, fragment, where_offset=0):
        path = os.path.join(self.handles, name)
        with open(path, encoding='utf-8') as f:
            lines = f.read().split('\n')
        number = next(i for i, l in enumerate(lines) if l == old or l.startswith(old + '\t'))
        lines[number] = new
        with open(path, 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines))
        r = self.run_generator()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('%s:%d: ' % (path, number + 1 + where_offset), r.stderr)
        self.assertIn(fragment, r.stderr)
        self.assertFalse(os.path.exists(self.out) or os.path.exists(self.records),
                         'nothing may be written')

    def test_broken_operation_descriptors(self):
        common = 'externally_updated_op_cmd_cmn_data,externally_updated_op_cmn_data'
        cases = (
            # (file, setting replaced, new line, message, line offset)
            ('nbm_attach.tsv', '@updaters', '@updaters\t%s,nbm_attach_params,op_result,op_phase,extra' % common,
             'unknown updater extra (the parameters updater is nbm_attach_params)'),
            ('nbm_attach.tsv', '@updaters', '@updaters\t%s,nbm_attach_params,op_phase' % common,
             'updater op_result must run once'),
            ('nbm_attach.tsv', '@updaters', '@updaters\t%s,nbm_attach_params,op_phase,op_result' % common,
             'updater op_phase reads what op_result writes: it runs after it'),
            ('nbm_attach.tsv', '@updaters',
             '@updaters\texternally_updated_op_cmd_cmn_data,nbm_attach_params,externally_updated_op_cmn_data,op_result,op_phase',
             'updater nbm_attach_params reads what externally_updated_op_cmn_data writes'),
            ('nbm_attach.tsv', '@updaters', '@updaters\t%s,op_result,op_phase' % common,
             'updater nbm_attach_params runs exactly when fields are read back'),
            ('nbm_detach.tsv', '@updaters', '@updaters\t%s,nbm_detach_params,op_result,op_phase' % common,
             'updater nbm_detach_params runs exactly when fields are read back'),
            ('nbm_attach.tsv', '@readback', '@readback\tphase', 'field phase is an operation field the frame fills'),
            ('nbm_attach.tsv', '@readback', '@readback\tscan_mode,scan_mode', 'field scan_mode listed twice in @readback'),
            ('nbm_attach.tsv', '@settable', '@settable\tforce', 'unknown field force: nbm_attach_priv has none'),
            ('nbm_attach.tsv', '@op_type', '@op_type\tATTACH_NBMX', 'unknown operation type "ATTACH_NBMX"'),
            ('nbm_attach.tsv', '@api', '@api\tmzl_os', '@api must be mzl'),
            ('nbm_attach.tsv', '@phase', '@open_close\tno', '@open_close is not a setting of an operation handle'),
            ('nbm_attach.tsv', '@source_path', 'field\tgroup\tsource\tapi_name\tsettable',
             'an operation handle has no field table'),
            ('nbm_detach.tsv', '@record', '@record\tvsu_priv', 'record vsu_priv lacks the operation fields'),
            ('nbm_format.tsv', '@validate', '@validate\tsometimes', '@validate must be yes or no, not "sometimes"'),
            ('nbm_format.tsv', '@static', '@static\tstatus', 'field status is an operation field the frame fills'),
            ('nbm_format.tsv', '@static', '@static\tsize_pct', 'field size_pct is both static and read back'),
            ('nbm_format.tsv', '@static', '@static\tscan_mode', 'unknown field scan_mode: nbm_format_priv has none'),
            ('nbm_update.tsv', '@held', '@held\tpart_number', 'held field part_number is not settable'),
            ('nbm_update.tsv', '@updaters', '@updaters\t%s,nbm_update_params,op_result,op_phase' % common,
             'updater nbm_update_data runs exactly when fields are held'),
        )
        for name, old, new, fragment in cases:
            with self.subTest(row=new):
                self.tearDown()
                self.setUp()
                self.expect_failure(name, old, new, fragment)

    def test_a_missing_setting_is_named(self):
        path = os.path.join(self.handles, 'nbm_attach.tsv')
        with open(path, encoding='utf-8') as f:
            text = f.read()
        with open(path, 'w', encoding='utf-8') as f:
            f.write('\n'.join(l for l in text.split('\n') if not l.startswith('@phase')))
        r = self.run_generator()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('setting @phase missing', r.stderr)



class HostOperationDescriptors(unittest.TestCase):
    """The host operations' descriptors ("@kind host_operation") over the
    device product's own schema: the firmware download expands into its
    handle and its manager, and each broken setting stops the run naming
    its file and line."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='schema_gen_host_op_test.')
        self.handles = os.path.join(self.root, 'handles')
        os.makedirs(self.handles)
        shutil.copy(os.path.join(DESCRIPTORS, 'host_download_firmware.tsv'), self.handles)
        self.managers = os.path.join(self.root, 'host_operation_managers.tsv')
        shutil.copy(HOST_OP_MANAGERS, self.managers)
        self.out = os.path.join(self.root, 'out')
        self.records = os.path.join(self.root, 'records')

    def tearDown(self):
        shutil.rmtree(self.root)

    def run_over(self, data, include_prefix, library, handles, *framework):
        """One run over `data` whose records and handles go to `library`'s
        include prefix, with the host operation managers' table."""
        return subprocess.run(
            [sys.executable, GENERATOR, '--out', self.out, '--data', data,
             '--include-prefix', include_prefix, *framework,
             '--records-out', self.records, '--records-include-prefix', library,
             '--handles', handles, '--handles-out', self.records,
             '--handles-include-prefix', library, '--host-op-managers', self.managers],
            capture_output=True, text=True)

    def run_generator(self):
        return self.run_over(PRODUCT_DATA, 'vlx_mgmt_mzl/generated', 'vlx_mgmt_mzl', self.handles,
                             '--framework', FRAMEWORK_DATA,
                             '--framework-include-prefix', 'vlx_mgmt/common/generated')

    def run_framework(self, handles):
        """The framework's own run, as the management library builds it."""
        return self.run_over(FRAMEWORK_DATA, 'vlx_mgmt/common/generated', 'vlx_mgmt', handles)

    read = OperationDescriptors.read
    expect_failure = OperationDescriptors.expect_failure

    def expect_handle_base(self, r, kind, phase):
        """The run succeeded and wrote the handle base of `kind`, declaring
        the phase constant `phase`: its header and source."""
        self.assertEqual(r.returncode, 0, r.stderr)
        h = self.read('%s/generated/%s_hnd_gen.h' % (kind, kind))
        cpp = self.read('%s/generated/%s_hnd_gen.cpp' % (kind, kind))
        self.assertIn('class %s_hnd_gen : public op_hnd_base {' % kind, h)
        self.assertIn('static const const_string_ptr_t %s;' % phase, h)
        return h, cpp

    def assert_updaters_in_order(self, cpp, updaters):
        """update_dynamic_data calls the group updaters in this order."""
        dyn = cpp[cpp.index('::update_dynamic_data('):]
        order = [dyn.index('  update_%s(old_record, new_record);' % u) for u in updaters]
        self.assertEqual(order, sorted(order))

    def test_download_expands_into_handle_and_manager(self):
        h, cpp = self.expect_handle_base(self.run_generator(), 'host_download_firmware',
                                         'OP_PHASE_DOWNLOAD_FIRMWARE_FILE_TO_HOST')
        self.assertIn('boost::make_shared<const std::string>("Download firmware file to host")', cpp)
        # Stored fields live under the operation's field mutex.
        self.assertIn('host_op_frame::stored_field<std::uint32_t> firmware_file_port_;', h)
        self.assertIn('firmware_file_host_.set(fields_mutex_, std::move(value));', cpp)
        # Phase and progress go to the host; the result clears its command.
        self.assertIn('host_op_frame::set_progress_percent(*this, *host_, percent);', cpp)
        self.assertIn('host_op_frame::update_op_phase(*this, *host_, old_record, new_record)', cpp)
        self.assertIn('host_op_frame::require_host(std::move(host), "host_download_firmware_hnd_gen")', cpp)
        # Updaters and settable fields in the descriptor's order.
        self.assert_updaters_in_order(cpp, (
            'externally_updated_op_cmd_cmn_data', 'externally_updated_op_cmn_data',
            'host_download_firmware_data', 'op_result', 'op_phase'))
        steps = cpp[cpp.index('::apply_all_settable_fields('):]
        self.assertLess(steps.index('"firmware_file_host"'), steps.index('"firmware_file_path"'))
        self.assertLess(steps.index('"firmware_file_path"'), steps.index('"firmware_file_port"'))
        for absent in ('handle_intervals', 'nbm_current_command', 'backing_handle_', 'api_->'):
            self.assertNotIn(absent, cpp)
        m = self.read('host_download_firmware/generated/host_download_firmware_mgr_gen.cpp')
        self.assertIn('boost::dynamic_pointer_cast<host_download_firmware_hnd>(get_mobj_handle(uuid))', m)
        self.assertIn('get_finished_bucket(uuid)', m)
        self.assertIn('update_handles_with_op(op, host->get_uuid());', m)
        self.assertIn('if (!host) return op;', m)

    def test_service_log_expands_over_the_framework(self):
        h, cpp = self.expect_handle_base(self.run_framework(SERVICE_LOG_DESCRIPTORS), 'bug_report',
                                         'OP_PHASE_GENERATING_SYSTEM_LOG')
        # The management API, and nothing of the device product's code.
        self.assertIn('bug_report_hnd_gen(boost::shared_ptr<mgmt_api> api,', h)
        self.assertIn('#include "vlx_mgmt_mzl/mgmt_api.h"', h)
        for absent in ('mzl_api', 'vlx_mgmt_mzl/handles', 'vlx_mgmt_mzl/generated'):
            self.assertNotIn(absent, h + cpp)
        # The target is the subclass's and never reaches the record.
        self.assertIn('virtual vlx_error_code_t set_target_uri(const_string_ptr_t value, '
                      'vlx_error_t* error) = 0;', h)
        self.assertNotIn('target_uri_', h)
        group = cpp[cpp.index('::update_bug_report_data('):]
        group = group[:group.index('\n}\n')]
        self.assertIn('&R::has_out_filename', group)
        self.assertNotIn('target_uri', group)
        self.assert_updaters_in_order(cpp, (
            'externally_updated_op_cmd_cmn_data', 'externally_updated_op_cmn_data', 'op_result',
            'bug_report_data', 'op_phase'))
        m = self.read('bug_report/generated/bug_report_mgr_gen.h')
        mc = self.read('bug_report/generated/bug_report_mgr_gen.cpp')
        self.assertIn('bug_report_mgr_gen(boost::shared_ptr<mgmt_api> api, const vortel_data_mgr& data_mgr);', m)
        self.assertIn('virtual boost::shared_ptr<bug_report> get_cached_data(const std::string& uuid);', m)
        self.assertIn('virtual boost::shared_ptr<bug_report_hnd> create_bug_report_hnd(', m)
        self.assertIn('#include "vlx_mgmt/bug_report/bug_report_hnd.h"', mc)
        self.assertIn('boost::dynamic_pointer_cast<bug_report_hnd>(get_mobj_handle(uuid))', mc)
        # The other row is another run's: the framework writes no download.
        self.assertFalse(os.path.exists(os.path.join(self.records, 'host_download_firmware')))

    def test_broken_manager_rows(self):
        cases = (
            ('host_download_firmware\tmzl\thost_download_firmware_hnd',
             'host_download_firmware\tmgmt\thost_download_firmware_hnd', 'table',
             "api mgmt of host_download_firmware differs from its descriptor's @api mzl"),
            ('host_download_firmware\tmzl\thost_download_firmware_hnd',
             'host_download_firmware\trest\thost_download_firmware_hnd', 'table',
             'api must be mgmt or mzl, not "rest"'),
            ('bug_report\tmgmt\tbug_report_hnd', 'host_download_firmware\tmzl\tx_hnd', 'table',
             'kind host_download_firmware listed twice'),
            ('host_download_firmware\tmzl\thost_download_firmware_hnd', '# gone', 'descriptor',
             "no manager row for host_download_firmware in the host operation managers' table"),
        )
        for old, new, where, fragment in cases:
            with self.subTest(row=new):
                self.tearDown()
                self.setUp()
                with open(self.managers, encoding='utf-8') as f:
                    lines = f.read().split('\n')
                number = lines.index(old)
                lines[number] = new
                with open(self.managers, 'w', encoding='utf-8') as f:
                    f.write('\n'.join(lines))
                r = self.run_generator()
                self.assertNotEqual(r.returncode, 0)
                if where == 'table':
                    self.assertIn('%s:%d: ' % (self.managers, number + 1), r.stderr)
                else:
                    self.assertIn(os.path.join(self.handles, 'host_download_firmware.tsv') + ':',
                                  r.stderr)
                self.assertIn(fragment, r.stderr)
                self.assertFalse(os.path.exists(self.out) or os.path.exists(self.records),
                                 'nothing may be written')

    def test_management_api_only_for_host_operations(self):
        shutil.copy(os.path.join(DESCRIPTORS, 'adapter.tsv'), self.handles)
        self.expect_failure('adapter.tsv', '@api', '@api\tmgmt',
                            '@api mgmt is for host operation handles only')

    def test_broken_host_operation_descriptors(self):
        common = 'externally_updated_op_cmd_cmn_data,externally_updated_op_cmn_data'
        cases = (
            ('@updaters', '@updaters\t%s,op_result,op_phase' % common,
             'updater host_download_firmware_data runs exactly when the handle stores fields'),
            ('@updaters', '@updaters\t%s,host_download_firmware_data,op_phase,op_result' % common,
             'updater op_phase reads what op_result writes: it runs after it'),
            ('@updaters', '@updaters\t%s,host_download_firmware_data,op_result,op_phase,x' % common,
             'unknown updater x (the type group is host_download_firmware_data)'),
            ('@stored', '@stored\tfirmware_file_host,firmware_file_host',
             'field firmware_file_host listed twice in @stored'),
            ('@stored', '@stored\tphase', 'field phase is an operation field the frame fills'),
            ('@settable', '@settable\ttarget_uri',
             'unknown field target_uri: host_download_firmware_priv has none'),
            ('@api', '@api\tmzl_os', '@api must be mzl'),
            ('@phase', '@readback\tx', '@readback is not a setting of a host operation handle'),
            ('@op_type', '@op_type\tDOWNLOAD_X', 'unknown operation type "DOWNLOAD_X"'),
        )
        for old, new, fragment in cases:
            with self.subTest(row=new):
                self.tearDown()
                self.setUp()
                self.expect_failure('host_download_firmware.tsv', old, new, fragment)


class FlashModuleDescriptor(unittest.TestCase):
    """The flash-module handle's descriptor over the device product's own
    schema: it expands with its requests, conditional groups, rescan marks
    and hooks, its totals are checked, and each broken row stops the run
    naming its file and line."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='schema_gen_nbm_test.')
        self.handles = os.path.join(self.root, 'handles')
        os.makedirs(self.handles)
        self.path = os.path.join(self.handles, 'nbm.tsv')
        shutil.copy(os.path.join(DESCRIPTORS, 'nbm.tsv'), self.path)
        self.out = os.path.join(self.root, 'out')
        self.records = os.path.join(self.root, 'records')

    def tearDown(self):
        shutil.rmtree(self.root)

    run_generator = OperationDescriptors.run_generator
    read = OperationDescriptors.read

    def test_expands(self):
        r = self.run_generator()
        self.assertEqual(r.returncode, 0, r.stderr)
        h = self.read('nbm/generated/nbm_hnd_gen.h')
        cpp = self.read('nbm/generated/nbm_hnd_gen.cpp')
        self.assertIn('class nbm_hnd_gen : public hnd_base, public nbm_current_command, public parent_agent, '
                      'public access<boost::shared_ptr<mzl_api>> {', h)
        # Hooks in the descriptor's order; record-taking ones get the record.
        self.assertLess(h.index('get_allow_overformat() = 0;'), h.index('get_applied_fw_revision() = 0;'))
        self.assertLess(h.index('get_persistent_paths() override = 0;'),
                        h.index('get_warranty_percent_writes_remaining(nbm_priv* record) = 0;'))
        self.assertIn('virtual std::int64_t get_performance_data_timestamp() = 0;', h)
        self.assertIn('[&] { return has_logical_read_rate(new_record); }', cpp)
        self.assertIn('[&] { return has_parent_adapter(); }', cpp)
        self.assertIn('set_selected_leb(std::uint32_t value, vlx_error_t* error);', h)
        self.assertEqual(h.count('std::int64_t next_update_'), 19)
        # Both lifetime-extender requests are consumed by their one group.
        dyn = cpp[cpp.index('::update_dynamic_data('):]
        self.assertIn('    requested_nbm_lifetime_extender |= request_lifetime_ext_enabled_.exchange(false);\n'
                      '    requested_nbm_lifetime_extender |= request_lifetime_ext_target_date_.exchange(false);\n',
                      dyn)
        self.assertIn('const bool nbm_state_changed = update_nbm_state(old_record, new_record, force);', dyn)
        self.assertLess(dyn.index('update_nbm_performance('),
                        dyn.index('if (force || nbm_state_changed) update_nbm_tampering_info(old_record, new_record);'))
        self.assertEqual(cpp.count('&rescan_required_);'), 9)
        leb = cpp[cpp.index('::set_selected_leb('):]
        self.assertNotIn('request_', leb[:leb.index('\n}\n')])
        steps = cpp[cpp.index('::apply_all_settable_fields('):]
        order = [steps.index('{"%s"' % n) for n in ('beacon_state', 'lifetime_ext_enabled',
                                                    'lifetime_ext_target_date', 'prealloc_enabled')]
        self.assertEqual(order, sorted(order))

    def expect_failure(self, old, new, fragment, at):
        """Replaces the line `old` (or appends `new` when old is None) and
        expects the run to fail naming the line that starts with `at`."""
        with open(self.path, encoding='utf-8') as f:
            lines = f.read().split('\n')
        if old is None:
            lines.append(new)
        else:
            number = lines.index(old)
            lines[number:number + 1] = new.split('\n')
        with open(self.path, 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines))
        line = next(i for i, l in enumerate(lines) if l.startswith(at)) + 1
        r = self.run_generator()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('%s:%d: %s' % (self.path, line, fragment), r.stderr)
        self.assertFalse(os.path.exists(self.out) or os.path.exists(self.records),
                         'nothing may be written')

    def test_broken_rows(self):
        counts = ('@counts\tstatic=199 static_api=186 static_hooks=9 identity=4 private=54 dynamic=115 '
                  'groups=23 timed=19 settable=4 hooks=24')
        serial = 'serial_number\tstatic\tapi\t\t\t'
        volume = '@group\tnbm_volume_info\tconditional\tnbm_state\tnone'
        cases = (
            # (line replaced or None to append, new text, message, start of the line named)
            (serial, 'serial_numbr\tstatic\tapi\t\t\t', 'unknown field serial_numbr: nbm_priv has none',
             'serial_numbr'),
            (serial, 'vsu_state\tstatic\tapi\t\t\t', 'field vsu_state is of another type', 'vsu_state'),
            (volume, volume + '\n@group\tnbm_beacon\ttimed\t30\tnone', 'group nbm_beacon declared twice',
             '@group\tnbm_beacon\ttimed\t30'),
            ('@request\tbeacon\tnbm_beacon\tbeacon_state', '@request\tbeacon\tnbm_beakon\tbeacon_state',
             'request beacon has no group: nbm_beakon is not a declared group', '@request\tbeacon'),
            ('@request\tbeacon\tnbm_beacon\tbeacon_state', '@request\tbeacon\tnbm_beacon\tprealloc_enabled',
             'request beacon: prealloc_enabled is not a settable field of group nbm_beacon', '@request\tbeacon'),
            (counts, counts.replace('static=199', 'static=198'), 'count static is 199, @counts says 198',
             '@counts'),
            (counts, counts.replace('private=54', 'private=55'), 'count private is 54, @counts says 55',
             '@counts'),
            (serial, 'serial_number\tnbm_state\tapi\t\t\t', 'count static is 198, @counts says 199',
             '@counts'),
            ('@hook\tparent_adapter\tnone', '# no hook line',
             'field parent_adapter is read from a hook without a @hook line', 'parent_adapter\t'),
            ('@hook\tparent_adapter\tnone', '@hook\tserial_number\tnone',
             "hook serial_number is no field read from the handle's own accessors", '@hook\tserial_number'),
            (volume, '@group\tnbm_volume_info\tconditional\tnbm_stat\tnone',
             'conditional group nbm_volume_info needs a timed group declared before it', '@group\tnbm_volume_info'),
            (serial, 'serial_number\tstatic\tapi\t\t\trescan',
             'static field serial_number is read once: it cannot mark a rescan', 'serial_number'),
            ('@settable\tbeacon_state,lifetime_ext_enabled,lifetime_ext_target_date,prealloc_enabled',
             '@settable\tbeacon_state,lifetime_ext_enabled,prealloc_enabled',
             '@settable must list each settable field once', '@settable'),
            ('@setters\tselected_leb', '@setters\tselected_lab', 'setter selected_lab: nbm has no attribute',
             '@setters'),
        )
        for old, new, fragment, at in cases:
            with self.subTest(row=new):
                self.tearDown()
                self.setUp()
                self.expect_failure(old, new, fragment, at)


class HostFieldTable(unittest.TestCase):
    """The management host handle's value table: the shipped table expands to
    one X-macro line per row, and each kind of broken row stops the run at
    its line with nothing written."""

    SHIPPED = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), 'src', 'lib',
                           'vlx_mgmt', 'host', 'mgmt_host_fields.tsv')

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='schema_gen_test.')
        self.out = os.path.join(self.root, 'out', 'fields.inc')

    def tearDown(self):
        shutil.rmtree(self.root)

    def run_on(self, path):
        return subprocess.run([sys.executable, GENERATOR, '--host-fields', path,
                               '--host-fields-out', self.out], capture_output=True, text=True)

    def test_shipped_table_expands_in_order(self):
        r = self.run_on(self.SHIPPED)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [l for l in Tree.read(self.out).split('\n') if l.startswith('VLX_MGMT_HOST_FIELD(')]
        self.assertEqual(len(lines), 22)
        self.assertEqual(lines[0], 'VLX_MGMT_HOST_FIELD(available_drivers, const_string_ptr_t, host_data)')
        self.assertIn('VLX_MGMT_HOST_FIELD(online_status, host_online_status::enumeration, host_data)',
                      lines)
        self.assertEqual(lines[-1], 'VLX_MGMT_HOST_FIELD(trim_enabled, std::uint8_t, placeholder)')

    def test_broken_rows(self):
        good = 'zrs_data\tuint64\thost'
        cases = (
            ('zrs_data\tuint65\thost', 'type "uint65" is none of'),
            ('zrs_data\tuint64\thosts', 'group "hosts" is none of host, host_data, placeholder'),
            ('Zrs-data\tuint64\thost', 'field "Zrs-data" is no lower-case name'),
            ('zrs_data\tuint64', '2 cells, expected 3'),
            (good + '\n' + good, 'field "zrs_data" listed twice'),
        )
        for row, fragment in cases:
            with self.subTest(row=row):
                path = os.path.join(self.root, 'fields.tsv')
                Tree.write(path, '# comment\nfield\ttype\tgroup\nis_localhost\tuint8\thost\n' + row + '\n')
                line = 4 + row.count('\n')
                r = self.run_on(path)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn('%s:%d: %s' % (path, line, fragment), r.stderr)
                self.assertFalse(os.path.exists(self.out), 'nothing may be written')
        path = os.path.join(self.root, 'fields.tsv')
        Tree.write(path, 'field\ttype\n')
        r = self.run_on(path)
        self.assertIn('%s:1: header must be' % path, r.stderr)
        self.assertFalse(os.path.exists(self.out))


REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
PB_KINDS = 'string\tuint8\tuint16\tuint32\tuint64\tint64\tfloat'


class PbTransforms(unittest.TestCase):
    """The transform run: each class's list derived from the schemas (or
    given for the caching types), checked against the class table."""

    TABLE = ('class\ttype\tproduct\ttotal\t' + PB_KINDS + '\n'
             'nbm\tNBM\tmzl\t4\t0\t1\t0\t1\t2\t0\t0\n'
             'host\tHOST\tmgmt\t2\t2\t0\t0\t0\t0\t0\t0\n'
             'bug_report\tBUG_REPORT\tnone\t2\t1\t0\t0\t0\t1\t0\t0\n')
    CACHING = 'class\tkey\tkind\nbug_report\t900\tuint64\nbug_report\t901\tstring\n'
    EXCLUSIONS = 'key\tname\n1205\thost:zrs_data\n'

    def setUp(self):
        self.tree = Tree()
        self.pb = self.tree.path('pb')
        os.makedirs(self.pb)
        self.write_tables(self.TABLE, self.CACHING, self.EXCLUSIONS)

    def tearDown(self):
        self.tree.close()

    def write_tables(self, table, caching, exclusions):
        for name, text in (('pb_transforms.tsv', table), ('caching_transforms.tsv', caching),
                           ('pb_transform_exclusions.tsv', exclusions)):
            Tree.write(os.path.join(self.pb, name), '# comment\n' + text)

    def run_pb(self, pb=None, framework=None, schemas=None):
        out = os.path.join(self.tree.root, 'pbout')
        args = [sys.executable, GENERATOR, '--pb-transforms', pb or self.pb,
                '--pb-transforms-out', out,
                '--framework', framework or self.tree.path('framework'),
                '--schemas'] + (schemas or [self.tree.path('product')])
        return subprocess.run(args, capture_output=True, text=True), out

    @staticmethod
    def body(cpp, cls):
        start = cpp.index('void %s_pb_transform::transform() {\n' % cls)
        return cpp[start:cpp.index('}\n', start)].split('\n')[1:-1]

    def test_lists_follow_the_names_minus_the_exclusions(self):
        r, out = self.run_pb()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out)),
                         ['pb_transform_classes.inc', 'pb_transforms.cpp', 'pb_transforms.h'])
        cpp = Tree.read(os.path.join(out, 'pb_transforms.cpp'))
        # Byte order of the names (capitals first), the storage's operation.
        self.assertEqual(self.body(cpp, 'nbm'),
                         ['  transform_uint8(41);  // nbm:Alpha',
                          '  transform_uint64(43);  // nbm:beta',
                          '  transform_uint64(42);  // nbm:state',
                          '  transform_uint32(40);  // nbm:zeta'])
        self.assertEqual(self.body(cpp, 'host'),
                         ['  transform_string(1088);  // host:parent_cluster',
                          '  transform_string(23);  // host:uuid'])
        # A caching list as given, though the schema has records of the type.
        self.assertEqual(self.body(cpp, 'bug_report'),
                         ['  transform_uint64(900);', '  transform_string(901);'])
        self.assertIn('  bug_report_pb_transform t(std::move(bucket), std::move(adder), changed, '
                      'unavailable);\n  t.transform();', cpp)
        self.assertIn('class nbm_pb_transform final : public pb_transform {',
                      Tree.read(os.path.join(out, 'pb_transforms.h')))
        self.assertEqual([l for l in Tree.read(os.path.join(out, 'pb_transform_classes.inc'))
                          .split('\n') if l.startswith('VLX_PB_TRANSFORM(')],
                         ['VLX_PB_TRANSFORM(nbm, NBM, mzl)', 'VLX_PB_TRANSFORM(host, HOST, mgmt)',
                          'VLX_PB_TRANSFORM(bug_report, BUG_REPORT, none)'])

    def test_a_changed_storage_code_or_a_duplicated_key_is_refused_naming_the_record(self):
        attrs = 'product/dev_attributes.tsv'
        for old, new, fragments in (
                ('40\tnbm:zeta\t\t1\t3\t\t\t\t', '40\tnbm:zeta\t\t1\t2\t\t\t\t',
                 ['nbm_pb_transform: 1 uint16 attributes derived, 0 expected (nbm:zeta)',
                  'nbm_pb_transform: 0 uint32 attributes derived, 1 expected ()']),
                ('30\tcluster:uuid\t\t2\t6\t\t\t\t', '41\tcluster:uuid\t\t2\t6\t\t\t\t',
                 ['key 41 already used at', 'by nbm:Alpha, so not free for cluster:uuid'])):
            with self.subTest(new=new):
                tree = Tree()
                try:
                    tree.replace(attrs, old, new)
                    os.makedirs(tree.path('pb'))
                    self.tree, saved = tree, self.tree
                    self.pb = tree.path('pb')
                    self.write_tables(self.TABLE, self.CACHING, self.EXCLUSIONS)
                    r, out = self.run_pb()
                    self.assertNotEqual(r.returncode, 0)
                    for f in fragments:
                        self.assertIn(f, r.stderr)
                    self.assertFalse(os.path.exists(out), 'nothing may be written')
                finally:
                    self.tree = saved
                    self.pb = saved.path('pb')
                    tree.close()

    def test_broken_tables(self):
        for table, caching, exclusions, fragment in (
                (self.TABLE.replace('\t2\t2\t0', '\t3\t2\t0'), self.CACHING, self.EXCLUSIONS,
                 'host_pb_transform: 2 attributes derived, 3 expected'),
                (self.TABLE + 'none\tNONE\tmzl_os\t0\t0\t0\t0\t0\t0\t0\t0\n',
                 self.CACHING, self.EXCLUSIONS, 'class none has no list: no record names type NONE'),
                (self.TABLE + 'command\tCOMMAND\tmgmt\t2\t1\t0\t0\t0\t1\t0\t0\n',
                 self.CACHING + 'command\t900\tuint64\ncommand\t5\tstring\n', self.EXCLUSIONS,
                 'key 900 of command already in the list of bug_report'),
                (self.TABLE + 'vsu\tNBM_POOL_REL\tmzl\t1\t1\t0\t0\t0\t0\t0\t0\n', self.CACHING,
                 self.EXCLUSIONS, 'unknown type "NBM_POOL_REL"'),
                (self.TABLE + 'label\tHOST\tmzl\t2\t2\t0\t0\t0\t0\t0\t0\n', self.CACHING,
                 self.EXCLUSIONS, 'key 23 (host:uuid) of label already in the list of host'),
                (self.TABLE.replace('\tmzl\t', '\tdevice\t'), self.CACHING, self.EXCLUSIONS,
                 'product "device" is none of'),
                (self.TABLE, self.CACHING + 'bug_report\t902\tint32\n', self.EXCLUSIONS,
                 'kind "int32" is none of'),
                (self.TABLE, self.CACHING + 'other\t903\tuint8\n', self.EXCLUSIONS,
                 'caching list of other, which the table lacks'),
                (self.TABLE, self.CACHING, self.EXCLUSIONS + '1206\thost:full_agent_refresh\n',
                 'exclusion host:full_agent_refresh (1206) is no record of the schemas'),
                (self.TABLE.replace('class\ttype', 'class\tkind'), self.CACHING, self.EXCLUSIONS,
                 'header must be'),
        ):
            with self.subTest(fragment=fragment, table=table[-40:]):
                self.write_tables(table, caching, exclusions)
                r, out = self.run_pb()
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(fragment, r.stderr)
                self.assertFalse(os.path.exists(out), 'nothing may be written')

    def test_the_shipped_tables_expand(self):
        src = os.path.join(REPO, 'src', 'lib')
        r, out = self.run_pb(pb=os.path.join(src, 'vlx_agent_payload', 'transforms'),
                             framework=os.path.join(src, 'vlx_mgmt', 'common', 'schema'),
                             schemas=[os.path.join(src, 'vlx_mgmt_mzl', 'schema'),
                                      os.path.join(src, 'vlx_agent_payload', 'schema')])
        self.assertEqual(r.returncode, 0, r.stderr)
        cpp = Tree.read(os.path.join(out, 'pb_transforms.cpp'))
        nbm = self.body(cpp, 'nbm')
        self.assertEqual(len(nbm), 318)
        self.assertEqual(nbm[:4], ['  transform_float(1181);  // nbm:active_media_pct',
                                   '  transform_string(146);  // nbm:alias',
                                   '  transform_uint8(202);  // nbm:allow_overformat',
                                   '  transform_uint32(309);  // nbm:applied_fw_revision'])
        self.assertEqual(nbm[-1], '  transform_uint64(76);  // nbm:write_throttling_state')
        inc = Tree.read(os.path.join(out, 'pb_transform_classes.inc'))
        self.assertEqual(inc.count('VLX_PB_TRANSFORM('), 44 + 1)  # the #ifndef line too
        for excluded in ('1206', '1316', '1322', '1395'):
            self.assertNotIn('transform_uint8(%s)' % excluded, cpp)
            self.assertNotIn('transform_uint64(%s)' % excluded, cpp)


if __name__ == '__main__':
    unittest.main(verbosity=2)
