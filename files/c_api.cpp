/* The C interface of the file layer (tesqa_files.h): handles, their
 * checks, and every call ending in tesqa_matrix::guarded so that no
 * exception leaves it. */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "bed.h"
#include "blocks.h"
#include "files.h"
#include "lines.h"
#include "readers.h"
#include "request.h"
#include "run.h"

using tesqa_matrix::guarded;
using namespace tesqa_files;

namespace tesqa_matrix {

// The two named sources are told apart here and every other value goes to run_pieces, so this
// switch refuses nothing by itself.
void run_files(const tesqa_request &r, const Feedback &f, tesqa_run_result *result)
{
    switch (r.source) {
    case TESQA_SOURCE_FILESET:
        tesqa_files::run_fileset(r, f, result);
        break;
    case TESQA_SOURCE_COUNTS:
        tesqa_files::run_counts(r, f, result);
        break;
    default:
        tesqa_files::run_pieces(r, f, result);
        break;
    }
}

} // namespace tesqa_matrix

// The handle adds nothing to Reader: deriving from it gives the C interface a global type of its
// own whose members the calls below use directly.
struct tesqa_reader : tesqa_files::Reader {
};

/* A matrix's files, their writer and what they need of the caller's
 * arguments beyond the call that opens them. */
struct tesqa_writer {
    // Declared before writer on purpose. MatrixWriter keeps a reference to *files, and members are
    // destroyed in reverse order, so the writer goes before the files it refers to.
    std::unique_ptr<MatrixFiles> files;
    std::unique_ptr<MatrixWriter> writer;
    // Its row_ids and col_ids point at the two vectors below, so the struct must stay at one
    // address once they are set; it lives on the heap and is handed out by pointer only.
    MatrixContents contents;
    std::vector<std::string> row_ids, col_ids;
    // The first row not written yet, and the only r0 that tesqa_writer_rows accepts.
    int64_t next = 0;
    // Set once the writer's finish() has returned; tesqa_publish refuses a writer without it.
    bool finished = false;
};

/* Text files published together. */
struct tesqa_output {
    // Held by pointer so that an Output keeps its address while the vector grows:
    // tesqa_output_open collects raw pointers to the files as it adds them.
    std::vector<std::unique_ptr<Output>> files;
    bool finished = false;
};

