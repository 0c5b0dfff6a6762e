/* Matrix files in every format, and the pieces of a split run. */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "blocks.h"
#include "files.h"
#include "rules.h"

namespace tesqa_files {

namespace {

/* float64 little-endian as stored on the hosts we build for. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "output files are little-endian");

void write_ids(Output &f, const std::vector<std::string> &ids)
{
    for (const std::string &id : ids) {
        f.write(id.data(), id.size());
        f.write("\n", 1);
    }
}

/* FID<TAB>IID lines for GCTA and PLINK; a text input's one-field ID serves
 * as both (GCTA needs two columns), or stands alone under PLINK 2's "#IID". */
void write_id_pairs(Output &f, const std::vector<std::string> &ids, bool id_pairs, bool plink2_header)
{
    // Text gathers here and goes out each time it passes 64 KiB, so a long ID list never sits in
    // memory whole. The last write takes whatever is left, header included.
    std::string text;
    if (plink2_header)
        text = id_pairs ? "#FID\tIID\n" : "#IID\n";
    for (const std::string &id : ids) {
        text += id;
        // With id_pairs the ID goes out as it stands, so it must already hold both fields with the
        // tab between them. Otherwise "S1" becomes "S1<TAB>S1", or stays "S1" under the "#IID"
        // header.
        if (!id_pairs && !plink2_header)
            text += "\t" + id;
        text += '\n';
        if (text.size() > (1 << 16)) {
            f.write(text.data(), text.size());
            text.clear();
        }
    }
    f.write(text.data(), text.size());
}

/* Returns the bytes written, a multiple of 64. */
size_t write_npy_header(Output &f, const char *descr, int64_t rows, int64_t cols)
{
    // For 3 rows, 3 columns and "<f8" the dictionary is 59 bytes. Then total = (10 + 59 + 1 + 63)
    // / 64 * 64 = 128, 58 spaces are added, and the stored length is 59 + 58 + 1 = 118. The
    // constructor of MatrixWriter adds the returned 128 to the space it reserves.
    std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" +
                         std::to_string(rows) + ", " + std::to_string(cols) + "), }";
    /* Magic, version 1.0, length, dictionary padded so data starts at a
     * multiple of 64 bytes. */
    const size_t total = (10 + header.size() + 1 + 63) / 64 * 64;
    // The newline counts towards the length and must be the last byte before the data, hence one
    // space fewer and the append after the padding.
    header.append(total - 10 - header.size() - 1, ' ');
    header += '\n';
    // The length takes two bytes, low byte first, as version 1.0 of the format has it.
    const unsigned char start[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                     static_cast<unsigned char>(header.size() & 0xff),
                                     static_cast<unsigned char>(header.size() >> 8)};
    f.write(start, sizeof start);
    f.write(header.data(), header.size());
    return sizeof start + header.size();
}

/* Entries (i, j) for j < row_length(i) of each row, as float64 or as
 * float32 rounded once from it. */
template <class Length>
void write_binary(Output &f, const double *v, int64_t rows, int64_t stride, bool single, Length row_length)
{
    /* Whole rows side by side: one write for them all. */
    bool contiguous = !single && rows > 0;
    for (int64_t i = 0; contiguous && i < rows; ++i)
        contiguous = row_length(i) == stride;
    // A row shorter than the stride, as in a triangle or a block with a wider stride, leaves a gap
    // that must not reach the file, so such blocks go out row by row below.
    if (contiguous) {
        f.write(v, static_cast<size_t>(rows) * static_cast<size_t>(stride) * sizeof(double));
        return;
    }
    // One buffer serves all rows. Its size follows each row's count, which grows by one a row in a
    // triangle.
    std::vector<float> buffer;
    for (int64_t i = 0; i < rows; ++i) {
        const double *row = v + i * stride;
        const int64_t count = row_length(i);
        if (!single) {
            f.write(row, static_cast<size_t>(count) * sizeof(double));
            continue;
        }
        buffer.resize(static_cast<size_t>(count));
        for (int64_t j = 0; j < count; ++j)
            buffer[static_cast<size_t>(j)] = static_cast<float>(row[j]);
        f.write(buffer.data(), buffer.size() * sizeof(float));
    }
}

/* One row of text: count entries and a newline. */
void format_row(std::string &line, const double *row, int64_t count, char separator)
{
    // The line is cleared but keeps its capacity, so a string used again for the next batch seldom
    // allocates. A count of 0 gives an empty line without a newline.
    line.clear();
    char buf[64];
    for (int64_t j = 0; j < count; ++j) {
        // The arguments are evaluated before append runs, so buf is already filled when its first
        // characters, as many as format_number returns, are copied.
        line.append(buf, tesqa_rules::format_number(row[j], buf, sizeof buf));
        line += j + 1 < count ? separator : '\n';
    }
}

// What sets one format apart from another. With prefix set, the output name is a stem to which
// MatrixFiles adds suffixes; otherwise it is the matrix file's own name. Note that rel has no
// single form although the other two prefix formats do.
struct FormatInfo {
    Format format;
    const char *name;
    bool prefix, single, square;
};
// A new format needs a row here: parse_format finds names in this table only, and info throws for
// a format that is not in it.
const FormatInfo kFormats[] = {
    {Format::bin, "bin", false, true, false},    {Format::npy, "npy", false, true, false},
    {Format::tsv, "tsv", false, false, false},   {Format::text, "text", false, false, false},
    {Format::grm, "grm", true, true, true},      {Format::rel_bin, "rel-bin", true, true, true},
    {Format::rel, "rel", true, false, true},
};
// The four lookups below go through here, so each of them throws a Failure for a value outside the
// table.
const FormatInfo &info(Format format)
{
    for (const FormatInfo &f : kFormats)
        if (f.format == format)
            return f;
    throw Failure("unknown format");
}

} // namespace

const char *format_name(Format format) { return info(format).name; }
bool prefix_format(Format format) { return info(format).prefix; }
bool has_single(Format format) { return info(format).single; }
bool square_only(Format format) { return info(format).square; }
// The match is exact, case included. On false, format keeps the value the caller gave it.
bool parse_format(const std::string &name, Format &format)
{
    for (const FormatInfo &f : kFormats)
        if (name == f.name) {
            format = f.format;
            return true;
        }
    return false;
}

// Opens every output of the run at once, so the set of names is settled before any row is written.
// The pointers matrix, ids, pair_loci, row_ids and col_ids refer to Outputs owned by files. Which
// of them are set depends on the format, and MatrixWriter tests the optional ones before use.
MatrixFiles::MatrixFiles(const std::string &out, Format format_, Precision precision_, bool rectangular_,
                         bool with_ids)
    : format(format_), precision(precision_), rectangular(rectangular_)
{
    // Each Output has its own heap allocation, so the pointer handed back stays valid when files
    // grows.
    auto add = [&](const std::string &path) {
        files.emplace_back(new Output(path));
        return files.back().get();
    };
    if (prefix_format(format)) {
        const bool single = precision == Precision::single;
        if (format == Format::grm) {
            matrix = add(out + ".grm.bin");
            pair_loci = add(out + ".grm.N.bin");
            ids = add(out + ".grm.id");
        } else {
            // With out "run", rel gives run.rel, and rel-bin gives run.rel.bin4 in single
            // precision or run.rel.bin in double. All of them share run.rel.id.
            matrix = add(out + (format == Format::rel ? ".rel" : single ? ".rel.bin4" : ".rel.bin"));
            ids = add(out + ".rel.id");
        }
        return;
    }
    // The matrix must be opened first, since whether it is a stream or a link decides if and where
    // the ID files are made.
    matrix = add(out);
    /* A stream (a device, a FIFO) gets the matrix alone: "/dev/null" means
     * discard, not "/dev/null.id".  Beside a symlink's target otherwise, so
     * that the files stay together. */
    if (matrix->stream() || !with_ids)
        return;
    const std::string base = matrix->is_link() ? matrix->resolved() : out;
    // A rectangular matrix has different individuals on its two sides and needs two lists. A
    // square one has a single list for both.
    if (rectangular) {
        row_ids = add(base + ".row.id");
        col_ids = add(base + ".col.id");
    } else {
        ids = add(base + ".id");
    }
}

// Borrowed pointers in the order of opening, the matrix first. They are valid only as long as this
// object lives.
std::vector<Output *> MatrixFiles::all() const
{
    std::vector<Output *> v;
    for (const auto &f : files)
        v.push_back(f.get());
    return v;
}

// Construction already writes: the npy header must precede the first row. A thread count below 1
// is raised to 1, because the batch size in rows is derived from it.
MatrixWriter::MatrixWriter(MatrixFiles &files, const MatrixContents &m, tesqa_matrix::Workers threads,
                           size_t batch_bytes)
    : files_(files), m_(m), threads_(std::max(1, threads.threads), threads.pool), batch_bytes_(batch_bytes)
{
    const size_t header = files.format == Format::npy ? write_npy_header(*files.matrix,
                                                                         files.precision == Precision::single ? "<f4" : "<f8",
                                                                         m.rows, m.cols)
                                                      : 0;
    /* The binary formats' sizes are known: their space is taken at once. */
    const bool triangle = files.format == Format::grm;
    // A triangle with its diagonal has n (n + 1) / 2 entries: 4 rows make 10, which is 40 bytes in
    // float32. The factors are widened to 64 bits before they are multiplied.
    const uint64_t entries = triangle ? static_cast<uint64_t>(m.rows) * static_cast<uint64_t>(m.rows + 1) / 2
                                      : static_cast<uint64_t>(m.rows) * static_cast<uint64_t>(m.cols);
    // grm entries are float32 whatever the precision asked for, and rows makes the same choice
    // when it writes. The two must agree or the reserved size is wrong.
    const bool four = files.precision == Precision::single || triangle;
    if (files.format == Format::bin || files.format == Format::npy || files.format == Format::grm ||
        files.format == Format::rel_bin) {
        files.matrix->reserve((four ? 4 : 8) * entries + header);
        if (files.pair_loci)
            files.pair_loci->reserve(4 * entries);
    }
}

// Writes rows r0 to r1 - 1. The outputs are only appended to, so calls must cover the rows in
// ascending order without gaps. values points at row r0, with stride doubles from one row to the
// next, and pair_loci at the first entry of row r0 in a packed triangle.
void MatrixWriter::rows(const double *values, int64_t r0, int64_t r1, int64_t stride, const float *pair_loci)
{
    const bool single = files_.precision == Precision::single;
    // grm and rel hold the lower triangle with its diagonal, so row i has i + 1 entries. rel-bin
    // is written as a full square.
    const bool triangle = files_.format == Format::grm || files_.format == Format::rel;
    const int64_t cols = m_.cols;
    auto length = [&](int64_t i) { return triangle ? i + 1 : cols; };
    /* Row i of the block as row i - r0 of the helpers. */
    auto shifted = [&](int64_t k) { return length(r0 + k); };
    if (files_.format == Format::tsv || files_.format == Format::text || files_.format == Format::rel) {
        /* Formatting is the slow part of text: rows are formatted by the
         * workers, a batch at a time, and written in order, each batch by a
         * thread of its own while the workers format the next. */
        const char separator = files_.format == Format::text ? ' ' : '\t';
        /* About 8 MiB of text a batch, two at a time, whatever the budget
         * of the run. */
        const int64_t per_row = 25 * std::max<int64_t>(1, cols);
        // With 1000 columns a row counts as 25000 bytes. For batch_bytes_ of 8388608 that allows
        // 335 rows, and with 8 threads 16 * 8 = 128 is the smaller limit. The outer max keeps the
        // batch at 1 when a single row exceeds the byte limit, as a step of 0 would never end the
        // loop.
        const int64_t batch = std::max<int64_t>(1, std::min<int64_t>({r1 - r0, 16 * threads_, static_cast<int64_t>(batch_bytes_) / per_row}));
        Output &out = *files_.matrix;
        // Takes a count because the vector may be longer than the batch: the last batch can leave
        // strings of an earlier one behind it.
        auto write = [&out](const std::vector<std::string> &lines, int64_t count) {
            for (int64_t k = 0; k < count; ++k)
                out.write(lines[static_cast<size_t>(k)].data(), lines[static_cast<size_t>(k)].size());
        };
        // Holds the one writer thread that may be running. It is declared after the write lambda,
        // so on any way out it is destroyed, and its thread joined, before the lambda that thread
        // uses goes away.
        struct Writing {
            std::thread thread;
            std::exception_ptr failed;
            void wait()
            {
                if (thread.joinable())
                    thread.join();
                // The exception is taken out as it is thrown, so a later wait does not throw it a
                // second time.
                if (failed)
                    std::rethrow_exception(std::exchange(failed, nullptr));
            }
            // Destroying a joinable std::thread ends the program, so the join is needed when an
            // exception leaves the loop. A stored failure is dropped here, as a destructor must
            // not throw.
            ~Writing()
            {
                if (thread.joinable())
                    thread.join();
            }
        } writing;
        int current = 0;
        // Formatting and writing alternate between the two buffers of text_. With 10 rows and a
        // batch of 4, rows 0-3 and 4-7 are each handed to a writer thread and rows 8-9 are written
        // by the calling thread.
        for (int64_t b0 = r0; b0 < r1; b0 += batch) {
            const int64_t b1 = std::min(r1, b0 + batch);
            std::vector<std::string> &lines = text_[current];
            lines.resize(static_cast<size_t>(batch));
            tesqa_matrix::parallel_for(b1 - b0, threads_, [&](int64_t k, int) {
                format_row(lines[static_cast<size_t>(k)], values + (b0 - r0 + k) * stride, length(b0 + k), separator);
            });
            // The batch before must be out completely before this one starts, or rows would land
            // out of order. The wait also frees the other buffer, which the next round formats
            // into.
            writing.wait();
            // The last batch is written here rather than by a thread, so none is left running at
            // the return and an error reaches the caller directly.
            if (b1 == r1) {
                write(lines, b1 - b0);
                break;
            }
            try {
                // The count is captured by value because b1 ends with this round of the loop while
                // the thread runs on into the next. lines refers to an element of text_, which
                // outlives the thread.
                writing.thread = std::thread([&writing, &write, &lines, count = b1 - b0] {
                    try {
                        write(lines, count);
                    } catch (...) {
                        // An exception that left the thread's function would end the program. It
                        // is kept for wait, which looks at it only after the join.
                        writing.failed = std::current_exception();
                    }
                });
            } catch (const std::system_error &) {
                // If no thread can be started the batch is written at once. The order holds, since
                // the writer before it has just been joined.
                write(lines, b1 - b0);
            }
            current = 1 - current;
        }
    } else {
        write_binary(*files_.matrix, values, r1 - r0, stride, single || files_.format == Format::grm, shifted);
    }
    if (files_.format != Format::grm)
        return;
    // Only grm has a second matrix file, with one count for every entry of the triangle in the
    // same order as the values.
    std::vector<float> row;
    for (int64_t i = r0; i < r1; ++i) {
        // Every pair gets the run's overall locus count unless the caller has counts of its own,
        // which then replace the whole row.
        row.assign(static_cast<size_t>(i + 1), static_cast<float>(m_.loci_used));
        // The offset is counted from row r0. With r0 = 2 and i = 3 it is 6 - 3 = 3, just past the
        // three entries of row 2.
        if (pair_loci)
            memcpy(row.data(), pair_loci + (i * (i + 1) / 2 - r0 * (r0 + 1) / 2), row.size() * sizeof(float));
        files_.pair_loci->write(row.data(), row.size() * sizeof(float));
    }
}

// To be called once, after the last row. It writes the ID files and then finishes every output,
// the matrix among them.
void MatrixWriter::finish()
{
    switch (files_.format) {
    case Format::grm:
        write_id_pairs(*files_.ids, *m_.row_ids, m_.id_pairs, false);
        break;
    case Format::rel:
    case Format::rel_bin:
        write_id_pairs(*files_.ids, *m_.row_ids, m_.id_pairs, true);
        break;
    default:
        // ids is not set for a stream, for a run without IDs or for a rectangular matrix. row_ids
        // and col_ids are set together, so testing one is enough.
        if (files_.ids)
            write_ids(*files_.ids, *m_.row_ids);
        if (files_.row_ids) {
            write_ids(*files_.row_ids, *m_.row_ids);
            write_ids(*files_.col_ids, *m_.col_ids);
        }
    }
    for (const auto &f : files_.files)
        f->finish();
}

// The whole matrix in one block on one thread, for callers that already hold all of it in memory.
// It shows the order a MatrixWriter needs: construct, rows, finish.
void write_files(MatrixFiles &files, const MatrixContents &m)
{
    MatrixWriter w(files, m, 1);
    w.rows(m.values, 0, m.rows, m.stride, m.pair_loci);
    w.finish();
}

// Names the output for one of several beta values. If the number is formatted as 0.5, "d/m.npy"
// becomes "d/m-b0.5.npy", while "d/m.v2" becomes "d/m.v2-b0.5" because .v2 is not a known
// extension. For a prefix format the tag goes at the end of the stem, before the suffixes
// MatrixFiles adds.
std::string beta_out(const std::string &out, Format format, double beta)
{
    char buf[64];
    const std::string tag = "-b" + std::string(buf, tesqa_rules::format_number(beta, buf, sizeof buf));
    if (!prefix_format(format)) {
        // The dot must lie beyond the first character of the last path component, so "d/.npy"
        // counts as a name without an extension and is tagged at its end.
        const size_t slash = out.rfind('/'), dot = out.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : out.substr(dot);
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) &&
            (ext == ".bin" || ext == ".npy" || ext == ".tsv" || ext == ".txt"))
            return out.substr(0, dot) + tag + ext;
    }
    return out + tag;
}

