"""The CIM schema expansion: the shipped tables expand into the provider
module with its counts, and each kind of bad table stops the run with a
message naming the class, writing nothing."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, '..', 'cim_schema_gen.py')
SCHEMA = os.path.join(HERE, '..', '..', '..', 'src', 'lib', 'vlx_smis', 'schema')
HEAD = ('class\tparent\tkind\tposition\tfeature_kind\tname\ttype_or_class\tarray\tflags\t'
        'default\tdeclared_here\tmethod_params\tdeclared_by\tintroduced_by\n')
SERVED_HEAD = ('class\tkind\tkeys\tfeatures\tmethods\tenumeration\tenumeration_answers\tacting\t'
               'answers_ok\n')


def row(*cells):
    return '\t'.join(cells) + '\n'


# A root class with a key, a root association over it, and a job whose
# method names a parameter class.
ANCESTORS = (HEAD
             + row('CIM_Base', '', 'class', '1', 'property', 'Key1', 'string', 'scalar', 'key', '',
                   'yes', '', 'CIM_Base', 'CIM_Base')
             + row('CIM_Base', '', 'class', '2', 'property', 'Caption', 'string', 'scalar', '', '',
                   'yes', '', 'CIM_Base', 'CIM_Base')
             + row('CIM_Link', '', 'association', '1', 'reference', 'A', 'CIM_Base', 'scalar', 'key',
                   '', 'yes', '', 'CIM_Link', 'CIM_Link')
             + row('CIM_Link', '', 'association', '2', 'reference', 'B', 'CIM_Base', 'scalar', 'key',
                   '', 'yes', '', 'CIM_Link', 'CIM_Link'))
VLX = (HEAD
       + row('VLX_Base', 'CIM_Base', 'class', '3', 'property', 'Extra', 'uint16', 'scalar', '', '',
             'yes', '', 'VLX_Base', 'VLX_Base')
       + row('VLX_Base', 'CIM_Base', 'class', '4', 'method', 'Poke', 'boolean', 'scalar', '', '',
             'yes', 'IN Other REF CIM_Base, OUT Count uint32[]', 'VLX_Base', 'VLX_Base')
       + row('VLX_Link', 'CIM_Link', 'association', '', '', '', '', '', '', '', '', '', '', ''))
SERVED = (SERVED_HEAD
          + row('VLX_Base', 'class', 'Key1', '4', 'Poke', 'base_enum_instances', 'status', '-', '-')
          + row('VLX_Link', 'association', 'A,B', '2', '-', 'link_enum_instances', 'none', '-', '-'))


def run(ancestors=ANCESTORS, vlx=VLX, served=SERVED, binding=None):
    with tempfile.TemporaryDirectory() as d:
        paths = {}
        for name, text in (('ancestors', ancestors), ('classes', vlx), ('served', served)):
            paths[name] = os.path.join(d, name + '.tsv')
            with open(paths[name], 'w', encoding='utf-8') as f:
                f.write(text)
        out = os.path.join(d, 'out')
        args = [sys.executable, GEN, '--ancestors', paths['ancestors'], '--classes',
                paths['classes'], '--served', paths['served'], '--out', out]
        if binding is not None:
            paths['binding'] = os.path.join(d, 'binding.txt')
            with open(paths['binding'], 'w', encoding='utf-8') as f:
                f.write(binding)
            args += ['--binding-exports', paths['binding']]
        p = subprocess.run(args, capture_output=True, text=True)
        files = {}
        for root, _, names in os.walk(out):
            for n in names:
                with open(os.path.join(root, n), encoding='utf-8') as f:
                    files[os.path.relpath(os.path.join(root, n), out)] = f.read()
        return p.returncode, p.stderr, files


def shipped(binding=None):
    def read(name):
        with open(os.path.join(SCHEMA, name), encoding='utf-8') as f:
            return f.read()
    return run(read('cim_ancestors.tsv'), read('vlx_classes.tsv'), read('served_classes.tsv'),
               binding)


class Expansion(unittest.TestCase):
    def test_small_tables_expand(self):
        rc, err, files = run(binding='mzl_a\nmzl_b\n')
        self.assertEqual(rc, 0, err)
        h = files['cim_classes.h']
        # Inherited features first, then the class's own.
        self.assertIn('struct VLX_Base : Instance {\n  ::cimple::Property<::cimple::String> Key1;\n'
                      '  ::cimple::Property<::cimple::String> Caption;\n'
                      '  ::cimple::Property<::cimple::uint16> Extra;\n', h)
        self.assertIn('struct VLX_Base_Poke_method : Instance {\n  CIM_Base* Other;\n', h)
        self.assertEqual(files['cim_exports.txt'].split(), [
            'cimple_module', 'VLX_Base_Provider_Create_InstanceMI', 'VLX_Base_Create_InstanceMI',
            'VLX_Base_Provider_Create_MethodMI', 'VLX_Base_Create_MethodMI',
            'VLX_Link_Provider_Create_AssociationMI', 'VLX_Link_Create_AssociationMI',
            'VLX_Link_Provider_Create_InstanceMI', 'VLX_Link_Create_InstanceMI',
            'VLX_Link_Provider_Create_MethodMI', 'VLX_Link_Create_MethodMI'])
        self.assertTrue(files['lib32vlxsmis.map'].startswith('{\n  global:\n    mzl_a;\n    mzl_b;\n'
                                                             '    cimple_module;\n'))
        self.assertEqual(files['cim_core_enumerations.inc'].splitlines()[-2:], [
            'VLX_CORE_ENUMERATION(VLX_Base, base_enum_instances)',
            'VLX_CORE_ENUMERATION_NO_STATUS(VLX_Link, link_enum_instances)'])
        dispatch = files['cim_dispatch.cpp']
        self.assertLess(dispatch.index('add(VLX_Base_registration'),
                        dispatch.index('add(VLX_Link_registration'))
        self.assertIn('return provider->Poke(self, r->Other, r->Count, r->return_value);', dispatch)
        unit = files['providers/VLX_Base_Provider.cpp']
        self.assertIn('VLX_Base_Provider::Poke(const VLX_Base*, const CIM_Base*, '
                      '::cimple::Property<::cimple::Array<::cimple::uint32>>&, '
                      '::cimple::Property<::cimple::boolean>&) {\n'
                      '  return INVOKE_METHOD_UNSUPPORTED;', unit)

    def test_shipped_tables_expand_into_the_provider_module(self):
        rc, err, files = shipped()
        self.assertEqual(rc, 0, err)
        exports = files['cim_exports.txt'].split()
        self.assertEqual(len(exports), 259)
        self.assertEqual(sum(n.endswith('MI') for n in exports), 258)
        self.assertEqual(files['cim_repository.cpp'].count('::static_meta_class,'), 143)
        self.assertEqual(sum(1 for n in files if n.startswith('providers/')), 51)
        dispatch = files['cim_dispatch.cpp']
        self.assertEqual(dispatch.count('    add('), 51)
        self.assertLess(dispatch.index('add(CIM_ConcreteJob_registration'),
                        dispatch.index('add(VLX_UseOfLog_registration'))
        # An inherited method's record is its declaring class's; a
        # redeclared one has the class's own.
        self.assertIn('static_cast<CIM_EnabledLogicalElement_RequestStateChange_method*>', dispatch)
        self.assertIn('static_cast<VLX_DiagnosticTest_RunDiagnostic_method*>', dispatch)
        self.assertNotIn('static_cast<CIM_DiagnosticService_RunDiagnostic_method*>', dispatch)
        port = files['providers/VLX_NubrimPort_Provider.cpp']
        self.assertNotIn('VLX_NubrimPort_Provider::Attach', port)
        self.assertIn('VLX_NubrimPort_Provider::EnableDevice', port)
        enable = port[port.index('VLX_NubrimPort_Provider::EnableDevice'):]
        self.assertLess(enable.index('INVOKE_METHOD_OK'), enable.index('}'))

    def test_binding_names_clashing_with_the_module_stop_the_run(self):
        rc, err, files = run(binding='cimple_module\n')
        self.assertNotEqual(rc, 0)
        self.assertIn('cimple_module', err)
        self.assertEqual(files, {})


class Refusals(unittest.TestCase):
    def refused(self, naming, **tables):
        rc, err, files = run(**tables)
        self.assertNotEqual(rc, 0)
        self.assertIn(naming, err)
        self.assertEqual(files, {})
        return err

    def test_a_feature_count_off_by_one(self):
        err = self.refused('VLX_Base', served=SERVED.replace('\tKey1\t4\t', '\tKey1\t5\t'))
        self.assertIn('4 features, served_classes.tsv says 5', err)
        self.refused('VLX_Link', served=SERVED.replace('\tA,B\t2\t', '\tA,B\t1\t'))

    def test_an_unknown_reference_class(self):
        err = self.refused('CIM_Link', ancestors=ANCESTORS.replace(
            '\tB\tCIM_Base\t', '\tB\tCIM_Nowhere\t'))
        self.assertIn('unknown class CIM_Nowhere', err)

    def test_an_unknown_parameter_class(self):
        err = self.refused('VLX_Base', vlx=VLX.replace('IN Other REF CIM_Base',
                                                       'IN Other REF CIM_Nowhere'))
        self.assertIn('parameter Other of Poke refers to unknown class CIM_Nowhere', err)

    def test_a_repeated_feature(self):
        repeated = VLX + row('VLX_Base', 'CIM_Base', 'class', '5', 'property', 'extra', 'string',
                             'scalar', '', '', 'yes', '', 'VLX_Base', 'VLX_Base')
        err = self.refused('VLX_Base', vlx=repeated)
        self.assertIn('feature extra repeats', err)
        self.refused('CIM_Base', ancestors=ANCESTORS.replace('\tCaption\t', '\tKey1\t'))

    def test_a_redeclared_feature_off_its_inherited_place(self):
        moved = VLX + row('VLX_Base', 'CIM_Base', 'class', '1', 'property', 'Caption', 'string',
                          'scalar', '', '', 'yes', '', 'VLX_Base', 'CIM_Base')
        err = self.refused('VLX_Base', vlx=moved)
        self.assertIn('redeclared feature Caption does not keep its inherited place', err)
        retyped = VLX + row('VLX_Base', 'CIM_Base', 'class', '2', 'property', 'Caption', 'uint16',
                            'scalar', '', '', 'yes', '', 'VLX_Base', 'CIM_Base')
        self.refused('VLX_Base', vlx=retyped)

    def test_keys_kind_or_methods_unlike_the_served_table(self):
        self.refused('VLX_Base', served=SERVED.replace('\tKey1\t4\t', '\tKey1,Extra\t4\t'))
        self.refused('VLX_Link', served=SERVED.replace('VLX_Link\tassociation', 'VLX_Link\tclass'))
        self.refused('VLX_Base', served=SERVED.replace('\tPoke\t', '\tPoke,Push\t'))
        self.refused('VLX_Base', served=SERVED.replace('\tstatus\t-\t-', '\tstatus\tPush\t-'))


if __name__ == '__main__':
    unittest.main()
