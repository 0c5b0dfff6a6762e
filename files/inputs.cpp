/* Reading PLINK 1 filesets and text matrices into packed genotypes, with
 * errors that point at the place in the file.  Text is read strictly: what
 * is not plain lines of ASCII/UTF-8 fields is refused rather than guessed. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "blocks.h"
#include "files.h"
#include "lines.h"

namespace tesqa_files {
namespace {

/* Lines with at least `min_fields` fields, blank lines skipped, at most
 * max_lines of them; with `ids`, collects "FID<TAB>IID" from the first two
 * fields and refuses a pair seen before.  Returns the number of lines. */
int64_t read_table(const InputFile &file, size_t min_fields, std::vector<std::string> *ids, int64_t max_lines,
                   const std::string &why_max, Hasher &hash, std::vector<std::string> *seconds = nullptr)
{
    LineReader reader(file, kMaxTableLine, hash);
    std::unordered_map<std::string, int64_t> seen;
    int64_t lines = 0;
    std::string_view line;
    while (reader.next(line)) {
        std::string_view first, second;
        const size_t count = ids || seconds ? first_two(line, first, second) : count_fields(line);
        if (count == 0)
            continue;
        if (count < min_fields)
            throw Failure(file.path + ": line " + std::to_string(reader.number()) + ": " + std::to_string(count) +
                          " fields, expected at least " + std::to_string(min_fields));
        if (++lines > max_lines)
            throw Failure(file.path + ": more than " + std::to_string(max_lines) + " lines, " + why_max);
        if (seconds)
            seconds->emplace_back(second);
        if (ids) {
            std::string id = std::string(first) + "\t" + std::string(second);
            const auto r = seen.emplace(id, reader.number());
            if (!r.second)
                throw Failure(file.path + ": line " + std::to_string(reader.number()) + ": duplicate ID '" +
                              std::string(first) + " " + std::string(second) + "' (also line " +
                              std::to_string(r.first->second) + ")");
            ids->push_back(std::move(id));
        }
    }
    return lines;
}

/* A text code: NA, or a decimal 32-bit integer with an optional sign,
 * nothing else (no spaces, fractions, exponents or hex). */
bool parse_code(std::string_view f, int32_t missing_code, int32_t &code)
{
    if (f == "NA") {
        code = missing_code;
        return true;
    }
    int64_t v = 0;
    if (!tesqa_rules::parse_integer(f, INT32_MIN, INT32_MAX, v))
        return false;
    code = static_cast<int32_t>(v);
    return true;
}

} // namespace

uint64_t id_bytes(const std::vector<std::string> &ids)
{
    uint64_t bytes = 0;
    for (const std::string &id : ids)
        bytes += 2 * (id.size() + 32);
    return bytes;
}