// Splits the triangle into P pieces of about equal entries, not equal rows. K counts from 1 and
// row_end is exclusive. For N = 10 and P = 2 there are 55 entries and the target is 27.5, so the
// pieces are rows 0-6 with 28 entries and rows 7-9 with 27. With more pieces than rows some are
// empty.
void piece_rows(int64_t N, int64_t K, int64_t P, int64_t &row_begin, int64_t &row_end)
{
    /* Piece k ends at the first row r with r (r + 1) / 2 >= k T / P, T the
     * entries of the triangle; long double keeps this exact far past any N
     * whose matrix fits anywhere. */
    auto boundary = [&](int64_t k) -> int64_t {
        // The last piece ends at N by definition, not by rounding.
        if (k >= P)
            return N;
        const long double target = static_cast<long double>(N) * (N + 1) / 2 * k / P;
        // The square root is only a first guess. The first loop steps down until the row count
        // falls short of the target, the second steps up to the first that reaches it. In the
        // example above the guess is 7, which goes to 6 and back to 7.
        int64_t r = static_cast<int64_t>(sqrtl(2.0L * target));
        while (r > 0 && static_cast<long double>(r) * (r + 1) / 2 >= target)
            --r;
        while (static_cast<long double>(r) * (r + 1) / 2 < target)
            ++r;
        return std::min(r, N);
    };
    // Both ends come from the same function, so one piece ends exactly where the next begins.
    row_begin = boundary(K - 1);
    row_end = boundary(K);
}

