#!/usr/bin/env python3
"""The binding generator over the shipped entry table: it expands, and a
broken table stops it: a name twice, a row missing, an absent mark dropped or
given to a name the library exports, an attribute member typed out again,
and (at compile time) a signature unlike the device library's. Likewise for
the outside SDK's entry table: a name twice, a row missing, a default the
SDK does not give or given to the wrong kind of row, a default count that is
off, and (at compile time) a default of another type than its slot.

Arguments: the C++ compiler and the build tree's generated-source directory
(for the device library's generated C header)."""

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
CXX = None
GEN_INCLUDE = None


class Table:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='mzl_binding_gen_test.')
        self.entries = os.path.join(self.root, 'mzl_entries.tsv')
        shutil.copy(ENTRIES, self.entries)
        self.out = os.path.join(self.root, 'out')

    def lines(self):
        with open(self.entries, encoding='utf-8') as f:
            return f.read().split('\n')

    def write(self, lines):
        with open(self.entries, 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines))

    def row(self, name):
        lines = self.lines()
        return next(i for i, l in enumerate(lines) if l.split('\t')[0] == name)

    def edit(self, name, column, value):
        lines = self.lines()
        i = self.row(name)
        cols = lines[i].split('\t')
        cols[column] = value
        lines[i] = '\t'.join(cols)
        self.write(lines)

    def run(self):
        return subprocess.run([sys.executable, GENERATOR, '--entries', self.entries,
                               '--mzl-data', MZL_DATA, '--out', self.out],
                              capture_output=True, text=True)

    def close(self):
        shutil.rmtree(self.root)