namespace {

long double entries_of(int64_t rows, int64_t cols, const Plan &plan)
{
    if (!plan.pieces)
        return static_cast<long double>(rows) * cols;
    int64_t rb, re;
    piece_rows(rows, plan.piece, plan.pieces, rb, re);
    return static_cast<long double>(re - rb) * re;
}

/* Output entries, packed genotypes of `packed` of the G individuals over
 * n loci, their called bits, and what the caller already holds; a run
 * that may go in row blocks (or, with bed_row > 0, in locus chunks of a
 * fileset) is laid out to the budget, into in.block_rows and the returned
 * chunk size (0: none). */
int64_t check_run_memory(const Budget &budget, int64_t G, int64_t packed, int64_t n, const Plan &plan,
                         const ReadOptions &options, uint64_t held, uint64_t transient, int64_t bed_row, int threads,
                         const std::string &source, Input &in)
{
    const bool blocks = options.blocks;
    /* A piece's rows rb..re-1 are held up to column re (the triangle's
     * longest row), a block of them at a time; a run held whole is one
     * row of all its entries. */
    int64_t rows = in.rows, cols = in.cols;
    if (plan.pieces) {
        int64_t rb, re;
        piece_rows(in.rows, plan.piece, plan.pieces, rb, re);
        rows = re - rb;
        cols = re;
    }
    if (!blocks) {
        const long double entries = entries_of(in.rows, in.cols, plan);
        rows = 1;
        cols = entries > 9e18L ? INT64_MAX / 16 : static_cast<int64_t>(entries);
    }
    /* The engine's own: per beta a table of values by mismatch count (up
     * to 2^20 loci), each individual's heterozygote count, a block of tile
     * counts per worker. */
    const long double engine = static_cast<long double>(options.nbetas) * 8 * (std::min<int64_t>(n, 1 << 20) + 1) +
                               4.0L * packed +
                               (4096.0L + tesqa_matrix::worker_scratch_bytes()) * tesqa_matrix::resolve_threads(threads);
    /* The counts of up to 256 x 256 pairs, and their copy, for the range of
     * useful betas of a flat matrix. */
    const long double sample =
        6.0L * options.classes * std::min<int64_t>(in.rows, 256) * std::min<int64_t>(in.cols, 256);
    const long double fixed = held + engine + sample + static_cast<long double>(options.overhead);
    const Layout layout = plan_layout(budget, packed, n, rows, cols, options.entry_bytes, options.classes, bed_row,
                                      fixed > 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(fixed), transient, blocks,
                                      blocks && bed_row > 0, options.call_masks,
                                      source + ": " + std::to_string(G) + " individuals x " + std::to_string(n) +
                                          " loci");
    in.block_rows = blocks && layout.block_rows < rows ? layout.block_rows : 0;
    in.planned = layout.bytes + budget.in_use;
    return layout.chunk_loci;
}

/* IDs of a --keep/--remove/--rows/--cols file: FID IID (the first two
 * fields) of a fileset, or the first field for text input; further fields
 * ignored, blank lines skipped, and a first line starting with '#' taken
 * for a header (PLINK 2's #FID IID), so that a .rel.id or .fam serves.
 * Calls fn(key, line) for each ID as it is read, so that a list of any
 * length takes no memory of its own; returns how many there were. */
template <class Fn> int64_t for_each_id(const InputFile &file, bool pairs, Fn fn)
{
    Hasher unused(false);
    LineReader reader(file, kMaxTableLine, unused);
    std::string_view line;
    std::string key;
    int64_t total = 0;
    while (reader.next(line)) {
        std::string_view first, second;
        const size_t count = first_two(line, first, second);
        if (count == 0 || (reader.number() == 1 && first[0] == '#'))
            continue;
        if (pairs && count < 2)
            throw Failure(file.path + ": line " + std::to_string(reader.number()) +
                          ": 1 field, expected FID and IID");
        key.assign(first);
        if (pairs)
            key.append("\t").append(second);
        ++total;
        fn(key, reader.number());
    }
    return total;
}

std::string shown(const std::string &key)
{
    std::string s = key;
    std::replace(s.begin(), s.end(), '\t', ' ');
    return s;
}

std::string ids_not_found(const InputFile &list, int64_t unknown, int64_t total, const std::string &first,
                          const std::string &where)
{
    return list.path + ": " + std::to_string(unknown) + " of " + std::to_string(total) + " IDs not in " + where +
           " (ignored; the first is '" + shown(first) + "')";
}

/* The matrix's shape and IDs from fs.chosen and the row and column lists. */
void set_shape(Fileset &fs, const std::vector<int64_t> *rows, const std::vector<int64_t> *cols)
{
    Chosen &c = fs.chosen;
    fs.row_ids.clear();
    fs.col_ids.clear();
    fs.ids.clear();
    if (!rows) {
        c.source = c.kept;
        c.identity = c.all_kept;
        fs.rows = fs.cols = static_cast<int64_t>(c.kept.size());
        fs.col_begin = 0;
        fs.rectangular = false;
    } else {
        fs.rectangular = true;
        fs.rows = static_cast<int64_t>(rows->size());
        fs.cols = static_cast<int64_t>(cols->size());
        c.source = *rows;
        /* The same list twice is the symmetric matrix, each pair counted once. */
        if (*rows == *cols) {
            fs.col_begin = 0;
        } else {
            fs.col_begin = fs.rows;
            c.source.insert(c.source.end(), cols->begin(), cols->end());
        }
        c.identity = false;
    }
    for (const int64_t i : c.source)
        fs.ids.push_back(fs.file_ids[static_cast<size_t>(i)]);
    if (!rows) {
        fs.row_ids = fs.ids;
        fs.col_ids = fs.ids;
    } else {
        for (const int64_t i : *rows)
            fs.row_ids.push_back(fs.file_ids[static_cast<size_t>(i)]);
        for (const int64_t i : *cols)
            fs.col_ids.push_back(fs.file_ids[static_cast<size_t>(i)]);
    }
    for (auto &v : fs.views)
        v.clear();
}

/* The individuals chosen by the selection files. */
void choose_individuals(Fileset &fs, bool pairs, const std::string &where)
{
    const Selection &sel = fs.files;
    const std::vector<std::string> &ids = fs.file_ids;
    const int64_t N = static_cast<int64_t>(ids.size());
    std::unordered_map<std::string, int64_t> index;
    index.reserve(ids.size());
    for (int64_t i = 0; i < N; ++i)
        index.emplace(ids[static_cast<size_t>(i)], i);
    std::vector<char> keep(static_cast<size_t>(N), sel.keep ? 0 : 1);
    for (const InputFile *list : {sel.keep, sel.remove}) {
        if (!list)
            continue;
        int64_t unknown = 0;
        std::string first;
        const int64_t total = for_each_id(*list, pairs, [&](const std::string &key, int64_t) {
            const auto it = index.find(key);
            if (it == index.end()) {
                if (!unknown++)
                    first = key;
                return;
            }
            keep[static_cast<size_t>(it->second)] = list == sel.keep;
        });
        if (unknown)
            fs.warnings.push_back(ids_not_found(*list, unknown, total, first, where));
    }
    Chosen &c = fs.chosen;
    c = Chosen();
    for (int64_t i = 0; i < N; ++i)
        if (keep[static_cast<size_t>(i)])
            c.kept.push_back(i);
    if (c.kept.empty())
        throw Failure(std::string(sel.keep ? sel.keep->path : sel.remove->path) +
                      ": no individuals left after --keep/--remove");
    c.all_kept = static_cast<int64_t>(c.kept.size()) == N;
    if (!sel.rows) {
        set_shape(fs, nullptr, nullptr);
        return;
    }
    auto list_of = [&](const InputFile &list) {
        std::vector<int64_t> out;
        std::unordered_map<int64_t, int64_t> seen;
        int64_t unknown = 0;
        std::string first;
        const int64_t total = for_each_id(list, pairs, [&](const std::string &key, int64_t line) {
            const auto it = index.find(key);
            if (it == index.end() || !keep[static_cast<size_t>(it->second)]) {
                if (!unknown++)
                    first = key;
                return;
            }
            const auto r = seen.emplace(it->second, line);
            if (!r.second)
                throw Failure(list.path + ": line " + std::to_string(line) + ": duplicate ID '" + shown(key) +
                              "' (also line " + std::to_string(r.first->second) + ")");
            out.push_back(it->second);
        });
        if (unknown)
            fs.warnings.push_back(ids_not_found(list, unknown, total, first,
                                                sel.keep || sel.remove ? where + " after --keep/--remove" : where));
        if (out.empty())
            throw Failure(list.path + ": none of its IDs is among the individuals");
        return out;
    };
    const std::vector<int64_t> rows = list_of(*sel.rows), cols = list_of(*sel.cols);
    set_shape(fs, &rows, &cols);
}

/* The loci left after --extract and --exclude (PLINK: SNP IDs separated
 * by any whitespace, unknown ones ignored). */
void choose_loci(Fileset &fs, const std::string &where)
{
    const Selection &sel = fs.files;
    const std::vector<std::string> &snps = fs.snps;
    std::vector<char> take(snps.size(), sel.extract ? 0 : 1);
    std::unordered_map<std::string, std::vector<int64_t>> index;
    for (size_t s = 0; s < snps.size(); ++s)
        index[snps[s]].push_back(static_cast<int64_t>(s));
    for (const InputFile *list : {sel.extract, sel.exclude}) {
        if (!list)
            continue;
        Hasher unused(false);
        LineReader reader(*list, kMaxTableLine, unused);
        std::string_view line;
        int64_t total = 0, unknown = 0;
        std::string first;
        while (reader.next(line))
            split_fields(line, [&](size_t, std::string_view f, size_t) {
                ++total;
                const auto it = index.find(std::string(f));
                if (it == index.end()) {
                    if (!unknown++)
                        first = std::string(f);
                    return;
                }
                for (const int64_t s : it->second)
                    take[static_cast<size_t>(s)] = list == sel.extract;
            });
        if (unknown)
            fs.warnings.push_back(list->path + ": " + std::to_string(unknown) + " of " + std::to_string(total) +
                                  " SNP IDs not in " + where + " (ignored; the first is '" + first + "')");
    }
    fs.loci.clear();
    for (size_t s = 0; s < snps.size(); ++s)
        if (take[s])
            fs.loci.push_back(static_cast<int64_t>(s));
    if (fs.loci.empty())
        throw Failure(std::string(sel.extract ? sel.extract->path : sel.exclude->path) +
                      ": no loci left after --extract/--exclude");
    fs.all_loci = static_cast<int64_t>(fs.loci.size()) == fs.file_loci;
    if (fs.all_loci)
        fs.loci.clear();
}

void digest_selection(const Fileset &fs, const ReadOptions &options, Input &in)
{
    const Chosen &c = fs.chosen;
    Hasher h;
    const int32_t policy = static_cast<int32_t>(options.missing);
    h.update("selection 1", 11);
    h.update(&policy, sizeof policy);
    h.update(&fs.missing_code, sizeof fs.missing_code);
    const int64_t shape[4] = {fs.rows, fs.cols, fs.col_begin, static_cast<int64_t>(c.kept.size())};
    h.update(shape, sizeof shape);
    h.update(c.kept.data(), c.kept.size() * sizeof(int64_t));
    h.update(c.source.data(), c.source.size() * sizeof(int64_t));
    if (!fs.all_loci)
        h.update(fs.loci.data(), fs.loci.size() * sizeof(int64_t));
    /* Given modes change every imputed value. */
    if (options.modes && options.missing == Missing::impute)
        h.update(options.modes, static_cast<size_t>(in.loci));
    in.selection = h.digest();
}

/* Whether g's individual k has a call at each locus of [first, first +
 * count), into its called bits. */
template <class Called>
void set_called_bits(Input &in, int64_t first, int64_t count, tesqa_matrix::Workers threads, Called called)
{
    /* Every individual of g, which holds no planes when it is packed again
     * in chunks. */
    const int64_t individuals = static_cast<int64_t>(in.called.size()) / in.called_words;
    tesqa_matrix::parallel_for(individuals, threads, [&](int64_t k, int) {
        uint64_t *bits = in.called.data() + k * in.called_words;
        for (int64_t s = 0; s < count; ++s)
            if (called(k, s))
                bits[(first + s) / 64] |= uint64_t(1) << ((first + s) % 64);
    });
}

/* The .fam and .bim against each other and the .bed's size. */
void check_tables(const Fileset &fs, int64_t loci)
{
    const InputFile &fam = *fs.fam, &bim = *fs.bim, &bed = *fs.bed;
    const int64_t N = static_cast<int64_t>(fs.file_ids.size());
    if (N == 0)
        throw Failure(fam.path + ": no individuals");
    if (loci == 0)
        throw Failure(bim.path + ": no loci");
    unsigned char magic[3] = {0, 0, 0};
    const bool magic_ok = bed.read_at(magic, 3, 0) == 3 && tesqa_matrix::bed::has_magic(magic);
    /* In 128 bits: the counts are bounded by the .bed's size, not their product. */
    const __int128 want = tesqa_matrix::bed::kHeaderBytes + static_cast<__int128>(fs.bed_row) * loci;
    if (magic_ok && static_cast<__int128>(bed.st.st_size) != want)
        throw Failure(bed.path + ": " + std::to_string(static_cast<long long>(bed.st.st_size)) + " bytes, but " +
                      std::to_string(N) + " individuals (" + fam.path + ") and " + std::to_string(loci) +
                      " loci (" + bim.path + ") need " +
                      (want > INT64_MAX ? std::string("more than 2^63")
                                        : std::to_string(static_cast<int64_t>(want))) +
                      (static_cast<__int128>(bed.st.st_size) < want ? " (truncated?)" : ""));
}

std::string bed_why(const InputFile &bed)
{
    return "more than the " + std::to_string(static_cast<long long>(bed.st.st_size)) + " bytes of " + bed.path +
           " can hold";
}

int64_t bed_body(const InputFile &bed)
{
    return std::max<int64_t>(0, static_cast<int64_t>(bed.st.st_size) - tesqa_matrix::bed::kHeaderBytes);
}

void open_selection_files(Fileset &fs, const FilesetOptions &o)
{
    Selection &sel = fs.files;
    for (auto f : {std::make_pair(&o.keep, &sel.keep), std::make_pair(&o.remove, &sel.remove),
                   std::make_pair(&o.extract, &sel.extract), std::make_pair(&o.exclude, &sel.exclude),
                   std::make_pair(&o.rows, &sel.rows), std::make_pair(&o.cols, &sel.cols)})
        if (!f.first->empty())
            *f.second = &fs.sources.open(*f.first);
}

void read_bfile(Fileset &fs, tesqa_matrix::Workers threads)
{
    const InputFile &fam = *fs.fam, &bim = *fs.bim, &bed = *fs.bed;
    if (!S_ISREG(bed.st.st_mode))
        throw Failure(bed.path + ": not a regular file (its size must match the .fam and .bim)");
    /* Without a genotype the fault is the .bed's, whatever the .fam says. */
    if (bed.st.st_size <= tesqa_matrix::bed::kHeaderBytes)
        throw Failure(bed.path + ": " + std::to_string(static_cast<long long>(bed.st.st_size)) +
                      " bytes, no genotypes (empty or truncated .bed)");
    /* Every individual and locus takes room in the .bed, which bounds how
     * much of the .fam and .bim is worth reading. */
    const int64_t body = bed_body(bed);
    const std::string why = bed_why(bed);
    const bool by_snp = fs.files.extract || fs.files.exclude;
    Hasher fam_hash;
    const int64_t N = read_table(fam, 6, &fs.file_ids, std::max<int64_t>(1, body) * 4, why, fam_hash);
    fs.fam_digest = fam_hash.digest();
    unsigned char magic[3] = {0, 0, 0};
    const size_t got = bed.read_at(magic, 3, 0);
    /* Where the .bed's size gives the loci and no SNP ID is needed, the
     * .bim (about a microsecond a line) is read by a thread of its own
     * while a run reads the .bed: its faults are then found after, and
     * reported first, as read in turn. */
    fs.bed_row = N > 0 ? tesqa_matrix::bed::row_bytes(N) : 0;
    const int64_t row = fs.bed_row;
    const bool magic_ok = got == 3 && tesqa_matrix::bed::has_magic(magic);
    /* Only within a run, which waits for it before it returns: a thread
     * left reading after the call that started it could outlive the
     * caller's use of the library (an exit while it hashes). */
    const bool alongside =
        fs.within_run && !by_snp && threads.threads > 1 && row > 0 && body % row == 0 && magic_ok;
    auto read_bim = [&fs, body, why, by_snp] {
        Hasher bim_hash;
        fs.snps.clear();
        fs.bim_loci = read_table(*fs.bim, 6, nullptr, std::max<int64_t>(1, body), why, bim_hash,
                                 by_snp ? &fs.snps : nullptr);
        fs.have_snps = by_snp;
        fs.bim_digest = bim_hash.digest();
    };
    if (alongside) {
        fs.bim_settled = false;
        try {
            fs.bim_reader = std::thread([&fs, read_bim] {
                try {
                    read_bim();
                } catch (...) {
                    fs.bim_failed = std::current_exception();
                }
            });
        } catch (const std::system_error &) {
            fs.bim_settled = true;
            read_bim();
        }
    } else {
        read_bim();
    }
    fs.file_loci = alongside ? body / row : fs.bim_loci;
    try {
        /* Read alongside, the .bim is checked once it is read (settle). */
        check_tables(fs, fs.file_loci);
        if (!magic_ok) {
            char found[32];
            snprintf(found, sizeof found, "%02x %02x %02x", magic[0], magic[1], magic[2]);
            throw Failure(bed.path + ": not a PLINK 1 SNP-major .bed file (starts " +
                          (got < 3 ? std::string("with fewer than 3 bytes") : std::string("with ") + found) +
                          ", expected 6c 1b 01)");
        }
        choose_individuals(fs, true, fam.path);
        if (by_snp)
            choose_loci(fs, bim.path);
        if (!by_snp)
            fs.all_loci = true;
        const int64_t n = fs.all_loci ? fs.file_loci : static_cast<int64_t>(fs.loci.size());
        if (n > INT32_MAX)
            throw Failure(bim.path + ": " + std::to_string(n) + " loci, more than the kernels' 32-bit count");
        /* SNP IDs are held only while they choose the loci. */
        if (by_snp) {
            fs.snps = std::vector<std::string>();
            fs.have_snps = false;
        }
    } catch (...) {
        /* A fault of the .fam or .bim comes before any found since. */
        fs.settle();
        throw;
    }
}

void read_text(Fileset &fs, const Budget &budget)
{
    const FilesetOptions &o = fs.options;
    const InputFile &file = *fs.text;
    const int32_t missing_code = o.missing_code;
    if (fs.files.extract || fs.files.exclude)
        throw Failure(file.path + ": a text matrix has no SNP IDs for --extract/--exclude");
    Hasher hash;
    LineReader reader(file, std::min<uint64_t>(kMaxTextLine, budget.bytes / 4), hash);
    std::unordered_map<std::string, int64_t> seen;
    std::vector<std::string> &ids = fs.file_ids;
    std::vector<int32_t> &codes = fs.codes;
    std::string_view line;
    int64_t n = -1, first_line = 0;
    while (reader.next(line)) {
        const int64_t number = reader.number();
        int64_t count = 0;
        const size_t fields = split_fields(line, [&](size_t k, std::string_view f, size_t column) {
            if (o.id_column && k == 0) {
                const auto r = seen.emplace(std::string(f), number);
                if (!r.second)
                    throw Failure(file.path + ": line " + std::to_string(number) + ": duplicate ID '" +
                                  std::string(f) + "' (also line " + std::to_string(r.first->second) + ")");
                ids.emplace_back(f);
                return;
            }
            int32_t code;
            if (!parse_code(f, missing_code, code))
                throw Failure(file.path + ": line " + std::to_string(number) + ", column " +
                              std::to_string(k + 1) + ": '" + std::string(f) +
                              "' is not a 32-bit integer code or NA (at byte " + std::to_string(column) + ")");
            codes.push_back(code);
            ++count;
        });
        if (fields == 0)
            continue;
        if (n < 0) {
            n = count;
            first_line = number;
        } else if (count != n) {
            throw Failure(file.path + ": line " + std::to_string(number) + ": " + std::to_string(count) +
                          " codes, but line " + std::to_string(first_line) + " has " + std::to_string(n));
        }
        if (!o.id_column)
            ids.push_back(std::to_string(ids.size() + 1));
        /* The codes vector may double once more. */
        if (codes.size() > budget.bytes / 8)
            check_memory(budget, static_cast<uint64_t>(codes.size()) * 8,
                         file.path + ": the codes of " + std::to_string(ids.size()) + " rows");
    }
    if (ids.empty())
        throw Failure(file.path + ": no individuals (no rows)");
    if (n == 0)
        throw Failure(file.path + ": no loci (rows have no codes)");
    if (n > INT32_MAX)
        throw Failure(file.path + ": more loci than the kernels' 32-bit count");
    fs.file_loci = n;
    Hasher all;
    all.update(o.id_column ? "text+id" : "text", o.id_column ? 8 : 5);
    const Digest d = hash.digest();
    all.update(d.data(), d.size());
    fs.text_digest = all.digest();
    choose_individuals(fs, false, file.path);
    fs.all_loci = true;
}

void read_bed_genotypes(Fileset &fs, const ReadOptions &options, tesqa_matrix::Workers threads,
                        const Budget &budget, const Plan &plan, Input &in)
{
    const InputFile &bed = *fs.bed;
    const Chosen &chosen = fs.chosen;
    const int64_t N = static_cast<int64_t>(fs.file_ids.size()), row = fs.bed_row, n_all = fs.file_loci;
    const int64_t n = fs.all_loci ? n_all : static_cast<int64_t>(fs.loci.size());
    const int64_t G = static_cast<int64_t>(chosen.source.size());
    try {
        /* A piece counts rows [rb, re) against columns [0, re): it needs only
         * the first re individuals' genotypes (and calls). */
        int64_t packed = G;
        if (plan.pieces) {
            int64_t rb;
            piece_rows(in.rows, plan.piece, plan.pieces, rb, packed);
        }
        /* Two slices of the .bed are read in turn (the one packed, the one
         * read ahead), and the selected loci of a slice gathered in a third
         * when not every locus is.  The plan takes them at their least, 64
         * loci; they are then made as large as the room it leaves, up to 8
         * MiB each, so that what a refusal names does not grow with the
         * budget it is given. */
        const int64_t copies = fs.all_loci ? 2 : 3;
        const int64_t least_slices = copies * std::min<int64_t>(64, n_all) * row;
        const int64_t chunk = check_run_memory(budget, G, packed, n, plan, options, id_bytes(fs.file_ids) + n * 16,
                                               static_cast<uint64_t>(least_slices), row, threads, bed.path, in);
        const int64_t spare = std::max<int64_t>(0, largest_fit(budget) - static_cast<int64_t>(in.planned - budget.in_use));
        const int64_t slice_bytes = std::min<int64_t>(8 << 20, std::max<int64_t>(64 * row, (spare + least_slices) / copies));
        /* Whole groups of loci where there is room: the packer then gives
         * each worker whole cache lines of the planes. */
        int64_t slice = std::max<int64_t>(64, slice_bytes / row / 64 * 64);
        if (slice >= tesqa_matrix::kGroupLoci)
            slice = slice / tesqa_matrix::kGroupLoci * tesqa_matrix::kGroupLoci;
        in.planned += static_cast<uint64_t>(std::max<int64_t>(0, copies * std::min(slice, n_all) * row - least_slices));
        digest_selection(fs, options, in);
        const bool impute = options.missing == Missing::impute;
        const bool given = impute && options.modes;
        if (impute) {
            in.modes.assign(static_cast<size_t>(n), 0);
            if (given)
                memcpy(in.modes.data(), options.modes, static_cast<size_t>(n));
            tesqa_matrix::set_imputation(in.g, fs.missing_code, in.modes.data());
        } else {
            tesqa_matrix::set_missing(in.g, fs.missing_code);
        }
        if (!chunk)
            tesqa_matrix::allocate(in.g, packed, n);
        /* In locus chunks the called bits too are taken a chunk at a time. */
        const bool masks = options.call_masks && !chunk;
        if (masks) {
            in.called_words = (n + 63) / 64;
            in.called.assign(static_cast<size_t>(packed * in.called_words), 0);
        }
        const int64_t K = static_cast<int64_t>(chosen.kept.size());
        const int64_t *among = chosen.all_kept ? nullptr : chosen.kept.data();
        std::vector<uint32_t> calls;
        /* A chunk of selected loci (a multiple of 64, as the packing needs) is
         * gathered, its modes taken among the kept, then packed. */
        auto process = [&](const uint8_t *rows, int64_t first, int64_t count) {
            /* One pass over the slice gives both the calls and, when imputing,
             * the modes. */
            calls.assign(static_cast<size_t>(count), 0);
            tesqa_matrix::locus_modes(rows, N, count, among, K, impute && !given ? in.modes.data() + first : nullptr,
                                      threads, calls.data());
            for (const uint32_t c : calls) {
                in.loci_called += c > 0;
                in.missing_calls += static_cast<uint64_t>(K) - c;
            }
            /* In locus chunks, the genotypes are packed again for each row block. */
            if (!chunk && chosen.identity && packed == N)
                tesqa_matrix::pack_bed_rows(in.g, rows, first, count, threads);
            else if (!chunk)
                tesqa_matrix::pack_bed_selected(in.g, rows, N, chosen.source.data(), first, count, threads);
            if (masks)
                set_called_bits(in, first, count, threads, [&](int64_t k, int64_t s) {
                    return tesqa_matrix::bed::genotype_bits(rows + s * row, chosen.source[static_cast<size_t>(k)]) !=
                           tesqa_matrix::bed::kMissingBits;
                });
        };
        /* Streamed in slices: the .bed bytes are never all held.  Only the
         * pieces of a split run carry a fingerprint of the inputs, so only they
         * pay for hashing the .bed. */
        Hasher bed_hash(plan.pieces != 0);
        auto stream = std::make_shared<BedStream>();
        stream->bed = &bed;
        stream->bed_individuals = N;
        stream->row = row;
        stream->all_loci = n_all;
        if (!fs.all_loci)
            stream->loci = fs.loci;
        stream_bed(*stream, slice, plan.pieces ? &bed_hash : nullptr, threads, process);
        fs.settle();
        if (chunk) {
            /* Each row block reads the .bed again, chunk loci at a time. */
            stream->source.assign(chosen.source.begin(), chosen.source.begin() + packed);
            stream->identity = chosen.identity;
            stream->missing_code = fs.missing_code;
            stream->modes = impute ? in.modes.data() : nullptr;
            stream->chunk_loci = chunk;
            in.stream = stream;
        }
        in.genotypes = static_cast<uint64_t>(K) * static_cast<uint64_t>(n);
        Hasher all;
        all.update("bfile", 6);
        const Digest bed_digest = bed_hash.digest();
        for (const Digest *d : {&bed_digest, static_cast<const Digest *>(&fs.bim_digest), static_cast<const Digest *>(&fs.fam_digest)})
            all.update(d->data(), d->size());
        in.contents = all.digest();
    } catch (...) {
        /* A fault of the .fam or .bim comes before any found since. */
        fs.settle();
        throw;
    }
}

void read_text_genotypes(Fileset &fs, const ReadOptions &options, tesqa_matrix::Workers threads,
                         const Budget &budget, const Plan &plan, Input &in)
{
    const int32_t missing_code = fs.missing_code;
    const Chosen &chosen = fs.chosen;
    const int64_t n = fs.file_loci, G = static_cast<int64_t>(chosen.source.size());
    check_run_memory(budget, G, G, n, plan, options, static_cast<uint64_t>(n) * 8, 0, 0, threads, fs.text->path, in);
    digest_selection(fs, options, in);
    /* The calls and modes are the kept rows'. */
    const int64_t K = static_cast<int64_t>(chosen.kept.size());
    std::vector<int32_t> gathered;
    const int32_t *kept = fs.codes.data();
    if (!chosen.all_kept) {
        gathered.resize(static_cast<size_t>(K * n));
        for (int64_t k = 0; k < K; ++k)
            memcpy(gathered.data() + k * n, fs.codes.data() + chosen.kept[static_cast<size_t>(k)] * n,
                   static_cast<size_t>(n) * sizeof(int32_t));
        kept = gathered.data();
    }
    std::vector<uint32_t> calls(static_cast<size_t>(n), 0);
    tesqa_matrix::parallel_for(n, threads, [&](int64_t s, int) {
        uint32_t c = 0;
        for (int64_t k = 0; k < K; ++k)
            c += kept[k * n + s] != missing_code;
        calls[static_cast<size_t>(s)] = c;
    });
    const bool impute = options.missing == Missing::impute;
    if (impute) {
        in.modes.assign(static_cast<size_t>(n), 0);
        if (options.modes)
            memcpy(in.modes.data(), options.modes, static_cast<size_t>(n));
        else
            tesqa_matrix::locus_modes(kept, K, n, 1, n, missing_code, in.modes.data(), threads);
    }
    gathered = std::vector<int32_t>();
    for (const uint32_t c : calls) {
        in.loci_called += c > 0;
        in.missing_calls += static_cast<uint64_t>(K) - c;
    }
    in.genotypes = static_cast<uint64_t>(K) * static_cast<uint64_t>(n);
    if (impute)
        tesqa_matrix::set_imputation(in.g, missing_code, in.modes.data());
    else
        tesqa_matrix::set_missing(in.g, missing_code);
    std::vector<tesqa_matrix::CodeRow> rows;
    for (const int64_t i : chosen.source)
        rows.push_back({fs.codes.data() + i * n, 1});
    tesqa_matrix::pack_code_rows(in.g, rows, n, threads, tesqa_matrix::Needed{0, G, 0, 0});
    if (options.call_masks) {
        in.called_words = (n + 63) / 64;
        in.called.assign(static_cast<size_t>(G * in.called_words), 0);
        set_called_bits(in, 0, n, threads, [&](int64_t k, int64_t s) {
            return rows[static_cast<size_t>(k)].codes[s] != missing_code;
        });
    }
    in.contents = fs.text_digest;
}

} // namespace

