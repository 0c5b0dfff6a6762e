/* What a fileset run plans to hold against what it holds at its peak: one
 * run of tesqa_run in this process, then its plan (the library's
 * planned_bytes, the process's own resident set before the run included)
 * and the process's peak resident set, in KiB, on one line.
 *
 *   tesqa_memory_plan BFILE KERNEL BETAS FORMAT MEMORY_MIB OUT [MISSING]
 *
 * bench/memory_plan.py runs it over a table of cases and prints the
 * ratio; it is a measurement, never a test. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "tesqa_files.h"

int main(int argc, char **argv)
{
    if (argc < 7) {
        fprintf(stderr, "usage: %s BFILE KERNEL BETAS FORMAT MEMORY_MIB OUT [impute|code]\n", argv[0]);
        return 2;
    }
    std::vector<double> betas;
    for (const char *p = argv[3]; *p;) {
        const char *comma = strchr(p, ',');
        const size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
        double b = 0;
        if (tesqa_parse_number(p, n, &b) != TESQA_OK)
            return 2;
        betas.push_back(b);
        p += n + (comma != nullptr);
    }
    tesqa_error error;
    tesqa_fileset_options fo;
    tesqa_fileset_options_init(&fo);
    fo.defer = 1;
    tesqa_fileset *fs = nullptr;
    if (tesqa_fileset_open(&fs, argv[1], nullptr, &fo, &error) != TESQA_OK) {
        fprintf(stderr, "%s\n", error.message);
        return 1;
    }
    tesqa_request r;
    tesqa_request_init(&r);
    r.fileset = fs;
    r.kernel = tesqa_kernel_number(argv[2]);
    r.betas = betas.data();
    r.nbetas = static_cast<int>(betas.size());
    r.format = tesqa_format_number_of(argv[4]);
    r.memory = static_cast<uint64_t>(atoll(argv[5])) << 20;
    r.out = argv[6];
    r.missing = argc > 7 && !strcmp(argv[7], "code") ? TESQA_MISSING_CODE : TESQA_MISSING_IMPUTE;
    tesqa_run_result result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    const int status = tesqa_run(&r, &result, &error);
    tesqa_fileset_close(fs);
    if (status != TESQA_OK) {
        fprintf(stderr, "%s\n", error.message);
        return 1;
    }
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    printf("%llu %ld\n", static_cast<unsigned long long>(result.planned_bytes >> 10), u.ru_maxrss);
    return 0;
}
