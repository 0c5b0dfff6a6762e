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

#include "blocks.h"
#include "cli.h"

namespace cli {
namespace {

/* Longest line of a text matrix (about 500 million loci of one-digit
 * codes), and of a .fam or .bim line. */
constexpr size_t kMaxTextLine = size_t(1) << 30;
constexpr size_t kMaxTableLine = size_t(1) << 20;

std::string where(const std::string &path, int64_t line, size_t column)
{
    return path + ": line " + std::to_string(line) + ", column " + std::to_string(column);
}

/* Lines of a file read through its descriptor; every byte read goes into
 * the hasher.  Refuses NUL and other control bytes (tab excepted), a CR
 * that does not end a line (CRLF is a line end), UTF-16/UTF-32 byte-order
 * marks and lines longer than the limit.  A UTF-8 byte-order mark at the
 * start is skipped. */
class LineReader {
public:
    LineReader(const InputFile &file, size_t max_line, Hasher &hash)
        : file_(file), max_line_(max_line), hash_(hash), buffer_(1 << 20)
    {
    }

    bool next(std::string_view &line)
    {
        line_.clear();
        for (;;) {
            if (pos_ == end_ && !fill()) {
                if (line_.empty())
                    return false;
                ++number_;
                return complete(line, false);
            }
            const char *start = buffer_.data() + pos_, *stop = buffer_.data() + end_;
            const char *nl = static_cast<const char *>(memchr(start, '\n', static_cast<size_t>(stop - start)));
            const char *take_end = nl ? nl : stop;
            /* Most lines are printable ASCII and tabs, whole in the buffer:
             * those are taken where they are, with nothing to check
             * further.  Any other line goes the long way, which says what
             * is wrong with it. */
            if (nl && line_.empty() && static_cast<size_t>(nl - start) <= max_line_ && plain(start, nl)) {
                line = std::string_view(start, static_cast<size_t>(nl - start));
                pos_ = static_cast<size_t>(nl + 1 - buffer_.data());
                ++number_;
                return true;
            }
            check_bytes(start, take_end);
            if (line_.size() + static_cast<size_t>(take_end - start) > max_line_)
                throw Failure(file_.path + ": line " + std::to_string(number_ + 1) + " is longer than " +
                              std::to_string(max_line_) + " bytes");
            line_.append(start, take_end);
            pos_ = static_cast<size_t>(take_end - buffer_.data());
            if (nl) {
                ++pos_;
                ++number_;
                return complete(line, true);
            }
        }
    }

    int64_t number() const { return number_; }

private:
    bool fill()
    {
        if (eof_)
            return false;
        ssize_t got;
        while ((got = read(file_.fd, buffer_.data(), buffer_.size())) < 0 && errno == EINTR) {
        }
        if (got < 0)
            throw Failure(system_error(file_.path, "read error"));
        if (got == 0) {
            eof_ = true;
            return false;
        }
        hash_.update(buffer_.data(), static_cast<size_t>(got));
        pos_ = 0;
        end_ = static_cast<size_t>(got);
        if (first_) {
            first_ = false;
            check_start();
        }
        return true;
    }

    void check_start()
    {
        const auto *b = reinterpret_cast<const unsigned char *>(buffer_.data());
        const size_t n = end_;
        const char *kind = nullptr;
        if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xfe && b[3] == 0xff)
            kind = "UTF-32";
        else if (n >= 4 && b[0] == 0xff && b[1] == 0xfe && b[2] == 0 && b[3] == 0)
            kind = "UTF-32";
        else if (n >= 2 && ((b[0] == 0xff && b[1] == 0xfe) || (b[0] == 0xfe && b[1] == 0xff)))
            kind = "UTF-16";
        if (kind)
            throw Failure(where(file_.path, 1, 1) + ": " + kind +
                          " byte-order mark; the file must be ASCII or UTF-8 text (convert it with iconv)");
        if (n >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf)
            pos_ = 3;
    }

    static bool plain(const char *p, const char *end)
    {
        unsigned odd = 0;
        for (const char *q = p; q < end; ++q) {
            const unsigned char c = static_cast<unsigned char>(*q);
            odd |= static_cast<unsigned>(c < 0x20 && c != '\t') | static_cast<unsigned>(c >= 0x7f);
        }
        return odd == 0;
    }