namespace {

/* Piece format 3: magic, a fixed little-endian header, the ID list, the
 * rows (float64), GCTA's per-pair locus counts of the same rows (float32,
 * when the header says so), and the SHA-256 of everything before it. */
const char kPieceMagic[8] = {'T', 'E', 'S', 'Q', 'A', 'P', 'C', '3'};
// 128 bytes, in the order encode puts them. Cursor advances by the size of each field's type, so a
// change to a field of PieceHeader must be matched here.
constexpr size_t kHeaderBytes = 8 + 5 * 8 + 2 * 4 + 8 + 32 + 8 + 4 * 4 + 8;
constexpr size_t kTrailerBytes = 32;
/* Far beyond any matrix that fits in memory, and small enough that
 * N * N * 8 and the row sums below stay inside 64 bits. */
constexpr int64_t kMaxIndividuals = 1000000000;

// Copies fields one after another with memcpy, which needs no alignment. It does no bounds
// checking: the buffer must hold kHeaderBytes.
struct Cursor {
    unsigned char *p;
    template <class T> void put(const T &v)
    {
        memcpy(p, &v, sizeof v);
        p += sizeof v;
    }
    template <class T> void get(T &v)
    {
        memcpy(&v, p, sizeof v);
        p += sizeof v;
    }
};

// The order of these calls is the file format, and decode must mirror it. id_bytes is passed
// separately because it is not part of PieceHeader.
void encode(const PieceHeader &h, int64_t id_bytes, unsigned char *out)
{
    Cursor c{out};
    memcpy(c.p, kPieceMagic, 8);
    c.p += 8;
    c.put(h.individuals), c.put(h.piece), c.put(h.pieces), c.put(h.row_begin), c.put(h.row_end);
    c.put(h.kernel), c.put(h.missing_code);
    c.put(h.beta);
    memcpy(c.p, h.fingerprint.data(), 32);
    c.p += 32;
    c.put(id_bytes);
    c.put(h.format), c.put(h.precision), c.put(h.pair_loci), c.put(h.missing_policy);
    c.put(h.loci_used);
}

// Skips the magic, which the callers compare themselves, and checks nothing. The values may be
// anything until the caller has tested their ranges.
void decode(const unsigned char *in, PieceHeader &h, int64_t &id_bytes)
{
    // The cast is needed because Cursor has one pointer for both directions. Only get and memcpy
    // from it are used here, so the input is not changed.
    Cursor c{const_cast<unsigned char *>(in) + 8};
    c.get(h.individuals), c.get(h.piece), c.get(h.pieces), c.get(h.row_begin), c.get(h.row_end);
    c.get(h.kernel), c.get(h.missing_code);
    c.get(h.beta);
    memcpy(h.fingerprint.data(), c.p, 32);
    c.p += 32;
    c.get(id_bytes);
    c.get(h.format), c.get(h.precision), c.get(h.pair_loci), c.get(h.missing_policy);
    c.get(h.loci_used);
}

} // namespace

