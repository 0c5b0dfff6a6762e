/* The file layer behind tesqa_files.h: input files opened up front,
 * filesets and text matrices read with every check, output files published
 * all or nothing, the memory budget, and the failure that carries a status
 * and one line to the C interface.  What is guaranteed about files is
 * written down in docs/files.md. */
#ifndef TESQA_FILES_INTERNAL_H
#define TESQA_FILES_INTERNAL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <exception>
#include <thread>

#include "bed.h"
#include "engine.h"
#include "genotypes.h"
#include "memory.h"
#include "request.h"
#include "rules.h"
#include "tesqa_files.h"
#include "tesqa_matrix.h"

namespace tesqa_files {

using tesqa_matrix::Failure;
using tesqa_matrix::usage;
using tesqa_rules::check_id_text;
using tesqa_rules::escape;
using tesqa_rules::utf8_sequence;

/* The IDs a file written by these programs (a piece, a count file) brings
 * into an .id file pass the readers' checks first: a checksum shows
 * damage, not intent.  Refuses, naming path, an empty, malformed or
 * repeated ID. */
void check_ids(const std::string &path, const std::vector<std::string> &ids);
/* "path: what (strerror(errno))", with errno, as TESQA_EIO. */
Failure system_error(const std::string &path, const char *what);

using Digest = std::array<unsigned char, 32>;

/* SHA-256, for the fingerprint of a run and the checksum of a piece.  One
 * made off takes what it is given and does nothing (its digest is all
 * zeros), for readers whose hash only some runs need. */
class Hasher {
public:
    explicit Hasher(bool on = true);
    ~Hasher();
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;
    void update(const void *data, size_t bytes);
    Digest digest();

private:
    void *ctx_;
};

/* The memory budget is the engine's (memory.h), for builds without this
 * layer too. */
using tesqa_matrix::Budget;
using tesqa_matrix::memory_budget;
/* The most threads a run should start: under ulimit -v, those whose
 * stacks and arenas take at most half of it; otherwise no bound. */
int thread_cap();
/* Refuses, naming what is needed, when bytes do not fit the budget. */
void check_memory(const Budget &budget, uint64_t bytes, const std::string &what,
                  const char *advice = "split the run with --parallel, or set --memory");
/* What a run holds beside its planned buffers: the write buffer of each
 * output file (1 MiB), the two batches of a text format's rows being
 * formatted and written, and the stack and allocator arena each thread
 * touches. */
uint64_t output_overhead(int files, int text_outputs, size_t text_batch);
/* The bytes of one batch of text rows when `spare` bytes are left for the
 * batches of text_outputs files, between the least and the most. */
constexpr size_t kTextBatchLeast = size_t(64) << 10, kTextBatchMost = size_t(8) << 20;
size_t text_batch_bytes(uint64_t spare, int text_outputs);
uint64_t thread_overhead(int threads);
uint64_t mib_rounded_up(uint64_t bytes);

/* An input file, opened before anything is read or written so that an
 * output that is the same file can be refused first. */
struct InputFile {
    std::string path;
    int fd = -1;
    struct stat st {};
    ~InputFile();
    /* Up to bytes at offset, fewer only where the file ends; throws on a
     * read error. */
    size_t read_at(void *to, size_t bytes, uint64_t offset) const;
    /* Refuses the file when its size or modification or change time differ
     * from when it was opened: read twice, it may not give the same bytes.
     * The change time too, which no writer can set back (touch -r and
     * cp -p restore the mtime only). */
    void check_unchanged() const;
    /* Reads bytes at offset that an earlier pass checked: a file shorter
     * than that has changed since. */
    void read_again(void *to, size_t bytes, uint64_t offset) const;
};
class Sources {
public:
    InputFile &open(const std::string &path);
    const std::vector<std::unique_ptr<InputFile>> &files() const { return files_; }

private:
    std::vector<std::unique_ptr<InputFile>> files_;
};

/* How a missing genotype (PLINK's missing call, NA or the missing code in
 * text) reaches the kernels: imputed by its locus's most frequent called
 * genotype among the individuals kept (a valid kernel), or passed as the
 * missing code itself (exact per-pair values of that code).  The values
 * are those of TESQA_MISSING_IMPUTE and TESQA_MISSING_CODE. */
enum class Missing { impute = TESQA_MISSING_IMPUTE, code = TESQA_MISSING_CODE };

/* Selection files, PLINK's way: --keep/--remove (FID IID per line, or one
 * ID per line for text input), --extract/--exclude (SNP IDs separated by
 * any whitespace), and the row and column individuals of a rectangular
 * matrix.  Null: not given. */
struct Selection {
    const InputFile *keep = nullptr, *remove = nullptr, *extract = nullptr, *exclude = nullptr,
                    *rows = nullptr, *cols = nullptr;
};

/* The individuals of a matrix: kept (after keep and remove, in file
 * order), then the rows and columns (the kept, or the lists of rows and
 * columns in their order); the genotypes pack `source` (indices into the
 * file's individuals): the rows, then the columns unless they are the
 * rows. */
struct Chosen {
    std::vector<int64_t> kept, source;
    bool all_kept = true, identity = true;
};

struct FilesetOptions {
    bool id_column = false;
    int32_t missing_code = -9;
    std::string keep, remove, extract, exclude, rows, cols;
};

/* What tesqa_fileset points to: the files, opened before anything is
 * read, their IDs and their selection.  A .bed's genotypes are read by
 * each run; a text matrix is held whole. */
struct Fileset {
    Sources sources;
    const InputFile *fam = nullptr, *bim = nullptr, *bed = nullptr, *text = nullptr;
    Selection files;
    bool id_column = false;
    int32_t missing_code = -9;
    std::vector<std::string> file_ids; /* every individual: FID<TAB>IID, or the text's ID */
    int64_t file_loci = 0;
    int64_t bed_row = 0;               /* bytes of a .bed row */
    std::vector<int32_t> codes;        /* text: every row's codes, file_loci each */
    Digest fam_digest{}, bim_digest{}, text_digest{};

