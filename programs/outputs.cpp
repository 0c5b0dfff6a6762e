/* Matrix files (bin + .id, npy, tsv) and the pieces of a split run. */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "cli.h"

namespace cli {

namespace {

/* float64 little-endian as stored on the hosts we build for. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "output files are little-endian");

// One ID per line with a newline after the last one too, so the number of newlines equals the
// number of IDs. An ID containing a newline would read back as two.
void write_ids(Output &f, const std::vector<std::string> &ids)
{
    for (const std::string &id : ids) {
        f.write(id.data(), id.size());
        f.write("\n", 1);
    }
}

/* Shortest text that reads back as the same double; R and NumPy names for
 * the non-finite values. */
size_t format_value(char *buf, size_t size, double v)
{
    // NaN has to be caught before the loop, because it compares unequal even to itself and no
    // precision would pass the read-back test.
    if (isnan(v))
        return static_cast<size_t>(snprintf(buf, size, "NaN"));
    if (isinf(v))
        return static_cast<size_t>(snprintf(buf, size, v > 0 ? "Inf" : "-Inf"));
    // 17 significant digits are enough for any finite double, and fewer often do: 0.1 passes at 15
    // digits, 1/3 needs 16, and 0.1 + 0.2 needs 17 (0.30000000000000004).
    for (int digits = 15; digits <= 17; ++digits) {
        const int len = snprintf(buf, size, "%.*g", digits, v);
        if (strtod(buf, nullptr) == v)
            return static_cast<size_t>(len);
    }
    return strlen(buf);
}

} // namespace

// The matrix is opened first because its kind decides where the IDs go: "m.bin" gets "m.bin.id",
// while a link gets the ID file beside its resolved target. For a stream, ids stays null, which
// all() and write_matrix() test.
MatrixOutput::MatrixOutput(const std::string &path) : matrix(path)
{
    /* A stream (a device, a FIFO) gets the matrix alone: "/dev/null" means
     * discard, not "/dev/null.id". */
    if (!matrix.stream())
        ids.reset(new Output(matrix.is_link() ? matrix.resolved() + ".id" : path + ".id"));
}

// The pointers are borrowed from this object, so the list must not outlive it.
std::vector<Output *> MatrixOutput::all()
{
    std::vector<Output *> v{&matrix};
    if (ids)
        v.push_back(ids.get());
    return v;
}

// Writes an N x N row-major matrix. Both files are finished before either is passed to publish(),
// which takes them in one call.
void write_matrix(MatrixOutput &out, Format format, const std::vector<std::string> &ids, const double *matrix,
                  int64_t N)
{
    const size_t count = static_cast<size_t>(N) * static_cast<size_t>(N);
    Output &f = out.matrix;
    if (format == Format::tsv) {
        std::string line;
        // The longest finite value, such as -1.7976931348623157e+308, takes 24 characters, so 64
        // leaves ample room.
        char buf[64];
        for (int64_t i = 0; i < N; ++i) {
            line.clear();
            for (int64_t j = 0; j < N; ++j) {
                const size_t len = format_value(buf, sizeof buf, matrix[i * N + j]);
                line.append(buf, len);
                line += j + 1 < N ? '\t' : '\n';
            }
            f.write(line.data(), line.size());
        }
    } else {
        // The npy header is the only difference between the two binary forms; the raw doubles
        // after it are written by the same call.
        if (format == Format::npy) {
            std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(N) +
                                 ", " + std::to_string(N) + "), }";
            /* Magic, version 1.0, length, dictionary padded so data starts at a
             * multiple of 64 bytes. */
            const size_t total = (10 + header.size() + 1 + 63) / 64 * 64;
            header.append(total - 10 - header.size() - 1, ' ');
            header += '\n';
            // The two length bytes are low byte first and count the padded dictionary with its
            // newline, not these 10 bytes. They must be computed after the padding.
            const unsigned char start[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                             static_cast<unsigned char>(header.size() & 0xff),
                                             static_cast<unsigned char>(header.size() >> 8)};
            f.write(start, sizeof start);
            f.write(header.data(), header.size());
        }
        f.write(matrix, count * sizeof(double));
    }
    f.finish();
    if (out.ids) {
        write_ids(*out.ids, ids);
        out.ids->finish();
    }
    publish(out.all());
}

// Rows are the half-open range row_begin..row_end, with K counted from 1. Piece K ends at the same
// boundary where piece K + 1 begins, so the pieces leave no gap and no overlap. With N = 10 and P
// = 2 the target is 27.5, giving rows 0..6 (28 entries) and 7..9 (27 entries). With more pieces
// than rows, some are empty.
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
        int64_t r = static_cast<int64_t>(sqrtl(2.0L * target));
        // The square root is only a first guess. Stepping down below the target and then up to it
        // gives the smallest row that reaches it, whichever way the guess was off.
        while (r > 0 && static_cast<long double>(r) * (r + 1) / 2 >= target)
            --r;
        while (static_cast<long double>(r) * (r + 1) / 2 < target)
            ++r;
        return std::min(r, N);
    };
    row_begin = boundary(K - 1);
    row_end = boundary(K);
}