// Each read continues where the last one ended and feeds the checksum. The digest therefore
// matches only if the caller reads every byte before the trailer once and in file order. A short
// read throws before anything is hashed.
void HashedReader::read(void *data, size_t bytes, const char *what)
{
    if (f_.read_at(data, bytes, offset_) < bytes)
        throw Failure(f_.path + ": truncated " + kind_ + " (" + what + ")");
    offset_ += bytes;
    h_.update(data, bytes);
}

// Call this after everything before the trailer has gone through read. The stored digest is read
// directly, as it is not part of what it covers. size must be at least the length of a digest,
// because the subtraction is unsigned.
Digest HashedReader::check_trailer(uint64_t size)
{
    const Digest computed = h_.digest();
    Digest stored;
    ssize_t r;
    while ((r = pread(f_.fd, stored.data(), stored.size(), static_cast<off_t>(size - stored.size()))) < 0 &&
           errno == EINTR) {
    }
    if (r != static_cast<ssize_t>(stored.size()))
        throw system_error(f_.path, "read error");
    if (computed != stored)
        throw Failure(f_.path + ": damaged " + kind_ + " (its checksum does not match its contents)");
    return stored;
}

// Identifies a run by its contents and parameters, so that pieces of different runs are told
// apart. The raw bytes of beta are hashed, so two values differing in the last bit give different
// runs. Any change to the text, the order or the types makes existing pieces count as another run.
Digest run_fingerprint(const Digest &contents, int32_t kernel, double beta, int32_t missing_code)
{
    Hasher h;
    h.update("tesqa-matrix run 1", 18);
    h.update(contents.data(), contents.size());
    h.update(&kernel, sizeof kernel);
    h.update(&beta, sizeof beta);
    h.update(&missing_code, sizeof missing_code);
    return h.digest();
}

