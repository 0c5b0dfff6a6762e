/* The file functions of tesqa_files.h in a build of the engine alone
 * (no libcrypto, or a platform the file layer does not run on): each says
 * that it is not available, so that a caller links and learns why. */
#include <string.h>

#include "request.h"
#include "tesqa_files.h"

namespace tesqa_matrix {

// Throws instead of returning a code, as it is a C++ function inside the engine. Neither the
// request nor the result is touched.
void run_files(const tesqa_request &, const Feedback &, tesqa_run_result *)
{
    throw Failure("files: this build of libtesqa_matrix has no file layer", TESQA_ENOTSUP);
}

} // namespace tesqa_matrix

namespace {

// Shared ending of the C functions that take a tesqa_error. The Failure is thrown inside guarded,
// so message and code reach the caller by the same route as other failures, and no exception is
// meant to cross the C boundary.
int unsupported(tesqa_error *error)
{
    return tesqa_matrix::guarded(error, [] {
        throw tesqa_matrix::Failure("files: this build of libtesqa_matrix has no file layer", TESQA_ENOTSUP);
    });
}

} // namespace

extern "C" {

// The init functions do their work even here, so a caller can fill in its options as usual and
// meets the error only at the call that needs files. A null pointer is ignored.
TESQA_MATRIX_API void tesqa_fileset_options_init(tesqa_fileset_options *o)
{
    if (o) {
        memset(o, 0, sizeof *o);
        o->size = sizeof *o;
        // Set after the memset, which would otherwise leave 0, a valid genotype code, as the
        // missing code.
        o->missing_code = -9;
    }
}
TESQA_MATRIX_API void tesqa_selection_init(tesqa_selection *s)
{
    if (s) {
        memset(s, 0, sizeof *s);
        s->size = sizeof *s;
    }
}
// The handle is cleared before failing, so a caller that closes it on its error path passes null
// and not an uninitialised pointer. The paths and options are not read.
TESQA_MATRIX_API int tesqa_fileset_open(tesqa_fileset **f, const char *, const char *, const tesqa_fileset_options *,
                                        tesqa_error *e)
{
    if (f)
        *f = nullptr;
    return unsupported(e);
}
// Nothing to release, since open never hands out a fileset in this build.
TESQA_MATRIX_API void tesqa_fileset_close(tesqa_fileset *) {}
TESQA_MATRIX_API int tesqa_fileset_select(tesqa_fileset *, const tesqa_selection *, tesqa_error *e)
{
    return unsupported(e);
}
// There is no error argument to fill, so -1 tells the caller that this is no count, which 0 would
// not.
TESQA_MATRIX_API int64_t tesqa_fileset_count(const tesqa_fileset *, int) { return -1; }
// As in the other failing calls that fill arrays, the output is left unwritten, so the return code
// must be checked before it is read.
TESQA_MATRIX_API int tesqa_fileset_ids(const tesqa_fileset *, int, const char **, tesqa_error *e)
{
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_fileset_snps(tesqa_fileset *, int, const char **, tesqa_error *e) { return unsupported(e); }
TESQA_MATRIX_API int tesqa_fileset_alleles(tesqa_fileset *, int, const char **, const char **, tesqa_error *e)
{
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_ids_table(const char *const *, int64_t, const char *, int64_t, double *, int64_t *,
                                     int64_t *, tesqa_error *e)
{
    return unsupported(e);
}
// Without an error argument the code is returned directly, and the digest buffer keeps its old
// contents.
TESQA_MATRIX_API int tesqa_sha256(const void *, size_t, unsigned char *) { return TESQA_ENOTSUP; }
TESQA_MATRIX_API int tesqa_table_names(const char *, char *, size_t, int64_t *, tesqa_error *e)
{
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_fileset_indices(const tesqa_fileset *, int, int64_t *, tesqa_error *e)
{
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_fileset_codes(tesqa_fileset *, int32_t *, int64_t, int64_t, tesqa_error *e)
{
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_fileset_table(tesqa_fileset *, const char *, int64_t, double *, int64_t *, int64_t *,
                                         tesqa_error *e)
{
    return unsupported(e);
}
// No format is known here: every name gives -1, and every number gives a null name below, which a
// caller must test before printing.
TESQA_MATRIX_API int tesqa_format_number_of(const char *) { return -1; }
TESQA_MATRIX_API const char *tesqa_format_name(int) { return nullptr; }
// Clears the handle on failure, as tesqa_fileset_open does.
TESQA_MATRIX_API int tesqa_reader_open(tesqa_reader **r, const char *, int, const char *, tesqa_error *e)
{
    if (r)
        *r = nullptr;
    return unsupported(e);
}
TESQA_MATRIX_API void tesqa_reader_close(tesqa_reader *) {}
// The shape outputs stay unset, so only the return code is meaningful.
TESQA_MATRIX_API int tesqa_reader_shape(const tesqa_reader *, int64_t *, int64_t *, int *, int *, int *)
{
    return TESQA_ENOTSUP;
}
TESQA_MATRIX_API int tesqa_reader_ids(const tesqa_reader *, int, const char **, tesqa_error *e)
{
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_reader_read(tesqa_reader *, double *, int64_t, double *, tesqa_error *e)
{
    return unsupported(e);
}
TESQA_MATRIX_API void tesqa_writer_options_init(tesqa_writer_options *o)
{
    if (o) {
        memset(o, 0, sizeof *o);
        o->size = sizeof *o;
        // The one default besides size that is not zero, so it has to follow the memset.
        o->symmetric = 1;
    }
}
TESQA_MATRIX_API int tesqa_writer_open(tesqa_writer **w, const char *, const tesqa_writer_options *, tesqa_error *e)
{
    if (w)
        *w = nullptr;
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_writer_rows(tesqa_writer *, const double *, int64_t, int64_t, int64_t, const double *,
                                       tesqa_error *e)
{
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_writer_finish(tesqa_writer *, tesqa_error *e) { return unsupported(e); }
// The message callback is never called; the failure is told only through the error and the return
// code.
TESQA_MATRIX_API int tesqa_pieces_check(const char *const *, int, tesqa_message_fn, void *, int64_t *, tesqa_error *e)
{
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_publish(tesqa_writer *const *, int, tesqa_error *e) { return unsupported(e); }
TESQA_MATRIX_API void tesqa_writer_close(tesqa_writer *) {}
// Null whatever the index, so the result must be tested before it is used as a string.
TESQA_MATRIX_API const char *tesqa_fileset_path(const tesqa_fileset *, int) { return nullptr; }
// Fails before touching any of the paths, so no output is created or replaced.
TESQA_MATRIX_API int tesqa_output_open(tesqa_output **o, const char *const *, int, const tesqa_fileset *,
                                       const char *const *, int, tesqa_error *e)
{
    if (o)
        *o = nullptr;
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_output_write(tesqa_output *, int, const void *, size_t, tesqa_error *e)
{
    return unsupported(e);
}
TESQA_MATRIX_API int tesqa_output_finish(tesqa_output *, tesqa_error *e) { return unsupported(e); }
TESQA_MATRIX_API int tesqa_output_publish(tesqa_output *, tesqa_error *e) { return unsupported(e); }
TESQA_MATRIX_API void tesqa_output_close(tesqa_output *) {}
// Installs no handlers: the writers and outputs of this build cannot be opened, so they leave no
// temporaries to remove.
TESQA_MATRIX_API void tesqa_remove_temporaries_on_signals(void) {}
// Fails for every request, valid or not, because its contents are not looked at.
TESQA_MATRIX_API int tesqa_request_check(const tesqa_request *, int, tesqa_error *e) { return unsupported(e); }

} // extern "C"
