// What the harness's tests reach of the test provider besides its CIM
// entries: the journal of the operations its procedures received and the
// answers a test scripts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The journal as lines "<Class> <operation>[ <detail>]", one per call
// received since the last clear; copies at most size bytes (NUL ended),
// answers the full length.
size_t toy_journal(char* buf, size_t size);
void toy_journal_clear(void);
// Scripts an answer: "get_instance" (status of operation 5: 0 serves it,
// 61 leaves it to the kit), "traversal" (0: the association provider
// traverses itself; otherwise it answers unsupported), "enum" (the status
// every enumeration answers), "method" (the status Configure answers),
// "end_calls" (end-of-enumeration calls made, 1 normally),
// "end_unsupported" (1: a traversal answered unsupported is closed all the
// same, which a procedure must not do). reset_script
// puts every answer back.
void toy_script(const char* key, int32_t value);
void toy_reset_script(void);

#ifdef __cplusplus
}
#endif