// Extends the shorter form with further settings. The base digest has a fixed length, so the point
// where the settings begin is never ambiguous.
Digest run_fingerprint(const Digest &contents, int32_t kernel, double beta, int32_t missing_code,
                       const std::string &settings)
{
    const Digest base = run_fingerprint(contents, kernel, beta, missing_code);
    Hasher h;
    h.update(base.data(), base.size());
    h.update(settings.data(), settings.size());
    return h.digest();
}

// Writes the header and the IDs at once. After that the calls must be rows up to row_end, then
// pair_loci over the same rows if the header announces counts, then finish. next_ and next_loci_
// hold the next row expected of each.
PieceWriter::PieceWriter(Output &out, const PieceHeader &h, const std::vector<std::string> &ids)
    : out_(out), w_(out), h_(h), next_(h.row_begin), next_loci_(h.row_begin)
{
    std::string blob;
    // Every ID ends in a newline, the last one too. check_pieces relies on this to recognize a
    // list that was cut off.
    for (const std::string &id : ids)
        blob += id + "\n";
    unsigned char header[kHeaderBytes];
    encode(h, static_cast<int64_t>(blob.size()), header);
    w_.write(header, sizeof header);
    w_.write(blob.data(), blob.size());
    /* The rows' triangle in float64, GCTA's locus counts in float32, the
     * SHA-256: a piece's size is known, its space taken now. */
    const uint64_t entries = static_cast<uint64_t>(h.row_end) * static_cast<uint64_t>(h.row_end + 1) / 2 -
                             static_cast<uint64_t>(h.row_begin) * static_cast<uint64_t>(h.row_begin + 1) / 2;
    // Rows 3 and 4 hold 15 - 6 = 9 entries: 72 bytes of values, or 108 with the counts, besides
    // header, IDs and checksum.
    out.reserve(sizeof header + blob.size() + entries * (8 + (h.pair_loci ? 4 : 0)) + 32);
}

// Blocks must follow each other without gap or overlap, since a row's place in the file is derived
// from its number alone. Only the i + 1 entries up to the diagonal are taken from each row.
void PieceWriter::rows(const double *values, int64_t r0, int64_t r1, int64_t stride)
{
    if (r0 != next_ || r1 > h_.row_end)
        throw std::logic_error("piece rows out of order");
    for (int64_t i = r0; i < r1; ++i)
        w_.write(values + (i - r0) * stride, static_cast<size_t>(i + 1) * sizeof(double));
    next_ = r1;
}

// The counts lie behind all the values in the file, so the first call is accepted only once every
// row is written. triangle is packed and starts with row r0.
void PieceWriter::pair_loci(const float *triangle, int64_t r0, int64_t r1)
{
    if (!h_.pair_loci || next_ != h_.row_end || r0 != next_loci_ || r1 > h_.row_end)
        throw std::logic_error("piece locus counts out of order");
    w_.write(triangle, static_cast<size_t>((r1 * (r1 + 1) - r0 * (r0 + 1)) / 2) * sizeof(float));
    next_loci_ = r1;
}

