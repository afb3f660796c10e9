// The management provider's shared library: the management components and
// the CIM provider module linked whole. Its version script exports the
// device forwarders, the binding table, cimple_module and the provider
// factories; everything else stays local.
