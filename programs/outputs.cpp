/* Matrix files (bin + .id, npy, tsv) and the pieces of a split run. */
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "cli.h"

namespace cli {

namespace {

/* Temporary files still open, for the signal handler: a killed job (Ctrl-C,
 * a scheduler's SIGTERM) leaves nothing behind either. */
constexpr int kMaxTemps = 4;
char temp_names[kMaxTemps][4096];
volatile sig_atomic_t temp_used[kMaxTemps];

extern "C" void remove_temps(int sig)
{
    for (int k = 0; k < kMaxTemps; ++k)
        if (temp_used[k])
            unlink(temp_names[k]);
    signal(sig, SIG_DFL);
    raise(sig);
}

int register_temp(const std::string &name)
{
    for (int k = 0; k < kMaxTemps; ++k)
        if (!temp_used[k] && name.size() < sizeof temp_names[k]) {
            memcpy(temp_names[k], name.c_str(), name.size() + 1);
            temp_used[k] = 1;
            return k;
        }
    return -1;
}

void forget_temp(int slot)
{
    if (slot >= 0)
        temp_used[slot] = 0;
}

} // namespace

void remove_temporaries_on_signals()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, remove_temps);
}

OutputFile::OutputFile(const std::string &path) : path_(path)
{
    /* Same folder as the target, so the rename cannot cross file systems. */
    std::vector<char> name(path.begin(), path.end());
    const char suffix[] = ".tmp-XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix);
    const int fd = mkstemp(name.data());
    if (fd < 0)
        throw Failure(path + ": cannot create (" + strerror(errno) + ")");
    temp_ = name.data();
    slot_ = register_temp(temp_);
    f_ = fdopen(fd, "wb");
    if (!f_) {
        close(fd);
        discard();
        throw Failure(path + ": cannot create (" + strerror(errno) + ")");
    }
    buffer_.resize(1 << 20);
    setvbuf(f_, buffer_.data(), _IOFBF, buffer_.size());
}

OutputFile::~OutputFile()
{
    if (f_)
        fclose(f_);
    if (!published_)
        discard();
}

void OutputFile::discard()
{
    if (!temp_.empty())
        unlink(temp_.c_str());
    forget_temp(slot_);
    slot_ = -1;
    temp_.clear();
}

void OutputFile::write(const void *data, size_t bytes)
{
    if (bytes && fwrite(data, 1, bytes, f_) != bytes)
        throw Failure(path_ + ": write error (" + strerror(errno) + ")");
}

void OutputFile::finish()
{
    /* The mode mkstemp chose (0600) gives way to the usual one. */
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fileno(f_), 0666 & ~mask);
    const bool flushed = fflush(f_) == 0;
    const int flush_errno = errno;
    const bool closed = fclose(f_) == 0;
    f_ = nullptr;
    if (!flushed || !closed)
        throw Failure(path_ + ": write error (" + strerror(flushed ? errno : flush_errno) + ")");
}

void OutputFile::publish()
{
    if (rename(temp_.c_str(), path_.c_str()) != 0)
        throw Failure(path_ + ": cannot rename into place (" + strerror(errno) + ")");
    published_ = true;
    forget_temp(slot_);
    slot_ = -1;
}

void OutputFile::commit()
{
    finish();
    publish();
}

void publish_together(OutputFile &first, OutputFile &second)
{
    first.finish();
    second.finish();
    first.publish();
    try {
        second.publish();
    } catch (...) {
        unlink(first.path().c_str());
        throw;
    }
}

namespace {

/* float64 little-endian as stored on the hosts we build for. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "output files are little-endian");

void write_ids(OutputFile &f, const std::vector<std::string> &ids)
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
    if (isnan(v))
        return static_cast<size_t>(snprintf(buf, size, "NaN"));
    if (isinf(v))
        return static_cast<size_t>(snprintf(buf, size, v > 0 ? "Inf" : "-Inf"));
    for (int digits = 15; digits <= 17; ++digits) {
        const int len = snprintf(buf, size, "%.*g", digits, v);
        if (strtod(buf, nullptr) == v)
            return static_cast<size_t>(len);
    }
    return strlen(buf);
}

} // namespace

void write_matrix(const std::string &path, Format format, const std::vector<std::string> &ids,
                  const double *matrix, int64_t N)
{
    const size_t count = static_cast<size_t>(N) * static_cast<size_t>(N);
    OutputFile id_file(path + ".id");
    write_ids(id_file, ids);
    if (format == Format::tsv) {
        OutputFile f(path);
        std::string line;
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
        publish_together(f, id_file);
        return;
    }
    OutputFile f(path);
    if (format == Format::npy) {
        std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(N) +
                             ", " + std::to_string(N) + "), }";
        /* Magic, version 1.0, length, dictionary padded so data starts at a
         * multiple of 64 bytes. */
        const size_t total = (10 + header.size() + 1 + 63) / 64 * 64;
        header.append(total - 10 - header.size() - 1, ' ');
        header += '\n';
        const unsigned char start[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                         static_cast<unsigned char>(header.size() & 0xff),
                                         static_cast<unsigned char>(header.size() >> 8)};
        f.write(start, sizeof start);
        f.write(header.data(), header.size());
    }
    f.write(matrix, count * sizeof(double));
    publish_together(f, id_file);
}