// An incomplete piece throws here and is not published. A piece without rows passes, as both
// counters start at row_end.
void PieceWriter::finish()
{
    if (next_ != h_.row_end || (h_.pair_loci && next_loci_ != h_.row_end))
        throw std::logic_error("piece finished before its last row");
    w_.finish();
    publish({&out_});
}

// A quick look at the header alone, without the checksum. If the file cannot be read, is too
// short, has another magic or names an unknown format or precision, h is left as it was, so the
// caller must set it beforehand to notice.
void peek_piece(const InputFile &piece, PieceHeader &h)
{
    unsigned char header[kHeaderBytes];
    ssize_t r;
    while ((r = pread(piece.fd, header, sizeof header, 0)) < 0 && errno == EINTR) {
    }
    if (r != static_cast<ssize_t>(sizeof header) || memcmp(header, kPieceMagic, 8) != 0)
        return;
    int64_t id_bytes;
    // Decoding goes to a local copy, so h is either replaced whole or not touched.
    PieceHeader read;
    decode(header, read, id_bytes);
    if (read.format >= -1 && read.format <= static_cast<int>(Format::rel) && (read.precision == 0 || read.precision == 1))
        h = read;
}

namespace {

/* One piece read through once: magic, header, size, IDs and checksum.
 * Throws a Failure naming it; otherwise fills h, its ID list and where its
 * values start. */
CheckedPiece read_piece(const InputFile &f, std::vector<unsigned char> &through, PieceHeader &h, std::string &blob)
{
    const std::string &path = f.path;
    /* Rows pass through to the checksum a piece of `through` at a time. */
    auto pass = [&](HashedReader &in, uint64_t bytes, const char *what) {
        // With a buffer of 1 MiB, 2.5 MiB of rows take three reads. The memory needed does not
        // depend on the size of the piece.
        for (uint64_t done = 0; done < bytes;) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(bytes - done, through.size()));
            in.read(through.data(), step, what);
            done += step;
        }
    };
    if (!S_ISREG(f.st.st_mode))
        throw Failure(path + ": not a regular file (a piece's size is checked against its header)");
    const uint64_t size = static_cast<uint64_t>(f.st.st_size);
    Hasher sum;
    HashedReader in(f, sum, "piece");
    unsigned char header[kHeaderBytes];
    // The magic is judged before the full length, so that a short file of another kind is reported
    // as no piece and not as a truncated one.
    if (size < 8)
        throw Failure(path + ": not a piece written by tesqa-matrix --parallel (" + std::to_string(size) + " bytes)");
    in.read(header, 8, "magic");
    // The first seven bytes are shared by all versions and the eighth is the version digit, so '1'
    // and '2' get a message of their own.
    if (memcmp(header, kPieceMagic, 7) == 0 && header[7] >= '1' && header[7] < kPieceMagic[7])
        throw Failure(path + ": a piece of the older format " + std::string(1, static_cast<char>(header[7])) +
                      ", which this tesqa-matrix cannot join; compute it again with this tesqa-matrix");
    if (memcmp(header, kPieceMagic, 8) != 0)
        throw Failure(path + ": not a piece written by tesqa-matrix --parallel");
    if (size < kHeaderBytes + kTrailerBytes)
        throw Failure(path + ": truncated piece (" + std::to_string(size) + " bytes, less than a header)");
    in.read(header + 8, kHeaderBytes - 8, "header");
    int64_t id_bytes = 0;
    decode(header, h, id_bytes);
    // The checksum is known only at the end, so every field is bounded before it is used. The
    // limit on individuals keeps the products below in range, and id_bytes may not exceed the
    // file. Writing !(h.beta > 0) also refuses NaN, for which every comparison is false.
    if (h.individuals < 1 || h.individuals > kMaxIndividuals || h.pieces < 1 || h.pieces > INT32_MAX ||
        !(h.beta > 0) || isinf(h.beta) || h.piece < 1 || h.piece > h.pieces || h.kernel < 0 || h.kernel > 2 ||
        id_bytes < 0 || static_cast<uint64_t>(id_bytes) > size || h.format < -1 ||
        h.format > static_cast<int>(Format::rel) || (h.precision != 0 && h.precision != 1) ||
        (h.pair_loci != 0 && h.pair_loci != 1) || h.loci_used < 0 || (h.missing_policy != 0 && h.missing_policy != 1) ||
        h.loci_used > INT32_MAX)
        throw Failure(path + ": damaged piece header");
    // The row range must be exactly what piece_rows gives for this piece number. That is why a
    // full set of numbers covers every row once, and why a change to the split would make existing
    // pieces unreadable.
    int64_t rb, re;
    piece_rows(h.individuals, h.piece, h.pieces, rb, re);
    if (rb != h.row_begin || re != h.row_end)
        throw Failure(path + ": damaged piece header (rows)");
    const unsigned __int128 values =
        (static_cast<unsigned __int128>(re) * (re + 1) - static_cast<unsigned __int128>(rb) * (rb + 1)) / 2;
    // Piece 1 of 2 for 10 individuals has 28 entries. With 30 bytes of IDs that makes 128 + 30 +
    // 28 * 8 + 32 = 414 bytes, or 526 with locus counts at 12 bytes an entry.
    const unsigned __int128 want = kHeaderBytes + static_cast<unsigned __int128>(id_bytes) +
                                   values * (h.pair_loci ? 12 : 8) + kTrailerBytes;
    if (want != size)
        throw Failure(path + ": " + std::to_string(size) + " bytes, but its header describes " +
                      (want > UINT64_MAX ? std::string("more than 2^64") : std::to_string(static_cast<uint64_t>(want))) +
                      " (truncated or damaged piece)");
    // Allocated only now that the size agrees with the header, so the list cannot be larger than
    // the file.
    blob.assign(static_cast<size_t>(id_bytes), '\0');
    in.read(&blob[0], blob.size(), "IDs");
    const uint64_t at = kHeaderBytes + static_cast<uint64_t>(id_bytes);
    const uint64_t entries = static_cast<uint64_t>(values);
    pass(in, entries * sizeof(double), "rows");
    if (h.pair_loci)
        pass(in, entries * sizeof(float), "locus counts");
    // Everything up to the trailer has passed through the hash by now, in file order, as the
    // comparison requires.
    in.check_trailer(size);
    // The result points to f and does not own it, so the file must outlive it. The last offset has
    // a meaning only when the header announces locus counts.
    return CheckedPiece{&f, rb, re, at, at + entries * sizeof(double)};
}

