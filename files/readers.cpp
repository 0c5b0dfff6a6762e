/* Matrix files read back, in every format the runs write: the size or the
 * lines checked against the IDs beside them before any value is read,
 * numbers by the one decimal syntax, and every fault named by its file
 * (and line and column). */
#include "readers.h"

#include <math.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "lines.h"

namespace tesqa_files {
namespace {

// The length test comes first because s.size() - n is unsigned: for a name shorter than the tail
// it would wrap round and compare would throw.
bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Cuts by length alone and does not look at what it removes, so a caller must have seen ends_with
// succeed for the same tail.
std::string strip(const std::string &s, const char *tail) { return s.substr(0, s.size() - strlen(tail)); }

// A failed stat counts as absent whatever the reason, a directory that may not be searched
// included. A directory or device of that name counts as present.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* An ID file: one ID a line (FILE.id, as the runs write it: FID<TAB>IID
 * or the ID alone), or PLINK's and GCTA's columns (FID IID, under a header
 * #FID IID [SID ...] or #IID [SID ...] in a .rel.id). */
enum class IdKind { lines, gcta, plink2 };

// Appends to ids, in file order, and sets pairs to whether each entry is FID<TAB>IID. Both ways
// through the loop store that same form, so IDs from a run's own files and from PLINK's or GCTA's
// can be compared as strings.
void read_id_file(const std::string &path, IdKind kind, std::vector<std::string> &ids, bool &pairs)
{
    Sources sources;
    const InputFile &file = sources.open(path);
    Hasher unused(false);
    LineReader reader(file, size_t(1) << 20, unused);
    std::string_view line;
    /* PLINK 2's header names the columns; otherwise FID and IID. */
    int fid = 0, iid = 1, columns = 2;
    bool first = true;
    pairs = kind != IdKind::lines;
    // -1 until the first line has been read, which then fixes the number of tabs for the rest.
    int tabs = -1;
    while (reader.next(line)) {
        const int64_t number = reader.number();
        if (kind == IdKind::lines) {
            if (line.empty())
                throw Failure(where(path, number, 1) + ": an empty line where an ID was expected");
            // One flag, pairs, describes the whole file, so the kinds may not mix: after F1<TAB>I1
            // (t = 1) a line I2 has t = 0 and is refused, as is a line with two tabs.
            const int t = static_cast<int>(std::count(line.begin(), line.end(), '\t'));
            if (t > 1 || (tabs >= 0 && t != tabs))
                throw Failure(where(path, number, 1) + ": '" + std::string(line) +
                              "' is neither one ID nor FID<TAB>IID like the lines before it");
            tabs = t;
            pairs = t == 1;
            ids.emplace_back(line);
            continue;
        }
        std::vector<std::string_view> f;
        split_fields(line, [&](size_t, std::string_view v, size_t) { f.push_back(v); });
        // Blank lines are passed over in the column formats, while the one-ID-a-line kind above
        // refuses them.
        if (f.empty())
            continue;
        // Just the first line that is not blank can be a header. A later line starting with # is
        // read as data, and so is a first one in a GCTA file.
        if (first && kind == IdKind::plink2 && f[0][0] == '#') {
            first = false;
            fid = iid = -1;
            // The header's width becomes the width asked of each line after it. With #FID IID SID,
            // fid is 0, iid 1 and columns 3; with #IID SID, fid stays -1, iid is 0 and columns 2.
            columns = static_cast<int>(f.size());
            for (int k = 0; k < columns; ++k) {
                std::string name(f[static_cast<size_t>(k)]);
                if (k == 0)
                    name = name.substr(1);
                if (name == "FID")
                    fid = k;
                else if (name == "IID")
                    iid = k;
            }
            // IID is required and FID optional, but FID must stand before it: #IID FID gives iid 0
            // and fid 1 and is refused.
            if (iid < 0 || (fid >= 0 && fid > iid))
                throw Failure(where(path, number, 1) + ": header '" + std::string(line) +
                              "', expected #FID IID or #IID (then other columns)");
            pairs = fid >= 0;
            continue;
        }
        first = false;
        // Without a header the width stays 2, so a file of bare IIDs is refused here unless a #IID
        // line announces it.
        if (static_cast<int>(f.size()) != columns)
            throw Failure(path + ": line " + std::to_string(number) + ": " + std::to_string(f.size()) +
                          (f.size() == 1 ? " field" : " fields") + ", expected " + std::to_string(columns) +
                          (kind == IdKind::gcta || fid >= 0 ? " (FID IID" : " (IID") + (columns > 2 ? " ...)" : ")"));
        // The columns are joined by a tab whatever separated them in the file; without a FID
        // column the IID stands alone.
        ids.push_back(fid >= 0 ? std::string(f[static_cast<size_t>(fid)]) + "\t" + std::string(f[static_cast<size_t>(iid)])
                               : std::string(f[static_cast<size_t>(iid)]));
    }
    // Also reached by a file that holds a header and nothing else. Callers rely on it: an empty
    // row_ids after opening means that no ID file was used.
    if (ids.empty())
        throw Failure(path + ": no IDs");
    check_ids(path, ids);
}

/* The values of a text matrix, line by line: N lines of N (square), or
 * with triangle, line i holding i + 1 (the lower triangle); rows x cols
 * when rows is known, else as many lines as there are, each as wide as the
 * first. */
struct TextShape {
    // -1 stands for not known yet. A caller may set cols beforehand to hold the first line to a
    // width; scan_text fills in what is left and sets rows at the end.
    int64_t rows = -1, cols = -1;
    bool triangle = false;
};

// Parses the file once from its current position and hands each number to value(row, column, v).
// Opening passes a callback that does nothing, to learn the shape and meet the faults early;
// Reader::read passes one that stores. want_rows is the number of IDs, or -1 when there are none.
template <class Value>
void scan_text(const InputFile &file, bool allow_triangle, int64_t want_rows, TextShape &shape, Value value)
{
    Hasher unused(false);
    LineReader reader(file, size_t(1) << 30, unused);
    std::string_view line;
    int64_t row = 0, first_line = 0;
    while (reader.next(line)) {
        const int64_t number = reader.number();
        int64_t count = 0;
        split_fields(line, [&](size_t, std::string_view f, size_t column) {
            double v;
            /* NA: the missing value as R's write.table writes it, and as the
             * phenotype tables take it. */
            if (f == "NA")
                v = NAN;
            else if (!tesqa_rules::parse_number(f, v))
                throw Failure(where(file.path, number, column) + ": '" + std::string(f) +
                              "' is not a number (decimal, NaN, NA, Inf or -Inf)");
            value(row, count, v);
            ++count;
        });
        // A blank line is no row: it leaves row alone, though the line numbers in messages still
        // count it.
        if (count == 0)
            continue;
        // The first line with values settles the layout. With 3 IDs and a triangle allowed, a
        // single value there means a triangle, so cols becomes 3 and the lines must hold 1, 2 and
        // 3 values. With one ID a single value is the whole matrix and counts as square.
        if (row == 0) {
            first_line = number;
            shape.triangle = allow_triangle && count == 1 && want_rows != 1;
            if (shape.cols < 0)
                shape.cols = shape.triangle ? want_rows : count;
        }
        const int64_t expect = shape.triangle ? row + 1 : shape.cols;
        if (count != expect)
            throw Failure(file.path + ": line " + std::to_string(number) + ": " + std::to_string(count) +
                          (count == 1 ? " value, but " : " values, but ") +
                          (shape.triangle ? "line " + std::to_string(row + 1) + " of a lower triangle holds " +
                                                std::to_string(expect)
                                          : "line " + std::to_string(first_line) + " has " + std::to_string(expect)));
        ++row;
        // Raised at the first surplus row, so the message can name its line; the test after the
        // loop is then left with files that have too few.
        if (want_rows >= 0 && row > want_rows)
            throw Failure(file.path + ": line " + std::to_string(number) + ": more rows than the " +
                          std::to_string(want_rows) + " IDs");
    }
    if (row == 0)
        throw Failure(file.path + ": no rows (an empty matrix)");
    if (want_rows >= 0 && row != want_rows)
        throw Failure(file.path + ": " + std::to_string(row) + " rows, but " + std::to_string(want_rows) + " IDs");
    if (shape.triangle && shape.cols < 0)
        shape.cols = row;
    shape.rows = row;
}

/* The .npy header's shape and element size; the data's offset. */
void read_npy_header(const InputFile &f, int64_t &rows, int64_t &cols, int &element, uint64_t &offset)
{
    unsigned char start[10];
    if (f.read_at(start, 10, 0) < 10 || memcmp(start, "\x93NUMPY", 6) != 0)
        throw Failure(f.path + ": not a NumPy .npy file");
    if (start[6] != 1 && start[6] != 2)
        throw Failure(f.path + ": .npy version " + std::to_string(start[6]) + " is not read");
    // The ten bytes are the magic (6), the version (2) and the low half of the length,
    // little-endian. Version 1 ends there: length bytes 118 and 0 put the header at 10 and the
    // data at 128. Version 2 has a four-byte length, so two more bytes are read and the header
    // starts at 12.
    size_t length = start[8] | (start[9] << 8), at = 10;
    if (start[6] == 2) {
        unsigned char more[2];
        if (f.read_at(more, 2, 10) < 2)
            throw Failure(f.path + ": truncated .npy header");
        length |= static_cast<size_t>(more[0]) << 16 | static_cast<size_t>(more[1]) << 24;
        at = 12;
    }
    std::string header(length, '\0');
    if (f.read_at(&header[0], length, at) < length)
        throw Failure(f.path + ": truncated .npy header");
    offset = at + length;
    // Gives the position just past the key, quotes and colon included, so each caller has only
    // blanks to skip before the value.
    auto find = [&](const char *key) {
        const size_t k = header.find(key);
        if (k == std::string::npos)
            throw Failure(f.path + ": .npy header without " + key);
        return k + strlen(key);
    };
    size_t d = find("'descr':");
    while (d < header.size() && header[d] == ' ')
        ++d;
    // Six characters take in both quotes and the separator after them, so '<f8', matches as a
    // whole while a big-endian '>f8', or a longer type name does not.
    const std::string descr = header.substr(d, 6);
    if (descr == "'<f8'," || descr == "'<f8' ")
        element = 8;
    else if (descr == "'<f4'," || descr == "'<f4' ")
        element = 4;
    else
        throw Failure(f.path + ": .npy of " + descr + "; only little-endian float64 and float32 are read");
    size_t o = find("'fortran_order':");
    while (o < header.size() && header[o] == ' ')
        ++o;
    // C order stores the matrix row after row, which is how Reader::read walks the file.
    if (header.compare(o, 5, "False") != 0)
        throw Failure(f.path + ": a Fortran-ordered .npy; only C order is read");
    size_t s = find("'shape':");
    while (s < header.size() && header[s] == ' ')
        ++s;
    const size_t close = header.find(')', s);
    if (header[s] != '(' || close == std::string::npos)
        throw Failure(f.path + ": .npy header with a malformed shape");
    std::vector<int64_t> dims;
    std::string inner = header.substr(s + 1, close - s - 1);
    size_t p = 0;
    // Takes runs of digits between blanks and commas and stops at anything else. From 3, 4 come
    // the dimensions 3 and 4; a vector's 5, gives just one and is refused by the count below.
    while (p < inner.size()) {
        while (p < inner.size() && (inner[p] == ' ' || inner[p] == ','))
            ++p;
        size_t e = p;
        while (e < inner.size() && inner[e] >= '0' && inner[e] <= '9')
            ++e;
        if (e == p)
            break;
        int64_t v;
        // The upper bound keeps each dimension under 2^59, so rows * cols * 8 stays under 2^121
        // and cannot overflow the 128-bit product that open_plain compares with the file size.
        if (!tesqa_rules::parse_integer(std::string_view(inner.data() + p, e - p), 0, INT64_MAX / 16, v))
            throw Failure(f.path + ": .npy header with a malformed shape");
        dims.push_back(v);
        p = e;
    }
    if (dims.size() != 2)
        throw Failure(f.path + ": a .npy of " + std::to_string(dims.size()) + " dimensions, not a matrix");
    rows = dims[0];
    cols = dims[1];
}

// The size must match exactly: missing bytes and trailing ones are refused alike. want has 128
// bits so that a product of large dimensions does not wrap to a size that happens to fit;
// std::to_string has no such overload, hence the worded limit in the message.
void check_size(const InputFile &f, unsigned __int128 want, const std::string &what)
{
    if (static_cast<unsigned __int128>(f.st.st_size) != want)
        throw Failure(f.path + ": " + std::to_string(static_cast<long long>(f.st.st_size)) + " bytes, but " + what +
                      " need " +
                      (want > static_cast<unsigned __int128>(INT64_MAX) ? std::string("more than 2^63")
                                                                         : std::to_string(static_cast<uint64_t>(want))));
}

} // namespace

// Settles the format, then one of three openers sets the shape, layout and element size that read
// depends on, so it must come before read. Use a Reader for one matrix: the IDs are appended to
// and the layout flags are not reset.
void Reader::open(const std::string &given, int format_given, const std::string &ids_path)
{
    format = format_given;
    const std::string &base = given;
    /* The format from the name, unless it is given. */
    if (format < 0) {
        // The last test lets a bare prefix name a GRM: run is taken as one when no file run exists
        // but run.grm.bin does. A name that matches none of the endings is read as a raw binary
        // matrix.
        if (ends_with(given, ".grm.bin") || ends_with(given, ".grm.N.bin") || ends_with(given, ".grm.id") ||
            ends_with(given, ".grm") || (!exists(given) && exists(given + ".grm.bin")))
            format = TESQA_FORMAT_GRM;
        else if (ends_with(given, ".rel.bin") || ends_with(given, ".rel.bin4"))
            format = TESQA_FORMAT_REL_BIN;
        else if (ends_with(given, ".rel") || ends_with(given, ".rel.id"))
            format = TESQA_FORMAT_REL;
        else if (ends_with(given, ".npy"))
            format = TESQA_FORMAT_NPY;
        else if (ends_with(given, ".tsv"))
            format = TESQA_FORMAT_TSV;
        else if (ends_with(given, ".txt"))
            format = TESQA_FORMAT_TEXT;
        else
            format = TESQA_FORMAT_BIN;
    }
    if (format == TESQA_FORMAT_GRM)
        open_grm(base, ids_path);
    else if (format == TESQA_FORMAT_REL || format == TESQA_FORMAT_REL_BIN)
        open_rel(base, ids_path);
    else
        open_plain(base, ids_path);
    // In a square matrix the columns are the same individuals as the rows. Without an ID file both
    // lists stay empty.
    if (!rectangular)
        col_ids = row_ids;
}

void Reader::open_grm(std::string base, const std::string &ids_path)
{
    // One ending at most is removed, so the prefix or the name of any file of the set leads to the
    // same three files.
    for (const char *tail : {".grm.N.bin", ".grm.bin", ".grm.id", ".grm"})
        if (ends_with(base, tail)) {
            base = strip(base, tail);
            break;
        }
    // The IDs are read first because .grm.bin has no header: their number is the only source of
    // the shape.
    read_id_file(ids_path.empty() ? base + ".grm.id" : ids_path, IdKind::gcta, row_ids, id_pairs);
    rows = cols = static_cast<int64_t>(row_ids.size());
    matrix = &sources.open(base + ".grm.bin");
    // Widened before multiplying. For 3 individuals this gives 6 pairs, so each binary file must
    // have 24 bytes.
    const unsigned __int128 pairs = static_cast<unsigned __int128>(rows) * (rows + 1) / 2;
    const std::string what = std::to_string(rows) + " individuals (" + base + ".grm.id) in float32";
    check_size(*matrix, 4 * pairs, what);
    // The locus counts are optional: without the file loci stays null and read leaves the caller's
    // pair_loci as it was.
    if (exists(base + ".grm.N.bin")) {
        loci = &sources.open(base + ".grm.N.bin");
        check_size(*loci, 4 * pairs, what);
    }
    // These two describe both binary files, as read decodes the matrix and the locus counts with
    // the same element size and layout.
    element = 4;
    triangle = true;
}

void Reader::open_rel(const std::string &base, const std::string &ids_path)
{
    std::string stem = base;
    for (const char *tail : {".rel.bin4", ".rel.bin", ".rel.id", ".rel"})
        if (ends_with(stem, tail)) {
            stem = strip(stem, tail);
            break;
        }
    read_id_file(ids_path.empty() ? stem + ".rel.id" : ids_path, IdKind::plink2, row_ids, id_pairs);
    rows = cols = static_cast<int64_t>(row_ids.size());
    if (format == TESQA_FORMAT_REL) {
        matrix = &sources.open(ends_with(base, ".rel") ? base : stem + ".rel");
        TextShape shape;
        // A full pass whose values are dropped: a bad number or an uneven line is reported before
        // a caller sets memory aside, and the first line tells whether this is a triangle. read
        // parses the file again.
        scan_text(*matrix, true, rows, shape, [](int64_t, int64_t, double) {});
        triangle = shape.triangle;
        return;
    }
    // When the ID file or the bare stem was given, the matrix is looked for under .rel.bin; a
    // .bin4 file has to be named itself.
    const std::string name = ends_with(base, ".rel.bin4") || ends_with(base, ".rel.bin") ? base : stem + ".rel.bin";
    matrix = &sources.open(name);
    element = ends_with(name, ".rel.bin4") ? 4 : 8;
    const unsigned __int128 size = static_cast<unsigned __int128>(matrix->st.st_size);
    auto square_of = [&](int e) { return static_cast<unsigned __int128>(rows) * rows * e; };
    // For 3 individuals a square takes 72 bytes in float64 or 36 in float32, and a lower triangle
    // 48 or 24, so the size alone tells the four layouts apart.
    auto lower_of = [&](int e) { return static_cast<unsigned __int128>(rows) * (rows + 1) / 2 * e; };
    /* plink2 --make-rel bin4 names its float32 matrix .rel.bin too: the
     * size tells, as no float64 layout has the size of a float32 one. */
    if (element == 8 && size != square_of(8) && size != lower_of(8) &&
        (size == square_of(4) || (rows > 1 && size == lower_of(4))))
        element = 4;
    const unsigned __int128 square = square_of(element);
    const unsigned __int128 lower = lower_of(element);
    // With one individual the square and the triangle are the same single value; it is called
    // square, as scan_text does for text.
    triangle = size == lower && rows > 1;
    if (!triangle)
        check_size(*matrix, square, std::to_string(rows) + " individuals (" + stem + ".rel.id), square or lower triangle,");
}

void Reader::open_plain(const std::string &base, const std::string &ids_path)
{
    matrix = &sources.open(base);
    /* IDs beside the matrix as the runs write them, when there. */
    std::string row_file = ids_path, col_file;
    // An ID file given by the caller stands for rows and columns both, so the matrix must then be
    // square. Otherwise .id is preferred, and the .row.id and .col.id files count only when both
    // are there.
    if (row_file.empty()) {
        if (exists(base + ".id"))
            row_file = base + ".id";
        else if (exists(base + ".row.id") && exists(base + ".col.id"))
            row_file = base + ".row.id", col_file = base + ".col.id";
    }
    if (!row_file.empty()) {
        read_id_file(row_file, IdKind::lines, row_ids, id_pairs);
        if (!col_file.empty()) {
            bool col_pairs = false;
            read_id_file(col_file, IdKind::lines, col_ids, col_pairs);
            // id_pairs is a single flag for both axes, so row and column IDs must be of one kind.
            if (col_pairs != id_pairs)
                throw Failure(col_file + ": IDs of another kind than " + row_file);
            // Set by the presence of a column file, even if both lists turn out equally long.
            rectangular = true;
        }
    }
    const int64_t want_rows = row_ids.empty() ? -1 : static_cast<int64_t>(row_ids.size());
    const int64_t want_cols = rectangular ? static_cast<int64_t>(col_ids.size()) : want_rows;
    if (format == TESQA_FORMAT_NPY) {
        read_npy_header(*matrix, rows, cols, element, offset);
        check_size(*matrix, static_cast<unsigned __int128>(rows) * cols * element + offset,
                   "its header's " + std::to_string(rows) + " x " + std::to_string(cols) + " values");
    } else if (format == TESQA_FORMAT_BIN) {
        if (!S_ISREG(matrix->st.st_mode))
            throw Failure(base + ": not a regular file (a raw matrix's size gives its shape)");
        const uint64_t size = static_cast<uint64_t>(matrix->st.st_size);
        if (want_rows >= 0) {
            rows = want_rows;
            cols = want_cols;
            const unsigned __int128 entries = static_cast<unsigned __int128>(rows) * cols;
            // float32 is chosen only on an exact fit: a 2 x 3 matrix of 24 bytes is float32, while
            // 48 bytes or any other size is treated as float64 and left to check_size.
            element = size == entries * 4 && size != entries * 8 ? 4 : 8;
            check_size(*matrix, entries * element,
                       std::to_string(rows) + " x " + std::to_string(cols) + " float64 values (" + row_file + ")");
        } else {
            /* No IDs: a square of float64. */
            const int64_t n = static_cast<int64_t>(sqrtl(static_cast<long double>(size / 8)));
            int64_t side = -1;
            // The root is rounded, so its neighbours are tried too and the exact product decides.
            // 72 bytes hold 9 values and give side 3; 80 bytes hold 10 and match none. A float32
            // square cannot slip through, as 4 n^2 = 8 m^2 has no solution in positive whole
            // numbers.
            for (int64_t m = std::max<int64_t>(0, n - 1); m <= n + 1; ++m)
                if (static_cast<unsigned __int128>(m) * m * 8 == size)
                    side = m;
            // Zero is refused as well: an empty file matches side 0 in the loop.
            if (side <= 0)
                throw Failure(base + ": " + std::to_string(size) + " bytes, not a square matrix of float64 "
                                                                    "(and no " + base + ".id gives its shape)");
            rows = cols = side;
            element = 8;
        }
    } else {
        TextShape shape;
        shape.cols = want_rows >= 0 ? want_cols : -1;
        // No triangle is allowed here, so a first line with one value means a matrix one column
        // wide.
        scan_text(*matrix, false, want_rows, shape, [](int64_t, int64_t, double) {});
        rows = shape.rows;
        cols = shape.cols;
    }
    // Matters for .npy, whose shape came from its own header; the raw and text branches have
    // already taken or checked theirs against the IDs.
    if (want_rows >= 0 && (rows != want_rows || cols != want_cols))
        throw Failure(base + ": " + std::to_string(rows) + " x " + std::to_string(cols) + " values, but " +
                      row_file + " gives " + std::to_string(want_rows) + " x " + std::to_string(want_cols));
}

// Fills rows x cols values, row i starting at values + i * stride, so stride must be at least
// cols. A stored triangle is mirrored and the caller gets the full square. pair_loci uses the same
// layout and may be null.
void Reader::read(double *values, int64_t stride, double *pair_loci)
{
    if (format == TESQA_FORMAT_TSV || format == TESQA_FORMAT_TEXT || format == TESQA_FORMAT_REL) {
        // Opening already read this descriptor to its end. A pipe cannot be rewound, so it fails
        // here instead of giving an empty matrix.
        if (lseek(matrix->fd, 0, SEEK_SET) != 0)
            throw system_error(matrix->path, "cannot read again");
        TextShape shape;
        // The width found at opening is set beforehand, so the first line is now held to it
        // instead of defining it.
        shape.cols = format == TESQA_FORMAT_REL ? rows : cols;
        const bool tri = triangle;
        scan_text(*matrix, format == TESQA_FORMAT_REL, rows, shape, [&](int64_t i, int64_t j, double v) {
            values[i * stride + j] = v;
            if (tri)
                values[j * stride + i] = v;
        });
        // Whether values are mirrored was decided from the layout seen at opening; if this pass
        // found the other one, half of the square would be left unfilled or be overwritten.
        if (shape.triangle != triangle)
            throw Failure(matrix->path + ": changed while it was being read");
        matrix->check_unchanged();
        return;
    }
    /* Binary: a row at a time, float32 widened exactly. */
    auto read_binary = [&](const InputFile &f, uint64_t at, double *out) {
        // Sized for the widest row; the shorter rows of a triangle use its front part.
        std::vector<unsigned char> row(static_cast<size_t>(cols) * static_cast<size_t>(element));
        for (int64_t i = 0; i < rows; ++i) {
            const int64_t count = triangle ? i + 1 : cols;
            const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(element);
            f.read_again(row.data(), bytes, at);
            // Rows follow each other without padding, so the next one starts where this one ended.
            // In a float32 triangle row 2 starts at byte 12, after 1 + 2 values, and takes 12
            // bytes.
            at += bytes;
            for (int64_t j = 0; j < count; ++j) {
                double v;
                if (element == 4) {
                    float x;
                    // Copied instead of read through a cast pointer, since the buffer holds plain
                    // bytes and a float access to it would break the aliasing rules.
                    memcpy(&x, row.data() + j * 4, 4);
                    v = x;
                } else {
                    memcpy(&v, row.data() + j * 8, 8);
                }
                out[i * stride + j] = v;
                if (triangle)
                    out[j * stride + i] = v;
            }
        }
        f.check_unchanged();
    };
    // offset is nonzero only for .npy, where it skips the header; the locus counts have none and
    // start at 0.
    read_binary(*matrix, offset, values);
    if (pair_loci && loci)
        read_binary(*loci, 0, pair_loci);
}

} // namespace tesqa_files
