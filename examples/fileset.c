/* A PLINK fileset's kernel matrix through the file library: the fileset
 * opened and checked, its individuals chosen by a keep list (or all), the
 * grid kernel at one beta counted into memory, and the same matrix written
 * in GCTA's format, published atomically.  The library's warnings (IDs not
 * found, a flat matrix) come through the message callback.
 *
 *   tesqa-fileset PREFIX BETA OUT [KEEP]
 *
 * prints the first individuals' IDs and the kernel between them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tesqa_files.h>

static void say(void *context, int kind, const char *line)
{
    (void)context;
    fprintf(stderr, "tesqa-fileset: %s%s\n", kind == TESQA_WARNING ? "warning: " : "", line);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s PREFIX BETA OUT [KEEP]\n", argv[0]);
        return 2;
    }
    double beta;
    if (tesqa_parse_number(argv[2], strlen(argv[2]), &beta) != TESQA_OK) {
        fprintf(stderr, "tesqa-fileset: '%s' is not a number\n", argv[2]);
        return 2;
    }
    tesqa_error error;
    tesqa_fileset_options options;
    tesqa_fileset_options_init(&options);
    options.keep = argc > 4 ? argv[4] : NULL;
    options.message = say;
    tesqa_fileset *fileset;
    if (tesqa_fileset_open(&fileset, argv[1], NULL, &options, &error) != TESQA_OK) {
        fprintf(stderr, "tesqa-fileset: %s\n", error.message);
        return 1;
    }
    const int64_t n = tesqa_fileset_count(fileset, TESQA_ROWS);
    double *matrix = malloc(sizeof(double) * (size_t)n * (size_t)n);
    const char **ids = malloc(sizeof(char *) * (size_t)n);
    double *values[1] = {matrix};

    tesqa_request request;
    tesqa_request_init(&request);
    request.source = TESQA_SOURCE_FILESET;
    request.fileset = fileset;
    request.kernel = tesqa_kernel_number("grid");
    request.betas = &beta;
    request.nbetas = 1;
    request.values = values;        /* into memory, */
    request.values_stride = n;
    request.out = argv[3];          /* and as OUT.grm.bin, .grm.N.bin, .grm.id */
    request.format = TESQA_FORMAT_GRM;
    request.message = say;
    int status = tesqa_run(&request, NULL, &error);
    if (status == TESQA_OK)
        status = tesqa_fileset_ids(fileset, TESQA_ROWS, ids, &error);
    if (status != TESQA_OK) {
        fprintf(stderr, "tesqa-fileset: %s\n", error.message);
    } else if (n > 1) {
        printf("%s\n%s\n%.17g\n", ids[0], ids[1], matrix[1]);
    }
    free(ids);
    free(matrix);
    tesqa_fileset_close(fileset);
    return status == TESQA_OK ? 0 : 1;
}