class BindingGenerator(unittest.TestCase):
    def setUp(self):
        self.t = Table()

    def tearDown(self):
        self.t.close()

    def fails_with(self, *messages):
        r = self.t.run()
        self.assertNotEqual(r.returncode, 0)
        for m in messages:
            self.assertIn(m, r.stderr)
        self.assertFalse(os.path.exists(self.t.out))

    def test_the_shipped_table_expands(self):
        r = self.t.run()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.t.out, 'lib32vlxsmis_exports.txt')) as f:
            exports = f.read().split()
        self.assertEqual(len(exports), 884)
        self.assertNotIn('mzl_is_driver_loaded', exports)
        self.assertEqual(exports[:3], ['mzl_init', 'mzl_fini', 'mzl_destroy'])
        with open(os.path.join(self.t.out, 'mzl_api.h')) as f:
            api = f.read()
        self.assertNotIn(' init(', api.split('class mzl_api')[1])
        at = api.index('vortel_trim_running(')
        self.assertLess(at, api.index('has_is_cluster_master('))
        self.assertLess(api.index('has_is_cluster_master('), api.index(' is_cluster_master('))
        self.assertLess(api.index(' is_cluster_master('), api.index('has_os_trim_active('))

    def test_exports_have_the_tables_widths_and_the_slots_the_librarys(self):
        self.assertEqual(self.t.run().returncode, 0)
        with open(os.path.join(self.t.out, 'mzl_entry_kinds.txt')) as f:
            kinds = [line.split()[1] for line in f]
        self.assertEqual(kinds.count('u64'), 59)
        self.assertEqual(kinds.count('u32'), 193)
        with open(os.path.join(self.t.out, 'mzl_forwarders.h')) as f:
            exported = f.read()
        with open(os.path.join(self.t.out, 'libmzl_interface.h')) as f:
            slots = f.read()
        cases = [  # name, exported result, the library's result
            ('mzl_board_kind', 'uint32_t', 'uint64_t'),              # an enumeration
            ('mzl_geom_block_max_bytes', 'uint64_t', 'uint32_t'),
            ('mzl_geom_block_max_bytes_raw', 'uint64_t', 'uint32_t'),
            ('mzl_current_errors', 'uint64_t', 'uint64_t'),
            ('mzl_sector_size_bytes', 'uint32_t', 'uint32_t'),
        ]
        for name, export, lib in cases:
            with self.subTest(name):
                self.assertTrue(f' {export} {name}(' in exported, f'{name} not exported as {export}')
                self.assertTrue(f'using {name}_fn = {lib} (*)' in slots, f'{name} slot not {lib}')

    def test_a_64_bit_export_without_its_row_stops_it(self):
        lines = self.t.lines()
        for name in ('mzl_has_geom_block_max_bytes', 'mzl_geom_block_max_bytes'):
            del lines[self.t.row(name)]
            self.t.write(lines)
            lines = self.t.lines()
        self.fails_with('64-bit exports without a row: mzl_geom_block_max_bytes',
                        '58 forwarders of kind u64, expected 59',
                        '161 rows of library kind u32, expected 162')

    def test_a_name_twice_stops_it(self):
        lines = self.t.lines()
        i = self.t.row('mzl_nbm_iterate')
        lines.insert(i + 1, lines[i])
        self.t.write(lines)
        self.fails_with('mzl_nbm_iterate given twice', '885 rows, expected 884')

    def test_a_missing_row_stops_it(self):
        lines = self.t.lines()
        del lines[self.t.row('mzl_compare_vsu')]
        self.t.write(lines)
        self.fails_with('883 rows, expected 884', '5 forwarders of kind compare, expected 6')

    def test_a_dropped_absent_mark_stops_it(self):
        self.t.edit('mzl_nand_tprog_psec', 3, '-')
        self.fails_with('96 rows marked absent, expected 97')

    def test_an_absent_mark_on_an_exported_name_stops_it(self):
        self.t.edit('mzl_open', 3, 'absent')
        self.fails_with('mzl_open is marked absent but the device library exports it')

    def test_an_attribute_member_typed_again_stops_it(self):
        self.t.edit('mzl_device_path', 1, 'const char*')
        self.t.edit('mzl_device_path', 2, 'void* handle, vlx_error_t* err')
        self.fails_with('mzl_device_path is an attribute member')

    def test_a_kind_count_that_is_off_stops_it(self):
        self.t.edit('mzl_vsu_erase', 1, 'uint8_t')
        self.fails_with('98 forwarders of kind status, expected 99')

    def test_a_signature_unlike_the_librarys_fails_to_compile(self):
        # Builds without the device library (the ThreadSanitizer build) have
        # no header to check against.
        if not (CXX and GEN_INCLUDE and os.path.exists(
                os.path.join(GEN_INCLUDE, 'mzl/handles/generated/mzl_api.h'))):
            self.skipTest('no device library header in this build')
        def compiles():
            r = subprocess.run([CXX, '-std=c++20', '-fsyntax-only', '-I', os.path.join(ROOT, 'src/lib'),
                                '-I', GEN_INCLUDE,
                                os.path.join(self.t.out, 'mzl_signature_check.cpp')],
                               capture_output=True, text=True)
            return r.returncode == 0, r.stderr
        self.assertEqual(self.t.run().returncode, 0)
        ok, err = compiles()
        self.assertTrue(ok, err)
        shutil.rmtree(self.t.out)
        self.t.edit('mzl_init', 2, 'uint32_t access, vlx_error_t* err')
        self.assertEqual(self.t.run().returncode, 0)
        ok, err = compiles()
        self.assertFalse(ok)
        self.assertIn('mzl_init', err)


SDK_ENTRIES = os.path.join(ROOT, 'src/lib/vlx_mgmt_mzl/sdk_backend/libvlx_entries.tsv')


class SdkTable(Table):
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='mzl_binding_gen_test.')
        self.entries = os.path.join(self.root, 'libvlx_entries.tsv')
        shutil.copy(SDK_ENTRIES, self.entries)
        # Where the sources include the generated headers from.
        self.include = os.path.join(self.root, 'gen')
        self.out = os.path.join(self.include, 'vlx_mgmt_mzl/generated')

    def run(self):
        return subprocess.run([sys.executable, GENERATOR, '--sdk-entries', self.entries,
                               '--out', self.out], capture_output=True, text=True)