/* Whether two pieces' headers say they are of one run. */
bool same_run(const PieceHeader &a, const PieceHeader &b)
{
    // The piece number and row range are left out, as they differ within a run. beta is compared
    // bit for bit, matching the fingerprint. The IDs are not in the header, so callers compare
    // them separately.
    return a.fingerprint == b.fingerprint && a.individuals == b.individuals && a.pieces == b.pieces &&
           a.kernel == b.kernel && a.missing_code == b.missing_code && memcmp(&a.beta, &b.beta, sizeof a.beta) == 0 &&
           a.format == b.format && a.precision == b.precision && a.pair_loci == b.pair_loci &&
           a.missing_policy == b.missing_policy && a.loci_used == b.loci_used;
}

const char *const kAnotherRun =
    " (input files, selection, kernel, beta, missing policy, normalization, format or piece count differ)";

} // namespace

// Reads every file through, stops at the first problem, and returns the pieces by number, which is
// also row order, as joined_rows needs them. They point to files held by sources, which must
// outlive them. N is set at the first piece, so after a Failure it may already have changed.
std::vector<CheckedPiece> check_pieces(const Sources &sources, std::vector<std::string> &ids, int64_t &N,
                                       PieceHeader &first_header)
{
    PieceHeader first{};
    std::string first_blob, first_path;
    /* By piece number: as many entries as files given, whatever a header
     * claims the piece count is. */
    std::map<int64_t, CheckedPiece> checked;
    bool any = false;
    std::vector<unsigned char> through(1 << 20);
    for (const auto &file : sources.files()) {
        PieceHeader h;
        std::string blob;
        const CheckedPiece piece = read_piece(*file, through, h, blob);
        const std::string &path = file->path;
        if (!any) {
            any = true;
            first = h;
            first_path = path;
            first_blob = blob;
            N = h.individuals;
        } else if (!same_run(h, first)) {
            throw Failure(path + ": piece of another run than " + first_path + kAnotherRun);
        } else if (blob != first_blob) {
            throw Failure(path + ": piece of another run than " + first_path + " (IDs differ)");
        }
        // emplace leaves an existing entry alone, so the message can name the file that came
        // first.
        const auto added = checked.emplace(h.piece, piece);
        if (!added.second)
            throw Failure(path + ": piece " + std::to_string(h.piece) + " given twice (also " +
                          added.first->second.file->path + ")");
    }
    if (!any)
        throw Failure("join: no pieces given");
    // The map runs in ascending order, so the first mismatch is the lowest missing number: 1, 2
    // and 4 of 4 stop at 3. read_piece has bounded each number by the piece count, so a full set
    // ends at pieces + 1.
    int64_t expect = 1;
    for (const auto &p : checked) {
        if (p.first != expect)
            break;
        ++expect;
    }
    if (expect <= first.pieces)
        throw Failure("join: piece " + std::to_string(expect) + " of " + std::to_string(first.pieces) + " is missing");
    ids.clear();
    size_t start = 0;
    // "a\nb\n" gives two IDs and leaves start at 4, the size of the list. Text after the last
    // newline leaves start short of the end and is refused below, as is a count other than N.
    for (size_t p; (p = first_blob.find('\n', start)) != std::string::npos; start = p + 1)
        ids.push_back(first_blob.substr(start, p - start));
    if (start != first_blob.size() || static_cast<int64_t>(ids.size()) != N)
        throw Failure(first_path + ": damaged ID list");
    check_ids(first_path, ids);
    first_header = first;
    std::vector<CheckedPiece> pieces;
    for (const auto &p : checked)
        pieces.push_back(p.second);
    return pieces;
}

