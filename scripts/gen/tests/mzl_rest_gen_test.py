#!/usr/bin/env python3
"""The REST accessors' expansion over the shipped tables: it expands, and a
broken table stops it: an entry point left without a REST treatment, a
family that puts a count off, a side-table row naming no entry point or
giving a member to what is no attribute; for the OS-storage table a name the
field data lacks, a result the field's value type cannot carry, a row
missing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
GENERATOR = os.path.join(os.path.dirname(HERE), 'mzl_binding_gen.py')
ENTRIES = os.path.join(ROOT, 'src/lib/vlx_mgmt_mzl/binding/mzl_entries.tsv')
MZL_DATA = os.path.join(ROOT, 'src/lib/mzl/handles/data')
OS_DATA = os.path.join(ROOT, 'src/lib/vlx_mgmt_mzl/os_storage/data')
ROWS = os.path.join(ROOT, 'src/lib/vlx_mgmt_mzl/rest/mzl_rest_rows.tsv')
OS_FIELDS = os.path.join(ROOT, 'src/lib/vlx_mgmt_mzl/rest/mzl_os_rest_fields.tsv')


class RestTables(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='mzl_rest_gen_test.')
        self.rows = os.path.join(self.root, 'rows.tsv')
        self.os_fields = os.path.join(self.root, 'os_fields.tsv')
        shutil.copy(ROWS, self.rows)
        shutil.copy(OS_FIELDS, self.os_fields)
        self.out = os.path.join(self.root, 'out')

    def tearDown(self):
        shutil.rmtree(self.root)

    def run_gen(self):
        return subprocess.run([sys.executable, GENERATOR, '--rest-rows', self.rows,
                               '--entries', ENTRIES, '--mzl-data', MZL_DATA,
                               '--os-rest-fields', self.os_fields, '--os-rest-data', OS_DATA,
                               '--out', self.out], capture_output=True, text=True)

    def rewrite(self, path, change):
        with open(path, encoding='utf-8') as f:
            lines = f.read().split('\n')
        with open(path, 'w', encoding='utf-8') as f:
            f.write('\n'.join(change(lines)))

    def fails_with(self, *messages):
        r = self.run_gen()
        self.assertNotEqual(r.returncode, 0)
        for m in messages:
            self.assertIn(m, r.stderr)
        self.assertFalse(os.path.exists(self.out))

    def test_the_shipped_tables_expand(self):
        r = self.run_gen()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.out, 'mzl_rest_gen_api.h')) as f:
            header = f.read()
        # Hand-written slots stay pure; generated and refused ones are declared.
        self.assertNotIn(' nbm_iterate(', header)
        self.assertIn(' beacon_state(', header)
        self.assertIn(' nbm_mel_create(', header)
        self.assertIn(' has_is_cluster_master(', header)
        with open(os.path.join(self.out, 'mzl_rest_gen_api.cpp')) as f:
            source = f.read()
        self.assertIn('"size_bytes"', source.split('nbm_format_size_bytes(')[1][:400])
        with open(os.path.join(self.out, 'mzl_os_rest_fields.inc')) as f:
            self.assertEqual(f.read().count('VLX_OS_REST_FIELD('), 28 + 1)

    def test_an_entry_point_without_treatment_stops_it(self):
        self.rewrite(self.rows, lambda ls: [l for l in ls if not l.startswith('mzl_open\t')])
        self.fails_with('mzl_open has no REST treatment')

    def test_a_family_off_its_count_stops_it(self):
        self.rewrite(self.rows, lambda ls: [l for l in ls if not l.startswith('mzl_oem\t')])
        self.fails_with('36 getters of family enum, expected 37',
                        '57 getters of family u64, expected 56')

    def test_broken_side_rows_stop_it(self):
        def add(row):
            return lambda ls: ls + [row]

        def replace(name, row):
            return lambda ls: [row if l.split('\t')[0] == name else l for l in ls]
        cases = [
            (add('mzl_no_such_entry\thand\t-\t-'), 'is not an entry point'),
            (replace('mzl_host_create', 'mzl_host_create\tgenerated\t-\t-'),
             'is no attribute member'),
            (add('mzl_beacon_state\tgenerated\t-\tu128'), 'unknown family'),
            (add('mzl_beacon_state\tcopy\tbeacon\t-'), 'only an attribute row names'),
            (add('mzl_oem\tgenerated\t-\tenum'), 'mzl_oem given twice'),
        ]
        for change, message in cases:
            with self.subTest(message=message):
                shutil.copy(ROWS, self.rows)
                self.rewrite(self.rows, change)
                self.fails_with(message)

    def test_broken_os_rows_stop_it(self):
        def replace(name, new):
            return lambda ls: [new if l.split('\t')[0] == name else l for l in ls]
        cases = [
            (replace('vendor', 'vendour\tstring\ttext\t-'), 'vendour is not a field'),
            (replace('is_nbm', 'is_nbm\tuint\tu64\t-'), 'holds uint8'),
            (replace('model', 'model\tuint\ttext\t-'), 'only a text result'),
            (lambda ls: [l for l in ls if not l.startswith('used_bytes\t')],
             "27 OS-storage attributes, expected 28 (missing: ['used_bytes'])"),
        ]
        for change, message in cases:
            with self.subTest(message=message):
                shutil.copy(OS_FIELDS, self.os_fields)
                self.rewrite(self.os_fields, change)
                self.fails_with(message)


if __name__ == '__main__':
    unittest.main()
