#!/usr/bin/env python3
"""The binding generator over the SDK back end's attribute table: the shipped
table expands, one pair of entry points and one test case per row; each kind
of broken row stops it, naming the row: an entry the entry table lacks, a
converted type other than the entry's result, an unknown record, conversion,
map, enumeration or value name, a member outside its record, a row twice,
and a map without its "*" row. A record size unlike the SDK header's fails
to compile."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
GENERATOR = os.path.join(os.path.dirname(HERE), 'mzl_binding_gen.py')
BACKEND = os.path.join(ROOT, 'src/lib/vlx_mgmt_mzl/sdk_backend')
ENTRIES = os.path.join(ROOT, 'src/lib/vlx_mgmt_mzl/binding/mzl_entries.tsv')
MZL_DATA = os.path.join(ROOT, 'src/lib/mzl/handles/data')
ENUM_ROWS = os.path.join(ROOT, 'src/lib/vlx_mgmt_mzl/schema/enum_rows.tsv')
CXX = None


class Tables:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='sdk_attributes_gen_test.')
        self.attributes = os.path.join(self.root, 'sdk_attributes.tsv')
        self.maps = os.path.join(self.root, 'sdk_value_maps.tsv')
        shutil.copy(os.path.join(BACKEND, 'sdk_attributes.tsv'), self.attributes)
        shutil.copy(os.path.join(BACKEND, 'sdk_value_maps.tsv'), self.maps)
        self.out = os.path.join(self.root, 'out')

    def edit(self, path, match, column, value):
        """Sets a column of the first row whose first columns are match."""
        with open(path, encoding='utf-8') as f:
            lines = f.read().split('\n')
        for i, line in enumerate(lines):
            cols = line.split('\t')
            if cols[:len(match)] == list(match):
                cols[column] = value
                lines[i] = '\t'.join(cols)
                break
        else:
            raise AssertionError(f'no row {match}')
        with open(path, 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines))

    def lines(self, path):
        with open(path, encoding='utf-8') as f:
            return f.read().split('\n')

    def write(self, path, lines):
        with open(path, 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines))

    def run(self):
        return subprocess.run([sys.executable, GENERATOR, '--sdk-attributes', self.attributes,
                               '--sdk-maps', self.maps, '--enum-rows', ENUM_ROWS,
                               '--entries', ENTRIES, '--mzl-data', MZL_DATA, '--out', self.out],
                              capture_output=True, text=True)

    def close(self):
        shutil.rmtree(self.root)


class SdkAttributes(unittest.TestCase):
    def setUp(self):
        self.t = Tables()

    def tearDown(self):
        self.t.close()

    def fails_with(self, message):
        r = self.t.run()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(message, r.stderr)
        self.assertRegex(r.stderr, r'sdk_(attributes|value_maps)\.tsv:\d+:')
        self.assertFalse(os.path.exists(self.t.out))

    def test_the_shipped_table_expands(self):
        r = self.t.run()
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [l for l in self.t.lines(self.t.attributes)
                if l and not l.startswith('#') and not l.startswith('@')]
        with open(os.path.join(self.t.out, 'sdk_attributes.inc')) as f:
            decls = [l for l in f if l.endswith('override;\n')]
        self.assertEqual(len(decls), 2 * len(rows))
        with open(os.path.join(self.t.out, 'sdk_attribute_cases.inc')) as f:
            cases = [l for l in f if l.startswith('  {"')]
        self.assertEqual([c.split('"')[1] for c in cases], [r.split('\t')[0] for r in rows])

    def test_broken_attribute_rows_stop_it(self):
        cases = [
            (('pci_bus',), 0, 'pci_bux', 'mzl_pci_bux is not an entry of the device entry table'),
            (('pci_vendor_id',), 5, 'as_is',
             'pci_vendor_id converts to uint32_t, but mzl_pci_vendor_id returns uint16_t'),
            (('bus_watts',), 4, 'u33', 'u33 is not a member type'),
            (('pci_bus',), 2, 'pcx', 'pcx is not a record of the table'),
            (('pci_bus',), 5, 'rot13', 'rot13 is not a conversion'),
            (('nbm_state',), 5, 'map:nope', 'nope is not a value map'),
            (('pci_bus',), 3, '48', 'offset 48 of u8 lies outside record pci (48 bytes)'),
            (('ram_total_virtual_bytes',), 3, '57', 'offset 57 of u64 lies outside record sysmem'),
            (('pci_bus',), 8, 'sometimes', 'sometimes is not a presence rule'),
            (('pci_addr',), 5, 'text:fw_current', 'text fw_current follows record fw_version'),
            (('@record', 'pci'), 5, '40', 'lies outside record pci (40 bytes)'),
            (('hardware_generation',), 8, 'record', 'fixed:1 answers its presence always'),
        ]
        for match, column, value, message in cases:
            with self.subTest(row=match, value=value):
                shutil.copy(os.path.join(BACKEND, 'sdk_attributes.tsv'), self.t.attributes)
                self.t.edit(self.t.attributes, match, column, value)
                self.fails_with(message)

    def test_a_row_twice_stops_it(self):
        lines = self.t.lines(self.t.attributes)
        i = next(i for i, l in enumerate(lines) if l.startswith('nand_mfr\t'))
        lines.insert(i + 1, lines[i])
        self.t.write(self.t.attributes, lines)
        self.fails_with('nand_mfr given twice')

    def test_broken_value_maps_stop_it(self):
        cases = [
            (('2', 'NBM_STATE_BUSY'), 1, 'NBM_STATE_BUSI', 'NBM_STATE_BUSI is not a value of nbm_state'),
            (('@map', 'nbm_state'), 2, 'nbm_stat', 'nbm_stat is not an enumeration of the schema'),
            (('*', 'NAND_MFR_CORVALD'), 0, '7', 'map nand_maker has no "*" row'),
            (('3', 'NBM_STATE_BUSY'), 0, '2', 'code 2 twice in map nbm_state'),
        ]
        for match, column, value, message in cases:
            with self.subTest(row=match, value=value):
                shutil.copy(os.path.join(BACKEND, 'sdk_value_maps.tsv'), self.t.maps)
                self.t.edit(self.t.maps, match, column, value)
                self.fails_with(message)

    def test_a_record_size_unlike_the_headers_fails_to_compile(self):
        if not CXX:
            self.skipTest('no compiler given')
        self.t.edit(self.t.attributes, ('@record', 'health'), 5, '16')
        r = self.t.run()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.t.out, 'sdk_attributes.cpp')) as f:
            asserts = ''.join(l for l in f if l.startswith('static_assert'))
        probe = os.path.join(self.t.root, 'probe.cpp')
        with open(probe, 'w') as f:
            f.write('#include "vlx_mgmt_mzl/sdk_backend/vlx_sdk_abi.h"\n' + asserts)
        r = subprocess.run([CXX, '-std=c++20', '-fsyntax-only', '-I', os.path.join(ROOT, 'src/lib'),
                            probe], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('health record size', r.stderr)


if __name__ == '__main__':
    if len(sys.argv) >= 2:
        CXX = sys.argv[1]
        del sys.argv[1:2]
    unittest.main()
