/* Shared pieces of tesqa-matrix: input sets, output files, the failure that
 * ends the program with one line on stderr. */
#ifndef TESQA_MATRIX_CLI_H
#define TESQA_MATRIX_CLI_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bed.h"
#include "engine.h"
#include "genotypes.h"

namespace cli {

/* The message is the whole line: it names the file, and the line and
 * column, or the individual and locus, where that is known. */
struct Failure : std::runtime_error {
    explicit Failure(const std::string &what) : std::runtime_error(what) {}
};

/* A stream that is closed however the scope is left; for reading only,
 * since a close error on output must be seen (OutputFile::finish). */
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct Input {
    std::vector<std::string> ids;
    std::vector<int32_t> codes; /* text input only: the rows behind g */
    tesqa_matrix::Genotypes g;
};

/* PREFIX.bed/.bim/.fam, genotype = count of the first allele. */
void read_bfile(const std::string &prefix, int32_t missing_code, int threads, Input &in);
/* Whitespace-separated rows, one per individual; "NA" is the missing code.
 * With id_column the first field of each row is the individual's ID. */
void read_text(const std::string &path, bool id_column, int32_t missing_code, int threads, Input &in);

enum class Format { bin, npy, tsv };

/* A file that only appears under its name once complete: written under a
 * temporary name in the same folder, renamed by commit(), removed otherwise. */
class OutputFile {
public:
    explicit OutputFile(const std::string &path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    void write(const void *data, size_t bytes);
    void finish();  /* flush and close: every write error shows here */
    void publish(); /* rename into place */
    void commit();  /* both */
    const std::string &path() const { return path_; }

private:
    void discard();
    std::string path_, temp_;
    FILE *f_ = nullptr;
    std::vector<char> buffer_;
    int slot_ = -1;
    bool published_ = false;
};

/* Two files that appear together or not at all (as far as rename allows:
 * if the second rename fails, the first file is removed again). */
void publish_together(OutputFile &first, OutputFile &second);

/* SIGINT, SIGTERM and SIGHUP remove the temporary files, then end the
 * program as the signal would have. */
void remove_temporaries_on_signals();

/* N x N row-major matrix to path in the format, and path.id with one ID
 * per line.  All or nothing. */
void write_matrix(const std::string &path, Format format, const std::vector<std::string> &ids,
                  const double *matrix, int64_t N);

/* The K-th of P pieces of the lower triangle: rows [row_begin, row_end),
 * row i holding columns 0..i.  Rows are split so pieces hold about equal
 * numbers of entries. */
void piece_rows(int64_t N, int64_t K, int64_t P, int64_t &row_begin, int64_t &row_end);

struct PieceHeader {
    int64_t individuals, piece, pieces, row_begin, row_end;
    int32_t kernel;
    double beta;
};
void write_piece(const std::string &path, const PieceHeader &h, const std::vector<std::string> &ids,
                 const double *rows /* (row_end - row_begin) x row_end, stride row_end */);
/* Reads the pieces and fills the whole symmetric matrix. */
void join_pieces(const std::vector<std::string> &paths, std::vector<std::string> &ids,
                 std::vector<double> &matrix, int64_t &N);

} // namespace cli

#endif
