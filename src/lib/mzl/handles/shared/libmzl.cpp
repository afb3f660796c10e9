// libmzl.so is the handle library linked whole: every object of the static
// library mzl_handles goes in, and the generated version script decides what
// is exported. This file only gives the shared library a source of its own.
