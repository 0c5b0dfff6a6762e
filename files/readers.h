/* Matrix files read back: what tesqa_reader points to. */
#ifndef TESQA_FILES_READERS_H
#define TESQA_FILES_READERS_H

#include <string>
#include <vector>

#include "files.h"

namespace tesqa_files {

struct Reader {
    Sources sources;
    const InputFile *matrix = nullptr, *loci = nullptr;
    int format = -1;
    int64_t rows = 0, cols = 0;
    int element = 8;       /* bytes of a binary value */
    uint64_t offset = 0;   /* of a binary matrix's first value */
    bool triangle = false; /* the lower triangle, row by row */
    bool rectangular = false, id_pairs = false;
    std::vector<std::string> row_ids, col_ids;
    std::vector<const char *> views[2];

    /* Opens the matrix and its IDs (ids: another ID file than the one
     * beside it) and checks their shapes against each other. */
    void open(const std::string &path, int format, const std::string &ids);
    void read(double *values, int64_t stride, double *pair_loci);

private:
    void open_grm(std::string base, const std::string &ids);
    void open_rel(const std::string &base, const std::string &ids);
    /* bin, npy, tsv and text, with their IDs when there are any. */
    void open_plain(const std::string &base, const std::string &ids);
};

} // namespace tesqa_files

#endif