    void check_bytes(const char *p, const char *end)
    {
        for (const char *q = p; q < end; ++q) {
            const unsigned char c = static_cast<unsigned char>(*q);
            if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
                const size_t column = line_.size() + static_cast<size_t>(q - p) + 1;
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                throw Failure(where(file_.path, number_ + 1, column) + ": " +
                              (c == 0 ? std::string("NUL byte") : std::string("control byte ") + hex) +
                              " (not a text file?)");
            }
        }
    }

    bool complete(std::string_view &line, bool had_newline)
    {
        const size_t cr = line_.find('\r');
        if (cr != std::string::npos) {
            if (cr + 1 != line_.size() || !had_newline)
                throw Failure(where(file_.path, number_, cr + 1) +
                              ": carriage return that does not end a line (CR line endings?)");
            line_.pop_back();
        }
        check_utf8();
        line = line_;
        return true;
    }

    /* IDs go into .id files that strict UTF-8 readers open, and into
     * messages on a terminal: bytes that are not UTF-8, and the C1
     * controls, are refused like the C0 ones. */
    void check_utf8() const
    {
        const auto *p = reinterpret_cast<const unsigned char *>(line_.data());
        const size_t n = line_.size();
        size_t k = 0;
        while (k < n && p[k] < 0x80)
            ++k;
        while (k < n) {
            const size_t length = utf8_sequence(p + k, n - k);
            if (length == 0) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", p[k]);
                throw Failure(where(file_.path, number_, k + 1) + ": byte " + hex +
                              " is not UTF-8 text, or is a C1 control (the file must be ASCII or UTF-8)");
            }
            k += length;
        }
    }

    const InputFile &file_;
    size_t max_line_;
    Hasher &hash_;
    std::vector<char> buffer_;
    std::string line_;
    size_t pos_ = 0, end_ = 0;
    int64_t number_ = 0;
    bool eof_ = false, first_ = true;
};

/* Fields separated by spaces and tabs; leading and trailing ones alike
 * separate nothing. */
template <class Visit>
size_t split_fields(std::string_view line, Visit visit)
{
    size_t count = 0, p = 0;
    const size_t n = line.size();
    for (;;) {
        while (p < n && (line[p] == ' ' || line[p] == '\t'))
            ++p;
        if (p == n)
            return count;
        size_t e = p;
        while (e < n && line[e] != ' ' && line[e] != '\t')
            ++e;
        visit(count, line.substr(p, e - p), p + 1);
        ++count;
        p = e;
    }
}

/* The number of fields, and the first two of them. */
size_t first_two(std::string_view line, std::string_view &first, std::string_view &second)
{
    return split_fields(line, [&](size_t k, std::string_view f, size_t) {
        if (k == 0)
            first = f;
        else if (k == 1)
            second = f;
    });
}

/* The number of fields, as split_fields counts them, eight bytes at a
 * time and without a branch on the bytes: a .bim has a line per locus, and
 * at fields of every length the byte loops' exits were mispredicted often
 * enough to be most of reading one. */
