// The address sanitizer's defaults for the media targets (attach_scan,
// checkpoint_load, rebuild): allocation and free stacks of four frames.
//
// Every heap block the rig, the card model and the simulated host's heap
// bookkeeping take or give back (some thousands an input: the host keeps its
// free and live blocks in node containers, and the log's set-up takes 512
// pages for its pool) had its stack walked to thirty frames and stored; that
// took a tenth of a checkpoint load's time. The driver's own blocks live in
// the host's heap extents, which the sanitizer sees through poisoning with
// no allocation stack, so a finding in the readers reports as before; what
// is shorter is the allocation and free stack of a host-side block, which a
// rerun of the finding shows whole:
//   ASAN_OPTIONS=malloc_context_size=30 build-fuzz/fuzz/rebuild_fuzz crash-...
// (the environment's options take precedence over these).
extern "C" const char *__asan_default_options() { return "malloc_context_size=4"; }
