/* Shared pieces of tesqa-matrix: input files opened up front, output files
 * published all or nothing, the memory budget, the failure that ends the
 * program with one line on stderr.  What is guaranteed about files is
 * written down in docs/files.md. */
#ifndef TESQA_MATRIX_CLI_H
#define TESQA_MATRIX_CLI_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bed.h"
#include "engine.h"
#include "genotypes.h"

namespace cli {

/* The message is the whole line: it names the file, and the line and
 * column, or the individual and locus, where that is known.  Control bytes
 * are escaped when it is printed. */
struct Failure : std::runtime_error {
    explicit Failure(const std::string &what) : std::runtime_error(what) {}
};

/* Control bytes as \xNN, so that no input can drive the terminal. */
std::string escape(const std::string &text);
/* "path: what (strerror(errno))". */
std::string system_error(const std::string &path, const char *what);

using Digest = std::array<unsigned char, 32>;

/* SHA-256, for the fingerprint of a run and the checksum of a piece. */
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;
    void update(const void *data, size_t bytes);
    Digest digest();

private:
    void *ctx_;
};

/* Where the memory limit comes from and how much it is. */
struct Budget {
    uint64_t bytes;
    std::string source;
};
/* mib > 0: that many MiB; otherwise the least of physical memory, the
 * cgroup (v2 and v1) limits of this process and RLIMIT_AS/RLIMIT_DATA. */
Budget memory_budget(int64_t mib);
/* Refuses, naming what is needed, when bytes do not fit the budget. */
void check_memory(const Budget &budget, uint64_t bytes, const std::string &what);
uint64_t mib_rounded_up(uint64_t bytes);

/* An input file, opened before anything is read or written so that an
 * output that is the same file can be refused first. */
struct InputFile {
    std::string path;
    int fd = -1;
    struct stat st {};
    ~InputFile();
};
class Sources {
public:
    InputFile &open(const std::string &path);
    const std::vector<std::unique_ptr<InputFile>> &files() const { return files_; }

private:
    std::vector<std::unique_ptr<InputFile>> files_;
};

struct Input {
    std::vector<std::string> ids;
    std::vector<int32_t> codes; /* text input only: the rows behind g */
    tesqa_matrix::Genotypes g;
    Digest contents{}; /* of every input file, for the run's fingerprint */
};

/* What is computed: the whole matrix, or piece K of P. */
struct Plan {
    int64_t piece = 0, pieces = 0;
};
/* Bytes of the values a run holds for N individuals. */
uint64_t result_bytes(int64_t N, const Plan &plan);

/* PREFIX.fam/.bim/.bed (opened in that order in sources), genotype = count
 * of the first allele. */
void read_bfile(const Sources &sources, int32_t missing_code, int threads, const Budget &budget,
                const Plan &plan, Input &in);
/* Whitespace-separated rows, one per individual; "NA" is the missing code.
 * With id_column the first field of each row is the individual's ID. */
void read_text(const InputFile &file, bool id_column, int32_t missing_code, int threads, const Budget &budget,
               const Plan &plan, Input &in);

enum class Format { bin, npy, tsv };

/* One output name.  A regular file (or a name not yet taken) is written
 * under a short temporary name in its folder and renamed into place by
 * publish(); a device or FIFO is written directly.  Symlinks are followed:
 * what is replaced is the file the link points to. */
class Output {
public:
    Output(const std::string &path);
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    void create(); /* the temporary (or nothing, for a stream) */
    void write(const void *data, size_t bytes);
    void finish(); /* flush (and fsync): every write error shows here */
    const std::string &path() const { return path_; }
    /* The name that is replaced: path() with its symlinks followed. */
    const std::string &resolved() const { return resolved_; }
    bool stream() const { return stream_; }
    bool is_link() const { return link_; }
    bool same_file(const struct stat &st) const;

private:
    friend void publish(const std::vector<Output *> &outputs);
    friend void check_outputs(const class Sources &sources, const std::vector<Output *> &outputs);
    void flush();
    void discard();
    std::string path_, resolved_, dir_, base_, temp_;
    bool stream_ = false, exists_ = false, published_ = false, link_ = false;
    struct stat st_ {};
    int fd_ = -1, slot_ = -1;
    std::vector<char> buffer_;
    size_t used_ = 0;
};

/* Renames the finished outputs into place together, under a lock on their
 * folders: another run's publication comes wholly before or after, and a
 * failed rename puts back what was there. */
void publish(const std::vector<Output *> &outputs);

/* Refuses outputs that are the same file as an input or as each other. */
void check_outputs(const Sources &sources, const std::vector<Output *> &outputs);

/* Every signal that would end the program removes the temporary files
 * first, then ends it as the signal would have. */
void remove_temporaries_on_signals();

/* The matrix and its IDs: FILE in the format and FILE.id, one ID a line
 * (no .id when FILE is a device or FIFO).  When FILE is a symlink, the IDs
 * go beside the file it points to, so that the pair stays together. */
struct MatrixOutput {
    explicit MatrixOutput(const std::string &path);
    Output matrix;
    std::unique_ptr<Output> ids;
    std::vector<Output *> all();
};
void write_matrix(MatrixOutput &out, Format format, const std::vector<std::string> &ids, const double *matrix,
                  int64_t N);

/* The K-th of P pieces of the lower triangle: rows [row_begin, row_end),
 * row i holding columns 0..i.  Rows are split so pieces hold about equal
 * numbers of entries. */
void piece_rows(int64_t N, int64_t K, int64_t P, int64_t &row_begin, int64_t &row_end);

struct PieceHeader {
    int64_t individuals, piece, pieces, row_begin, row_end;
    int32_t kernel, missing_code;
    double beta;
    Digest fingerprint; /* of the inputs and every setting that changes a value */
};
/* The fingerprint of a run: the input files' contents and the settings. */
Digest run_fingerprint(const Digest &contents, int32_t kernel, double beta, int32_t missing_code);

void write_piece(Output &out, const PieceHeader &h, const std::vector<std::string> &ids,
                 const double *rows /* (row_end - row_begin) x row_end, stride row_end */);
/* Reads the pieces (opened in sources) and fills the whole symmetric matrix. */
void join_pieces(const Sources &sources, const Budget &budget, std::vector<std::string> &ids,
                 std::vector<double> &matrix, int64_t &N);

} // namespace cli

#endif