    Chosen chosen;
    std::vector<int64_t> loci; /* selected, ascending; empty with all_loci */
    bool all_loci = true;
    int64_t rows = 0, cols = 0, col_begin = 0;
    bool rectangular = false;
    std::vector<std::string> ids, row_ids, col_ids; /* ids: of source */
    std::vector<std::string> warnings;              /* one line each, not yet given to the caller */

    /* The .bim, read by a thread of its own while a run reads the .bed,
     * when the .bed's size gives the loci and no SNP ID is needed. */
    std::thread bim_reader;
    std::exception_ptr bim_failed;
    bool bim_settled = true;
    int64_t bim_loci = 0;
    std::vector<std::string> snps; /* every locus's, once asked for */
    bool have_snps = false;
    std::vector<std::string> alleles; /* every locus's first and second, once asked for */

    /* The C interface's views: pointers into the strings above. */
    std::vector<const char *> views[4];

    /* Opened, and read once (load_fileset). */
    bool loaded = false;
    std::exception_ptr load_error;
    /* Whether the reading is a run's (tesqa_run), which may read the .bim
     * by a thread of its own while it reads the .bed. */
    bool within_run = false;
    FilesetOptions options;
    int load_threads = 1;
    uint64_t load_memory = 0;

    ~Fileset();
    /* Waits for the .bim and checks it against the .fam and .bed: its
     * faults come before any found since. */
    void settle();
};

/* Opens a fileset (bfile: PREFIX) or a text matrix and its selection
 * files; load_fileset then reads them and chooses by the selection files
 * (warnings go to fs.warnings), once: the programs create their outputs
 * in between, so that a run that cannot write fails before it reads. */
void open_fileset(Fileset &fs, const std::string &bfile, const std::string &text, const FilesetOptions &options,
                  tesqa_matrix::Workers threads, uint64_t memory);
void load_fileset(Fileset &fs);
/* The selection by index of the C interface, in place of the files'. */
void select_by_index(Fileset &fs, const tesqa_selection &selection);
/* PLINK's phenotype and covariate tables for the rows (tesqa_fileset_table):
 * path empty for the .fam's sixth column. */
void read_fileset_table(Fileset &fs, const std::string &path, int64_t use_columns, std::vector<double> *values,
                        int64_t &columns, int64_t &unmatched);
/* The .bim's SNP IDs of every locus into fs.snps. */
void read_snps(Fileset &fs);

struct ReadOptions {
    Missing missing = Missing::code;
    /* Keep each individual's called loci as bits, for per-pair counts of
     * the loci both have a call at. */
    bool call_masks = false;
    /* Bytes the run holds per output entry (every beta, the counts). */
    double entry_bytes = 8;
    /* Whether the run may go in row blocks (and, for a fileset, in locus
     * chunks) when it does not fit its budget at once; the kernel's count
     * classes and the number of betas size those. */
    bool blocks = false;
    int classes = 1, nbetas = 1;
    /* Given modes (one per selected locus) to impute with, or null. */
    const uint8_t *modes = nullptr;
    /* Bytes the run holds beside its genotypes and entries (outputs,
     * threads: output_overhead, thread_overhead). */
    uint64_t overhead = 0;
};

/* What a run reads from a fileset. */
struct Input {
    std::vector<std::string> ids; /* of g's individuals, in order */
    tesqa_matrix::Genotypes g;
    Digest contents{}; /* of every input file, for the run's fingerprint */

