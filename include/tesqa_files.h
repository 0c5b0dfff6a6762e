/* Tesqa's file library: PLINK filesets and text genotype matrices opened
 * with every check, kernel matrix runs from them (or from codes in memory)
 * into arrays, a sink or files, the matrix formats other tools read, the
 * phenotype and covariate tables of PLINK, and the rules every front end
 * shares: kernel names, the number syntax, the useful range of beta, the
 * report on a flat matrix and the memory budget.
 *
 * Part of libtesqa_matrix, beside the engine (tesqa_matrix.h).  The program
 * tesqa-matrix, tesqa-select and the Python and R packages do all of their
 * file work through it, so that each gives the same answer.  What is
 * guaranteed about the files written is in docs/files.md.
 *
 * Conventions:
 * - Every function returns a status (TESQA_OK or a negative TESQA_E*) and,
 *   when `error` is not NULL, fills it: a one-line message that names the
 *   file (and the line and column) where that is known, control bytes
 *   escaped.  No C++ exception leaves any function; nothing is printed.
 * - Option structs begin with their size: set it to sizeof the struct (the
 *   *_init functions do that and fill the defaults).  Fields added later go
 *   at the end and take 0 as their default, so a caller built against an
 *   older header keeps working.
 * - IDs are UTF-8 strings without control bytes: "FID\tIID" for a
 *   fileset's individuals, the ID alone for a text matrix.
 * - Handles may be used from one thread at a time; different handles and
 *   every function without one may run at once on different threads. */
#ifndef TESQA_FILES_H
#define TESQA_FILES_H

#include <stddef.h>
#include <stdint.h>

#include "tesqa_matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status and errors ---- */

#define TESQA_OK          0
#define TESQA_EINVAL     -1  /* an argument out of its domain (a null pointer, a size, a kernel number) */
#define TESQA_EBED       -2  /* .bed bytes in memory: wrong magic or size (the engine's) */
#define TESQA_ENOMEM     -3  /* an allocation failed */
#define TESQA_EINPUT     -4  /* an input file is refused: its contents, its shape, its IDs */
#define TESQA_EIO        -5  /* the system refused to open, read or write a file (error->sys_errno) */
#define TESQA_EBUDGET    -6  /* the run does not fit its memory budget, even in its smallest blocks */
#define TESQA_ECANCELED  -7  /* the caller's cancel flag was set */
#define TESQA_EUSAGE     -8  /* settings that do not go together (a program reports it as a usage error) */
#define TESQA_ENOTSUP    -9  /* not available in this build or on this platform */

#define TESQA_ERROR_MESSAGE 4608

typedef struct tesqa_error {
    int status;
    int sys_errno;                       /* errno behind TESQA_EIO, else 0 */
    char message[TESQA_ERROR_MESSAGE];   /* "" on success */
} tesqa_error;

/* A static sentence for a status. */
TESQA_MATRIX_API const char *tesqa_strerror(int status);

/* Messages a run or an opening has for its caller besides the result. */
#define TESQA_NOTE     0  /* the summary line of a matrix written */
#define TESQA_WARNING  1  /* something the caller should know: IDs not found, a flat or indefinite matrix */
typedef void (*tesqa_message_fn)(void *context, int kind, const char *line);

/* ---- rules ---- */

/* The kernel number (TESQA_MATRIX_*) of a name: hypercube, snpgrid,
 * snphamming and the aliases grid and hamming, in any case; -1 for any
 * other name. */
TESQA_MATRIX_API int tesqa_kernel_number(const char *name);
/* The routine's own name of a kernel number ("hypercube", "snpgrid",
 * "snphamming"), or NULL. */
TESQA_MATRIX_API const char *tesqa_kernel_name(int kernel);

