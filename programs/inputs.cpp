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
#include <string_view>
#include <unordered_map>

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
        line = line_;
        return true;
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

/* Lines with at least `min_fields` fields, blank lines skipped, at most
 * max_lines of them; with `ids`, collects "FID<TAB>IID" from the first two
 * fields and refuses a pair seen before.  Returns the number of lines. */
int64_t read_table(const InputFile &file, size_t min_fields, std::vector<std::string> *ids, int64_t max_lines,
                   const std::string &why_max, Hasher &hash)
{
    LineReader reader(file, kMaxTableLine, hash);
    std::unordered_map<std::string, int64_t> seen;
    int64_t lines = 0;
    std::string_view line;
    while (reader.next(line)) {
        std::string_view first, second;
        const size_t count = split_fields(line, [&](size_t k, std::string_view f, size_t) {
            if (k == 0)
                first = f;
            else if (k == 1)
                second = f;
        });
        if (count == 0)
            continue;
        if (count < min_fields)
            throw Failure(file.path + ": line " + std::to_string(reader.number()) + ": " + std::to_string(count) +
                          " fields, expected at least " + std::to_string(min_fields));
        if (++lines > max_lines)
            throw Failure(file.path + ": more than " + std::to_string(max_lines) + " lines, " + why_max);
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

uint64_t plane_bytes(int64_t N, int64_t n)
{
    const uint64_t groups = static_cast<uint64_t>((n + tesqa_matrix::kGroupLoci - 1) / tesqa_matrix::kGroupLoci);
    return static_cast<uint64_t>(N) * groups * tesqa_matrix::kGroupWords * 8;
}

void check_run_memory(const Budget &budget, int64_t N, int64_t n, const Plan &plan, uint64_t held,
                      const std::string &source)
{
    const long double total = static_cast<long double>(result_bytes(N, plan)) + plane_bytes(N, n) + held;
    check_memory(budget, total > 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(total),
                 source + ": " + std::to_string(N) + " individuals x " + std::to_string(n) + " loci");
}

} // namespace

uint64_t result_bytes(int64_t N, const Plan &plan)
{
    int64_t rb = 0, re = N;
    if (plan.pieces)
        piece_rows(N, plan.piece, plan.pieces, rb, re);
    const long double bytes = static_cast<long double>(re - rb) * re * sizeof(double);
    return bytes > 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

void read_bfile(const Sources &sources, int32_t missing_code, int threads, const Budget &budget, const Plan &plan,
                Input &in)
{
    const InputFile &fam = *sources.files()[0], &bim = *sources.files()[1], &bed = *sources.files()[2];
    if (!S_ISREG(bed.st.st_mode))
        throw Failure(bed.path + ": not a regular file (its size must match the .fam and .bim)");
    /* Every individual and locus takes room in the .bed, which bounds how
     * much of the .fam and .bim is worth reading. */
    const int64_t body = std::max<int64_t>(0, static_cast<int64_t>(bed.st.st_size) - tesqa_matrix::bed::kHeaderBytes);
    const std::string why = "more than the " + std::to_string(static_cast<long long>(bed.st.st_size)) +
                            " bytes of " + bed.path + " can hold";
    Hasher bed_hash, bim_hash, fam_hash;
    const int64_t N = read_table(fam, 6, &in.ids, std::max<int64_t>(1, body) * 4, why, fam_hash);
    const int64_t n = read_table(bim, 6, nullptr, std::max<int64_t>(1, body), why, bim_hash);
    if (N == 0)
        throw Failure(fam.path + ": no individuals");
    if (n == 0)
        throw Failure(bim.path + ": no loci");
    if (n > INT32_MAX)
        throw Failure(bim.path + ": " + std::to_string(n) + " loci, more than the kernels' 32-bit count");

    unsigned char magic[3] = {0, 0, 0};
    ssize_t got;
    while ((got = pread(bed.fd, magic, 3, 0)) < 0 && errno == EINTR) {
    }
    if (got < 3 || !tesqa_matrix::bed::has_magic(magic)) {
        char found[32];
        snprintf(found, sizeof found, "%02x %02x %02x", magic[0], magic[1], magic[2]);
        throw Failure(bed.path + ": not a PLINK 1 SNP-major .bed file (starts " +
                      (got < 3 ? std::string("with fewer than 3 bytes") : std::string("with ") + found) +
                      ", expected 6c 1b 01)");
    }
    const int64_t row = tesqa_matrix::bed::row_bytes(N);
    /* In 128 bits: the counts are bounded by the .bed's size, not their product. */
    const __int128 want = tesqa_matrix::bed::kHeaderBytes + static_cast<__int128>(row) * n;
    if (static_cast<__int128>(bed.st.st_size) != want)
        throw Failure(bed.path + ": " + std::to_string(static_cast<long long>(bed.st.st_size)) + " bytes, but " +
                      std::to_string(N) + " individuals (" + fam.path + ") and " + std::to_string(n) + " loci (" +
                      bim.path + ") need " +
                      (want > INT64_MAX ? std::string("more than 2^63") : std::to_string(static_cast<int64_t>(want))) +
                      (static_cast<__int128>(bed.st.st_size) < want ? " (truncated?)" : ""));
    uint64_t id_bytes = 0;
    for (const std::string &id : in.ids)
        id_bytes += id.size() + 32;
    check_run_memory(budget, N, n, plan, id_bytes + (2u << 20), bed.path);

    tesqa_matrix::set_missing(in.g, missing_code);
    tesqa_matrix::allocate(in.g, N, n);
    bed_hash.update(magic, 3);
    /* Streamed in slices of about 1 MiB: the .bed bytes are never all held. */
    const int64_t slice = std::max<int64_t>(64, (int64_t(1) << 20) / row / 64 * 64);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(slice, n) * row));
    int64_t offset = tesqa_matrix::bed::kHeaderBytes;
    for (int64_t first = 0; first < n; first += slice) {
        const int64_t count = std::min(slice, n - first);
        const size_t bytes = static_cast<size_t>(count * row);
        size_t have = 0;
        while (have < bytes) {
            const ssize_t r = pread(bed.fd, buffer.data() + have, bytes - have, offset + static_cast<int64_t>(have));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                throw Failure(system_error(bed.path, "read error"));
            if (r == 0)
                throw Failure(bed.path + ": unexpected end of file at locus " + std::to_string(first + 1));
            have += static_cast<size_t>(r);
        }
        offset += static_cast<int64_t>(bytes);
        bed_hash.update(buffer.data(), bytes);
        tesqa_matrix::pack_bed_rows(in.g, buffer.data(), first, count, threads);
    }
    Hasher all;
    all.update("bfile", 6);
    for (Hasher *h : {&bed_hash, &bim_hash, &fam_hash}) {
        const Digest d = h->digest();
        all.update(d.data(), d.size());
    }
    in.contents = all.digest();
}