namespace {

/* Piece format 2: magic, a fixed little-endian header, the ID list, the
 * rows, and the SHA-256 of everything before it. */
const char kPieceMagic[8] = {'T', 'E', 'S', 'Q', 'A', 'P', 'C', '2'};
// Kept only so that join_pieces() can tell an older piece from a foreign file.
const char kOldPieceMagic[8] = {'T', 'E', 'S', 'Q', 'A', 'P', 'C', '1'};
// This comes to 104 bytes and must match what encode() writes and decode() reads, field for field.
constexpr size_t kHeaderBytes = 8 + 5 * 8 + 2 * 4 + 8 + 32 + 8;
constexpr size_t kTrailerBytes = 32;
/* Far beyond any matrix that fits in memory, and small enough that
 * N * N * 8 and the row sums below stay inside 64 bits. */
constexpr int64_t kMaxIndividuals = 1000000000;

// Copies fields with memcpy, so the position need not be aligned. The width of each field is that
// of its type in PieceHeader, so changing a type there changes the file format. Nothing checks
// bounds; the caller supplies a full header.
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

// Fields are written one by one, so no struct padding reaches the file. The order must stay the
// same as in decode().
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
}

// Skips the magic and validates nothing; join_pieces() checks the magic before and the values
// after. The const_cast only satisfies Cursor, since get() does not write through the pointer.
void decode(const unsigned char *in, PieceHeader &h, int64_t &id_bytes)
{
    Cursor c{const_cast<unsigned char *>(in) + 8};
    c.get(h.individuals), c.get(h.piece), c.get(h.pieces), c.get(h.row_begin), c.get(h.row_end);
    c.get(h.kernel), c.get(h.missing_code);
    c.get(h.beta);
    memcpy(h.fingerprint.data(), c.p, 32);
    c.p += 32;
    c.get(id_bytes);
}

// Reads a piece front to back and hashes each byte it delivers, so the digest covers the same
// bytes in the same order as in write_piece(). It keeps references, so the file and the hasher
// must outlive it.
class PieceReader {
public:
    PieceReader(const InputFile &f, Hasher &h) : f_(f), h_(h) {}
    void read(void *data, size_t bytes, const char *what)
    {
        auto *p = static_cast<unsigned char *>(data);
        size_t have = 0;
        while (have < bytes) {
            // pread may return less than asked, so the loop continues from what it has.
            const ssize_t r = pread(f_.fd, p + have, bytes - have, static_cast<off_t>(offset_ + have));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                throw Failure(system_error(f_.path, "read error"));
            // End of file before the request is filled means the file is shorter than expected.
            if (r == 0)
                throw Failure(f_.path + ": truncated piece (" + what + ")");
            have += static_cast<size_t>(r);
        }
        offset_ += bytes;
        h_.update(data, bytes);
    }

private:
    const InputFile &f_;
    Hasher &h_;
    uint64_t offset_ = 0;
};

} // namespace

// The values enter as raw bytes in a fixed order, so a change of order, type or leading text
// changes every fingerprint, and pieces computed before and after it will not join.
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