/* A decimal number, the whole of text: [+-] digits [. digits] [e [+-]
 * digits] (or .digits), and NaN, Inf and -Inf as tesqa-matrix writes them
 * (any case, also nan, inf, infinity).  No blanks, hexadecimal, digit
 * separators or other spellings.  A value beyond the range of a double, or
 * one that underflows to 0 from nonzero digits, is refused.  Returns
 * TESQA_OK, TESQA_EINVAL (not a number of this syntax) or TESQA_EINPUT
 * (beyond the range of a double). */
TESQA_MATRIX_API int tesqa_parse_number(const char *text, size_t length, double *value);
/* A decimal integer in [lo, hi], the whole of text ([+-] digits). */
TESQA_MATRIX_API int tesqa_parse_integer(const char *text, size_t length, int64_t lo, int64_t hi, int64_t *value);
/* The shortest decimal text that reads back as v (NaN, Inf, -Inf for the
 * others), as every text format writes values; returns its length, or 0
 * when size is too small (40 bytes always suffice). */
TESQA_MATRIX_API size_t tesqa_format_number(double v, char *text, size_t size);

/* The range of beta where the median of a kernel's values over the given
 * pairs (TESQA_MATRIX_CLASSES(kernel) uint32 counts each, as the engine
 * writes them) lies within [low, high] (0 < low < high < 1; both 0 mean
 * 0.01 and 0.99): lo is the smallest beta at which the median reaches
 * low, hi the smallest at which it reaches high, each to a relative
 * 1e-12.  The median is the lower middle value.  Beta is scanned from 1e-6
 * to 64 (20 steps a decade; every value is exactly 1 beyond 64), each
 * crossing then bisected on log(beta).  TESQA_EINPUT (with a message) when
 * no beta reaches low (more than half the pairs identical) or none reaches
 * high. */
TESQA_MATRIX_API int tesqa_beta_range(int kernel, const uint32_t *counts, int64_t pairs, double low, double high, double *lo,
                     double *hi, tesqa_error *error);
/* count betas log-spaced from lo to hi, both included (count 1: lo). */
TESQA_MATRIX_API int tesqa_beta_grid(double lo, double hi, int count, double *betas);
/* The pairs that choose a default grid: among individuals `among` (0-based
 * indices into a square count array of N individuals, NULL: all N), the
 * pairs (a, b), b < a, row by row, every k-th so that at most 2^18 are
 * taken.  Writes their counts to `sample` (room for 2^18 pairs) and their
 * number to *pairs. */
#define TESQA_SAMPLE_PAIRS (1 << 18)
TESQA_MATRIX_API int tesqa_sample_pairs(int kernel, const uint32_t *counts, int64_t N, const int64_t *among, int64_t count,
                       uint32_t *sample, int64_t *pairs);

/* What a finished matrix holds, as the programs and packages report it:
 * line gets "NAME: off-diagonal entries from MIN to MAX; ..." and, when at
 * least 99% of the entries are exactly 0 (or subnormal) or exactly 1,
 * warning gets why and, from the counts of a sample of pairs (the first
 * up to 256 rows and columns, off-diagonal pairs only when symmetric;
 * sample NULL: none), the range of beta that would spread them.  warning
 * is "" otherwise.  beta NaN: not known (a matrix of the caller's own), and
 * the warning says nothing of it.  Each buffer has `size` bytes (a line is
 * cut there). */
TESQA_MATRIX_API int tesqa_report(const char *name, const tesqa_matrix_summary *summary, int symmetric, int kernel, double beta,
                 const uint32_t *sample, int64_t sample_pairs, char *line, char *warning, size_t size);

/* ---- the memory budget ---- */

/* The bytes a run may hold: `mib` MiB when mib > 0; otherwise, on Linux,
 * the least of physical memory, the memory limits of this process's cgroup
 * and of its ancestors (v2 memory.max and memory.high, v1
 * memory.limit_in_bytes) and RLIMIT_AS / RLIMIT_DATA.  Under RLIMIT_AS, the
 * address space the run's `threads` threads will map (stacks and malloc
 * arenas) is taken off first.  On Windows, the less of physical memory and
 * the memory limit of the job object the process is in; elsewhere,
 * physical memory.  Every build has it, with or without the file layer.
 * source (when not NULL, `size` bytes) names where the limit came from. */
