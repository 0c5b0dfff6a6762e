/* Reading PLINK 1 filesets and text matrices into packed genotypes, with
 * errors that point at the place in the file. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

#include "cli.h"

namespace cli {
namespace {

std::string system_error(const std::string &path, const char *what)
{
    return path + ": " + what + " (" + strerror(errno) + ")";
}

/* Lines with at least `min_fields` whitespace-separated fields, blank lines
 * skipped; with `ids`, collects "FID<TAB>IID" from the first two fields.
 * Returns the number of lines. */
int64_t read_table(const std::string &path, size_t min_fields, std::vector<std::string> *ids)
{
    std::ifstream f(path);
    if (!f)
        throw Failure(system_error(path, "cannot open"));
    int64_t lines = 0;
    std::string line;
    for (int64_t number = 1; std::getline(f, line); ++number) {
        std::istringstream fields(line);
        std::string first, second, field;
        size_t count = 0;
        while (fields >> field) {
            if (count == 0)
                first = field;
            else if (count == 1)
                second = field;
            ++count;
        }
        if (count == 0)
            continue;
        if (count < min_fields)
            throw Failure(path + ": line " + std::to_string(number) + ": " + std::to_string(count) +
                          " fields, expected at least " + std::to_string(min_fields));
        ++lines;
        if (ids)
            ids->push_back(first + "\t" + second);
    }
    if (f.bad())
        throw Failure(system_error(path, "read error"));
    return lines;
}

/* A text code in [p, end): NA, or a decimal 32-bit integer with an optional
 * sign, nothing else (no spaces, fractions, exponents or hex). */
template <class Message>
int32_t parse_code(const char *p, const char *end, int32_t missing_code, Message message)
{
    if (end - p == 2 && p[0] == 'N' && p[1] == 'A')
        return missing_code;
    const char *digits = p + (p < end && (*p == '+' || *p == '-'));
    int32_t code = 0;
    const auto r = std::from_chars(p + (*p == '+'), end, code);
    if (digits == end || *digits < '0' || *digits > '9' || r.ec != std::errc() || r.ptr != end)
        throw Failure(message());
    return code;
}

} // namespace

void read_bfile(const std::string &prefix, int32_t missing_code, int threads, Input &in)
{
    const std::string bed = prefix + ".bed", bim = prefix + ".bim", fam = prefix + ".fam";
    const int64_t N = read_table(fam, 6, &in.ids);
    const int64_t n = read_table(bim, 6, nullptr);
    if (N == 0)
        throw Failure(fam + ": no individuals");
    if (n == 0)
        throw Failure(bim + ": no loci");
    if (n > INT32_MAX)
        throw Failure(bim + ": " + std::to_string(n) + " loci, more than the kernels' 32-bit count");

    File f(fopen(bed.c_str(), "rb"));
    if (!f)
        throw Failure(system_error(bed, "cannot open"));
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0)
        throw Failure(system_error(bed, "cannot stat"));
    unsigned char magic[3] = {0, 0, 0};
    const size_t got = fread(magic, 1, 3, f.get());
    if (got < 3 || !tesqa_matrix::bed::has_magic(magic)) {
        char found[32];
        snprintf(found, sizeof found, "%02x %02x %02x", magic[0], magic[1], magic[2]);
        throw Failure(bed + ": not a PLINK 1 SNP-major .bed file (starts " +
                      (got < 3 ? std::string("with fewer than 3 bytes") : std::string("with ") + found) +
                      ", expected 6c 1b 01)");
    }
    const int64_t row = tesqa_matrix::bed::row_bytes(N);
    const int64_t want = tesqa_matrix::bed::kHeaderBytes + row * n;
    if (static_cast<int64_t>(st.st_size) != want)
        throw Failure(bed + ": " + std::to_string(static_cast<long long>(st.st_size)) + " bytes, but " +
                      std::to_string(N) + " individuals (" + fam + ") and " + std::to_string(n) +
                      " loci (" + bim + ") need " + std::to_string(want) +
                      (static_cast<int64_t>(st.st_size) < want ? " (truncated?)" : ""));

    tesqa_matrix::set_missing(in.g, missing_code);
    tesqa_matrix::allocate(in.g, N, n);
    /* Streamed in slices of about 1 MiB: the .bed bytes are never all held. */
    const int64_t slice = std::max<int64_t>(64, (int64_t(1) << 20) / row / 64 * 64);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(slice, n) * row));
    for (int64_t first = 0; first < n; first += slice) {
        const int64_t count = std::min(slice, n - first);
        const size_t bytes = static_cast<size_t>(count * row);
        if (fread(buffer.data(), 1, bytes, f.get()) != bytes)
            throw Failure(bed + ": unexpected end of file at locus " + std::to_string(first + 1));
        tesqa_matrix::pack_bed_rows(in.g, buffer.data(), first, count, threads);
    }
}

void read_text(const std::string &path, bool id_column, int32_t missing_code, int threads, Input &in)
{
    std::ifstream f(path);
    if (!f)
        throw Failure(system_error(path, "cannot open"));
    std::string line;
    int64_t n = -1, first_line = 0;
    for (int64_t number = 1; std::getline(f, line); ++number) {
        const char *p = line.c_str();
        int64_t field = 0, codes = 0;
        for (;;) {
            while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\v' || *p == '\f')
                ++p;
            if (!*p)
                break;
            const char *end = p;
            while (*end && !(*end == ' ' || *end == '\t' || *end == '\r' || *end == '\v' || *end == '\f'))
                ++end;
            ++field;
            if (id_column && field == 1) {
                in.ids.emplace_back(p, end);
            } else {
                in.codes.push_back(parse_code(p, end, missing_code, [&]() {
                    return path + ": line " + std::to_string(number) + ", column " + std::to_string(field) +
                           ": '" + std::string(p, end) + "' is not a 32-bit integer code or NA";
                }));
                ++codes;
            }
            p = end;
        }
        if (field == 0)
            continue;
        if (n < 0) {
            n = codes;
            first_line = number;
        } else if (codes != n) {
            throw Failure(path + ": line " + std::to_string(number) + ": " + std::to_string(codes) +
                          " codes, but line " + std::to_string(first_line) + " has " + std::to_string(n));
        }
        if (!id_column)
            in.ids.push_back(std::to_string(in.ids.size() + 1));
    }
    if (f.bad())
        throw Failure(system_error(path, "read error"));
    const int64_t N = static_cast<int64_t>(in.ids.size());
    if (N == 0)
        throw Failure(path + ": no individuals (no rows)");
    if (n == 0)
        throw Failure(path + ": no loci (rows have no codes)");
    if (n > INT32_MAX)
        throw Failure(path + ": more loci than the kernels' 32-bit count");
    tesqa_matrix::pack_codes(in.g, in.codes.data(), N, n, threads, tesqa_matrix::Needed{0, N, 0, 0});
}

} // namespace cli
