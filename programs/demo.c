/*
 * tesqa-demo: the three kernel matrices of a genotype matrix.
 *
 * Reads one individual per line, integer codes separated by white space
 * ("NA" for a missing genotype, which becomes the missing code), and writes
 * the N x N matrices of hypercube_, snphamming_ and snpgrid_ for one beta as
 * PREFIX.hypercube.tsv, PREFIX.snphamming.tsv and PREFIX.snpgrid.tsv: N rows
 * of N tab-separated values, row and column i being the individual on the
 * i-th non-blank line.  Each value is one call of the library's routine for
 * the two rows, as any host would make it.
 *
 * The whole input is read and checked before any file is opened, and the
 * matrices go to temporary files beside their final names that are renamed
 * only once all three are complete: an error leaves nothing behind.
 */
#if defined(_WIN32)
#  define __USE_MINGW_ANSI_STDIO 1 /* C99 printf (%zu) with MinGW */
#elif !defined(_POSIX_C_SOURCE)
#  define _POSIX_C_SOURCE 200809L /* fileno, isatty */
#endif
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  include <io.h>
#  define isatty _isatty
#  define fileno _fileno
#else
#  include <unistd.h>
#endif

#include "tesqa.h"

#ifndef TESQA_SAMPLE
#  define TESQA_SAMPLE "data/sample.txt"
#endif

static const char *prog = "tesqa-demo";

/* Work above this many locus comparisons (all three kernels together) gets
 * a progress line: a few tenths of a second and up. */
static const double progress_threshold = 2e8;

static const struct {
    const char *name;  /* the routine */
    const char *file;  /* its part of the output names */
    tesqa_kernel_fn *fn;
} kernels[] = {
    {"hypercube_", "hypercube", hypercube_},
    {"snphamming_", "snphamming", snphamming_},
    {"snpgrid_", "snpgrid", snpgrid_},
};
enum { KERNELS = sizeof kernels / sizeof kernels[0] };

typedef struct {
    int32_t *codes;  /* rows * loci, row-major */
    size_t rows, loci, capacity, missing; /* capacity in codes */
} Genotypes;

static void usage(FILE *out)
{
    fprintf(out,
            "usage: %s [-b BETA] [-m CODE] [-o PREFIX] [-q] [FILE]\n"
            "Writes the hypercube_, snphamming_ and snpgrid_ kernel matrices of the\n"
            "genotype matrix in FILE (one individual per line, integer codes separated\n"
            "by white space, NA for missing) as PREFIX.{hypercube,snphamming,snpgrid}.tsv.\n"
            "  -b, --beta BETA      diffusion parameter (default 3)\n"
            "  -m, --missing CODE   code that NA stands for (default -9)\n"
            "  -o, --output PREFIX  output prefix (default kernels)\n"
            "  -q, --quiet          no progress line and no summary\n"
            "FILE defaults to the bundled synthetic sample, %s\n",
            prog, TESQA_SAMPLE);
}

/* One line on stderr, prefixed with the program's name; returns 1. */
#if defined(__MINGW32__)
__attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
static int fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", prog);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return 1;
}

/* The whole token must be a decimal integer in the 32-bit range. */
static int parse_int32(const char *s, int32_t *out)
{
    char *end;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (end == s || *end || isspace((unsigned char)s[0]) || errno == ERANGE || v < INT32_MIN ||
        v > INT32_MAX)
        return 0;
    *out = (int32_t)v;
    return 1;
}

/* One line of any length; 0 at end of file.  *len excludes the newline. */
static int read_line(FILE *f, char **buf, size_t *cap, size_t *len)
{
    size_t n = 0;
    for (;;) {
        if (*cap - n < 2) {
            size_t c = *cap ? 2 * *cap : 4096;
            char *p = realloc(*buf, c);
            if (!p)
                return -1;
            *buf = p;
            *cap = c;
        }
        if (!fgets(*buf + n, (int)(*cap - n > INT_MAX ? INT_MAX : *cap - n), f))
            break;
        n += strlen(*buf + n);
        if (n && (*buf)[n - 1] == '\n')
            break;
    }
    if (n == 0)
        return 0;
    if ((*buf)[n - 1] == '\n')
        (*buf)[--n] = '\0';
    *len = n;
    return 1;
}

