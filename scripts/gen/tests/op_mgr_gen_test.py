"""The operation managers' table expansion: each row gives its manager base
with the creation its row names, and each kind of broken row stops the run
naming its file and line, with nothing written."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, '..', 'op_mgr_gen.py')
TABLE = os.path.join(HERE, '..', '..', '..', 'src', 'lib', 'vlx_mgmt_mzl', 'nbm', 'operation_managers.tsv')


def run(text):
    with tempfile.TemporaryDirectory() as d:
        table = os.path.join(d, 'table.tsv')
        out = os.path.join(d, 'out')
        with open(table, 'w', encoding='utf-8') as f:
            f.write(text)
        p = subprocess.run([sys.executable, GEN, '--table', table, '--out', out],
                           capture_output=True, text=True)
        files = {}
        for root, _, names in os.walk(out):
            for n in names:
                with open(os.path.join(root, n), encoding='utf-8') as f:
                    files[os.path.relpath(os.path.join(root, n), out)] = f.read()
        return p.returncode, p.stderr, files, table


class OperationManagers(unittest.TestCase):
    def test_rows_expand(self):
        rc, err, files, _ = run('# head\n'
                                'nbm_attach\tNBM_ATTACH\tnbm_attach_create\tnbm_attach_hnd\tyes\n'
                                'nbm_format\tNBM_FORMAT\tnbm_format_create\tnbm_format_hnd\tno\n'
                                'nbm_update\tNBM_UPDATE\t-\tnbm_update_hnd\tno\n')
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(files), [
            'nbm_attach/generated/nbm_attach_mgr_gen.cpp', 'nbm_attach/generated/nbm_attach_mgr_gen.h',
            'nbm_format/generated/nbm_format_mgr_gen.cpp', 'nbm_format/generated/nbm_format_mgr_gen.h',
            'nbm_update/generated/nbm_update_mgr_gen.cpp', 'nbm_update/generated/nbm_update_mgr_gen.h'])
        ah = files['nbm_attach/generated/nbm_attach_mgr_gen.h']
        ac = files['nbm_attach/generated/nbm_attach_mgr_gen.cpp']
        self.assertIn('class nbm_attach_mgr_gen : public op_mgr_base {', ah)
        self.assertIn('create_sub_operation(', ah)
        self.assertIn('bool is_sub_operation);', ah)
        self.assertIn('api_->nbm_attach_create(module, &op, &err);', ac)
        self.assertIn('"nbm_attach_create failed with: " << rc << " (" << err.message << ")."', ac)
        self.assertIn('get_logger("nbm_attach_mgr_gen")', ac)
        # The registration runs for a refused creation too (it does nothing then).
        impl = ac[ac.index('::create_operation_impl('):]
        self.assertLess(impl.index('} else {'), impl.index('update_handles_with_op(result'))
        fh = files['nbm_format/generated/nbm_format_mgr_gen.h']
        self.assertNotIn('create_sub_operation', fh)
        self.assertIn('create_nbm_format_hnd(const_string_ptr_t uuid, void* sdk_handle,', fh)
        uh = files['nbm_update/generated/nbm_update_mgr_gen.h']
        uc = files['nbm_update/generated/nbm_update_mgr_gen.cpp']
        self.assertNotIn('create_operation', uh + uc)
        self.assertIn('boost::dynamic_pointer_cast<nbm_update_priv>(get_finished_bucket(uuid))', uc)

    def test_the_shipped_table_expands(self):
        with open(TABLE, encoding='utf-8') as f:
            rc, err, files, _ = run(f.read())
        self.assertEqual(rc, 0, err)
        self.assertTrue(files)

    def test_broken_rows_name_file_and_line(self):
        good = 'nbm_attach\tNBM_ATTACH\tnbm_attach_create\tnbm_attach_hnd\tyes\n'
        cases = [
            ('nbm_attach\tNBM_ATTACH\tnbm_attach_create\tnbm_attach_hnd\n', 'expected 5 tab-separated columns'),
            ('Nbm\tNBM_ATTACH\tnbm_attach_create\tnbm_attach_hnd\tyes\n', 'kind "Nbm" is not a lower-case identifier'),
            ('nbm_attach\tnbm_attach\tnbm_attach_create\tnbm_attach_hnd\tyes\n', 'is not a managed-object type name'),
            ('nbm_attach\tNBM_ATTACH\tnbm attach\tnbm_attach_hnd\tyes\n', 'is neither a device call nor "-"'),
            ('nbm_attach\tNBM_ATTACH\tnbm_attach_create\tnbm_attach_hnd\tmaybe\n', 'sub_operations must be yes or no'),
            ('nbm_update\tNBM_UPDATE\t-\tnbm_update_hnd\tyes\n', 'a kind without a create call has no sub-operations'),
            (good, 'kind nbm_attach listed twice'),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                rc, err, files, table = run('# head\n' + good + text)
                self.assertNotEqual(rc, 0)
                self.assertIn('%s:3: ' % table, err)
                self.assertIn(message, err)
                self.assertEqual(files, {})


if __name__ == '__main__':
    unittest.main()
