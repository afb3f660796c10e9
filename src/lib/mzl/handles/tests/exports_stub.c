/* The exports library has no code of its own. */
int mzl_handles_exports_stub;