TESQA_MATRIX_API int tesqa_memory_budget(int64_t mib, int threads, uint64_t *bytes, char *source, size_t size);

/* ---- filesets ---- */

typedef struct tesqa_fileset tesqa_fileset;

typedef struct tesqa_fileset_options {
    size_t size;
    /* Text matrix: the first field of each row is the individual's ID
     * (otherwise the IDs are the row numbers 1..N). */
    int id_column;
    /* The code of a missing genotype: a .bed's 01 and a text "NA" (-9). */
    int32_t missing_code;
    /* Selection files, PLINK's way (NULL: not given): keep/remove, FID IID
     * a line (one ID a line for text; a first line starting with '#' is a
     * header); extract/exclude, SNP IDs separated by any whitespace; rows
     * and cols, the individuals of a rectangular matrix in their order.
     * IDs not found are ignored with a warning, as PLINK does. */
    const char *keep, *remove, *extract, *exclude, *rows, *cols;
    /* Bytes the opening may hold (a text matrix's codes); 0: the budget. */
    uint64_t memory;
    int threads;
    tesqa_message_fn message;
    void *message_context;
    /* Open the files now, but read them at the first call that needs them
     * (a program's run, once it has created its outputs, so that a run
     * that cannot write fails before it reads); faults are then reported
     * by that call, and so are the warnings, to its request's messages. */
    int defer;
} tesqa_fileset_options;

TESQA_MATRIX_API void tesqa_fileset_options_init(tesqa_fileset_options *options);

/* Opens PREFIX.fam, PREFIX.bim and PREFIX.bed (bfile) or a text matrix
 * (text; exactly one of them), with the selection files, before anything
 * is read, then (unless options->defer) reads and checks the .fam and the
 * .bim and the .bed's magic bytes and size against them (a text matrix is
 * read whole) and chooses by the selection files.  The .bed's genotypes
 * are read by each run.  On success *fileset is the handle, closed by
 * tesqa_fileset_close.  tesqa_fileset_count gives -1 for a deferred
 * fileset that could not be read. */
TESQA_MATRIX_API int tesqa_fileset_open(tesqa_fileset **fileset, const char *bfile, const char *text,
                       const tesqa_fileset_options *options, tesqa_error *error);
TESQA_MATRIX_API void tesqa_fileset_close(tesqa_fileset *fileset);

/* A selection by index, replacing that of the options: keep (NULL: every
 * individual; otherwise nkeep 0-based indices into the file's
 * individuals, a set: order and repeats do not matter), rows and cols
 * (NULL: the kept, in file order; otherwise lists of file indices of kept
 * individuals, in their order, repeats allowed; the same list for both is
 * a symmetric matrix), loci (NULL: every locus; otherwise 0-based indices
 * into the .bim's loci, a set). */
typedef struct tesqa_selection {
    size_t size;
    const int64_t *keep;
    int64_t nkeep;
    const int64_t *rows;
    int64_t nrows;
    const int64_t *cols;
    int64_t ncols;
    const int64_t *loci;
    int64_t nloci;
} tesqa_selection;
TESQA_MATRIX_API void tesqa_selection_init(tesqa_selection *selection);
TESQA_MATRIX_API int tesqa_fileset_select(tesqa_fileset *fileset, const tesqa_selection *selection, tesqa_error *error);

/* Counts: */
#define TESQA_FILE_INDIVIDUALS 0 /* lines of the .fam, rows of the text */
#define TESQA_KEPT             1 /* after keep/remove */
#define TESQA_ROWS             2 /* of the matrix */
#define TESQA_COLS             3
#define TESQA_FILE_LOCI        4 /* lines of the .bim, codes of a text row */
#define TESQA_LOCI             5 /* after extract/exclude */
#define TESQA_SYMMETRIC        6 /* 1 when rows and columns are the same individuals */
#define TESQA_ID_PAIRS         7 /* 1 when IDs are FID\tIID (a fileset) */
TESQA_MATRIX_API int64_t tesqa_fileset_count(const tesqa_fileset *fileset, int what);