size_t count_fields(std::string_view line)
{
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kHigh = ~kLow7;
    /* 0x80 in each byte that is zero, exactly: no carry crosses a byte. */
    auto zero = [](uint64_t v) { return ~(((v & kLow7) + kLow7) | v | kLow7); };
    const size_t n = line.size();
    size_t count = 0;
    uint64_t before = 0x80; /* the byte before the line counts as a blank */
    for (size_t at = 0; at < n; at += 8) {
        uint64_t x = 0x2020202020202020ULL; /* past the end: blanks */
        memcpy(&x, line.data() + at, std::min<size_t>(8, n - at));
        x = tesqa_matrix::bed::le64(x);
        const uint64_t blank = zero(x ^ 0x2020202020202020ULL) | zero(x ^ 0x0909090909090909ULL);
        /* A field begins at a byte that is not blank after one that is. */
        const uint64_t starts = ~blank & kHigh & (blank << 8 | before);
        before = blank >> 56;
        count += static_cast<size_t>(((starts >> 7) * 0x0101010101010101ULL) >> 56);
    }
    return count;
}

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
    const char *p = f.data(), *end = f.data() + f.size();
    const char *digits = p + (p < end && (*p == '+' || *p == '-'));
    if (digits == end || *digits < '0' || *digits > '9')
        return false;
    const auto r = std::from_chars(p + (*p == '+'), end, code);
    return r.ec == std::errc() && r.ptr == end;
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
                         const ReadOptions &options, uint64_t held, int64_t bed_row, int threads,
                         const std::string &source, Input &in)
{
    const long double masks = options.call_masks ? static_cast<long double>(packed) * ((n + 63) / 64) * 8 : 0.0L;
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
     * to 2^20 loci), each individual's heterozygote count, a tile of counts
     * per worker. */
    const long double engine = static_cast<long double>(options.nbetas) * 8 * (std::min<int64_t>(n, 1 << 20) + 1) +
                               4.0L * packed + 16384.0L * tesqa_matrix::resolve_threads(threads);
    /* The counts of up to 256 x 256 pairs, and their copy, for the range of
     * useful betas of a flat matrix. */
    const long double sample =
        6.0L * options.classes * std::min<int64_t>(in.rows, 256) * std::min<int64_t>(in.cols, 256);
    const long double fixed = masks + held + engine + sample;
    const Layout layout = plan_layout(budget, packed, n, rows, cols, options.entry_bytes, options.classes, bed_row,
                                      fixed > 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(fixed), blocks,
                                      blocks && bed_row > 0,
                                      source + ": " + std::to_string(G) + " individuals x " + std::to_string(n) +
                                          " loci");
    in.block_rows = blocks && layout.block_rows < rows ? layout.block_rows : 0;
    return layout.chunk_loci;
}

/* IDs of a --keep/--remove/--rows/--cols file: FID IID (the first two
 * fields) of a fileset, or the first field for text input; further fields
 * ignored, blank lines skipped, and a first line starting with '#' taken
 * for a header (PLINK 2's #FID IID), so that a .rel.id or .fam serves. */
/* Calls fn(key, line) for each ID as it is read, so that a list of any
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

/* The individuals of the matrix: kept (after --keep and --remove, in file
 * order), then the rows and columns (the kept, or the --rows/--cols lists
 * in their order); g packs `source` (indices into the file's individuals). */
struct Chosen {
    std::vector<int64_t> kept, source;
    bool all_kept = true, identity = true;
};

Chosen choose_individuals(const std::vector<std::string> &ids, const ReadOptions &options, bool pairs,
                          const std::string &where, Input &in)
{
    const Selection &sel = options.select;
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
            in.warnings.push_back(ids_not_found(*list, unknown, total, first, where));
    }
    Chosen c;
    for (int64_t i = 0; i < N; ++i)
        if (keep[static_cast<size_t>(i)])
            c.kept.push_back(i);
    if (c.kept.empty())
        throw Failure(std::string(sel.keep ? sel.keep->path : sel.remove->path) +
                      ": no individuals left after --keep/--remove");
    c.all_kept = static_cast<int64_t>(c.kept.size()) == N;
    if (!sel.rows) {
        c.source = c.kept;
        c.identity = c.all_kept;
        in.rows = in.cols = static_cast<int64_t>(c.kept.size());
        in.col_begin = 0;
        return c;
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
            in.warnings.push_back(ids_not_found(list, unknown, total, first,
                                                sel.keep || sel.remove ? where + " after --keep/--remove" : where));
        if (out.empty())
            throw Failure(list.path + ": none of its IDs is among the individuals");
        return out;
    };
    const std::vector<int64_t> rows = list_of(*sel.rows), cols = list_of(*sel.cols);
    in.rectangular = true;
    in.rows = static_cast<int64_t>(rows.size());
    in.cols = static_cast<int64_t>(cols.size());
    c.source = rows;
    /* The same list twice is the symmetric matrix, each pair counted once. */
    if (rows == cols) {
        in.col_begin = 0;
    } else {
        in.col_begin = in.rows;
        c.source.insert(c.source.end(), cols.begin(), cols.end());
    }
    c.identity = false;
    for (const int64_t i : rows)
        in.row_ids.push_back(ids[static_cast<size_t>(i)]);
    for (const int64_t i : cols)
        in.col_ids.push_back(ids[static_cast<size_t>(i)]);
    return c;
}

/* Indices of the loci left after --extract and --exclude (PLINK: SNP IDs
 * separated by any whitespace, unknown ones ignored). */
