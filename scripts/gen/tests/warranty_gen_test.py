"""The warranty rows' expansion: rows expand in file order, comments and
blank lines are skipped, and each kind of broken row stops the run naming
its file and line."""
import os
import subprocess
import sys
import tempfile
import unittest

GEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'warranty_gen.py')


def run(text):
    with tempfile.TemporaryDirectory() as d:
        rows = os.path.join(d, 'rows.tsv')
        out = os.path.join(d, 'rows.inc')
        with open(rows, 'w', encoding='utf-8') as f:
            f.write(text)
        p = subprocess.run([sys.executable, GEN, '--rows', rows, '--out', out],
                           capture_output=True, text=True)
        body = open(out, encoding='utf-8').read() if os.path.exists(out) else None
        return p.returncode, p.stderr, body, rows


class WarrantyRows(unittest.TestCase):
    def test_rows_expand_in_order(self):
        rc, err, body, _ = run('# head\n\n123456789\t3000\n000000001\t75000\n123456789\t3000\n')
        self.assertEqual(rc, 0, err)
        lines = body.splitlines()
        self.assertEqual(lines[1:], ['VLX_WARRANTY_ROW("123456789", 3000)',
                                     'VLX_WARRANTY_ROW("000000001", 75000)',
                                     'VLX_WARRANTY_ROW("123456789", 3000)'])

    def test_no_rows_expand_to_nothing(self):
        rc, err, body, _ = run('# only a comment\n')
        self.assertEqual(rc, 0, err)
        self.assertEqual(body.splitlines()[1:], [])

    def test_broken_rows_name_file_and_line(self):
        cases = [
            ('12345678\t3000\n', 'is not nine digits'),
            ('1234567890\t3000\n', 'is not nine digits'),
            ('12345678a\t3000\n', 'is not nine digits'),
            ('123456789\t-5\n', 'is not a positive 32-bit number'),
            ('123456789\t0\n', 'is not a positive 32-bit number'),
            ('123456789\t2147483648\n', 'is not a positive 32-bit number'),
            ('123456789 3000\n', 'expected 2 tab-separated columns'),
            ('123456789\t3000\textra\n', 'expected 2 tab-separated columns'),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                rc, err, body, rows = run('# head\n' + text)
                self.assertNotEqual(rc, 0)
                self.assertIn('%s:2: ' % rows, err)
                self.assertIn(message, err)
                self.assertIsNone(body)


if __name__ == '__main__':
    unittest.main()