/* The IDs of TESQA_FILE_INDIVIDUALS, TESQA_KEPT, TESQA_ROWS or TESQA_COLS,
 * as many pointers as tesqa_fileset_count gives, into the handle (valid
 * until it is closed or selects again). */
TESQA_MATRIX_API int tesqa_fileset_ids(const tesqa_fileset *fileset, int which, const char **ids, tesqa_error *error);
/* The .bim's SNP IDs (second column) of TESQA_FILE_LOCI or TESQA_LOCI. */
TESQA_MATRIX_API int tesqa_fileset_snps(tesqa_fileset *fileset, int which, const char **ids, tesqa_error *error);
/* The .bim's alleles (fifth and sixth columns: the first, whose count the
 * codes are, and the second) of TESQA_FILE_LOCI or TESQA_LOCI, so that
 * the loci of two filesets can be matched by ID and alleles. */
TESQA_MATRIX_API int tesqa_fileset_alleles(tesqa_fileset *fileset, int which, const char **first, const char **second,
                                           tesqa_error *error);
/* The path of the file the individuals come from (which:
 * TESQA_FILE_INDIVIDUALS: PREFIX.fam, or the text matrix) or the loci
 * (TESQA_FILE_LOCI: PREFIX.bim, or the text matrix), as opened, so that
 * a front end's messages can name it; NULL for any other `which`.  Valid
 * until the handle is closed. */
TESQA_MATRIX_API const char *tesqa_fileset_path(const tesqa_fileset *fileset, int which);
/* Indices into the file's individuals of TESQA_KEPT, TESQA_ROWS or
 * TESQA_COLS; into the file's loci of TESQA_LOCI. */
TESQA_MATRIX_API int tesqa_fileset_indices(const tesqa_fileset *fileset, int which, int64_t *indices, tesqa_error *error);

/* The genotype codes of the rows' individuals at the selected loci, as
 * the routines take them (the count of the .bim's first allele, the
 * missing code where a call is missing): code of row i at locus s at
 * codes[i * individual_stride + s * locus_stride]. */
TESQA_MATRIX_API int tesqa_fileset_codes(tesqa_fileset *fileset, int32_t *codes, int64_t individual_stride, int64_t locus_stride,
                        tesqa_error *error);

/* ---- phenotypes and covariates ---- */

/* PLINK's phenotype and covariate tables for a fileset's rows: the .fam's
 * sixth column (path NULL), or a file of FID IID v1 v2 ... lines (a header
 * line starting FID or #FID is skipped).  -9 and NA are missing (NaN);
 * every other value is a decimal number (tesqa_parse_number, finite).
 * Lines of individuals not among the rows are counted in *unmatched and
 * ignored; an individual twice is refused.  columns: the values to take
 * per line (0: all of them, the same number on every line), *ncolumns
 * receives it.  values: NULL to learn ncolumns, else rows x ncolumns,
 * row-major, NaN where missing or where the individual has no line.  The
 * call that learns ncolumns keeps what it read for the next call on the
 * same path, which takes it from there rather than reading the file again
 * (a pipe can be read only once). */
TESQA_MATRIX_API int tesqa_fileset_table(tesqa_fileset *fileset, const char *path, int64_t columns, double *values, int64_t *ncolumns,
                        int64_t *unmatched, tesqa_error *error);

/* The names of a table's values, from its header line (FID IID NAME1
 * NAME2 ..., or #FID ...), tab-separated into names (size bytes), and
 * their count; 0 names when the file has no header.  For PLINK's
 * --pheno-name; a pipe is read only once, so this takes a regular file. */