namespace {

// Being noreturn lets it stand as the last branch of a function that returns a value, as in
// id_list. The exception becomes a status and a message in guarded.
[[noreturn]] void invalid(const std::string &what) { throw Failure(what, TESQA_EINVAL); }

// Turns a null argument into an error that names it, such as "fileset: null". Calls use it before
// the pointer is first followed.
void need(const void *p, const char *what)
{
    if (!p)
        invalid(std::string(what) + ": null");
}

/* Option structs of older, shorter layouts read as zeros past their end. */
template <class T> T copy_options(const T *given, const char *what)
{
    // Filled with memset rather than left to initialisers, so that members past the end of a
    // shorter struct read as zero. A null given yields all zeros too, which is not the same as the
    // *_init defaults: missing_code, for one, would be 0 and not -9.
    T o;
    memset(&o, 0, sizeof o);
    if (given) {
        // A size smaller than the size field itself cannot come from an *_init function; a struct
        // that was merely zeroed is caught here.
        if (given->size < sizeof(size_t))
            invalid(std::string(what) + ": its size field is not set (the *_init function sets it)");
        // The smaller of the two sizes holds both ways: a 40-byte struct from a caller fills the
        // first 40 bytes of o, and one longer than o is cut at o's end, so neither side is
        // overrun.
        memcpy(&o, given, std::min(given->size, sizeof o));
    }
    // The copy is a whole struct of the present layout whatever was given, and its size now says
    // so.
    o.size = sizeof o;
    return o;
}

// Returns a reference into the fileset, so the pointers made from it last as long as that list is
// left alone. TESQA_KEPT has no list of its own; tesqa_fileset_ids deals with it before coming
// here.
const std::vector<std::string> &id_list(const Fileset &fs, int which)
{
    switch (which) {
    case TESQA_FILE_INDIVIDUALS: return fs.file_ids;
    case TESQA_ROWS: return fs.row_ids;
    case TESQA_COLS: return fs.col_ids;
    default: invalid("which: not TESQA_FILE_INDIVIDUALS, TESQA_KEPT, TESQA_ROWS or TESQA_COLS");
    }
}

// The pointers lead into the strings of ids and are not copies of the text: changing or destroying
// that list ends them. out is written only after the whole vector has been built, so running out
// of memory leaves the caller's array as it was.
void give_views(std::vector<const char *> &views, const std::vector<std::string> &ids, const char **out)
{
    views.clear();
    for (const std::string &id : ids)
        views.push_back(id.c_str());
    std::copy(views.begin(), views.end(), out);
}

/* The genotype codes of the rows at the selected loci, a slice of the
 * .bed at a time. */
void fileset_codes(Fileset &fs, int32_t *codes, int64_t individual_stride, int64_t locus_stride)
{
    // source[i] is the file's individual behind row i. The rows are its first fs.rows entries,
    // which is why only i < rows is used below.
    const std::vector<int64_t> &source = fs.chosen.source;
    const int64_t rows = fs.rows;
    // When every locus is selected the loci list is not consulted: selected locus s is file locus
    // s. Otherwise loci[s] gives it, here and in the lambda that follows.
    const int64_t n = fs.all_loci ? fs.file_loci : static_cast<int64_t>(fs.loci.size());
    auto locus = [&](int64_t s) { return fs.all_loci ? s : fs.loci[static_cast<size_t>(s)]; };
    // A text matrix is held in memory whole, one individual after another. With 5 loci in the
    // file, individual 2 at locus 3 is codes[2 * 5 + 3], the entry 13.
    if (fs.text) {
        for (int64_t i = 0; i < rows; ++i)
            for (int64_t s = 0; s < n; ++s)
                codes[i * individual_stride + s * locus_stride] =
                    fs.codes[static_cast<size_t>(source[static_cast<size_t>(i)] * fs.file_loci + locus(s))];
        return;
    }
    fs.settle();
    const int64_t row = fs.bed_row;
    // As many .bed rows as fit in 4 MiB, but at least one. With rows of 250 bytes that is 4194304
    // / 250 = 16777 loci a slice; a row longer than 4 MiB is read alone. The inner max keeps a row
    // of 0 bytes from dividing by zero.
    const int64_t per = std::max<int64_t>(1, (int64_t(4) << 20) / std::max<int64_t>(1, row));
    std::vector<uint8_t> slice(static_cast<size_t>(per * row));
    for (int64_t s0 = 0; s0 < n; s0 += per) {
        const int64_t s1 = std::min(n, s0 + per);
        // Each locus is read at its own offset, because selected loci need not be neighbours in
        // the file. In the slice they do lie side by side, at (s - s0) * row.
        for (int64_t s = s0; s < s1; ++s)
            fs.bed->read_again(slice.data() + (s - s0) * row, static_cast<size_t>(row),
                               static_cast<uint64_t>(tesqa_matrix::bed::kHeaderBytes + locus(s) * row));
        // The strides count entries of codes, so the caller picks the layout. For 3 individuals
        // and 4 loci, strides 4 and 1 put an individual's loci together, and strides 1 and 3 put a
        // locus's individuals together.
        for (int64_t i = 0; i < rows; ++i) {
            const int64_t k = source[static_cast<size_t>(i)];
            for (int64_t s = s0; s < s1; ++s)
                codes[i * individual_stride + s * locus_stride] = tesqa_matrix::bed::code(
                    tesqa_matrix::bed::genotype_bits(slice.data() + (s - s0) * row, k), fs.missing_code);
        }
    }
    // Comes after the last read, so that it covers all of them. A failure here finds codes already
    // filled, so the array counts only if the call returned TESQA_OK.
    fs.bed->check_unchanged();
}

/* An ID in a message: FID and IID each quoted, so that a blank inside
 * either is seen for what it is. */
std::string shown_id(const std::string &id)
{
    // Splits at the first tab: F1<TAB>I1 is shown as 'F1' 'I1', and an ID without a tab as one
    // quoted string.
    const size_t tab = id.find('\t');
    if (tab == std::string::npos)
        return "'" + id + "'";
    return "'" + id.substr(0, tab) + "' '" + id.substr(tab + 1) + "'";
}

/* IDs a writer takes: what a reader of the format can read back. */
void check_writer_ids(const std::vector<std::string> &ids, bool pairs, const char *which)
{
    // Whole strings are compared, so F1<TAB>I1 and F2<TAB>I1 are two different IDs. Rows and
    // columns are checked in separate calls, so one ID may stand in both lists.
    std::unordered_set<std::string> seen;
    for (size_t k = 0; k < ids.size(); ++k) {
        const std::string &id = ids[k];
        // Positions in messages count from 1.
        const std::string at = std::string(which) + " ID " + std::to_string(k + 1);
        if (id.empty())
            invalid(at + ": empty");
        const std::string wrong = check_id_text(id);
        if (!wrong.empty())
            invalid(at + ": " + wrong);
        const size_t tab = id.find('\t');
        // Exactly one tab with text on both sides is wanted: A<TAB>B passes, while a leading tab,
        // a trailing tab, a second tab or none at all is refused.
        if (pairs && (tab == std::string::npos || tab == 0 || tab + 1 == id.size() ||
                      id.find('\t', tab + 1) != std::string::npos))
            invalid(at + " " + shown_id(id) + " is not FID<TAB>IID");
        if (!pairs && tab != std::string::npos)
            invalid(at + " " + shown_id(id) + " holds a tab (give FID<TAB>IID pairs as such)");
        if (id.find(' ') != std::string::npos)
            invalid(at + " " + shown_id(id) + " holds a space, which the formats' readers take for a separator");
        // insert reports false in second when the ID was there already, so the later of two equal
        // IDs is the one named.
        if (!seen.insert(id).second)
            invalid(at + " " + shown_id(id) + " is given twice");
    }
}

} // namespace