    /* The matrix is rows x cols: rows are g's individuals 0..rows-1, cols
     * are col_begin..col_begin+cols-1 (col_begin 0: the same individuals,
     * a symmetric matrix).  rectangular: --rows/--cols were given. */
    int64_t rows = 0, cols = 0, col_begin = 0;
    bool rectangular = false;
    std::vector<std::string> row_ids, col_ids;
    bool id_pairs = false; /* IDs are FID<TAB>IID (a fileset) */
    std::vector<uint8_t> modes; /* per selected locus, when imputing */
    int64_t loci = 0;            /* selected */
    int64_t loci_called = 0;     /* selected loci with a call in someone kept */
    uint64_t missing_calls = 0, genotypes = 0; /* among the kept at selected loci */
    /* With call_masks: called_words 64-bit words of called bits per
     * individual of g. */
    std::vector<uint64_t> called;
    int64_t called_words = 0;
    Digest selection{}; /* of the chosen individuals, loci and missing policy */
    /* Rows per block of a run in row blocks (0: every row at once), and,
     * when the genotypes are read again in locus chunks for each block,
     * where they are (null: g holds them all); see blocks.h. */
    int64_t block_rows = 0;
    std::shared_ptr<struct BedStream> stream;
    /* What the run's layout holds at most, the process's own included. */
    uint64_t planned = 0;
};

/* The bytes a list of IDs is planned at: two copies of each, with their
 * strings' own overhead. */
uint64_t id_bytes(const std::vector<std::string> &ids);

/* What is computed: the whole matrix, or piece K of P. */
struct Plan {
    int64_t piece = 0, pieces = 0;
};

/* The genotypes of a fileset's selection for one run, packed (or, in
 * locus chunks, where to read them again), with the modes, the calls and
 * the run's layout within the budget.  Waits for the .bim (fs.settle). */
void read_genotypes(Fileset &fs, const ReadOptions &options, tesqa_matrix::Workers threads, const Budget &budget,
                    const Plan &plan, Input &in);

enum class Format { bin, npy, tsv, text, grm, rel_bin, rel };
enum class Precision { dbl, single };
const char *format_name(Format format);
bool parse_format(const std::string &name, Format &format);
/* Formats whose --out is a PREFIX of several files (PLINK's and GCTA's). */
bool prefix_format(Format format);
/* Formats with a float32 form (--precision single). */
bool has_single(Format format);
/* Formats of a symmetric matrix only (a triangle, or PLINK's square). */
bool square_only(Format format);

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
    /* The disk space of a file that will hold `bytes`, taken now, so that
     * a full disk shows before the counting rather than after it. */
    void reserve(uint64_t bytes);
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
    void put(const char *data, size_t bytes);
    void discard();
    std::string path_, resolved_, dir_, base_, temp_;
    bool stream_ = false, exists_ = false, published_ = false, link_ = false;
    struct stat st_ {};
    int fd_ = -1, slot_ = -1;
    std::vector<char> buffer_;
    size_t used_ = 0;
    uint64_t written_ = 0, synced_ = 0;
    std::unique_ptr<struct DataSync> sync_;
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

/* The files of one matrix in a format:
 *   bin, npy, tsv, text: FILE and FILE.id (FILE.row.id and FILE.col.id for
 *     a rectangular matrix; no IDs when FILE is a device or FIFO)
 *   grm: PREFIX.grm.bin, PREFIX.grm.N.bin, PREFIX.grm.id
 *   rel-bin: PREFIX.rel.bin (PREFIX.rel.bin4 in single precision), PREFIX.rel.id
 *   rel: PREFIX.rel, PREFIX.rel.id */
struct MatrixFiles {
    /* with_ids false: the matrix alone (bin, npy, tsv and text only). */
    MatrixFiles(const std::string &out, Format format, Precision precision, bool rectangular, bool with_ids = true);
    Format format;
    Precision precision;
    bool rectangular;
    std::vector<std::unique_ptr<Output>> files;
    Output *matrix = nullptr, *pair_loci = nullptr, *ids = nullptr, *row_ids = nullptr, *col_ids = nullptr;
    std::vector<Output *> all() const;
};
/* What goes into them. */
struct MatrixContents {
    const double *values = nullptr;
    int64_t rows = 0, cols = 0, stride = 0;
    const std::vector<std::string> *row_ids = nullptr, *col_ids = nullptr;
    bool id_pairs = false; /* IDs are FID<TAB>IID; otherwise one field, used as both */
    /* GCTA's per-pair locus count: the lower triangle row by row (j <= i),
     * or, when null, loci_used for every pair. */
    const float *pair_loci = nullptr;
    double loci_used = 0;
};
/* Writes and finishes every file; the caller publishes them. */
void write_files(MatrixFiles &files, const MatrixContents &m);
/* The --out of one beta among several: "-b" and the beta's shortest
 * round-trip text before FILE's own extension (.bin, .npy, .tsv, .txt)
 * or after PREFIX: m.bin -> m-b0.5.bin, PREFIX -> PREFIX-b0.5. */
std::string beta_out(const std::string &out, Format format, double beta);

/* The K-th of P pieces of the lower triangle: rows [row_begin, row_end),
 * row i holding columns 0..i.  Rows are split so pieces hold about equal
 * numbers of entries. */
void piece_rows(int64_t N, int64_t K, int64_t P, int64_t &row_begin, int64_t &row_end);

struct PieceHeader {
    int64_t individuals, piece, pieces, row_begin, row_end;
    int32_t kernel, missing_code;
    double beta;
    Digest fingerprint; /* of the inputs and every setting that changes a value */
    /* The output the pieces are for: format (-1: chosen by join), precision,
     * and GCTA's locus counts: per pair after the values (pair_loci), or
     * loci_used for every pair. */
    int32_t format = -1, precision = 0, pair_loci = 0, missing_policy = 1 /* Missing */;
    int64_t loci_used = 0;
};
/* The fingerprint of a run: the input files' contents and the settings. */
Digest run_fingerprint(const Digest &contents, int32_t kernel, double beta, int32_t missing_code);
/* The same with everything else that shapes a piece's bytes (selection,
 * missing policy, format, precision) as settings. */
Digest run_fingerprint(const Digest &contents, int32_t kernel, double beta, int32_t missing_code,
                       const std::string &settings);

/* The header of a piece as far as it reads (fields of a file too short
 * or of another kind stay as they are): what its output is to be, before
 * join_pieces checks it all. */
void peek_piece(const InputFile &piece, PieceHeader &h);
/* A piece that check_pieces passed: its rows, and where their values and
 * their locus counts start in its file. */
struct CheckedPiece {
    const InputFile *file;
    int64_t row_begin, row_end;
    uint64_t values_at, loci_at;
};
/* Reads every piece (opened in sources) once, front to back, holding none
 * of its rows: its header, size, IDs and checksum, and that together they
 * are pieces 1 to P of one run.  Returns them in order, with the run's
 * IDs, N and the first piece's header. */
std::vector<CheckedPiece> check_pieces(const Sources &sources, std::vector<std::string> &ids, int64_t &N,
                                       PieceHeader &header);
/* Every path read through as check_pieces reads it, and each that join
 * would refuse reported in one line, without stopping at the first; then
 * the numbers of the run no path holds.  Returns the number of lines. */
int64_t report_pieces(const std::vector<std::string> &paths, const std::function<void(const std::string &)> &report);
/* Rows [r0, r1) of the matrix the pieces hold, row i at values + (i - r0)
 * * N: whole rows (square), or up to the diagonal.  loci, for pieces with
 * per-pair locus counts: the same rows' triangle of them, row r0's first.
 * A piece that changed since it was checked is refused. */
void joined_rows(const std::vector<CheckedPiece> &pieces, int64_t N, int64_t r0, int64_t r1, bool square,
                 double *values, float *loci);

/* Reads a file of ours (a piece, a count file) from its start, every byte
 * into the hasher; `kind` names it in the message of a short file. */
class HashedReader {
public:
    HashedReader(const InputFile &f, Hasher &h, const char *kind) : f_(f), h_(h), kind_(kind) {}
    void read(void *data, size_t bytes, const char *what);
    /* Compares the SHA-256 in the last 32 bytes with the hasher's. */
    /* The checksum the file carries, once it matches what was read. */
    Digest check_trailer(uint64_t size);

private:
    const InputFile &f_;
    Hasher &h_;
    const char *kind_;
    uint64_t offset_ = 0;
};

/* Writes a file of ours through an output, every byte into the hasher;
 * finish() appends the SHA-256 of them all and finishes the output. */
class HashedWriter {
public:
    explicit HashedWriter(Output &out) : out_(out) {}
    void write(const void *data, size_t bytes)
    {
        h_.update(data, bytes);
        out_.write(data, bytes);
    }
    void finish()
    {
        const Digest d = h_.digest();
        out_.write(d.data(), d.size());
        out_.finish();
    }

private:
    Output &out_;
    Hasher h_;
};

/* A piece file written front to back as its rows are finished: the
 * header and IDs, then rows row_begin..row_end-1 (row i: columns 0..i) in
 * order, then, with h.pair_loci, the same rows' locus counts, then the
 * checksum, computed as the bytes go out; finish() publishes it. */
class PieceWriter {
public:
    PieceWriter(Output &out, const PieceHeader &h, const std::vector<std::string> &ids);
    /* Rows [r0, r1), row i at values + (i - r0) * stride, from column 0. */
    void rows(const double *values, int64_t r0, int64_t r1, int64_t stride);
    /* After every row: the triangle (j <= i) of rows [r0, r1), row by row. */
    void pair_loci(const float *triangle, int64_t r0, int64_t r1);
    void finish();

private:
    Output &out_;
    HashedWriter w_;
    PieceHeader h_;
    int64_t next_, next_loci_;
};

/* Count files (--counts): each pair's counts (TESQA_MATRIX_CLASSES uint32,
 * the engine's layout, rows x cols pairs) with what they were counted from,
 * so that files of the same individuals over other loci can be added. */
struct CountsHeader {
    int32_t kernel = 0, classes = 1, missing = 0 /* Missing */, missing_code = -9;
    int64_t rows = 0, cols = 0, loci = 0, loci_called = 0;
    int32_t symmetric = 1, id_pairs = 0;
    /* With --missing code: per pair also the loci where both have a call
     * (GCTA's .grm.N.bin), rows x cols uint32 after the counts. */
    int32_t pair_loci = 0;
    /* --rows/--cols: the IDs are written as two lists (even when the lists
     * are the same, and the matrix symmetric). */
    bool rectangular = false;
};
/* Count files that check_counts passed, to be added up a block of rows at
 * a time: their sum's header and IDs, and where each file's counts and
 * locus counts start. */
struct Counts {
    CountsHeader h;
    std::vector<std::string> row_ids, col_ids;
    struct File {
        const InputFile *file;
        uint64_t counts_at, loci_at;
    };
    std::vector<File> files;
    /* Rows [r0, r1) of the sum, their first `cols` columns: row i's cols x
     * h.classes counts at counts + (i - r0) * cols * h.classes, and with
     * h.pair_loci its cols locus counts at loci + (i - r0) * cols (loci
     * may be null then, when not wanted).  A file that changed since it was
     * checked is refused. */
    void add_rows(int64_t r0, int64_t r1, int64_t cols, uint32_t *counts, uint32_t *loci) const;
};
/* A count file written front to back, a block of rows at a time: the
 * header and IDs, every row's counts in order, then, with h.pair_loci,
 * every row's loci with a call in both, then the checksum. */
class CountsWriter {
public:
    CountsWriter(Output &out, const CountsHeader &h, const std::vector<std::string> &row_ids,
                 const std::vector<std::string> &col_ids);
    /* Rows [r0, r1): row i's h.cols x h.classes counts at counts + (i - r0) * stride. */
    void counts(const uint32_t *counts, int64_t r0, int64_t r1, int64_t stride);
    /* After every row's counts: rows [r0, r1) of h.cols each, contiguous. */
    void pair_loci(const uint32_t *loci, int64_t r0, int64_t r1);
    void finish();

private:
    HashedWriter w_;
    CountsHeader h_;
    int64_t next_ = 0, next_loci_ = 0;
};
/* Reads every count file (opened in sources) once through, holding none
 * of its counts: its header, size, IDs, counts and checksum, refusing
 * files of other individuals, kernels or missing policies, a file given
 * twice and a copy. */
void check_counts(const Sources &sources, Counts &sum);

} // namespace tesqa_files

/* The C interface's handle of a fileset. */
struct tesqa_fileset : tesqa_files::Fileset {
    /* What tesqa_fileset_table read when asked for the width alone, for
     * the call with values that follows: a pipe can be read only once. */
    struct Table {
        bool held = false;
        std::string path;
        int64_t columns = 0, ncolumns = 0, unmatched = 0;
        std::vector<double> values;
    } table;
};


#endif