TESQA_MATRIX_API int tesqa_table_names(const char *path, char *names, size_t size, int64_t *count,
                                       tesqa_error *error);
/* The same tables for a list of individuals that is not a fileset's (the
 * IDs of a matrix file, FID<TAB>IID each): values n x ncolumns as above. */
TESQA_MATRIX_API int tesqa_ids_table(const char *const *ids, int64_t n, const char *path, int64_t columns,
                                     double *values, int64_t *ncolumns, int64_t *unmatched, tesqa_error *error);

/* ---- runs ---- */

/* Sources of a run. */
#define TESQA_SOURCE_FILESET 0 /* an open fileset, its selection */
#define TESQA_SOURCE_CODES   1 /* int32 codes in memory */
#define TESQA_SOURCE_BED     2 /* a .bed in memory */
#define TESQA_SOURCE_COUNTS  3 /* count files of tesqa-matrix --counts, added up */
#define TESQA_SOURCE_PIECES  4 /* the pieces of a run split with `pieces`, joined */

/* Missing policies. */
#define TESQA_MISSING_IMPUTE 0 /* each missing call becomes its locus's most frequent called genotype */
#define TESQA_MISSING_CODE   1 /* missing calls go to the routines as the missing code */

/* Output formats (`format`) and precisions. */
#define TESQA_FORMAT_BIN     0 /* raw little-endian float64 (float32), row-major; FILE.id */
#define TESQA_FORMAT_NPY     1 /* NumPy .npy */
#define TESQA_FORMAT_TSV     2 /* tab-separated shortest round-trip text */
#define TESQA_FORMAT_TEXT    3 /* the same separated by spaces (GEMMA -k, R's read.table) */
#define TESQA_FORMAT_GRM     4 /* GCTA: PREFIX.grm.bin, .grm.N.bin, .grm.id (float32) */
#define TESQA_FORMAT_REL_BIN 5 /* PLINK 2: PREFIX.rel.bin (.rel.bin4), .rel.id */
#define TESQA_FORMAT_REL     6 /* PLINK 2: PREFIX.rel (lower triangle text), .rel.id */
#define TESQA_DOUBLE 0
#define TESQA_SINGLE 1
/* The number of a format's name (bin, npy, tsv, text, grm, rel-bin, rel),
 * or -1; and back. */
TESQA_MATRIX_API int tesqa_format_number_of(const char *name);
TESQA_MATRIX_API const char *tesqa_format_name(int format);

/* What a sink receives: rows [row_begin, row_end) of the matrix, each from
 * column 0 to row_length(i) (its whole width, or up to and with the
 * diagonal when the request asked for the lower triangle), entry (i, j) of
 * beta k at values[k][(i - row_begin) * stride + j], in order, each row
 * once.  counts (when asked) at counts[(i - row_begin) * counts_stride + j
 * * classes + c]; pair_loci (when asked): the loci where both have a call,
 * at pair_loci[(i - row_begin) * stride + j]. */
typedef struct tesqa_block {
    int64_t row_begin, row_end, cols;
    int lower_triangle;
    const double *const *values;
    int nbetas;
    int64_t stride;
    const uint32_t *counts;
    int64_t counts_stride;
    const uint32_t *pair_loci;
} tesqa_block;
/* Returns 0 to go on; anything else stops the run with that status
 * (TESQA_ECANCELED when it is not negative). */
typedef int (*tesqa_sink_fn)(void *context, const tesqa_block *block);

