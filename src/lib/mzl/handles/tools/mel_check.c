/* mzl-mel-check: moves a flash module's media event log through libmzl.so
 * and runs its sure-erase, one "key=value" a line.
 *
 *   mzl-mel-check <access> read <path> <file> [pretty]  the log as a document
 *                                                        written to <file>
 *   mzl-mel-check <access> write <path> <file>          the document in <file>
 *                                                        played into the module
 *                                                        and its map written
 *   mzl-mel-check <access> sure_erase <path> <purge>    a sure-erase, then the
 *                                                        module reformatted
 *
 * Exit status 0 when the module handle could be made. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/tools/check_common.h"
#include "mzl/handles/mzl_mel.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_ops.h"

static char *slurp(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 4096, n = 0;
  char *buf = malloc(cap);
  while (buf) {
    size_t got = fread(buf + n, 1, cap - n - 1, f);
    n += got;
    if (got == 0) break;
    if (n + 1 == cap) {
      char *grown = realloc(buf, cap * 2);
      if (!grown) {
        free(buf);
        buf = NULL;
        break;
      }
      buf = grown;
      cap *= 2;
    }
  }
  fclose(f);
  if (buf) buf[n] = '\0';
  return buf;
}

int main(int argc, char **argv) {
  if (argc < 5) return 2;
  vlx_error_t err;
  mzl_handle_t nbm = open_module(argv, &err);
  if (!nbm) return 1;
  vlx_error_code_t r = 0;
  const char *mode = argv[2];
  if (!strcmp(mode, "read") || !strcmp(mode, "write")) {
    mzl_handle_t mel = NULL;
    r = mzl_nbm_mel_create(&mel, &err);
    printf("mel_create=%llu\n", code(r));
    if (!r && !strcmp(mode, "read")) {
      if (argc > 5) mzl_nbm_mel_set_pretty_print(mel, 1, &err);
      r = mzl_nbm_mel_read_from_nbm(mel, nbm, &err);
      printf("read=%llu %s\n", code(r), r ? err.message : "");
      const char *text = NULL;
      if (!r) {
        r = mzl_nbm_mel_write_to_xml(mel, &text, &err);
        printf("text=%llu %s\n", code(r), r ? err.message : "");
      }
      FILE *out = !r && text ? fopen(argv[4], "wb") : NULL;
      if (out) {
        fputs(text, out);
        fclose(out);
      }
    } else if (!r) {
      char *text = slurp(argv[4]);
      r = mzl_nbm_mel_read_from_xml(mel, text, &err);
      if (!r) r = mzl_nbm_mel_write_to_nbm(mel, nbm, &err);
      printf("write=%llu %s\n", code(r), r ? err.message : "");
      free(text);
    }
    if (mel) mzl_destroy(&mel, &err);
  } else if (!strcmp(mode, "sure_erase")) {
    mzl_handle_t op = NULL;
    r = mzl_nbm_sure_erase_create(nbm, &op, &err);
    if (!r) r = mzl_nbm_sure_erase_set_purge(op, (uint8_t)atoi(argv[4]), &err);
    printf("op_create=%llu\n", code(r));
    if (!r) {
      r = mzl_op_start(op, &err);
      printf("progress=");
      if (!r) print_progress_values(op);
      printf("\n");
      if (!r) r = mzl_op_wait_for_result(op, &err);
      printf("result=%llu %s\n", code(r), r ? err.message : "");
    }
    if (op) mzl_destroy(&op, &err);
  }
  mzl_destroy(&nbm, &err);
  mzl_fini();
  return 0;
}