std::vector<int64_t> choose_loci(const std::vector<std::string> &snps, const ReadOptions &options,
                                 const std::string &where, Input &in)
{
    const Selection &sel = options.select;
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
            in.warnings.push_back(list->path + ": " + std::to_string(unknown) + " of " + std::to_string(total) +
                                  " SNP IDs not in " + where + " (ignored; the first is '" + first + "')");
    }
    std::vector<int64_t> loci;
    for (size_t s = 0; s < snps.size(); ++s)
        if (take[s])
            loci.push_back(static_cast<int64_t>(s));
    if (loci.empty())
        throw Failure(std::string(sel.extract ? sel.extract->path : sel.exclude->path) +
                      ": no loci left after --extract/--exclude");
    return loci;
}

void digest_selection(const Chosen &c, const std::vector<int64_t> *loci, const ReadOptions &options, Input &in)
{
    Hasher h;
    const int32_t policy = static_cast<int32_t>(options.missing);
    h.update("selection 1", 11);
    h.update(&policy, sizeof policy);
    h.update(&options.missing_code, sizeof options.missing_code);
    const int64_t shape[4] = {in.rows, in.cols, in.col_begin, static_cast<int64_t>(c.kept.size())};
    h.update(shape, sizeof shape);
    h.update(c.kept.data(), c.kept.size() * sizeof(int64_t));
    h.update(c.source.data(), c.source.size() * sizeof(int64_t));
    if (loci)
        h.update(loci->data(), loci->size() * sizeof(int64_t));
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

} // namespace

void read_bfile(const Sources &sources, int32_t missing_code, int threads, const Budget &budget, const Plan &plan,
                Input &in)
{
    ReadOptions options;
    options.missing_code = missing_code;
    read_bfile(*sources.files()[0], *sources.files()[1], *sources.files()[2], options, threads, budget, plan, in);
}

void read_text(const InputFile &file, bool id_column, int32_t missing_code, int threads, const Budget &budget,
               const Plan &plan, Input &in)
{
    ReadOptions options;
    options.missing_code = missing_code;
    read_text(file, id_column, options, threads, budget, plan, in);
}