// Where check_pieces stops at the first problem, this goes on and reports one line for each,
// returning how many there were. Only a Failure is turned into a line; other exceptions pass
// through.
int64_t report_pieces(const std::vector<std::string> &paths, const std::function<void(const std::string &)> &report)
{
    // Keeps a piece's header and IDs but not its CheckedPiece, whose file pointer would be invalid
    // once the Sources of that round is gone. path points into the caller's list.
    struct Whole {
        const std::string *path;
        PieceHeader h;
        std::string blob;
    };
    std::vector<Whole> whole;
    int64_t bad = 0;
    auto refuse = [&](const std::string &line) {
        report(line);
        ++bad;
    };
    std::vector<unsigned char> through(1 << 20);
    for (const std::string &path : paths) {
        try {
            Sources one;
            Whole w{&path, {}, {}};
            read_piece(one.open(path), through, w.h, w.blob);
            whole.push_back(std::move(w));
        } catch (const Failure &f) {
            refuse(f.what());
        }
    }
    /* The run is the one most whole pieces belong to (the first of those
     * in the order given, on a tie): a rerun with other options, or over
     * changed inputs, is then the odd piece out, whichever number it has. */
    size_t run = 0, most = 0;
    // Each piece counts the pieces that agree with it, itself included. Pieces of runs A, B, B
    // score 1, 2, 2, so the second is the reference. The strict comparison keeps the earliest on a
    // tie.
    for (size_t i = 0; i < whole.size(); ++i) {
        size_t n = 0;
        for (const Whole &w : whole)
            n += same_run(w.h, whole[i].h) && w.blob == whole[i].blob;
        if (n > most)
            most = n, run = i;
    }
    // Filled in the order given, so of two files with the same number the later one is refused.
    std::map<int64_t, const std::string *> numbers;
    for (const Whole &w : whole) {
        const Whole &r = whole[run];
        if (!same_run(w.h, r.h))
            refuse(*w.path + ": piece of another run than " + *r.path + kAnotherRun);
        else if (w.blob != r.blob)
            refuse(*w.path + ": piece of another run than " + *r.path + " (IDs differ)");
        else if (!numbers.emplace(w.h.piece, w.path).second)
            refuse(*w.path + ": piece " + std::to_string(w.h.piece) + " given twice (also " +
                   *numbers[w.h.piece] + ")");
    }
    /* A number no file holds is worth a line of its own only where no
     * refused file could have been it. */
    if (!whole.empty() && (bad == 0 || static_cast<int64_t>(paths.size()) < whole[run].h.pieces)) {
        // For a run of 4 with 4 files, one of them refused, nothing more is said. With 3 files,
        // one refused, both numbers not found are listed, since one refused file cannot account
        // for two.
        const int64_t pieces = whole[run].h.pieces;
        for (int64_t k = 1; k <= pieces; ++k)
            if (!numbers.count(k))
                refuse("join: piece " + std::to_string(k) + " of " + std::to_string(pieces) + " is missing");
    }
    return bad;
}

namespace {

/* Entries of a piece before its row i. */
uint64_t before_row(const CheckedPiece &p, int64_t i)
{
    // For a piece that begins at row 7, row 8 comes after 36 - 28 = 8 entries, the length of row
    // 7. The row must not lie before row_begin.
    return static_cast<uint64_t>(i) * static_cast<uint64_t>(i + 1) / 2 -
           static_cast<uint64_t>(p.row_begin) * static_cast<uint64_t>(p.row_begin + 1) / 2;
}

} // namespace

// Fills rows r0 to r1 - 1, each N wide, from pieces as check_pieces returns them. Without square,
// the entries right of the diagonal are left as they were. loci, if given, receives a packed
// triangle that starts with row r0.
void joined_rows(const std::vector<CheckedPiece> &pieces, int64_t N, int64_t r0, int64_t r1, bool square,
                 double *values, float *loci)
{
    size_t k = 0;
    // k only moves forward, so rows must be asked for in ascending order; the columns below
    // continue from r1 for that reason. Empty pieces are passed over, and the last piece ends at
    // N, which stops the search.
    auto piece_of = [&](int64_t i) -> const CheckedPiece & {
        while (pieces[k].row_end <= i)
            ++k;
        return pieces[k];
    };
    for (int64_t i = r0; i < r1; ++i) {
        const CheckedPiece &p = piece_of(i);
        p.file->read_again(values + (i - r0) * N, static_cast<size_t>(i + 1) * sizeof(double),
                           p.values_at + before_row(p, i) * sizeof(double));
        if (loci)
            p.file->read_again(loci + (i * (i + 1) / 2 - r0 * (r0 + 1) / 2),
                               static_cast<size_t>(i + 1) * sizeof(float),
                               p.loci_at + before_row(p, i) * sizeof(float));
    }
    if (square) {
        /* Right of the diagonal: the rows below, mirrored, those within the
         * block from what it holds, the others read as their columns r0..r1. */
        for (int64_t i = r0; i < r1; ++i)
            for (int64_t j = i + 1; j < r1; ++j)
                values[(i - r0) * N + j] = values[(j - r0) * N + i];
        std::vector<double> column(static_cast<size_t>(r1 - r0));
        // Row j lies below the block, so its entries r0 to r1 - 1 are all left of its diagonal and
        // therefore stored. This costs one short read for every row after the block.
        for (int64_t j = r1; j < N; ++j) {
            const CheckedPiece &p = piece_of(j);
            p.file->read_again(column.data(), column.size() * sizeof(double),
                               p.values_at + (before_row(p, j) + static_cast<uint64_t>(r0)) * sizeof(double));
            for (int64_t i = r0; i < r1; ++i)
                values[(i - r0) * N + j] = column[static_cast<size_t>(i - r0)];
        }
    }
    /* Rows read after the check must be the rows it checked. */
    for (const CheckedPiece &p : pieces)
        p.file->check_unchanged();
}

} // namespace tesqa_files