typedef struct tesqa_request {
    size_t size;

    /* What is read. */
    int source;
    tesqa_fileset *fileset;                      /* FILESET */
    /* CODES: individuals a (na of them), the rows, and b (nb), the columns;
     * b with a's pointer, count and strides is the symmetric matrix of a.
     * The code of individual i at locus s is a[i * a_individual_stride +
     * s * a_locus_stride]. */
    const int32_t *a;
    int64_t na, a_individual_stride, a_locus_stride;
    const int32_t *b;
    int64_t nb, b_individual_stride, b_locus_stride;
    int64_t loci;                                /* CODES, BED */
    /* BED: the whole file in memory, of `individuals` x `loci`; rows and
     * cols index its individuals (NULL: all; the same list: symmetric). */
    const uint8_t *bed;
    int64_t bed_bytes, individuals;
    const int64_t *rows, *cols;
    int64_t nrows, ncols;
    /* COUNTS, PIECES: the files. */
    const char *const *paths;
    int npaths;

    /* How. */
    int missing;                                 /* TESQA_MISSING_* */
    int32_t missing_code;                        /* CODES, BED: the code of a missing call */
    const uint8_t *modes;                        /* impute with these (one per locus); NULL: the data's */
    int kernel;                                  /* TESQA_MATRIX_*; COUNTS and PIECES: -1 for the files' own */
    const double *betas;
    int nbetas;
    int64_t piece, pieces;                       /* FILESET into `out`: piece K of P of the lower triangle */

    /* Where, any of: */
    double *const *values;                       /* arrays, one per beta, rows x cols */
    int64_t values_stride;
    uint32_t *counts;                            /* rows x cols x classes */
    int64_t counts_stride;
    uint8_t *modes_out;                          /* the modes imputed with (one per locus) */
    tesqa_sink_fn sink;                          /* row blocks, in order */
    void *sink_context;
    int sink_lower_triangle;                     /* rows up to the diagonal only (symmetric runs) */
    int sink_counts, sink_pair_loci;             /* blocks carry counts / loci called in both */
    const char *out;                             /* files: one matrix per beta (OUT-b<BETA> for several) */
    int format, precision;                       /* TESQA_FORMAT_*, TESQA_DOUBLE / TESQA_SINGLE */
    int format_given;                            /* pieces: the format was chosen (else join chooses) */
    int precision_given;
    const char *counts_out;                      /* a count file (FILESET only) */

    /* Limits and feedback. */
    uint64_t memory;                             /* bytes; 0: tesqa_memory_budget's */
    int threads;                                 /* 0: every core */
    void (*progress)(void *context, int64_t done, int64_t total);
    void *progress_context;
    const volatile int *cancel;                  /* nonzero: the run stops (TESQA_ECANCELED) */
    tesqa_message_fn message;
    void *message_context;

    /* FILESET and COUNTS: every value of beta k's matrix multiplied by
     * N / t_k, t_k the sum of the diagonal of the square matrix of the N
     * individuals kept (added from the first individual to the last), so
     * that its diagonal's mean is 1, as GCTA scales a GRM and tesqa-select
     * --normalize scales a kernel.  The same factor for every row block and
     * piece of a run, and for a rectangular run (--rows/--cols) that of the
     * kept individuals, not of its rows; 1, with a warning, where t_k is
     * not a positive finite number.  Counts (a count file, count arrays,
     * a sink's counts) are refused with it, and so are genotypes in memory
     * and join, whose pieces say whether they were normalized.  A piece's
     * settings record it, so that join refuses to mix pieces of a
     * normalized and of a plain run. */
    int normalize;
} tesqa_request;

/* The defaults, over this header's layout; a caller that holds the layout
 * of an older header (the struct ending at message_context) sets size to
 * it first, and nothing past it is written. */
TESQA_MATRIX_API void tesqa_request_init(tesqa_request *request);

/* The settings of a request on a fileset (kernel, betas, outputs and
 * their formats, pieces) checked as tesqa_run checks them, before any file
 * is opened: rectangular says whether rows and columns will be lists of
 * their own.  TESQA_EUSAGE names what does not go together. */
TESQA_MATRIX_API int tesqa_request_check(const tesqa_request *request, int rectangular, tesqa_error *error);

/* What a run found, for the caller's report. */
typedef struct tesqa_run_result {
    size_t size;
    int64_t rows, cols;
    int symmetric;
    int kernel;
    int64_t loci, loci_called;
    uint64_t missing_calls, genotypes;
    /* A fileset run: the bytes its plan holds at most, what the process
     * held before it included (for a comparison with its peak). */
    uint64_t planned_bytes;
} tesqa_run_result;