extern "C" {

// Zero is the default of all the members but two: size, which copy_options requires, and
// missing_code.
TESQA_MATRIX_API void tesqa_fileset_options_init(tesqa_fileset_options *o)
{
    if (!o)
        return;
    memset(o, 0, sizeof *o);
    o->size = sizeof *o;
    o->missing_code = -9;
}

TESQA_MATRIX_API void tesqa_selection_init(tesqa_selection *s)
{
    if (!s)
        return;
    memset(s, 0, sizeof *s);
    s->size = sizeof *s;
}

// Checks the options, opens the files and, unless defer is set, loads them at once. The handle
// reaches the caller only at the very end; until then *fileset is null, so closing it after a
// failure does nothing.
TESQA_MATRIX_API int tesqa_fileset_open(tesqa_fileset **fileset, const char *bfile, const char *text,
                                        const tesqa_fileset_options *options, tesqa_error *error)
{
    return guarded(error, [&] {
        need(fileset, "fileset");
        *fileset = nullptr;
        tesqa_fileset_options o;
        if (options) {
            o = copy_options(options, "fileset options");
        } else {
            // Null options get the real defaults here, since copy_options would give zeros and so
            // a missing_code of 0.
            tesqa_fileset_options_init(&o);
        }
        // An empty string counts as not given. The comparison after this then refuses both
        // mistakes at once, two sources and none.
        const bool have_bfile = bfile && *bfile, have_text = text && *text;
        if (have_bfile == have_text)
            throw usage("give exactly one of --bfile PREFIX and --text FILE");
        if (have_text && (o.extract || o.exclude))
            throw usage("--extract/--exclude need --bfile: a text matrix has no SNP IDs");
        if ((o.rows != nullptr) != (o.cols != nullptr))
            throw usage("--rows and --cols go together");
        FilesetOptions fo;
        fo.id_column = o.id_column != 0;
        fo.missing_code = o.missing_code;
        // Pairs each C string with the member it goes to. A null pointer is skipped, because it
        // must not be assigned as a string; that member stays as FilesetOptions made it.
        for (auto f : {std::make_pair(o.keep, &fo.keep), std::make_pair(o.remove, &fo.remove),
                       std::make_pair(o.extract, &fo.extract), std::make_pair(o.exclude, &fo.exclude),
                       std::make_pair(o.rows, &fo.rows), std::make_pair(o.cols, &fo.cols)})
            if (f.first)
                *f.second = f.first;
        const int workers = tesqa_matrix::resolve_threads(o.threads);
        // Owned here until release(), so that a throw while opening or loading frees what was
        // opened so far.
        std::unique_ptr<tesqa_fileset> fs(new tesqa_fileset);
        open_fileset(*fs, have_bfile ? bfile : "", have_text ? text : "", fo, workers, o.memory);
        // With defer the loading is left to the first call that needs it (the count, ID, index and
        // code calls each ask for it), and warnings are not passed on here.
        if (!o.defer) {
            load_fileset(*fs);
            const tesqa_matrix::Feedback f{o.message, o.message_context};
            for (const std::string &w : fs->warnings)
                f.warn(w);
            // Cleared once passed on, so that a later look at the list does not report them a
            // second time.
            fs->warnings.clear();
        }
        *fileset = fs.release();
    });
}

// Ends every pointer handed out from this handle: IDs, SNP names, alleles and paths. A null handle
// is accepted.
TESQA_MATRIX_API void tesqa_fileset_close(tesqa_fileset *fileset) { delete fileset; }

TESQA_MATRIX_API int tesqa_fileset_select(tesqa_fileset *fileset, const tesqa_selection *selection,
                                          tesqa_error *error)
{
    return guarded(error, [&] {
        need(fileset, "fileset");
        need(selection, "selection");
        const tesqa_selection s = copy_options(selection, "selection");
        // A table held from an earlier tesqa_fileset_table call was read for the rows selected
        // until now. It is dropped before the new selection is tried, so it is gone even when that
        // fails.
        fileset->table = tesqa_fileset::Table();
        select_by_index(*fileset, s);
    });
}

// The size of the array that the ID and index calls fill for the same `what`, or a yes/no
// property. It has no error argument, so a null handle, a failed load and an unknown `what` all
// come back as -1.
TESQA_MATRIX_API int64_t tesqa_fileset_count(const tesqa_fileset *fileset, int what)
{
    if (!fileset)
        return -1;
    // The const is for the caller only: a deferred fileset is loaded by the first question, so
    // even this call may write to the handle.
    tesqa_fileset *fs = const_cast<tesqa_fileset *>(fileset);
    if (guarded(nullptr, [&] { load_fileset(*fs); }) != TESQA_OK)
        return -1;
    switch (what) {
    case TESQA_FILE_INDIVIDUALS: return static_cast<int64_t>(fs->file_ids.size());
    case TESQA_KEPT: return static_cast<int64_t>(fs->chosen.kept.size());
    case TESQA_ROWS: return fs->rows;
    case TESQA_COLS: return fs->cols;
    case TESQA_FILE_LOCI: return fs->file_loci;
    case TESQA_LOCI: return fs->all_loci ? fs->file_loci : static_cast<int64_t>(fs->loci.size());
    // The columns begin at col_begin in chosen.source. At 0 they begin where the rows do, which is
    // how a symmetric matrix is told from a rectangular one.
    case TESQA_SYMMETRIC: return fs->col_begin == 0;
    // Only a .bed fileset has its individuals named by FID and IID pairs; a text matrix gives 0.
    case TESQA_ID_PAIRS: return fs->bed != nullptr;
    default: return -1;
    }
}

TESQA_MATRIX_API int tesqa_fileset_ids(const tesqa_fileset *fileset, int which, const char **ids, tesqa_error *error)
{
    return guarded(error, [&] {
        need(fileset, "fileset");
        need(ids, "ids");
        tesqa_fileset &fs = *const_cast<tesqa_fileset *>(fileset);
        load_fileset(fs);
        // The kept individuals are given as pointers straight into file_ids: with kept = {0, 3},
        // ids[0] and ids[1] are the file's first and fourth IDs.
        if (which == TESQA_KEPT) {
            for (size_t k = 0; k < fs.chosen.kept.size(); ++k)
                ids[k] = fs.file_ids[static_cast<size_t>(fs.chosen.kept[k])].c_str();
            return;
        }
        // Must come before views[which] is touched: id_list throws on an unknown which, and that
        // keeps the index in range.
        const std::vector<std::string> &list = id_list(fs, which);
        give_views(fs.views[which], list, ids);
    });
}

TESQA_MATRIX_API int tesqa_fileset_snps(tesqa_fileset *fileset, int which, const char **ids, tesqa_error *error)
{
    return guarded(error, [&] {
        need(fileset, "fileset");
        need(ids, "ids");
        if (which != TESQA_FILE_LOCI && which != TESQA_LOCI)
            invalid("which: not TESQA_FILE_LOCI or TESQA_LOCI");
        Fileset &fs = *fileset;
        read_snps(fs);
        // Asking for the file's loci, or for the selected ones when all are selected, gives the
        // names in file order. Otherwise loci maps them: with loci = {2, 5}, ids[0] is snps[2] and
        // ids[1] is snps[5].
        const bool all = which == TESQA_FILE_LOCI || fs.all_loci;
        const int64_t n = all ? fs.file_loci : static_cast<int64_t>(fs.loci.size());
        for (int64_t s = 0; s < n; ++s)
            ids[s] = fs.snps[static_cast<size_t>(all ? s : fs.loci[static_cast<size_t>(s)])].c_str();
    });
}

TESQA_MATRIX_API int tesqa_fileset_alleles(tesqa_fileset *fileset, int which, const char **first, const char **second,
                                           tesqa_error *error)
{
    return guarded(error, [&] {
        need(fileset, "fileset");
        need(first, "first");
        need(second, "second");
        if (which != TESQA_FILE_LOCI && which != TESQA_LOCI)
            invalid("which: not TESQA_FILE_LOCI or TESQA_LOCI");
        Fileset &fs = *fileset;
        /* The .bim checked whole first, by the reading of its IDs. */
        read_snps(fs);
        // Read once and then kept in the handle, so the pointers given out earlier stay good over
        // later calls. An empty .bim has nothing to read.
        if (fs.alleles.empty() && fs.file_loci > 0) {
            // The IDs were read through this same descriptor, so it is set back to the start of
            // the file first.
            if (lseek(fs.bim->fd, 0, SEEK_SET) != 0)
                throw system_error(fs.bim->path, "cannot read again");
            // LineReader asks for a hasher; no digest is taken from this one.
            Hasher unused(false);
            LineReader reader(*fs.bim, size_t(1) << 20, unused);
            std::vector<std::string> alleles;
            alleles.reserve(static_cast<size_t>(2 * fs.file_loci));
            std::string_view line;
            while (reader.next(line)) {
                std::string_view a, b;
                // Fields count from 0, so 4 and 5 are the fifth and sixth columns of the .bim, its
                // two alleles.
                const size_t fields = split_fields(line, [&](size_t k, std::string_view f, size_t) {
                    if (k == 4)
                        a = f;
                    else if (k == 5)
                        b = f;
                });
                if (fields == 0)
                    continue;
                // Blank lines are passed over, but a line short of its alleles did not get through
                // the first reading, so the file must differ from what was read then.
                if (fields < 6)
                    throw Failure(fs.bim->path + ": changed while it was being read");
                // a and b are views into the reader's current line and do not outlive the next
                // one, hence the copies.
                alleles.emplace_back(a);
                alleles.emplace_back(b);
            }
            // Two strings per locus, so 3 loci must give 6. The indexing below relies on this
            // count, also when the file has grown or shrunk between the readings.
            if (static_cast<int64_t>(alleles.size()) != 2 * fs.file_loci)
                throw Failure(fs.bim->path + ": changed while it was being read");
            // Stored only when complete: a throw on the way leaves fs.alleles empty, and the next
            // call reads afresh.
            fs.alleles = std::move(alleles);
        }
        const bool all = which == TESQA_FILE_LOCI || fs.all_loci;
        const int64_t n = all ? fs.file_loci : static_cast<int64_t>(fs.loci.size());
        for (int64_t s = 0; s < n; ++s) {
            // The two alleles of file locus k lie at 2k and 2k + 1: for locus 5, entries 10 and
            // 11.
            const size_t at = 2 * static_cast<size_t>(all ? s : fs.loci[static_cast<size_t>(s)]);
            first[s] = fs.alleles[at].c_str();
            second[s] = fs.alleles[at + 1].c_str();
        }
    });
}

// Gives the value columns' names from a table's header, joined by tabs. A table without a header
// is no error: the call succeeds with an empty string and a count of 0.
TESQA_MATRIX_API int tesqa_table_names(const char *path, char *names, size_t size, int64_t *count,
                                       tesqa_error *error)
{
    return guarded(error, [&] {
        need(path, "path");
        need(names, "names");
        need(count, "count");
        if (size == 0)
            invalid("size: 0");
        // Set before the file is opened, so the early return for a missing header already has its
        // answer in place.
        names[0] = 0;
        *count = 0;
        Sources sources;
        const InputFile &file = sources.open(path);
        if (!S_ISREG(file.st.st_mode))
            throw Failure(file.path + ": not a regular file (its header is read before its values)");
        Hasher unused(false);
        LineReader reader(file, size_t(1) << 20, unused);
        std::string_view line;
        std::vector<std::string_view> fields;
        // Stops at the first line that is not blank. The fields are views into that line and stay
        // good after the loop, because the reader is not moved on again.
        while (reader.next(line)) {
            fields.clear();
            split_fields(line, [&](size_t, std::string_view f, size_t) { fields.push_back(f); });
            if (!fields.empty())
                break;
        }
        // Only a first field of exactly FID or #FID makes the line a header; the second field is
        // not looked at.
        if (fields.empty() || (fields[0] != "FID" && fields[0] != "#FID"))
            return;
        std::string joined;
        // The first two fields name the individual and are left out: a header FID IID age sex
        // gives age<TAB>sex and a count of 2.
        for (size_t k = 2; k < fields.size(); ++k)
            joined += (k > 2 ? "\t" : "") + std::string(fields[k]);
        // Equal is too long as well, since the closing zero needs a byte: the 7 bytes of
        // age<TAB>sex need a size of 8. Nothing is cut short to fit.
        if (joined.size() >= size)
            throw Failure(file.path + ": its header is longer than " + std::to_string(size - 1) + " bytes",
                          TESQA_EINVAL);
        memcpy(names, joined.c_str(), joined.size() + 1);
        *count = fields.size() > 2 ? static_cast<int64_t>(fields.size() - 2) : 0;
    });
}

TESQA_MATRIX_API int tesqa_sha256(const void *data, size_t bytes, unsigned char digest[32])
{
    // Without an error argument only the status tells of a failure. Null data is accepted with 0
    // bytes, and the digest is then that of empty input.
    return guarded(nullptr, [&] {
        if (bytes > 0)
            need(data, "data");
        need(digest, "digest");
        Hasher h;
        if (bytes > 0)
            h.update(data, bytes);
        const Digest d = h.digest();
        memcpy(digest, d.data(), d.size());
    });
}

TESQA_MATRIX_API int tesqa_ids_table(const char *const *ids, int64_t n, const char *path, int64_t columns,
                                     double *values, int64_t *ncolumns, int64_t *unmatched, tesqa_error *error)
{
    return guarded(error, [&] {
        if (n < 0 || (n > 0 && !ids))
            invalid("ids: null, or a negative count");
        need(path, "path");
        if (columns < 0)
            invalid("columns: negative");
        /* A fileset of these individuals alone, read already: the table's
         * reading is the fileset's own. */
        Fileset fs;
        // There are no files behind this fileset, so it is marked as loaded and given just the
        // rows, columns and row IDs.
        fs.loaded = true;
        fs.rows = fs.cols = n;
        for (int64_t i = 0; i < n; ++i) {
            need(ids[i], "ids[i]");
            fs.row_ids.emplace_back(ids[i]);
        }
        std::vector<double> v;
        int64_t c = 0, u = 0;
        // With values null no vector is passed: the call then reports the number of columns and of
        // unmatched individuals without giving out values.
        read_fileset_table(fs, path, columns, values ? &v : nullptr, c, u);
        // Copied only after the whole table was read, so a table that fails leaves the caller's
        // array untouched.
        if (values)
            std::copy(v.begin(), v.end(), values);
        if (ncolumns)
            *ncolumns = c;
        if (unmatched)
            *unmatched = u;
    });
}

// Does not load a deferred fileset, unlike the count and ID calls. The string belongs to the
// handle. A text matrix is one file, so both questions get the same path.
TESQA_MATRIX_API const char *tesqa_fileset_path(const tesqa_fileset *fileset, int which)
{
    if (!fileset || (which != TESQA_FILE_INDIVIDUALS && which != TESQA_FILE_LOCI))
        return nullptr;
    if (fileset->text)
        return fileset->text->path.c_str();
    return (which == TESQA_FILE_INDIVIDUALS ? fileset->fam : fileset->bim)->path.c_str();
}

TESQA_MATRIX_API int tesqa_fileset_indices(const tesqa_fileset *fileset, int which, int64_t *indices,
                                           tesqa_error *error)
{
    return guarded(error, [&] {
        need(fileset, "fileset");
        need(indices, "indices");
        Fileset &fs = *const_cast<tesqa_fileset *>(fileset);
        load_fileset(fs);
        const std::vector<int64_t> &source = fs.chosen.source;
        switch (which) {
        case TESQA_KEPT:
            std::copy(fs.chosen.kept.begin(), fs.chosen.kept.end(), indices);
            break;
        case TESQA_ROWS:
            // source lists the rows first and the columns from col_begin on. With source = {7, 1,
            // 4, 9, 2}, 2 rows, col_begin 2 and 3 columns, the rows are 7, 1 and the columns 4, 9,
            // 2; a col_begin of 0 takes the columns from the rows' own start.
            std::copy(source.begin(), source.begin() + fs.rows, indices);
            break;
        case TESQA_COLS:
            std::copy(source.begin() + fs.col_begin, source.begin() + fs.col_begin + fs.cols, indices);
            break;
        case TESQA_LOCI:
            // Selected loci as positions in the file, from 0.
            for (int64_t s = 0; s < tesqa_fileset_count(fileset, TESQA_LOCI); ++s)
                indices[s] = fs.all_loci ? s : fs.loci[static_cast<size_t>(s)];
            break;
        default:
            invalid("which: not TESQA_KEPT, TESQA_ROWS, TESQA_COLS or TESQA_LOCI");
        }
    });
}

TESQA_MATRIX_API int tesqa_fileset_codes(tesqa_fileset *fileset, int32_t *codes, int64_t individual_stride,
                                         int64_t locus_stride, tesqa_error *error)
{
    return guarded(error, [&] {
        need(fileset, "fileset");
        // Comes before the check of codes, because the numbers of rows and loci are known only
        // once the fileset is loaded.
        load_fileset(*fileset);
        if (individual_stride < 0 || locus_stride < 0)
            invalid("a negative stride");
        // A null array is accepted when there is nothing to write.
        if (fileset->rows > 0 && tesqa_fileset_count(fileset, TESQA_LOCI) > 0)
            need(codes, "codes");
        fileset_codes(*fileset, codes, individual_stride, locus_stride);
    });
}

// Meant to be called twice: first with values null, to learn ncolumns, and then with an array of
// the right size. The first call keeps what it read in the handle, so the second need not read the
// file again.
TESQA_MATRIX_API int tesqa_fileset_table(tesqa_fileset *fileset, const char *path, int64_t columns, double *values,
                                         int64_t *ncolumns, int64_t *unmatched, tesqa_error *error)
{
    return guarded(error, [&] {
        need(fileset, "fileset");
        if (columns < 0)
            invalid("columns: negative");
        /* Taken by this call, whatever it asks. */
        tesqa_fileset::Table held = std::move(fileset->table);
        // Moving empties the vector but merely copies plain members such as the held flag; without
        // this reset the handle would go on claiming a table whose values are gone.
        fileset->table = tesqa_fileset::Table();
        const std::string name = path ? path : "";
        std::vector<double> v;
        int64_t c = 0, u = 0;
        // The second call may repeat the columns it asked for at first or give the number it was
        // told: after asking for 0 and being told 3, both 0 and 3 match. Another path, or another
        // number, reads the file anew.
        if (values && held.held && held.path == name && (columns == held.columns || columns == held.ncolumns)) {
            v.swap(held.values);
            c = held.ncolumns;
            u = held.unmatched;
        } else {
            // The values are read even when the caller passed no array, since they are what gets
            // held for the next call.
            read_fileset_table(*fileset, name, columns, &v, c, u);
        }
        // Once the values are handed over nothing is held, so a third call reads the file again.
        if (values)
            std::copy(v.begin(), v.end(), values);
        else
            fileset->table = tesqa_fileset::Table{true, name, columns, c, u, std::move(v)};
        if (ncolumns)
            *ncolumns = c;
        if (unmatched)
            *unmatched = u;
    });
}

TESQA_MATRIX_API int tesqa_format_number_of(const char *name)
{
    Format f;
    // The null test comes first, so parse_format is not given a null name. Both a null and an
    // unknown name yield -1.
    return name && parse_format(name, f) ? static_cast<int>(f) : -1;
}

TESQA_MATRIX_API const char *tesqa_format_name(int format)
{
    // The range is checked before the cast, so format_name sees only numbers of the enumeration;
    // others give null.
    return format >= TESQA_FORMAT_BIN && format <= TESQA_FORMAT_REL ? format_name(static_cast<Format>(format))
                                                                    : nullptr;
}

TESQA_MATRIX_API int tesqa_reader_open(tesqa_reader **reader, const char *path, int format, const char *ids,
                                       tesqa_error *error)
{
    return guarded(error, [&] {
        need(reader, "reader");
        *reader = nullptr;
        need(path, "path");
        // -1 is let through to Reader::open, which then goes by the file's name.
        if (format < -1 || format > TESQA_FORMAT_REL)
            invalid("format: not a format of tesqa_files.h (or -1, from the name)");
        // Owned here while it opens, so a file that cannot be read leaves no handle behind and
        // *reader stays null.
        std::unique_ptr<tesqa_reader> r(new tesqa_reader);
        r->open(path, format, ids ? ids : "");
        *reader = r.release();
    });
}

TESQA_MATRIX_API void tesqa_reader_close(tesqa_reader *reader) { delete reader; }

TESQA_MATRIX_API int tesqa_reader_shape(const tesqa_reader *reader, int64_t *rows, int64_t *cols, int *id_pairs,
                                        int *pair_loci, int *format)
{
    if (!reader)
        return TESQA_EINVAL;
    // Each output may be null when the caller has no use for it.
    if (rows)
        *rows = reader->rows;
    if (cols)
        *cols = reader->cols;
    if (id_pairs)
        *id_pairs = reader->id_pairs;
    // Says only whether the file comes with locus counts; tesqa_reader_read gives them.
    if (pair_loci)
        *pair_loci = reader->loci != nullptr;
    if (format)
        *format = reader->format;
    return TESQA_OK;
}

TESQA_MATRIX_API int tesqa_reader_ids(const tesqa_reader *reader, int which, const char **ids, tesqa_error *error)
{
    return guarded(error, [&] {
        need(reader, "reader");
        need(ids, "ids");
        if (which != TESQA_ROWS && which != TESQA_COLS)
            invalid("which: not TESQA_ROWS or TESQA_COLS");
        tesqa_reader &r = *const_cast<tesqa_reader *>(reader);
        const std::vector<std::string> &list = which == TESQA_ROWS ? r.row_ids : r.col_ids;
        const int64_t n = which == TESQA_ROWS ? r.rows : r.cols;
        // A matrix without IDs succeeds with null pointers, n of them, so the caller must test for
        // null before using one as a string.
        if (list.empty()) {
            std::fill(ids, ids + n, nullptr);
            return;
        }
        // Rows use views[0] and columns views[1], so asking for one does not disturb the list kept
        // for the other.
        give_views(r.views[which == TESQA_COLS], list, ids);
    });
}

TESQA_MATRIX_API int tesqa_reader_read(tesqa_reader *reader, double *values, int64_t stride, double *pair_loci,
                                       tesqa_error *error)
{
    return guarded(error, [&] {
        need(reader, "reader");
        if (reader->rows > 0 && reader->cols > 0)
            need(values, "values");
        // Rows start stride entries apart; with a stride below the number of columns each would
        // overwrite the end of the one before.
        if (stride < reader->cols)
            invalid("stride: narrower than the matrix");
        reader->read(values, stride, pair_loci);
    });
}

// Defaults to a symmetric matrix of doubles in the binary format. rows and cols stay 0 and the IDs
// null until the caller sets them.
TESQA_MATRIX_API void tesqa_writer_options_init(tesqa_writer_options *o)
{
    if (!o)
        return;
    memset(o, 0, sizeof *o);
    o->size = sizeof *o;
    o->format = TESQA_FORMAT_BIN;
    o->precision = TESQA_DOUBLE;
    o->symmetric = 1;
}

TESQA_MATRIX_API int tesqa_writer_open(tesqa_writer **writer, const char *out, const tesqa_writer_options *options,
                                       tesqa_error *error)
{
    return guarded(error, [&] {
        need(writer, "writer");
        *writer = nullptr;
        need(out, "out");
        // Options are required here, unlike in tesqa_fileset_open, because the matrix's shape
        // comes from them.
        need(options, "options");
        const tesqa_writer_options o = copy_options(options, "writer options");
        if (o.format < TESQA_FORMAT_BIN || o.format > TESQA_FORMAT_REL ||
            (o.precision != TESQA_DOUBLE && o.precision != TESQA_SINGLE))
            invalid("format or precision: not one of tesqa_files.h");
        if (o.rows < 0 || o.cols < 0 || (o.symmetric && o.rows != o.cols))
            invalid("rows and cols: negative, or a symmetric matrix that is not square");
        const Format format = static_cast<Format>(o.format);
        const Precision precision = o.precision == TESQA_SINGLE ? Precision::single : Precision::dbl;
        // This and the next two checks refuse what the format cannot hold before an output file is
        // created.
        if (precision == Precision::single && !has_single(format))
            throw usage(std::string("single precision: the ") + format_name(format) + " format has no float32 form");
        if (square_only(format) && !o.symmetric)
            throw usage(std::string("the ") + format_name(format) + " format holds a symmetric matrix only");
        if (square_only(format) && !o.row_ids)
            throw usage(std::string("the ") + format_name(format) + " format needs the individuals' IDs");
        std::unique_ptr<tesqa_writer> w(new tesqa_writer);
        // Without row IDs the loop ends at once and the list stays empty.
        for (int64_t k = 0; o.row_ids && k < o.rows; ++k) {
            need(o.row_ids[k], "an ID");
            w->row_ids.push_back(o.row_ids[k]);
        }
        const bool rectangular = !o.symmetric;
        if (rectangular && o.row_ids) {
            need(o.col_ids, "col_ids");
            for (int64_t k = 0; k < o.cols; ++k) {
                need(o.col_ids[k], "an ID");
                w->col_ids.push_back(o.col_ids[k]);
            }
        } else {
            // The columns of a symmetric matrix are its rows. A rectangular one without row IDs
            // comes here too and gets two empty lists, whatever col_ids holds.
            w->col_ids = w->row_ids;
        }
        check_writer_ids(w->row_ids, o.id_pairs != 0, "row");
        // For a symmetric matrix the column IDs are a copy of the rows' and have been checked
        // already.
        if (rectangular)
            check_writer_ids(w->col_ids, o.id_pairs != 0, "column");
        w->files.reset(new MatrixFiles(out, format, precision, rectangular, o.row_ids != nullptr));
        // All the files are checked before the first is created, so a clash found in the last one
        // leaves none of them begun.
        check_outputs(Sources(), w->files->all());
        for (Output *f : w->files->all())
            f->create();
        MatrixContents &m = w->contents;
        m.rows = o.rows;
        m.cols = m.stride = o.cols;
        // Pointers into the handle itself. They outlast this call because release() hands over the
        // same object without moving it.
        m.row_ids = &w->row_ids;
        m.col_ids = &w->col_ids;
        m.id_pairs = o.id_pairs != 0;
        m.loci_used = o.loci_used;
        // Comes last because MatrixWriter keeps its own copy of the contents: what is set in m
        // after this would not reach it. Text is formatted by one worker.
        w->writer.reset(new MatrixWriter(*w->files, m, 1));
        *writer = w.release();
    });
}

TESQA_MATRIX_API int tesqa_writer_rows(tesqa_writer *writer, const double *values, int64_t r0, int64_t r1,
                                       int64_t stride, const double *pair_loci, tesqa_error *error)
{
    return guarded(error, [&] {
        need(writer, "writer");
        // Rows come in order without gaps or repeats: for 5 rows, 0 to 2 and then 2 to 5. An empty
        // run with r0 equal to r1 is accepted and changes nothing in next.
        if (writer->finished || r0 != writer->next || r1 < r0 || r1 > writer->contents.rows)
            invalid("rows: out of order (each row once, from the first)");
        if (r1 > r0)
            need(values, "values");
        if (stride < writer->contents.cols)
            invalid("stride: narrower than the matrix");
        std::vector<float> loci;
        if (pair_loci) {
            if (writer->files->format != Format::grm)
                invalid("pair_loci: only GCTA's format has them");
            // Packs the counts, given in rows of stride, into the triangle that MatrixWriter
            // expects, diagonal included. Row i adds i + 1 values, so rows 2 and 3 add 3 + 4 = 7.
            for (int64_t i = r0; i < r1; ++i)
                for (int64_t j = 0; j <= i; ++j)
                    loci.push_back(static_cast<float>(pair_loci[(i - r0) * stride + j]));
        }
        writer->writer->rows(values, r0, r1, stride, pair_loci ? loci.data() : nullptr);
        // Moves on only after the rows were written; a throw leaves next where it was.
        writer->next = r1;
    });
}

TESQA_MATRIX_API int tesqa_writer_finish(tesqa_writer *writer, tesqa_error *error)
{
    return guarded(error, [&] {
        need(writer, "writer");
        // The count of rows must be complete, so a matrix of 0 rows can be finished right after it
        // is opened.
        if (writer->finished || writer->next != writer->contents.rows)
            invalid("finish: before the last row, or twice");
        writer->writer->finish();
        writer->finished = true;
    });
}

TESQA_MATRIX_API int tesqa_publish(tesqa_writer *const *writers, int count, tesqa_error *error)
{
    return guarded(error, [&] {
        if (count < 0 || (count > 0 && !writers))
            invalid("writers: null, or a negative count");
        std::vector<Output *> all;
        // Gathers the files of all the writers for one publish call. A writer not finished is
        // found in this loop, before any file has been published.
        for (int k = 0; k < count; ++k) {
            need(writers[k], "a writer");
            if (!writers[k]->finished)
                invalid("publish: a writer not finished");
            for (Output *o : writers[k]->files->all())
                all.push_back(o);
        }
        publish(all);
    });
}

TESQA_MATRIX_API void tesqa_writer_close(tesqa_writer *writer) { delete writer; }

TESQA_MATRIX_API int tesqa_output_open(tesqa_output **output, const char *const *paths, int count,
                                       const tesqa_fileset *fileset, const char *const *inputs, int ninputs,
                                       tesqa_error *error)
{
    return guarded(error, [&] {
        need(output, "output");
        *output = nullptr;
        if (count < 1 || !paths || ninputs < 0 || (ninputs > 0 && !inputs))
            invalid("paths or inputs: null, or a count out of range");
        std::unique_ptr<tesqa_output> o(new tesqa_output);
        std::vector<Output *> all;
        for (int k = 0; k < count; ++k) {
            need(paths[k], "a path");
            o->files.emplace_back(new Output(paths[k]));
            all.push_back(o->files.back().get());
        }
        // A named object, so that both branches of the conditional below are const lvalues of one
        // type and no Sources is copied.
        const Sources none;
        check_outputs(fileset ? fileset->sources : none, all);
        /* The other inputs by what they are, not by name: a link or another
         * spelling of an input is that input. */
        for (int k = 0; k < ninputs; ++k) {
            struct stat st;
            // An input that is null or cannot be looked up is passed over here: there is no file
            // to compare the outputs with.
            if (!inputs[k] || stat(inputs[k], &st) != 0)
                continue;
            for (const Output *f : all)
                if (f->same_file(st))
                    throw Failure(f->path() + ": is the input " + inputs[k] + " (the same file); choose another --out");
        }
        // Creating waits until every path has passed the checks against the inputs, so that no
        // input is touched by a wrong output name.
        for (Output *f : all)
            f->create();
        *output = o.release();
    });
}

TESQA_MATRIX_API int tesqa_output_write(tesqa_output *output, int k, const void *data, size_t bytes,
                                        tesqa_error *error)
{
    return guarded(error, [&] {
        need(output, "output");
        // k counts from 0 in the order of the paths given to tesqa_output_open. Nothing more is
        // taken once the output is finished.
        if (output->finished || k < 0 || k >= static_cast<int>(output->files.size()))
            invalid("output: no such file, or finished already");
        // Null data is accepted for a write of 0 bytes.
        if (bytes)
            need(data, "data");
        output->files[static_cast<size_t>(k)]->write(data, bytes);
    });
}

TESQA_MATRIX_API int tesqa_output_finish(tesqa_output *output, tesqa_error *error)
{
    return guarded(error, [&] {
        need(output, "output");
        if (output->finished)
            invalid("output: finished twice");
        for (auto &f : output->files)
            f->finish();
        // Set only after each file was finished; if one throws, the output counts as unfinished
        // and tesqa_output_publish refuses it.
        output->finished = true;
    });
}

TESQA_MATRIX_API int tesqa_output_publish(tesqa_output *output, tesqa_error *error)
{
    return guarded(error, [&] {
        need(output, "output");
        if (!output->finished)
            invalid("publish: the output is not finished");
        // The files go to publish in one call, as a set, and not one by one.
        std::vector<Output *> all;
        for (auto &f : output->files)
            all.push_back(f.get());
        publish(all);
    });
}

TESQA_MATRIX_API void tesqa_output_close(tesqa_output *output) { delete output; }

TESQA_MATRIX_API void tesqa_remove_temporaries_on_signals(void) { remove_temporaries_on_signals(); }

TESQA_MATRIX_API int tesqa_pieces_check(const char *const *paths, int npaths, tesqa_message_fn message,
                                        void *message_context, int64_t *bad, tesqa_error *error)
{
    return guarded(error, [&] {
        if (npaths < 1)
            invalid("paths: no pieces given");
        need(paths, "paths");
        std::vector<std::string> names;
        for (int k = 0; k < npaths; ++k) {
            need(paths[k], "paths[k]");
            names.emplace_back(paths[k]);
        }
        // Each line about a piece is passed to the caller as a warning while the check runs.
        // Without a message function the lines are still counted.
        const int64_t lines = report_pieces(names, [&](const std::string &line) {
            if (message)
                message(message_context, TESQA_WARNING, line.c_str());
        });
        // Stored before the throw below, so the caller gets the number of bad pieces together with
        // the failure status.
        if (bad)
            *bad = lines;
        if (lines)
            throw Failure(std::to_string(lines) + (lines == 1 ? " piece" : " pieces") + " cannot be joined");
    });
}

TESQA_MATRIX_API int tesqa_request_check(const tesqa_request *request, int rectangular, tesqa_error *error)
{
    return guarded(error, [&] {
        need(request, "request");
        tesqa_request r;
        // The same reading of shorter structs as in copy_options, but a null request is refused
        // and r.size keeps what the caller gave.
        memset(&r, 0, sizeof r);
        if (request->size < sizeof(size_t))
            invalid("request: its size field not set (tesqa_request_init)");
        memcpy(&r, request, std::min(request->size, sizeof r));
        check_request(r, rectangular != 0);
    });
}

} // extern "C"
