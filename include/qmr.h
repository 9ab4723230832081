/* qmr.h: the C interface of the Quillmere+ core, the only way into it.
 *
 * The core is a library inside the app's process. It holds at most one open application
 * object per process: qmr_open opens it on a data directory, qmr_close stops it, qmr_call runs
 * one method on it and qmr_wait blocks until its state changes. Every function may be called
 * from any thread; qmr_call and qmr_wait may run on several threads at once, also while
 * qmr_open or qmr_close runs on another. A call that started before qmr_close finishes on the
 * object it started on.
 *
 * Strings are NUL-terminated UTF-8. A null string argument reads as "". Every non-null string
 * returned is newly allocated and owned by the caller, who releases it with qmr_free. Strings
 * passed in are only read during the call.
 *
 * Replies are JSON with object keys in byte order:
 *   qmr_open failure  {"error": text}          (success is a null return)
 *   qmr_call success  {"ok": true, "result": R} (R is null for methods without a result)
 *   qmr_call failure  {"error": text, "ok": false}
 *
 * docs/c-interface.md lists every method with its arguments and result, the fields of the
 * snapshot and the error texts a caller can act on.
 */
#ifndef QMR_H
#define QMR_H

#include <stdint.h>

#if defined(__GNUC__)
#define QMR_API __attribute__((visibility("default")))
#else
#define QMR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the core on `data_dir` (created when missing). `options_json` may be null: an object
 * with "service" (coordination-service address) and "no_listen" (true: open no network port);
 * unreadable options keep their defaults. Returns null when the core is running afterwards,
 * including when it was already open (the arguments are then not looked at), else
 * {"error": text}. Fails at once, touching nothing, while another process has the same data
 * directory open. */
QMR_API char* qmr_open(const char* data_dir, const char* options_json);

/* Runs one method with its arguments (a flat JSON object of strings; anything else reads as
 * no arguments). Never returns null. Before qmr_open or after qmr_close the reply is
 * {"error": "not started", "ok": false}. */
QMR_API char* qmr_call(const char* method, const char* args_json);

/* Blocks up to `ms` milliseconds (negative counts as 0) for a change of the core's state.
 * Returns 1 when one was reported (after a 50 ms pause that absorbs a burst), else 0. With
 * no core open it sleeps the whole time and returns 0. */
QMR_API int32_t qmr_wait(int32_t ms);

/* Releases a string returned by qmr_open or qmr_call. Null does nothing. */
QMR_API void qmr_free(char* p);

/* Stops the open core, if any, and closes its log file. */
QMR_API void qmr_close(void);

#ifdef __cplusplus
}
#endif

#endif /* QMR_H */