// rows starts at row_begin and has row_end columns per row, of which only the lower triangle with
// the diagonal is stored. For rows 7..9, row 8 starts at rows + 10 and contributes 9 doubles.
void write_piece(Output &f, const PieceHeader &h, const std::vector<std::string> &ids, const double *rows)
{
    std::string blob;
    for (const std::string &id : ids)
        blob += id + "\n";
    unsigned char header[kHeaderBytes];
    encode(h, static_cast<int64_t>(blob.size()), header);
    Hasher sum;
    // Everything the checksum covers goes through here; the digest itself is written directly, as
    // it cannot cover itself.
    auto put = [&](const void *data, size_t bytes) {
        sum.update(data, bytes);
        f.write(data, bytes);
    };
    put(header, sizeof header);
    put(blob.data(), blob.size());
    for (int64_t i = h.row_begin; i < h.row_end; ++i)
        put(rows + (i - h.row_begin) * h.row_end, static_cast<size_t>(i + 1) * sizeof(double));
    const Digest d = sum.digest();
    f.write(d.data(), d.size());
    f.finish();
    publish({&f});
}

// Pieces may come in any order; the first one read sets the run that the others must match. Rows
// go into matrix before their checksum is compared, so after an exception the outputs must not be
// used.
void join_pieces(const Sources &sources, const Budget &budget, std::vector<std::string> &ids,
                 std::vector<double> &matrix, int64_t &N)
{
    PieceHeader first{};
    std::string first_blob, first_path;
    // Holds the path that supplied each piece, by piece number less one. While it is empty, no
    // piece has been accepted yet, which marks the first file.
    std::vector<std::string> seen;
    for (const auto &file : sources.files()) {
        const InputFile &f = *file;
        const std::string &path = f.path;
        if (!S_ISREG(f.st.st_mode))
            throw Failure(path + ": not a regular file (a piece's size is checked against its header)");
        const uint64_t size = static_cast<uint64_t>(f.st.st_size);
        Hasher sum;
        PieceReader in(f, sum);
        unsigned char header[kHeaderBytes];
        if (size < 8)
            throw Failure(path + ": not a piece written by tesqa-matrix --parallel (" + std::to_string(size) +
                          " bytes)");
        in.read(header, 8, "magic");
        if (memcmp(header, kOldPieceMagic, 8) == 0)
            throw Failure(path + ": a piece of the older format 1, which carries no fingerprint of its run; "
                                 "compute it again with this tesqa-matrix");
        if (memcmp(header, kPieceMagic, 8) != 0)
            throw Failure(path + ": not a piece written by tesqa-matrix --parallel");
        if (size < kHeaderBytes + kTrailerBytes)
            throw Failure(path + ": truncated piece (" + std::to_string(size) + " bytes, less than a header)");
        in.read(header + 8, kHeaderBytes - 8, "header");
        PieceHeader h;
        int64_t id_bytes = 0;
        decode(header, h, id_bytes);
        // These ranges must hold before piece_rows() divides by the piece count and before the
        // sizes below are computed.
        if (h.individuals < 1 || h.individuals > kMaxIndividuals || h.pieces < 1 || h.pieces > INT32_MAX ||
            h.piece < 1 || h.piece > h.pieces || h.kernel < 0 || h.kernel > 2 || id_bytes < 0 ||
            static_cast<uint64_t>(id_bytes) > size)
            throw Failure(path + ": damaged piece header");
        int64_t rb, re;
        // The row range is recomputed rather than taken from the header, so a full set of pieces
        // is sure to cover each row once.
        piece_rows(h.individuals, h.piece, h.pieces, rb, re);
        if (rb != h.row_begin || re != h.row_end)
            throw Failure(path + ": damaged piece header (rows)");
        // Entries of the triangle between the two rows: for rows 7..9, (10 * 11 - 7 * 8) / 2 = 27.
        // The 128-bit sum cannot wrap to a size that happens to match.
        const unsigned __int128 values = (static_cast<unsigned __int128>(re) * (re + 1) -
                                          static_cast<unsigned __int128>(rb) * (rb + 1)) / 2;
        const unsigned __int128 want = kHeaderBytes + static_cast<unsigned __int128>(id_bytes) + values * 8 +
                                       kTrailerBytes;
        if (want != size)
            throw Failure(path + ": " + std::to_string(size) + " bytes, but its header describes " +
                          (want > UINT64_MAX ? std::string("more than 2^64") : std::to_string(static_cast<uint64_t>(want))) +
                          " (truncated or damaged piece)");
        if (seen.empty()) {
            first = h;
            first_path = path;
            N = h.individuals;
            // Counts the full matrix, the ID text twice and one row buffer of up to N doubles, and
            // is checked before the matrix is allocated.
            const long double bytes = static_cast<long double>(N) * N * 8 + 2.0L * id_bytes + 8.0L * N;
            check_memory(budget, static_cast<uint64_t>(bytes),
                         "join: the " + std::to_string(N) + " x " + std::to_string(N) + " matrix of " + path);
        } else if (h.fingerprint != first.fingerprint || h.individuals != first.individuals ||
                   h.pieces != first.pieces || h.kernel != first.kernel || h.missing_code != first.missing_code ||
                   memcmp(&h.beta, &first.beta, sizeof h.beta) != 0) {
            throw Failure(path + ": piece of another run than " + first_path +
                          " (input files, kernel, beta, missing code or piece count differ)");
        }
        // The exact size check above has already tied id_bytes to the real length of the file,
        // which bounds this allocation.
        std::string blob(static_cast<size_t>(id_bytes), '\0');
        in.read(&blob[0], blob.size(), "IDs");
        if (seen.empty()) {
            first_blob = blob;
            seen.assign(static_cast<size_t>(h.pieces), std::string());
            matrix.assign(static_cast<size_t>(N) * static_cast<size_t>(N), 0.0);
        } else if (blob != first_blob) {
            throw Failure(path + ": piece of another run than " + first_path + " (IDs differ)");
        }
        std::string &other = seen[static_cast<size_t>(h.piece - 1)];
        if (!other.empty())
            throw Failure(path + ": piece " + std::to_string(h.piece) + " given twice (also " + other + ")");
        other = path;
        // The longest row of the piece, row_end - 1, has row_end entries.
        std::vector<double> row(static_cast<size_t>(h.row_end));
        for (int64_t i = h.row_begin; i < h.row_end; ++i) {
            in.read(row.data(), static_cast<size_t>(i + 1) * sizeof(double), "rows");
            for (int64_t j = 0; j <= i; ++j) {
                // Each entry is mirrored across the diagonal, which fills the upper triangle that
                // the pieces leave out.
                matrix[static_cast<size_t>(i * N + j)] = row[static_cast<size_t>(j)];
                matrix[static_cast<size_t>(j * N + i)] = row[static_cast<size_t>(j)];
            }
        }
        const Digest computed = sum.digest();
        Digest stored;
        ssize_t r;
        // The stored digest is read past the PieceReader so that it does not enter the hash.
        while ((r = pread(f.fd, stored.data(), stored.size(), static_cast<off_t>(size - kTrailerBytes))) < 0 &&
               errno == EINTR) {
        }
        if (r != static_cast<ssize_t>(stored.size()))
            throw Failure(system_error(path, "read error"));
        if (computed != stored)
            throw Failure(path + ": damaged piece (its checksum does not match its contents)");
    }
    if (seen.empty())
        throw Failure("join: no pieces given");
    for (size_t k = 0; k < seen.size(); ++k)
        if (seen[k].empty())
            throw Failure("join: piece " + std::to_string(k + 1) + " of " + std::to_string(seen.size()) +
                          " is missing");
    ids.clear();
    size_t start = 0;
    // For "a\nb\n" start ends at 4, the length of the text. Text after the last newline leaves
    // start short of the end and is refused below, as is a count other than N.
    for (size_t p; (p = first_blob.find('\n', start)) != std::string::npos; start = p + 1)
        ids.push_back(first_blob.substr(start, p - start));
    if (start != first_blob.size() || static_cast<int64_t>(ids.size()) != N)
        throw Failure(first_path + ": damaged ID list");
}

} // namespace cli