void read_bfile(const InputFile &fam, const InputFile &bim, const InputFile &bed, const ReadOptions &options,
                tesqa_matrix::Workers threads, const Budget &budget, const Plan &plan, Input &in)
{
    if (!S_ISREG(bed.st.st_mode))
        throw Failure(bed.path + ": not a regular file (its size must match the .fam and .bim)");
    /* Without a genotype the fault is the .bed's, whatever the .fam says. */
    if (bed.st.st_size <= tesqa_matrix::bed::kHeaderBytes)
        throw Failure(bed.path + ": " + std::to_string(static_cast<long long>(bed.st.st_size)) +
                      " bytes, no genotypes (empty or truncated .bed)");
    /* Every individual and locus takes room in the .bed, which bounds how
     * much of the .fam and .bim is worth reading. */
    const int64_t body = std::max<int64_t>(0, static_cast<int64_t>(bed.st.st_size) - tesqa_matrix::bed::kHeaderBytes);
    const std::string why = "more than the " + std::to_string(static_cast<long long>(bed.st.st_size)) +
                            " bytes of " + bed.path + " can hold";
    const bool by_snp = options.select.extract || options.select.exclude;
    /* Only the pieces of a split run carry a fingerprint of the inputs. */
    const bool fingerprint = plan.pieces != 0;
    Hasher bed_hash(fingerprint), bim_hash(fingerprint), fam_hash(fingerprint);
    std::vector<std::string> fam_ids, snps;
    const int64_t N = read_table(fam, 6, &fam_ids, std::max<int64_t>(1, body) * 4, why, fam_hash);
    unsigned char magic[3] = {0, 0, 0};
    ssize_t got;
    while ((got = pread(bed.fd, magic, 3, 0)) < 0 && errno == EINTR) {
    }
    /* Where the .bed's size gives the loci and no SNP ID is needed, the
     * .bim (about a microsecond a line) is read by a thread of its own
     * while the .bed is: its faults are then found after, and reported
     * first, as read in turn. */
    const int64_t row = N > 0 ? tesqa_matrix::bed::row_bytes(N) : 0;
    const bool magic_ok = got == 3 && tesqa_matrix::bed::has_magic(magic);
    const bool alongside = !by_snp && threads.threads > 1 && row > 0 && body % row == 0 && magic_ok;
    int64_t bim_loci = 0;
    auto read_bim = [&] {
        bim_loci = read_table(bim, 6, nullptr, std::max<int64_t>(1, body), why, bim_hash, by_snp ? &snps : nullptr);
    };
    std::thread bim_reader;
    std::exception_ptr bim_failed;
    if (alongside) {
        try {
            bim_reader = std::thread([&] {
                try {
                    read_bim();
                } catch (...) {
                    bim_failed = std::current_exception();
                }
            });
        } catch (const std::system_error &) {
            read_bim();
        }
    } else {
        read_bim();
    }
    const int64_t n_all = alongside ? body / row : bim_loci;
    /* The checks on the .fam and .bim, and the .bed's size against them
     * (a .bed of another kind is refused for that instead, after). */
    auto check_tables = [&](int64_t loci) {
        if (N == 0)
            throw Failure(fam.path + ": no individuals");
        if (loci == 0)
            throw Failure(bim.path + ": no loci");
        /* In 128 bits: the counts are bounded by the .bed's size, not their product. */
        const __int128 want = tesqa_matrix::bed::kHeaderBytes + static_cast<__int128>(row) * loci;
        if (magic_ok && static_cast<__int128>(bed.st.st_size) != want)
            throw Failure(bed.path + ": " + std::to_string(static_cast<long long>(bed.st.st_size)) + " bytes, but " +
                          std::to_string(N) + " individuals (" + fam.path + ") and " + std::to_string(loci) +
                          " loci (" + bim.path + ") need " +
                          (want > INT64_MAX ? std::string("more than 2^63")
                                            : std::to_string(static_cast<int64_t>(want))) +
                          (static_cast<__int128>(bed.st.st_size) < want ? " (truncated?)" : ""));
    };
    bool settled = !alongside;
    auto settle = [&] {
        if (settled)
            return;
        settled = true;
        if (bim_reader.joinable())
            bim_reader.join();
        if (bim_failed)
            std::rethrow_exception(bim_failed);
        check_tables(bim_loci);
    };
    try {
        /* Read alongside, the .bim is checked once it is read (settle). */
        check_tables(n_all);
        if (!magic_ok) {
            char found[32];
            snprintf(found, sizeof found, "%02x %02x %02x", magic[0], magic[1], magic[2]);
            throw Failure(bed.path + ": not a PLINK 1 SNP-major .bed file (starts " +
                          (got < 3 ? std::string("with fewer than 3 bytes") : std::string("with ") + found) +
                          ", expected 6c 1b 01)");
        }

        in.id_pairs = true;
        const Chosen chosen = choose_individuals(fam_ids, options, true, fam.path, in);
        std::vector<int64_t> loci;
        if (by_snp)
            loci = choose_loci(snps, options, bim.path, in);
        snps = std::vector<std::string>();
        const bool all_loci = !by_snp || static_cast<int64_t>(loci.size()) == n_all;
        const int64_t n = all_loci ? n_all : static_cast<int64_t>(loci.size());
        if (n > INT32_MAX)
            throw Failure(bim.path + ": " + std::to_string(n) + " loci, more than the kernels' 32-bit count");
        const int64_t G = static_cast<int64_t>(chosen.source.size());
        /* A piece counts rows [rb, re) against columns [0, re): it needs only
         * the first re individuals' genotypes (and calls). */
        int64_t packed = G;
        if (plan.pieces) {
            int64_t rb;
            piece_rows(in.rows, plan.piece, plan.pieces, rb, packed);
        }
        /* Three slices of the .bed (the one packed, the one read ahead, the
         * gathered selected rows) of up to 8 MiB each, less under a small
         * budget. */
        const int64_t slice_bytes = std::min<int64_t>(8 << 20, std::max<int64_t>(64 * row, largest_fit(budget) / 32));
        /* Whole groups of 256 loci where there is room: the packer then gives
         * each worker whole cache lines of the planes. */
        int64_t slice = std::max<int64_t>(64, slice_bytes / row / 64 * 64);
        if (slice >= 256)
            slice = slice / 256 * 256;
        const int64_t chunk = check_run_memory(budget, G, packed, n, plan, options,
                                               id_bytes(fam_ids) + 3 * slice * row + n * 16, row, threads, bed.path,
                                               in);
        in.loci = n;
        for (const int64_t i : chosen.source)
            in.ids.push_back(fam_ids[static_cast<size_t>(i)]);
        if (!in.rectangular) {
            in.row_ids = in.ids;
            in.col_ids = in.ids;
        }
        fam_ids = std::vector<std::string>();
        digest_selection(chosen, all_loci ? nullptr : &loci, options, in);

        const bool impute = options.missing == Missing::impute;
        if (impute) {
            in.modes.assign(static_cast<size_t>(n), 0);
            tesqa_matrix::set_imputation(in.g, options.missing_code, in.modes.data());
        } else {
            tesqa_matrix::set_missing(in.g, options.missing_code);
        }
        if (!chunk)
            tesqa_matrix::allocate(in.g, packed, n);
        if (options.call_masks) {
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
            tesqa_matrix::locus_modes(rows, N, count, among, K, impute ? in.modes.data() + first : nullptr, threads,
                                      calls.data());
            for (const uint32_t c : calls) {
                in.loci_called += c > 0;
                in.missing_calls += static_cast<uint64_t>(K) - c;
            }
            /* In locus chunks, the genotypes are packed again for each row block. */
            if (!chunk && chosen.identity && packed == N)
                tesqa_matrix::pack_bed_rows(in.g, rows, first, count, threads);
            else if (!chunk)
                tesqa_matrix::pack_bed_selected(in.g, rows, N, chosen.source.data(), first, count, threads);
            if (options.call_masks)
                set_called_bits(in, first, count, threads, [&](int64_t k, int64_t s) {
                    return tesqa_matrix::bed::genotype_bits(rows + s * row, chosen.source[static_cast<size_t>(k)]) !=
                           tesqa_matrix::bed::kMissingBits;
                });
        };
        /* Streamed in slices: the .bed bytes are never all held.  Only the
         * pieces of a split run carry a fingerprint of the inputs, so only they
         * pay for hashing the .bed. */
        auto stream = std::make_shared<BedStream>();
        stream->bed = &bed;
        stream->bed_individuals = N;
        stream->row = row;
        stream->all_loci = n_all;
        if (!all_loci)
            stream->loci = std::move(loci);
        stream_bed(*stream, slice, plan.pieces ? &bed_hash : nullptr, threads, process);
        settle();
        if (chunk) {
            /* Each row block reads the .bed again, chunk loci at a time. */
            stream->source.assign(chosen.source.begin(), chosen.source.begin() + packed);
            stream->identity = chosen.identity;
            stream->missing_code = options.missing_code;
            stream->modes = impute ? in.modes.data() : nullptr;
            stream->chunk_loci = chunk;
            in.stream = stream;
        }
        in.genotypes = static_cast<uint64_t>(K) * static_cast<uint64_t>(n);
        Hasher all(fingerprint);
        all.update("bfile", 6);
        for (Hasher *h : {&bed_hash, &bim_hash, &fam_hash}) {
            const Digest d = h->digest();
            all.update(d.data(), d.size());
        }
        in.contents = all.digest();
    } catch (...) {
        /* A fault of the .fam or .bim comes before any found since. */
        settle();
        throw;
    }
}