/* Room for `need` elements of `size` bytes in *p. */
static int reserve(void *p, size_t *cap, size_t need, size_t size)
{
    if (need <= *cap)
        return 1;
    size_t c = *cap ? *cap : 1024;
    while (c < need)
        c *= 2;
    void *q = c <= SIZE_MAX / size ? realloc(*(void **)p, c * size) : NULL;
    if (!q)
        return 0;
    *(void **)p = q;
    *cap = c;
    return 1;
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

/* Reads the matrix; on error prints "FILE:LINE:COLUMN: ..." and returns 0.
 * Blank lines carry no individual and are skipped. */
static int read_genotypes(const char *path, int32_t missing_code, Genotypes *g)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        fail("cannot read %s: %s", path, strerror(errno));
        return 0;
    }
    char *line = NULL;
    int32_t *row = NULL;
    size_t line_cap = 0, row_cap = 0, len, lineno = 0, first_line = 0;
    int ok = 1, r;
    while (ok && (r = read_line(f, &line, &line_cap, &len)) > 0) {
        ++lineno;
        size_t count = 0, pos = 0;
        while (ok) {
            while (pos < len && is_blank(line[pos]))
                ++pos;
            if (pos == len)
                break;
            const size_t start = pos;
            while (pos < len && !is_blank(line[pos]))
                ++pos;
            line[pos] = '\0'; /* the token, for parsing and messages */
            int32_t code = missing_code;
            if (first_line && count == g->loci) {
                fail("%s:%zu:%zu: more codes than the %zu on line %zu",
                        path, lineno, start + 1, g->loci, first_line);
                ok = 0;
            } else if (strcmp(line + start, "NA") != 0 && !parse_int32(line + start, &code)) {
                fail("%s:%zu:%zu: \"%s\" is not an integer code (nor NA)",
                        path, lineno, start + 1, line + start);
                ok = 0;
            } else if (!reserve(&row, &row_cap, count + 1, sizeof *row)) {
                ok = !fail("out of memory reading %s", path);
            } else {
                g->missing += strcmp(line + start, "NA") == 0;
                row[count++] = code;
            }
            if (pos < len)
                ++pos; /* past the blank that the terminator replaced */
        }
        if (!ok || count == 0)
            continue;
        if (!first_line) {
            first_line = lineno;
            g->loci = count;
        } else if (count < g->loci) {
            fail("%s:%zu:%zu: %zu codes, but line %zu has %zu", path,
                    lineno, len + 1, count, first_line, g->loci);
            ok = 0;
            continue;
        }
        if (!reserve(&g->codes, &g->capacity, (g->rows + 1) * g->loci, sizeof *g->codes)) {
            ok = !fail("out of memory reading %s", path);
            continue;
        }
        memcpy(g->codes + g->rows++ * g->loci, row, count * sizeof *row);
    }
    if (ok && r < 0)
        ok = !fail("out of memory reading %s", path);
    if (ok && ferror(f))
        ok = !fail("cannot read %s: %s", path, strerror(errno));
    if (ok && g->rows == 0)
        ok = !fail("%s: no genotypes", path);
    if (ok && g->loci > INT32_MAX)
        ok = !fail("%s: more loci than a 32-bit count", path);
    free(row);
    free(line);
    fclose(f);
    return ok;
}

/* NaN and the infinities as R and NumPy read them back. */
static void put_value(FILE *f, double v)
{
    if (isnan(v))
        fputs("NaN", f);
    else if (isinf(v))
        fputs(v > 0 ? "Inf" : "-Inf", f);
    else
        fprintf(f, "%.17g", v);
}

typedef struct {
    int on, tty;
    double total, done;
    int shown; /* last percentage printed */
} Progress;

static void progress(Progress *p, const char *name, double work)
{
    if (!p->on)
        return;
    p->done += work;
    const int pct = (int)(100 * p->done / p->total);
    if (p->tty ? pct == p->shown : pct / 10 == p->shown / 10)
        return;
    p->shown = pct;
    fprintf(stderr, p->tty ? "\r%s: %-11s %3d%%" : "%s: %-11s %3d%%\n", prog, name, pct);
    if (p->tty && pct == 100)
        fputc('\n', stderr);
    fflush(stderr);
}

