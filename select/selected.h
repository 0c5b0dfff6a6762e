/* A fileset's selection kept while other rows of it are read: the select
 * library reads blocks of individuals (the landmarks, the fitted ones, new
 * candidates) through the caller's fileset and puts the caller's selection
 * back after. */
#ifndef TESQA_SELECT_SELECTED_H
#define TESQA_SELECT_SELECTED_H

#include <stdint.h>

#include <vector>

#include "tesqa_files.h"

namespace tesqa_select_guard {

/* The fileset's selection as the caller made it (its rows and columns,
 * kept individuals and loci), so that other rows and columns can be chosen
 * for a read and the caller's put back after it, whatever the read gave. */
struct Selected {
    tesqa_fileset *fileset;
    std::vector<int64_t> rows, cols, keep, loci;
    bool symmetric = true;
    tesqa_selection s;
    /* Where an empty list points: NULL would mean everyone or every locus. */
    const int64_t none = 0;
    const int64_t *list(const std::vector<int64_t> &v) const { return v.empty() ? &none : v.data(); }

    explicit Selected(tesqa_fileset *f) : fileset(f) { tesqa_selection_init(&s); }
    int64_t N() const { return static_cast<int64_t>(rows.size()); }
    int64_t loci_count() const { return static_cast<int64_t>(loci.size()); }

    int read(tesqa_error *error)
    {
        rows.resize(static_cast<size_t>(tesqa_fileset_count(fileset, TESQA_ROWS)));
        symmetric = tesqa_fileset_count(fileset, TESQA_SYMMETRIC) == 1;
        cols.resize(symmetric ? 0 : static_cast<size_t>(tesqa_fileset_count(fileset, TESQA_COLS)));
        keep.resize(static_cast<size_t>(tesqa_fileset_count(fileset, TESQA_KEPT)));
        loci.resize(static_cast<size_t>(tesqa_fileset_count(fileset, TESQA_LOCI)));
        int status = tesqa_fileset_indices(fileset, TESQA_ROWS, rows.data(), error);
        if (status == TESQA_OK && !symmetric)
            status = tesqa_fileset_indices(fileset, TESQA_COLS, cols.data(), error);
        if (status == TESQA_OK)
            status = tesqa_fileset_indices(fileset, TESQA_KEPT, keep.data(), error);
        if (status == TESQA_OK)
            status = tesqa_fileset_indices(fileset, TESQA_LOCI, loci.data(), error);
        s.keep = list(keep);
        s.nkeep = static_cast<int64_t>(keep.size());
        s.loci = list(loci);
        s.nloci = loci_count();
        return status;
    }

    int choose(const int64_t *r, int64_t nr, const int64_t *c, int64_t nc, tesqa_error *error)
    {
        s.rows = r;
        s.nrows = nr;
        s.cols = c;
        s.ncols = nc;
        return tesqa_fileset_select(fileset, &s, error);
    }

    /* status, or the fault of putting the caller's selection back. */
    int restore(int status, tesqa_error *error)
    {
        tesqa_error again;
        const std::vector<int64_t> &c = symmetric ? rows : cols;
        const int put_back = choose(list(rows), N(), list(c), static_cast<int64_t>(c.size()), &again);
        if (status == TESQA_OK && put_back != TESQA_OK) {
            if (error)
                *error = again;
            return put_back;
        }
        return status;
    }
};

} // namespace tesqa_select_guard

#endif