void read_text(const InputFile &file, bool id_column, const ReadOptions &options, tesqa_matrix::Workers threads,
               const Budget &budget, const Plan &plan, Input &in)
{
    const int32_t missing_code = options.missing_code;
    if (options.select.extract || options.select.exclude)
        throw Failure(file.path + ": a text matrix has no SNP IDs for --extract/--exclude");
    /* Only the pieces of a split run carry a fingerprint of the inputs. */
    const bool fingerprint = plan.pieces != 0;
    Hasher hash(fingerprint);
    LineReader reader(file, std::min<uint64_t>(kMaxTextLine, budget.bytes / 4), hash);
    std::unordered_map<std::string, int64_t> seen;
    std::vector<std::string> ids;
    std::string_view line;
    int64_t n = -1, first_line = 0;
    while (reader.next(line)) {
        const int64_t number = reader.number();
        int64_t codes = 0;
        const size_t fields = split_fields(line, [&](size_t k, std::string_view f, size_t column) {
            if (id_column && k == 0) {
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
            in.codes.push_back(code);
            ++codes;
        });
        if (fields == 0)
            continue;
        if (n < 0) {
            n = codes;
            first_line = number;
        } else if (codes != n) {
            throw Failure(file.path + ": line " + std::to_string(number) + ": " + std::to_string(codes) +
                          " codes, but line " + std::to_string(first_line) + " has " + std::to_string(n));
        }
        if (!id_column)
            ids.push_back(std::to_string(ids.size() + 1));
        /* The codes vector may double once more. */
        if (in.codes.size() > budget.bytes / 8)
            check_memory(budget, static_cast<uint64_t>(in.codes.size()) * 8,
                         file.path + ": the codes of " + std::to_string(ids.size()) + " rows");
    }
    const int64_t N = static_cast<int64_t>(ids.size());
    if (N == 0)
        throw Failure(file.path + ": no individuals (no rows)");
    if (n == 0)
        throw Failure(file.path + ": no loci (rows have no codes)");
    if (n > INT32_MAX)
        throw Failure(file.path + ": more loci than the kernels' 32-bit count");
    Chosen chosen = choose_individuals(ids, options, false, file.path, in);
    const int64_t G = static_cast<int64_t>(chosen.source.size());
    check_run_memory(budget, G, G, n, plan, options,
                     static_cast<uint64_t>(in.codes.capacity()) * 4 + static_cast<uint64_t>(n) * 8, 0, threads,
                     file.path, in);
    for (const int64_t i : chosen.source)
        in.ids.push_back(ids[static_cast<size_t>(i)]);
    if (!in.rectangular) {
        in.row_ids = in.ids;
        in.col_ids = in.ids;
    }
    digest_selection(chosen, nullptr, options, in);
    /* Only the kept rows stay (in place, in order): the modes are theirs. */
    const int64_t K = static_cast<int64_t>(chosen.kept.size());
    std::vector<int64_t> position(static_cast<size_t>(N), -1);
    for (int64_t k = 0; k < K; ++k) {
        const int64_t i = chosen.kept[static_cast<size_t>(k)];
        position[static_cast<size_t>(i)] = k;
        if (i != k)
            memmove(in.codes.data() + k * n, in.codes.data() + i * n, static_cast<size_t>(n) * sizeof(int32_t));
    }
    in.codes.resize(static_cast<size_t>(K * n));
    in.loci = n;
    std::vector<uint32_t> calls(static_cast<size_t>(n), 0);
    tesqa_matrix::parallel_for(n, threads, [&](int64_t s, int) {
        uint32_t c = 0;
        for (int64_t k = 0; k < K; ++k)
            c += in.codes[static_cast<size_t>(k * n + s)] != missing_code;
        calls[static_cast<size_t>(s)] = c;
    });
    for (const uint32_t c : calls) {
        in.loci_called += c > 0;
        in.missing_calls += static_cast<uint64_t>(K) - c;
    }
    in.genotypes = static_cast<uint64_t>(K) * static_cast<uint64_t>(n);
    if (options.missing == Missing::impute) {
        in.modes.assign(static_cast<size_t>(n), 0);
        tesqa_matrix::locus_modes(in.codes.data(), K, n, 1, n, missing_code, in.modes.data(), threads);
        tesqa_matrix::set_imputation(in.g, missing_code, in.modes.data());
    } else {
        tesqa_matrix::set_missing(in.g, missing_code);
    }
    std::vector<tesqa_matrix::CodeRow> rows;
    for (const int64_t i : chosen.source)
        rows.push_back({in.codes.data() + position[static_cast<size_t>(i)] * n, 1});
    tesqa_matrix::pack_code_rows(in.g, rows, n, threads, tesqa_matrix::Needed{0, G, 0, 0});
    if (options.call_masks) {
        in.called_words = (n + 63) / 64;
        in.called.assign(static_cast<size_t>(G * in.called_words), 0);
        set_called_bits(in, 0, n, threads, [&](int64_t k, int64_t s) {
            return rows[static_cast<size_t>(k)].codes[s] != missing_code;
        });
    }
    Hasher all(fingerprint);
    all.update(id_column ? "text+id" : "text", id_column ? 8 : 5);
    const Digest d = hash.digest();
    all.update(d.data(), d.size());
    in.contents = all.digest();
}

} // namespace cli