Fileset::~Fileset()
{
    if (bim_reader.joinable())
        bim_reader.join();
}

void Fileset::settle()
{
    if (bim_settled)
        return;
    bim_settled = true;
    if (bim_reader.joinable())
        bim_reader.join();
    if (bim_failed)
        std::rethrow_exception(std::exchange(bim_failed, nullptr));
    check_tables(*this, bim_loci);
}

void open_fileset(Fileset &fs, const std::string &bfile, const std::string &text, const FilesetOptions &options,
                  tesqa_matrix::Workers threads, uint64_t memory)
{
    fs.id_column = options.id_column;
    fs.missing_code = options.missing_code;
    fs.options = options;
    fs.load_threads = threads.threads;
    fs.load_memory = memory;
    if (!bfile.empty()) {
        fs.fam = &fs.sources.open(bfile + ".fam");
        fs.bim = &fs.sources.open(bfile + ".bim");
        fs.bed = &fs.sources.open(bfile + ".bed");
    } else {
        fs.text = &fs.sources.open(text);
    }
    open_selection_files(fs, options);
}

void load_fileset(Fileset &fs)
{
    /* Once, whether it succeeds or not: a failed reading is not retried
     * on files read in part, and every later call reports it again. */
    if (fs.load_error)
        std::rethrow_exception(fs.load_error);
    if (fs.loaded)
        return;
    fs.loaded = true;
    try {
        if (fs.bed) {
            read_bfile(fs, fs.load_threads);
        } else {
            const int64_t mib = fs.load_memory ? static_cast<int64_t>((fs.load_memory + (1 << 20) - 1) >> 20) : 0;
            read_text(fs, memory_budget(mib, fs.load_threads));
        }
    } catch (...) {
        fs.load_error = std::current_exception();
        throw;
    }
}