/* The one compute call: reads the source, counts every pair of rows and
 * columns once, and gives each beta's matrix (every entry bit for bit the
 * routine's value) and the counts to every output asked for.  Within the
 * memory budget at any size: a matrix that does not fit goes in blocks of
 * rows, genotypes that do not fit are read again in chunks of loci, with
 * the same bits.  Files are published together, atomically, or not at
 * all.  result may be NULL. */
TESQA_MATRIX_API int tesqa_run(const tesqa_request *request, tesqa_run_result *result, tesqa_error *error);

/* The pieces of a run as join would find them, every one read through and
 * none joined: each of paths that join would refuse (missing, unreadable,
 * damaged, of another run than most of the whole ones, a number given
 * twice) gets one line through message (TESQA_WARNING) naming it, and so
 * does each piece number of the run that no path holds.  bad (may be NULL)
 * receives the number of lines.  Returns TESQA_OK when there are none,
 * TESQA_EINPUT when there are. */
TESQA_MATRIX_API int tesqa_pieces_check(const char *const *paths, int npaths, tesqa_message_fn message,
                                        void *message_context, int64_t *bad, tesqa_error *error);

/* ---- matrix files ---- */

/* A matrix file of any format the runs write, read back: the format from
 * the name (PREFIX.grm.bin or PREFIX of GCTA, .rel, .rel.bin, .rel.bin4,
 * .npy, .tsv, .txt; any other name: bin) unless `format` is given (>= 0).
 * Its IDs from `ids` when given, else from the file beside it (FILE.id, or
 * FILE.row.id and FILE.col.id, .grm.id, .rel.id; none for bin, npy, tsv
 * and text is allowed).  The size or the lines are checked against the
 * IDs before any value is read: a raw bin without IDs is a square of
 * float64, a text matrix is as many rows as it has lines. */
typedef struct tesqa_reader tesqa_reader;
TESQA_MATRIX_API int tesqa_reader_open(tesqa_reader **reader, const char *path, int format, const char *ids,
                                       tesqa_error *error);
TESQA_MATRIX_API void tesqa_reader_close(tesqa_reader *reader);
/* rows, cols, whether IDs are pairs (a header or two fields), whether the
 * file holds GCTA's per-pair locus counts, and the format read. */
TESQA_MATRIX_API int tesqa_reader_shape(const tesqa_reader *reader, int64_t *rows, int64_t *cols, int *id_pairs, int *pair_loci,
                       int *format);
/* The row or column IDs (which: TESQA_ROWS or TESQA_COLS), NULL pointers
 * when the file has none beside it. */
TESQA_MATRIX_API int tesqa_reader_ids(const tesqa_reader *reader, int which, const char **ids, tesqa_error *error);
/* The whole matrix, entry (i, j) at values[i * stride + j] (a triangle is
 * mirrored), and GCTA's locus counts when pair_loci is not NULL. */
TESQA_MATRIX_API int tesqa_reader_read(tesqa_reader *reader, double *values, int64_t stride, double *pair_loci, tesqa_error *error);

/* A matrix file written as the runs write them: under a temporary name in
 * its folder, renamed into place by tesqa_publish with the other files of
 * the same output.  ids: one per row (and per column, col_ids, for a
 * rectangular matrix); NULL for none (the .id file is then not written;
 * GCTA's and PLINK 2's formats need them).  Duplicate or malformed IDs are
 * refused. */