void read_text(const InputFile &file, bool id_column, int32_t missing_code, int threads, const Budget &budget,
               const Plan &plan, Input &in)
{
    Hasher hash;
    LineReader reader(file, std::min<uint64_t>(kMaxTextLine, budget.bytes / 4), hash);
    std::unordered_map<std::string, int64_t> seen;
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
                in.ids.emplace_back(f);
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
            in.ids.push_back(std::to_string(in.ids.size() + 1));
        /* The codes vector may double once more. */
        if (in.codes.size() > budget.bytes / 8)
            check_memory(budget, static_cast<uint64_t>(in.codes.size()) * 8,
                         file.path + ": the codes of " + std::to_string(in.ids.size()) + " rows");
    }
    const int64_t N = static_cast<int64_t>(in.ids.size());
    if (N == 0)
        throw Failure(file.path + ": no individuals (no rows)");
    if (n == 0)
        throw Failure(file.path + ": no loci (rows have no codes)");
    if (n > INT32_MAX)
        throw Failure(file.path + ": more loci than the kernels' 32-bit count");
    check_run_memory(budget, N, n, plan, static_cast<uint64_t>(in.codes.capacity()) * 4, file.path);
    tesqa_matrix::pack_codes(in.g, in.codes.data(), N, n, threads, tesqa_matrix::Needed{0, N, 0, 0});
    Hasher all;
    all.update(id_column ? "text+id" : "text", id_column ? 8 : 5);
    const Digest d = hash.digest();
    all.update(d.data(), d.size());
    in.contents = all.digest();
}

} // namespace cli
