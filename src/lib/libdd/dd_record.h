// The job's record (record=FILE, a JSON file written at the end of every job) and the digests
// of a copy: the hash_mode= set of a copy beside status=md5/sha1, the read-back of an output's
// existing part on conv=resume so that the digests cover the whole output, and the byte range
// each digest covers. The state lives in dd_ctx::rec; the engine calls the hooks below.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "libdd/dd.h"

// The job's mode from the options: diff is compared by hashes, and hash_mode= with an output
// named is a copy that keeps the set's digests of the data written.
inline int32_t dd_job_mode(const dd_opts* o) {
  if (o->mode == DD_MODE_DIFF) return DD_MODE_DIFF_HASH;
  if (o->mode == DD_MODE_HASH && o->of_name && o->of_name[0]) return DD_MODE_COPY;
  return o->mode;
}

// dd_work, before anything else: the record's start time, the masked words and the open strings
// as the user gave them. 0, or 1 to refuse the job (the reason printed).
int dd_rec_open(dd_ctx* ctx, const dd_opts* o);
// dd_work, once the mode is known: the copy digests of the hash_mode= set (serial algorithms).
// 0, or 1 to refuse the job.
int dd_rec_digest_init(dd_ctx* ctx, const dd_opts* o);
// True when the copy keeps digests of its own (hash_mode= in a copy).
bool dd_rec_has_digests(const dd_ctx* ctx);
// The copy wrote len bytes from buf: they go into the hash_mode= digests.
void dd_rec_digest_update(dd_ctx* ctx, const void* buf, size_t len);
// The same for one digest of the set (0 .. dd_rec_digest_count - 1), so that each may run on a
// thread of its own.
int dd_rec_digest_count(const dd_ctx* ctx);
void dd_rec_digest_one(dd_ctx* ctx, int i, const void* buf, size_t len);
// End of the first device set-up: the offsets the job starts from. With conv=resume and
// digests, the output's existing part is read back into them first. 0, or DD_ERR_STOP.
int dd_rec_setup(dd_ctx* ctx);
// Final report: the hash_mode= digest lines on fd, then on standard error one line per digest
// with the byte range of the output it covers (red when the existing part was not read back).
void dd_rec_report(dd_ctx* ctx, int fd);
// End of the worker: the job's result (a read-back that failed makes a success DD_ERR_FILLED)
// and the record written. Returns the result.
int dd_rec_end(dd_ctx* ctx, int ret);
// dd_work refused the job (exit status 1): the record says so.
void dd_rec_refused(dd_ctx* ctx);
// Frees the record state; a second call does nothing.
void dd_rec_free(dd_ctx* ctx);

// Text of an exit status (0 .. 9), "" for another number.
const char* dd_exit_text(int status);
