// The provider core of the tests' provider library: it records every call
// the provider classes make of the core, with its arguments, one line each
// in a journal, and answers what a test scripts. Tests reach it through
// these C entries of the loaded library.
//
// Journal lines ("<path>" is the model path of an instance, "null" for
// none):
//   load | unload | enable_indications | disable_indications
//   enum <member>
//   quillon_attach <path> | quillon_detach <path>
//   quillon_format <path> type=<t> size=<v|null> block=<v|null>
//   quillon_beacon <path> enable=<0|1> null=<0|1>
//   handle_agent_payload <path> bytes=<n>
//   quillon_update <path> uri=<text> options=<n>
//   update_fw_dir <path> dir=<text>
//   quillon_run_diagnostic <path> element=<path of the element>
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Copies the journal (truncated to size - 1 bytes, NUL-ended); answers its
// length.
std::size_t vlx_recording_journal(char* buf, std::size_t size);
// Empties the journal, forgets the scripted instances and answers and
// destroys a kept alert handler.
void vlx_recording_reset();
// The status every acting method answers from now on (0 at first).
void vlx_recording_answer(int32_t status);
// One instance of the class that its enumeration delivers from now on,
// with the string properties given (in the namespace "vlx/cimv2").
// Answers 0, or -1 for an unknown class or property.
int32_t vlx_recording_add_instance(const char* class_name, const char* const* names,
                                   const char* const* values, std::size_t count);
// Raises one alert indication through the kept handler: 1 when one was
// kept, 0 otherwise.
int32_t vlx_recording_raise(const char* identifier);

}