typedef struct tesqa_writer tesqa_writer;
typedef struct tesqa_writer_options {
    size_t size;
    int format, precision;
    int64_t rows, cols;
    int symmetric;                  /* rows and columns are the same individuals */
    const char *const *row_ids;
    const char *const *col_ids;
    int id_pairs;                   /* IDs are FID\tIID */
    double loci_used;               /* GCTA's locus count for every pair, without pair_loci */
} tesqa_writer_options;
TESQA_MATRIX_API void tesqa_writer_options_init(tesqa_writer_options *options);
TESQA_MATRIX_API int tesqa_writer_open(tesqa_writer **writer, const char *out, const tesqa_writer_options *options,
                      tesqa_error *error);
/* Rows [r0, r1) in order: row i at values + (i - r0) * stride, its whole
 * width (triangle formats take the part up to the diagonal); pair_loci
 * (GRM only, or NULL): the loci of each pair, laid out the same way. */
TESQA_MATRIX_API int tesqa_writer_rows(tesqa_writer *writer, const double *values, int64_t r0, int64_t r1, int64_t stride,
                      const double *pair_loci, tesqa_error *error);
/* Writes the IDs and flushes every file to disk. */
TESQA_MATRIX_API int tesqa_writer_finish(tesqa_writer *writer, tesqa_error *error);
/* Renames finished writers into place together, under a lock on their
 * folders: another run's publication comes wholly before or after, and a
 * failed rename puts back what was there. */
TESQA_MATRIX_API int tesqa_publish(tesqa_writer *const *writers, int count, tesqa_error *error);
/* Discards what was not published. */
TESQA_MATRIX_API void tesqa_writer_close(tesqa_writer *writer);

/* ---- text files ----
 *
 * Files other than matrices (a front end's tables) written as the runs
 * write theirs (docs/files.md): each under a temporary name in its folder,
 * renamed into place by tesqa_output_publish together with the others of
 * the same handle, or not at all; a device or FIFO is written directly.
 * Opening refuses a path that is another of them, one of the files
 * `fileset` has opened (NULL: none) or one of the `ninputs` paths in
 * `inputs` (those that exist; NULL entries are skipped), before anything
 * is created. */
typedef struct tesqa_output tesqa_output;
TESQA_MATRIX_API int tesqa_output_open(tesqa_output **output, const char *const *paths, int count,
                                       const tesqa_fileset *fileset, const char *const *inputs, int ninputs,
                                       tesqa_error *error);
/* Appends bytes to file k (0-based, in the order of paths). */
TESQA_MATRIX_API int tesqa_output_write(tesqa_output *output, int k, const void *data, size_t bytes,
                                        tesqa_error *error);
/* Flushes every file to disk: every write error shows here. */
TESQA_MATRIX_API int tesqa_output_finish(tesqa_output *output, tesqa_error *error);
/* Renames the finished files into place together, as tesqa_publish does. */
TESQA_MATRIX_API int tesqa_output_publish(tesqa_output *output, tesqa_error *error);
/* Discards what was not published. */
TESQA_MATRIX_API void tesqa_output_close(tesqa_output *output);

/* SHA-256 of bytes (the digest the runs' fingerprints and pieces use), for
 * a front end's own checksummed files. */
TESQA_MATRIX_API int tesqa_sha256(const void *data, size_t bytes, unsigned char digest[32]);

/* What looks like a misused genotype matrix, as every front end warns of
 * it: far more individuals than loci (a matrix of loci x individuals, the
 * wrong way round), or codes of -1 (a -1/0/1 coding, where the kernels take
 * allele counts 0/1/2).  Returns 1 with the warning's text in `warning`, 0
 * with it empty when there is nothing to say. */
TESQA_MATRIX_API int tesqa_genotypes_warning(const int32_t *codes, int64_t individuals, int64_t loci,
                                             int64_t individual_stride, int64_t locus_stride, int32_t missing_code,
                                             char *warning, size_t size);

/* A program's own: on every signal that would end the process the
 * temporaries of unpublished files are removed first.  Libraries and
 * interpreters that load this one keep their own handlers: they do not
 * call it. */
TESQA_MATRIX_API void tesqa_remove_temporaries_on_signals(void);

#ifdef __cplusplus
}
#endif

#endif
