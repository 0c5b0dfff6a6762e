/* Count files: each pair's locus counts, so that counts of the same
 * individuals over other loci (another chromosome, another machine) can be
 * added and turned into any beta's matrix later. */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "files.h"

namespace tesqa_files {
namespace {

/* Magic, a fixed little-endian header, the row and column ID lists, the
 * uint32 counts (rows x cols pairs, classes each), the pairs' loci with a
 * call in both (when the header says so), and the SHA-256 of everything
 * before it. */
const char kMagic[8] = {'T', 'E', 'S', 'Q', 'A', 'C', 'N', '1'};
// 88 bytes: the magic, four int32 (kernel, classes, missing, missing_code), four int64 (rows,
// cols, loci, loci_called), two int32 (symmetric, id_pairs), two int64 (the byte lengths of the ID
// lists), two int32 (pair_loci, a reserved zero). The constructor of CountsWriter and check_counts
// must both follow this order and these widths.
constexpr size_t kHeaderBytes = 8 + 4 * 4 + 4 * 8 + 2 * 4 + 2 * 8 + 2 * 4;
constexpr size_t kTrailerBytes = 32;
// With both sides at most 10^9, rows x cols is at most 10^18 and fits an int64.
constexpr int64_t kMaxIndividuals = 1000000000;

// Takes p by reference and moves it past the field, so a chain of calls lays the fields end to end
// without padding. There is no bounds check: the widths must add up to kHeaderBytes.
void put(unsigned char *&p, const void *v, size_t bytes)
{
    memcpy(p, v, bytes);
    p += bytes;
}

void get(const unsigned char *&p, void *v, size_t bytes)
{
    memcpy(v, p, bytes);
    p += bytes;
}

// Every ID ends in a newline, the last one too: {"a", "b"} becomes "a\nb\n", 4 bytes. split_ids
// relies on this.
std::string id_blob(const std::vector<std::string> &ids)
{
    std::string blob;
    for (const std::string &id : ids)
        blob += id + "\n";
    return blob;
}

// The inverse of id_blob. Text after the last newline is dropped ("a\nb" gives only "a"), which
// check_counts then notices because the number of IDs differs from the header's.
std::vector<std::string> split_ids(const std::string &blob)
{
    std::vector<std::string> ids;
    size_t start = 0;
    for (size_t p; (p = blob.find('\n', start)) != std::string::npos; start = p + 1)
        ids.push_back(blob.substr(start, p - start));
    return ids;
}

} // namespace

CountsWriter::CountsWriter(Output &out, const CountsHeader &h, const std::vector<std::string> &row_ids,
                           const std::vector<std::string> &col_ids)
    : w_(out), h_(h)
{
    // The header has no field for rectangular: an empty column list stands for false, and
    // check_counts reads it back from col_bytes != 0.
    const std::string rows = id_blob(row_ids), cols = h.rectangular ? id_blob(col_ids) : std::string();
    const int64_t row_bytes = static_cast<int64_t>(rows.size()), col_bytes = static_cast<int64_t>(cols.size());
    unsigned char header[kHeaderBytes], *p = header;
    put(p, kMagic, 8);
    put(p, &h.kernel, 4), put(p, &h.classes, 4), put(p, &h.missing, 4), put(p, &h.missing_code, 4);
    put(p, &h.rows, 8), put(p, &h.cols, 8), put(p, &h.loci, 8), put(p, &h.loci_called, 8);
    put(p, &h.symmetric, 4), put(p, &h.id_pairs, 4);
    put(p, &row_bytes, 8), put(p, &col_bytes, 8);
    const int32_t reserved = 0;
    put(p, &h.pair_loci, 4), put(p, &reserved, 4);
    w_.write(header, sizeof header);
    w_.write(rows.data(), rows.size());
    w_.write(cols.data(), cols.size());
    /* The counts, the per-pair locus counts, the SHA-256: the space of a
     * file of known size is taken now. */
    const uint64_t pairs = static_cast<uint64_t>(h.rows) * static_cast<uint64_t>(h.cols);
    // For 3 x 3 pairs of 2 classes with locus counts, the part after the IDs is 9 * 4 * (2 + 1) =
    // 108 bytes, plus 32 for the checksum.
    out.reserve(sizeof header + rows.size() + cols.size() +
                pairs * 4 * (static_cast<uint64_t>(h.classes) + (h.pair_loci ? 1 : 0)) + 32);
}

// The stride is in uint32 values, not bytes, and may be wider than a row; what lies between rows
// is not written. Blocks must follow each other without gap or overlap, since a row's place in the
// file is its only label.
void CountsWriter::counts(const uint32_t *counts, int64_t r0, int64_t r1, int64_t stride)
{
    if (r0 != next_ || r1 > h_.rows)
        throw std::logic_error("count rows out of order");
    const size_t row = static_cast<size_t>(h_.cols) * static_cast<size_t>(h_.classes);
    for (int64_t i = r0; i < r1; ++i)
        w_.write(counts + (i - r0) * stride, row * sizeof(uint32_t));
    next_ = r1;
}

// Goes in one write because the rows are contiguous. It is refused until counts() has reached the
// last row, as the locus counts form a section of their own behind all the counts.
void CountsWriter::pair_loci(const uint32_t *loci, int64_t r0, int64_t r1)
{
    if (!h_.pair_loci || next_ != h_.rows || r0 != next_loci_ || r1 > h_.rows)
        throw std::logic_error("count file locus counts out of order");
    w_.write(loci, static_cast<size_t>(r1 - r0) * static_cast<size_t>(h_.cols) * sizeof(uint32_t));
    next_loci_ = r1;
}

void CountsWriter::finish()
{
    if (next_ != h_.rows || (h_.pair_loci && next_loci_ != h_.rows))
        throw std::logic_error("count file finished before its last row");
    w_.finish();
}

// Reads each file strictly front to back, as the checksum covers the bytes in the order read. The
// first file sets the header and IDs that the later ones must match; their loci are added to it.
// Files are appended to sum.files, so sum should come in empty, and it keeps pointers into
// sources, which must outlive it.
void check_counts(const Sources &sources, Counts &sum)
{
    std::string first_path, first_rows, first_cols;
    /* Counts add up only over distinct loci.  A file given twice, or a copy
     * of one, is refused; loci shared by two different files cannot be seen
     * here (the files do not list their loci) and are the caller's to avoid. */
    std::vector<std::pair<Digest, std::string>> seen;
    for (const auto &file : sources.files()) {
        const InputFile &f = *file;
        // Compares device and inode, so two names of one file, such as hard links, are caught
        // before any of it is read. A copy has another inode and is caught by its checksum further
        // down.
        for (const auto &other : sources.files())
            if (other.get() != file.get() && other->st.st_dev == f.st.st_dev && other->st.st_ino == f.st.st_ino)
                throw Failure(f.path + ": is the same file as " + other->path + " (its counts would be added twice)");
        if (!S_ISREG(f.st.st_mode))
            throw Failure(f.path + ": not a regular file (a count file's size is checked against its header)");
        const uint64_t size = static_cast<uint64_t>(f.st.st_size);
        // The least is 88 + 32 = 120 bytes, so the header read below cannot run past the end.
        if (size < kHeaderBytes + kTrailerBytes)
            throw Failure(f.path + ": not a count file written by tesqa-matrix --counts (" + std::to_string(size) +
                          " bytes)");
        Hasher check;
        HashedReader in(f, check, "count file");
        unsigned char header[kHeaderBytes];
        in.read(header, sizeof header, "header");
        if (memcmp(header, kMagic, 8) != 0)
            throw Failure(f.path + ": not a count file written by tesqa-matrix --counts");
        CountsHeader h;
        int64_t row_bytes, col_bytes;
        const unsigned char *p = header + 8;
        get(p, &h.kernel, 4), get(p, &h.classes, 4), get(p, &h.missing, 4), get(p, &h.missing_code, 4);
        get(p, &h.rows, 8), get(p, &h.cols, 8), get(p, &h.loci, 8), get(p, &h.loci_called, 8);
        get(p, &h.symmetric, 4), get(p, &h.id_pairs, 4);
        get(p, &row_bytes, 8), get(p, &col_bytes, 8);
        int32_t reserved;
        get(p, &h.pair_loci, 4), get(p, &reserved, 4);
        // The kernel's range is tested before count_classes is called with it. The flags must be
        // exactly 0 or 1, as pair_loci is used as a number in the size below. The ID lengths are
        // held to the file size, so their sum cannot overflow.
        if ((h.pair_loci != 0 && h.pair_loci != 1) || reserved != 0 ||
            h.kernel < 0 || h.kernel > 2 || h.classes != tesqa_matrix::count_classes(h.kernel) || h.missing < 0 ||
            h.missing > 1 || h.rows < 1 || h.rows > kMaxIndividuals || h.cols < 1 || h.cols > kMaxIndividuals ||
            h.loci < 1 || h.loci > INT32_MAX || h.loci_called < 0 || h.loci_called > h.loci ||
            (h.symmetric != 0 && h.symmetric != 1) || (h.symmetric && h.rows != h.cols) ||
            (h.id_pairs != 0 && h.id_pairs != 1) || row_bytes < 0 || col_bytes < 0 ||
            static_cast<uint64_t>(row_bytes) > size || static_cast<uint64_t>(col_bytes) > size ||
            (!h.symmetric && col_bytes == 0))
            throw Failure(f.path + ": damaged count file header");
        // 128 bits, because 10^18 pairs at 4 bytes for each of 5 values is 2 * 10^19, above 2^64.
        // Wrapped to 64 bits, a damaged header could happen to describe the right size.
        const unsigned __int128 pairs = static_cast<unsigned __int128>(h.rows) * static_cast<unsigned __int128>(h.cols);
        const unsigned __int128 values = pairs * (h.classes + h.pair_loci);
        const unsigned __int128 want = kHeaderBytes + static_cast<unsigned __int128>(row_bytes) +
                                       static_cast<unsigned __int128>(col_bytes) + values * 4 + kTrailerBytes;
        // Once the sizes are equal, every offset into the file fits 64 bits, and the buffers
        // allocated below are bounded by what the file really holds.
        if (want != size)
            throw Failure(f.path + ": " + std::to_string(size) + " bytes, but its header describes " +
                          (want > UINT64_MAX ? std::string("more than 2^64")
                                             : std::to_string(static_cast<uint64_t>(want))) +
                          " (truncated or damaged count file)");
        std::string rows(static_cast<size_t>(row_bytes), '\0'), cols(static_cast<size_t>(col_bytes), '\0');
        in.read(&rows[0], rows.size(), "IDs");
        in.read(&cols[0], cols.size(), "IDs");
        if (first_path.empty()) {
            sum.h = h;
            first_path = f.path;
            first_rows = rows;
            first_cols = cols;
            sum.row_ids = split_ids(rows);
            sum.h.rectangular = col_bytes != 0;
            sum.col_ids = sum.h.rectangular ? split_ids(cols) : sum.row_ids;
            if (static_cast<int64_t>(sum.row_ids.size()) != h.rows ||
                static_cast<int64_t>(sum.col_ids.size()) != h.cols)
                throw Failure(f.path + ": damaged ID list");
            check_ids(f.path, sum.row_ids);
            if (sum.h.rectangular)
                check_ids(f.path, sum.col_ids);
        } else {
            // The raw lists are compared, so the same individuals in another order are refused
            // too. Equal lists need no splitting or ID check of their own, having passed with the
            // first file.
            if (rows != first_rows || cols != first_cols || h.rows != sum.h.rows || h.cols != sum.h.cols ||
                h.symmetric != sum.h.symmetric)
                throw Failure(f.path + ": counts of other individuals than " + first_path);
            if (h.classes != sum.h.classes)
                throw Failure(f.path + ": counts of another kernel than " + first_path);
            if (h.missing != sum.h.missing || h.missing_code != sum.h.missing_code || h.pair_loci != sum.h.pair_loci)
                throw Failure(f.path + ": counts of another missing policy than " + first_path);
            // Both terms are at most INT32_MAX and are added as int64, so the test itself cannot
            // overflow: 1.5 * 10^9 + 10^9 is seen as 2.5 * 10^9 and refused.
            if (h.loci + sum.h.loci > INT32_MAX)
                throw Failure(f.path + ": more loci in all than the kernels' 32-bit count");
            sum.h.loci += h.loci;
            sum.h.loci_called += h.loci_called;
        }
        /* Every count is at most its file's loci, so no sum wraps. */
        const uint64_t counts_at = kHeaderBytes + static_cast<uint64_t>(row_bytes + col_bytes);
        // Holds one row at a time, whatever the file's size, and passes each byte through the
        // hasher on the way.
        auto bounded = [&](int64_t per_row, const char *what) {
            std::vector<uint32_t> row(static_cast<size_t>(per_row));
            for (int64_t i = 0; i < h.rows; ++i) {
                in.read(row.data(), row.size() * sizeof(uint32_t), what);
                for (const uint32_t c : row)
                    if (c > h.loci)
                        throw Failure(f.path + ": damaged count file (a count above its " + std::to_string(h.loci) +
                                      " loci)");
            }
        };
        bounded(h.cols * h.classes, "counts");
        if (h.pair_loci)
            bounded(h.cols, "locus counts");
        // Has to come after the last section is read: the hasher must have taken in everything
        // before the trailer.
        const Digest stored = in.check_trailer(size);
        for (const auto &s : seen)
            if (s.first == stored)
                throw Failure(f.path + ": the same counts as " + s.second + " (a copy: its loci would be added twice)");
        seen.emplace_back(stored, f.path);
        // The locus counts start right behind the counts: for 2 x 3 pairs of 2 classes, 6 * 2 * 4
        // = 48 bytes after counts_at. Without pair_loci this is where the checksum starts, and
        // add_rows does not read there.
        sum.files.push_back({&f, counts_at, counts_at + static_cast<uint64_t>(pairs * h.classes) * 4});
    }
    if (first_path.empty())
        throw Failure("values: no count files given");
}

// Goes file by file; the first one overwrites the buffers, so the caller need not clear them.
// Output rows are packed to cols, while offsets in the files use the full h.cols: with h.cols 5, 2
// classes and cols 3, row 1 is read 40 bytes after counts_at, 6 values long.
void Counts::add_rows(int64_t r0, int64_t r1, int64_t cols, uint32_t *counts, uint32_t *loci) const
{
    const int64_t per_row = cols * h.classes;
    // Serves for the locus counts as well, which need only cols entries, as there is at least one
    // class.
    std::vector<uint32_t> row(static_cast<size_t>(per_row));
    /* entries uint32 of file k at offset, added into `into` (k = 0: set). */
    auto add = [&](size_t k, uint64_t offset, int64_t entries, uint32_t *into) {
        files[k].file->read_again(row.data(), static_cast<size_t>(entries) * sizeof(uint32_t), offset);
        for (int64_t q = 0; q < entries; ++q)
            into[q] = (k ? into[q] : 0) + row[static_cast<size_t>(q)];
    };
    for (size_t k = 0; k < files.size(); ++k)
        for (int64_t i = r0; i < r1; ++i) {
            add(k, files[k].counts_at + static_cast<uint64_t>(i * h.cols * h.classes) * 4, per_row,
                counts + (i - r0) * per_row);
            if (loci && h.pair_loci)
                add(k, files[k].loci_at + static_cast<uint64_t>(i * h.cols) * 4, cols, loci + (i - r0) * cols);
        }
    // Checked after the reads, so that a change made during them is noticed too. When this throws,
    // the buffers are already filled and must not be used.
    for (const File &f : files)
        f.file->check_unchanged();
}

} // namespace tesqa_files
