// The management provider's shared library: the management components
// linked whole. Its version script exports the device forwarders and the
// binding table; everything else stays local.