void read_snps(Fileset &fs)
{
    load_fileset(fs);
    fs.settle();
    if (fs.have_snps)
        return;
    if (!fs.bim)
        throw usage(fs.text->path + ": a text matrix has no SNP IDs");
    if (lseek(fs.bim->fd, 0, SEEK_SET) != 0)
        throw system_error(fs.bim->path, "cannot read again");
    Hasher unused(false);
    std::vector<std::string> snps;
    const int64_t loci = read_table(*fs.bim, 6, nullptr, std::max<int64_t>(1, bed_body(*fs.bed)), bed_why(*fs.bed),
                                    unused, &snps);
    if (loci != fs.file_loci)
        throw Failure(fs.bim->path + ": changed while it was being read");
    fs.snps = std::move(snps);
    fs.have_snps = true;
}

void select_by_index(Fileset &fs, const tesqa_selection &sel)
{
    load_fileset(fs);
    const int64_t N = static_cast<int64_t>(fs.file_ids.size());
    auto check = [](const int64_t *list, int64_t count, int64_t bound, const char *what) {
        if (count < 0 || (count > 0 && !list))
            throw Failure(std::string("selection: ") + what + " is null or has a negative count", TESQA_EINVAL);
        for (int64_t k = 0; k < count; ++k)
            if (list[k] < 0 || list[k] >= bound)
                throw Failure(std::string("selection: ") + what + " index " + std::to_string(list[k]) +
                                  " is outside 0.." + std::to_string(bound - 1),
                              TESQA_EINVAL);
    };
    if (sel.keep)
        check(sel.keep, sel.nkeep, N, "keep");
    if (sel.rows || sel.cols) {
        if (!sel.rows || !sel.cols)
            throw Failure("selection: rows and cols go together", TESQA_EINVAL);
        check(sel.rows, sel.nrows, N, "rows");
        check(sel.cols, sel.ncols, N, "cols");
    }
    if (sel.loci) {
        if (fs.text)
            throw Failure(fs.text->path + ": the loci of a text matrix cannot be chosen", TESQA_EINVAL);
        check(sel.loci, sel.nloci, fs.file_loci, "loci");
        if (sel.nloci == 0)
            throw Failure("selection: no loci", TESQA_EINVAL);
    }
    Chosen c;
    std::vector<char> kept(static_cast<size_t>(N), sel.keep ? 0 : 1);
    for (int64_t k = 0; sel.keep && k < sel.nkeep; ++k)
        kept[static_cast<size_t>(sel.keep[k])] = 1;
    for (int64_t i = 0; i < N; ++i)
        if (kept[static_cast<size_t>(i)])
            c.kept.push_back(i);
    c.all_kept = static_cast<int64_t>(c.kept.size()) == N;
    auto list = [&](const int64_t *l, int64_t count, const char *what) {
        std::vector<int64_t> out(l, l + count);
        for (const int64_t i : out)
            if (!kept[static_cast<size_t>(i)])
                throw Failure(std::string("selection: ") + what + " index " + std::to_string(i) +
                                  " is not among the kept individuals",
                              TESQA_EINVAL);
        return out;
    };
    std::vector<int64_t> rows, cols;
    if (sel.rows) {
        rows = list(sel.rows, sel.nrows, "rows");
        cols = list(sel.cols, sel.ncols, "cols");
    }
    std::vector<int64_t> loci;
    if (sel.loci) {
        std::vector<char> take(static_cast<size_t>(fs.file_loci), 0);
        for (int64_t k = 0; k < sel.nloci; ++k)
            take[static_cast<size_t>(sel.loci[k])] = 1;
        for (int64_t s = 0; s < fs.file_loci; ++s)
            if (take[static_cast<size_t>(s)])
                loci.push_back(s);
    }
    fs.chosen = std::move(c);
    set_shape(fs, sel.rows ? &rows : nullptr, sel.rows ? &cols : nullptr);
    fs.all_loci = !sel.loci || static_cast<int64_t>(loci.size()) == fs.file_loci;
    fs.loci = fs.all_loci ? std::vector<int64_t>() : std::move(loci);
}

void read_genotypes(Fileset &fs, const ReadOptions &options, tesqa_matrix::Workers threads, const Budget &budget,
                    const Plan &plan, Input &in)
{
    load_fileset(fs);
    in.rows = fs.rows;
    in.cols = fs.cols;
    in.col_begin = fs.col_begin;
    in.rectangular = fs.rectangular;
    in.ids = fs.ids;
    in.row_ids = fs.row_ids;
    in.col_ids = fs.col_ids;
    in.id_pairs = fs.bed != nullptr;
    in.loci = fs.all_loci ? fs.file_loci : static_cast<int64_t>(fs.loci.size());
    if (fs.bed)
        read_bed_genotypes(fs, options, threads, budget, plan, in);
    else
        read_text_genotypes(fs, options, threads, budget, plan, in);
}

} // namespace tesqa_files