int main(int argc, char **argv)
{
    const char *input = NULL, *prefix = "kernels";
    double beta = 3.0;
    int32_t missing_code = -9;
    int quiet = 0;

    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const int has_value = i + 1 < argc;
        if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            usage(stdout);
            return 0;
        } else if (!strcmp(a, "-q") || !strcmp(a, "--quiet")) {
            quiet = 1;
        } else if ((!strcmp(a, "-b") || !strcmp(a, "--beta")) && has_value) {
            char *end;
            beta = strtod(argv[++i], &end);
            if (end == argv[i] || *end)
                return fail("beta must be a number, not \"%s\"", argv[i]);
        } else if ((!strcmp(a, "-m") || !strcmp(a, "--missing")) && has_value) {
            if (!parse_int32(argv[++i], &missing_code))
                return fail("the missing code must be a 32-bit integer, not \"%s\"", argv[i]);
        } else if ((!strcmp(a, "-o") || !strcmp(a, "--output")) && has_value) {
            prefix = argv[++i];
        } else if (a[0] == '-' && a[1]) {
            usage(stderr);
            return 2;
        } else if (!input) {
            input = a;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (!input)
        input = TESQA_SAMPLE;

    Genotypes g = {0};
    if (!read_genotypes(input, missing_code, &g))
        return 1;
    const size_t N = g.rows;
    const int32_t n = (int32_t)g.loci;
    if (N > SIZE_MAX / sizeof(double) / N)
        return fail("%s: too many individuals", input);
    double *k = malloc(N * N * sizeof *k);
    if (!k)
        return fail("no memory for a %zu x %zu matrix", N, N);

    Progress p = {0};
    p.total = KERNELS * (N * (N + 1) / 2.0) * (double)n;
    p.on = !quiet && p.total >= progress_threshold;
    p.tty = isatty(fileno(stderr));
    p.shown = -10;

    const size_t name_len = strlen(prefix) + 32;
    char *names = malloc(2 * KERNELS * name_len), *final_name[KERNELS], *temp_name[KERNELS];
    if (!names)
        return fail("out of memory");
    for (int i = 0; i < KERNELS; ++i) {
        final_name[i] = names + 2 * i * name_len;
        temp_name[i] = final_name[i] + name_len;
    }
    enum { SHOW = 4 }; /* the corner of each matrix that the summary shows */
    const size_t show = N < SHOW ? N : SHOW;
    double corner[KERNELS][SHOW][SHOW];
    int written = 0, status = 0;
    for (; written < KERNELS && !status; ++written) {
        for (size_t i = 0; i < N; ++i) {
            const int32_t *x = g.codes + i * g.loci;
            for (size_t j = 0; j <= i; ++j) {
                double v;
                kernels[written].fn(&n, x, g.codes + j * g.loci, &beta, &v);
                k[i * N + j] = k[j * N + i] = v;
            }
            progress(&p, kernels[written].name, (double)(i + 1) * n);
        }
        for (size_t r = 0; r < show; ++r)
            for (size_t c = 0; c < show; ++c)
                corner[written][r][c] = k[r * N + c];
        snprintf(final_name[written], name_len, "%s.%s.tsv", prefix, kernels[written].file);
        snprintf(temp_name[written], name_len, "%s.tmp", final_name[written]);
        FILE *f = fopen(temp_name[written], "w");
        if (!f) {
            status = fail("cannot write %s: %s", temp_name[written], strerror(errno));
            break;
        }
        for (size_t i = 0; i < N; ++i)
            for (size_t j = 0; j < N; ++j) {
                put_value(f, k[i * N + j]);
                fputc(j + 1 < N ? '\t' : '\n', f);
            }
        if (ferror(f) | fclose(f))
            status = fail("cannot write %s: %s", temp_name[written], strerror(errno));
    }
    /* Either all three matrices appear under their names, or none. */
    for (int i = 0; i < written && !status; ++i) {
#ifdef _WIN32
        remove(final_name[i]);
#endif
        if (rename(temp_name[i], final_name[i]) != 0) {
            status = fail("cannot rename %s: %s", temp_name[i], strerror(errno));
            for (int j = 0; j < i; ++j)
                remove(final_name[j]);
        }
    }
    if (status)
        for (int i = 0; i < written; ++i)
            remove(temp_name[i]);

    if (!status && !quiet) {
        printf("%zu individuals x %zu loci from %s (%zu missing, coded %d), beta = %g\n", N,
               g.loci, input, g.missing, (int)missing_code, beta);
        for (int i = 0; i < KERNELS; ++i) {
            printf("\n%s -> %s\n", kernels[i].name, final_name[i]);
            for (size_t r = 0; r < show; ++r) {
                for (size_t c = 0; c < show; ++c)
                    printf(c + 1 < show || show < N ? "  %-11.5g" : "  %.5g", corner[i][r][c]);
                printf("%s\n", show < N ? "..." : "");
            }
        }
    }
    free(names);
    free(k);
    free(g.codes);
    return status;
}