void piece_rows(int64_t N, int64_t K, int64_t P, int64_t &row_begin, int64_t &row_end)
{
    /* Piece k ends at the first row r with r (r + 1) / 2 >= k T / P, T the
     * entries of the triangle; long double keeps this exact far past any N
     * whose matrix fits anywhere. */
    auto boundary = [&](int64_t k) -> int64_t {
        if (k >= P)
            return N;
        const long double target = static_cast<long double>(N) * (N + 1) / 2 * k / P;
        int64_t r = static_cast<int64_t>(sqrtl(2.0L * target));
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

const char kPieceMagic[8] = {'T', 'E', 'S', 'Q', 'A', 'P', 'C', '1'};

} // namespace

void write_piece(const std::string &path, const PieceHeader &h, const std::vector<std::string> &ids,
                 const double *rows)
{
    OutputFile f(path);
    std::string blob;
    for (const std::string &id : ids)
        blob += id + "\n";
    const int64_t blob_bytes = static_cast<int64_t>(blob.size());
    f.write(kPieceMagic, sizeof kPieceMagic);
    f.write(&h, sizeof h);
    f.write(&blob_bytes, sizeof blob_bytes);
    f.write(blob.data(), blob.size());
    for (int64_t i = h.row_begin; i < h.row_end; ++i)
        f.write(rows + (i - h.row_begin) * h.row_end, static_cast<size_t>(i + 1) * sizeof(double));
    f.commit();
}

void join_pieces(const std::vector<std::string> &paths, std::vector<std::string> &ids,
                 std::vector<double> &matrix, int64_t &N)
{
    PieceHeader first{};
    std::string first_blob;
    std::vector<std::string> seen;
    for (const std::string &path : paths) {
        File f(fopen(path.c_str(), "rb"));
        if (!f)
            throw Failure(path + ": cannot open (" + strerror(errno) + ")");
        char magic[8];
        PieceHeader h;
        int64_t blob_bytes = 0;
        if (fread(magic, 1, 8, f.get()) != 8 || memcmp(magic, kPieceMagic, 8) != 0 ||
            fread(&h, sizeof h, 1, f.get()) != 1 || fread(&blob_bytes, sizeof blob_bytes, 1, f.get()) != 1 ||
            h.pieces < 1 || h.piece < 1 || h.piece > h.pieces || h.individuals < 1 || blob_bytes < 0 ||
            blob_bytes > (int64_t(1) << 40))
            throw Failure(path + ": not a piece written by tesqa-matrix --parallel");
        int64_t rb, re;
        piece_rows(h.individuals, h.piece, h.pieces, rb, re);
        if (rb != h.row_begin || re != h.row_end)
            throw Failure(path + ": damaged piece header");
        std::string blob(static_cast<size_t>(blob_bytes), '\0');
        if (fread(&blob[0], 1, blob.size(), f.get()) != blob.size())
            throw Failure(path + ": truncated piece");
        if (seen.empty()) {
            first = h;
            first_blob = blob;
            seen.assign(static_cast<size_t>(h.pieces), std::string());
            N = h.individuals;
            matrix.assign(static_cast<size_t>(N) * static_cast<size_t>(N), 0.0);
        } else if (h.individuals != first.individuals || h.pieces != first.pieces || h.kernel != first.kernel ||
                   memcmp(&h.beta, &first.beta, sizeof h.beta) != 0 || blob != first_blob) {
            throw Failure(path + ": piece of another run than " + paths[0] +
                          " (individuals, piece count, kernel, beta or IDs differ)");
        }
        std::string &other = seen[static_cast<size_t>(h.piece - 1)];
        if (!other.empty())
            throw Failure(path + ": piece " + std::to_string(h.piece) + " given twice (also " + other + ")");
        other = path;
        std::vector<double> row(static_cast<size_t>(h.row_end));
        for (int64_t i = h.row_begin; i < h.row_end; ++i) {
            if (fread(row.data(), sizeof(double), static_cast<size_t>(i + 1), f.get()) != static_cast<size_t>(i + 1))
                throw Failure(path + ": truncated piece (row " + std::to_string(i + 1) + ")");
            for (int64_t j = 0; j <= i; ++j) {
                matrix[static_cast<size_t>(i * N + j)] = row[static_cast<size_t>(j)];
                matrix[static_cast<size_t>(j * N + i)] = row[static_cast<size_t>(j)];
            }
        }
        if (fgetc(f.get()) != EOF)
            throw Failure(path + ": trailing bytes after the piece");
    }
    if (seen.empty())
        throw Failure("join: no pieces given");
    for (size_t k = 0; k < seen.size(); ++k)
        if (seen[k].empty())
            throw Failure("join: piece " + std::to_string(k + 1) + " of " + std::to_string(seen.size()) +
                          " is missing");
    ids.clear();
    size_t start = 0;
    for (size_t p; (p = first_blob.find('\n', start)) != std::string::npos; start = p + 1)
        ids.push_back(first_blob.substr(start, p - start));
    if (static_cast<int64_t>(ids.size()) != N)
        throw Failure(paths[0] + ": damaged ID list");
}

} // namespace cli
