// The program that makes the test programs' shared precompiled header
// (cmake/vlx.cmake, vlx_gtest_pch); it is only compiled, never run.
int main() { return 0; }