class SdkGenerator(unittest.TestCase):
    def setUp(self):
        self.t = SdkTable()

    def tearDown(self):
        self.t.close()

    def fails_with(self, *messages):
        r = self.t.run()
        self.assertNotEqual(r.returncode, 0)
        for m in messages:
            self.assertIn(m, r.stderr)
        self.assertFalse(os.path.exists(self.t.out))

    def exported(self, variant):
        with open(os.path.join(self.t.out, f'libvlx_{variant}.map')) as f:
            return [l.strip().rstrip(';') for l in f
                    if l.strip().endswith(';') and l.strip() not in ('*;', '};')]

    def test_the_shipped_table_expands(self):
        r = self.t.run()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.t.out, 'libvlx_interface.h')) as f:
            members = [l for l in f if l.startswith('  ') and l.rstrip().endswith('_fn ' + l.split()[-1])]
        self.assertEqual(len(members), 86)
        full = self.exported('full')
        self.assertEqual(len(full), 86)
        self.assertEqual(full[:3], ['vlx_sdk_init', 'vlx_sdk_fini', 'vlx_get_sdk_api_version'])
        self.assertEqual(self.exported('core'), full[:3])
        plain = self.exported('plain')
        self.assertEqual(len(plain), 81)
        self.assertNotIn('vlx_format_quillon2', plain)
        self.assertIn('vlx_format_quillon', plain)
        noinit = self.exported('noinit')
        self.assertEqual(noinit, full[1:])

    def test_a_name_twice_stops_it(self):
        lines = self.t.lines()
        i = self.t.row('vlx_quillon_get_health')
        lines.insert(i + 1, lines[i])
        self.t.write(lines)
        self.fails_with('vlx_quillon_get_health given twice', '87 SDK rows, expected 86')

    def test_a_missing_row_stops_it(self):
        lines = self.t.lines()
        del lines[self.t.row('vlx_vol_mgmt_fini')]
        self.t.write(lines)
        self.fails_with('85 SDK rows, expected 86', '5 SDK rows answer none, expected 6')

    def test_a_default_the_sdk_does_not_give_stops_it(self):
        self.t.edit('vlx_quillon_get_health', 3, '5')
        self.fails_with('vlx_quillon_get_health: "5" is not an answer the SDK gives')

    def test_a_default_count_that_is_off_stops_it(self):
        self.t.edit('vlx_quillon_get_health', 3, '8')
        self.fails_with('56 SDK rows answer 4, expected 57', '5 SDK rows answer 8, expected 4',
                        'vlx_quillon_get_* rows, expected 49 answering 4')

    def test_a_default_given_to_the_wrong_kind_of_row_stops_it(self):
        cases = [('vlx_quillon_get_health', 'plain', 'only an extended operation'),
                 ('vlx_attach_quillon2', '4', 'falls back to its plain form'),
                 ('vlx_quillon_get_health', '{7}', 'needs a status record result'),
                 ('vlx_attach_quillon', '7', 'a status number needs an integer result'),
                 ('vlx_quillon_get_health', 'none', '"none" is the default of a call without result')]
        for name, default, message in cases:
            with self.subTest(name=name, default=default):
                shutil.copy(SDK_ENTRIES, self.t.entries)
                self.t.edit(name, 3, default)
                self.fails_with(message)

    def test_a_default_of_another_type_fails_to_compile(self):
        if not CXX:
            self.skipTest('no compiler given')
        def compiles():
            r = subprocess.run([CXX, '-std=c++20', '-fsyntax-only', '-I', os.path.join(ROOT, 'src/lib'),
                                '-I', self.t.include,
                                os.path.join(self.t.out, 'libvlx_symbols.cpp')],
                               capture_output=True, text=True)
            return r.returncode == 0, r.stderr
        self.assertEqual(self.t.run().returncode, 0)
        ok, err = compiles()
        self.assertTrue(ok, err)
        # The plain-form adapter no longer has its slot's type.
        shutil.rmtree(self.t.out)
        self.t.edit('vlx_format_quillon2', 2, 'vlx_quillon_handle* handle, vlx_progress* progress')
        self.assertEqual(self.t.run().returncode, 0)
        ok, err = compiles()
        self.assertFalse(ok)
        self.assertIn('vlx_format_quillon', err)


if __name__ == '__main__':
    if len(sys.argv) >= 3:
        CXX, GEN_INCLUDE = sys.argv[1], sys.argv[2]
        del sys.argv[1:3]
    unittest.main()
