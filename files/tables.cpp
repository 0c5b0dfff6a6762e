/* PLINK's phenotype and covariate tables for a fileset's rows: FID IID v1
 * v2 ... lines (a header line starting FID or #FID skipped), or the .fam's
 * sixth column.  -9 and NA are missing. */
#include <math.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "files.h"
#include "lines.h"

namespace tesqa_files {
namespace {

// A view with no bytes of its own, so a Field must not outlive the line it was split from. The
// column is kept only so that an error can point at the field.
struct Field {
    std::string_view text;
    size_t column;
};

std::vector<Field> fields_of(std::string_view line)
{
    std::vector<Field> out;
    split_fields(line, [&](size_t, std::string_view f, size_t column) { out.push_back(Field{f, column}); });
    return out;
}

[[noreturn]] void bad_field(const InputFile &file, int64_t line, const Field &f, const std::string &what)
{
    throw Failure(where(file.path, line, f.column) + ": '" + std::string(f.text) + "' " + what);
}

/* A value of a phenotype or covariate table: the number, or NaN for the
 * missing marks -9 and NA. */
double table_value(const InputFile &file, int64_t line, const Field &f)
{
    double v;
    if (f.text == "NA")
        return std::numeric_limits<double>::quiet_NaN();
    // Infinities and NaN spelled out as numbers are refused here, so a NaN that comes back can
    // only mean a missing value.
    if (!tesqa_rules::parse_number(f.text, v) || !std::isfinite(v))
        bad_field(file, line, f, "is not a finite number, NA or -9");
    // Compared as a number and not as text, so -9.0 is missing too, while -9.5 is kept.
    return v == -9 ? std::numeric_limits<double>::quiet_NaN() : v;
}

// Maps a row's ID to its position among the rows. Lookups must build the key as row_ids holds it:
// FID, one tab, IID.
std::unordered_map<std::string, int64_t> row_index(const Fileset &fs)
{
    std::unordered_map<std::string, int64_t> index;
    for (size_t i = 0; i < fs.row_ids.size(); ++i)
        index.emplace(fs.row_ids[i], static_cast<int64_t>(i));
    return index;
}

} // namespace

void read_fileset_table(Fileset &fs, const std::string &path, int64_t use_columns, std::vector<double> *values,
                        int64_t &columns, int64_t &unmatched)
{
    // A deferred fileset may still be unread, so rows and row_ids are used only after this call.
    load_fileset(fs);
    const std::unordered_map<std::string, int64_t> index = row_index(fs);
    const int64_t N = fs.rows;
    Hasher unused(false);
    unmatched = 0;
    columns = 0;
    if (path.empty()) {
        /* The .fam's sixth column, read again from the file opened. */
        if (!fs.fam)
            throw usage(fs.text->path + ": a text matrix has no .fam phenotypes");
        // Loading has already moved this descriptor, so it must be rewound. A pipe cannot seek and
        // stops here.
        if (lseek(fs.fam->fd, 0, SEEK_SET) != 0)
            throw system_error(fs.fam->path, "cannot read again (a pipe? give the phenotypes in a file)");
        LineReader reader(*fs.fam, size_t(1) << 20, unused);
        columns = 1;
        // Rows that no line fills stay NaN, which is to say missing.
        if (values)
            values->assign(static_cast<size_t>(N), std::numeric_limits<double>::quiet_NaN());
        std::string_view line;
        while (reader.next(line)) {
            const std::vector<Field> f = fields_of(line);
            if (f.empty())
                continue;
            // Also guards f[5] below.
            if (f.size() < 6)
                throw Failure(fs.fam->path + ": changed while it was being read");
            // Parsed before the ID is looked up, so a bad phenotype is refused even for an
            // individual outside the rows. Such individuals are not counted in this branch:
            // unmatched stays 0.
            const double v = table_value(*fs.fam, reader.number(), f[5]);
            const auto it = index.find(std::string(f[0].text) + "\t" + std::string(f[1].text));
            if (it != index.end() && values)
                (*values)[static_cast<size_t>(it->second)] = v;
        }
        return;
    }
    const InputFile &file = fs.sources.open(path);
    if (!S_ISREG(file.st.st_mode) && !S_ISFIFO(file.st.st_mode) && !S_ISCHR(file.st.st_mode))
        throw Failure(file.path + ": not a regular file");
    LineReader reader(file, size_t(1) << 20, unused);
    // For each row, the number of the line that filled it, 0 while there is none. It finds
    // duplicates and lets the message name the earlier line.
    std::vector<int64_t> seen(static_cast<size_t>(N), 0);
    int64_t first_line = 0;
    bool first = true;
    std::string_view line;
    while (reader.next(line)) {
        const std::vector<Field> f = fields_of(line);
        if (f.empty())
            continue;
        const int64_t number = reader.number();
        // Only the first line that is not blank can be a header; a later one starting FID is taken
        // as data.
        if (first && (f[0].text == "FID" || f[0].text == "#FID")) {
            first = false;
            continue;
        }
        first = false;
        if (f.size() < 3)
            throw Failure(file.path + ": line " + std::to_string(number) + ": " + std::to_string(f.size()) +
                          (f.size() == 1 ? " field" : " fields") + ", expected FID, IID and " +
                          (use_columns ? "a value" : "at least one covariate"));
        const int64_t have = static_cast<int64_t>(f.size()) - 2;
        // Zero columns means no data line so far. The first one fixes the width, even if its
        // individual is not among the rows; have is at least 1 here, so this runs once.
        if (columns == 0) {
            columns = use_columns ? use_columns : have;
            first_line = number;
            if (values)
                values->assign(static_cast<size_t>(N * columns), std::numeric_limits<double>::quiet_NaN());
        } else if (!use_columns && have != columns) {
            throw Failure(file.path + ": line " + std::to_string(number) + ": " + std::to_string(have) +
                          " covariates, but line " + std::to_string(first_line) + " has " + std::to_string(columns));
        }
        // Reached only when the caller set the width: with use_columns 3, a line of 2 values is
        // refused, while one of 5 passes and its last two are ignored.
        if (have < columns)
            throw Failure(file.path + ": line " + std::to_string(number) + ": " + std::to_string(have) +
                          " values, expected " + std::to_string(columns));
        const auto it = index.find(std::string(f[0].text) + "\t" + std::string(f[1].text));
        // Such a line has had its field count checked, but its values are not parsed and its
        // repeats go unnoticed.
        if (it == index.end()) {
            ++unmatched;
            continue;
        }
        int64_t &at = seen[static_cast<size_t>(it->second)];
        if (at)
            throw Failure(file.path + ": line " + std::to_string(number) + ": duplicate ID '" +
                          std::string(f[0].text) + " " + std::string(f[1].text) + "' (also line " +
                          std::to_string(at) + ")");
        at = number;
        for (int64_t c = 0; c < columns; ++c) {
            // Parsed even when values is null, so the call that only learns the width refuses the
            // same bad fields.
            const double v = table_value(file, number, f[static_cast<size_t>(2 + c)]);
            // Row-major: with 3 columns, value 1 of row 2 goes to 2 * 3 + 1 = 7.
            if (values)
                (*values)[static_cast<size_t>(it->second * columns + c)] = v;
        }
    }
    // Reached by a file that is empty, blank or only a header. Lines that all miss the rows do set
    // columns, so they pass and show only in unmatched.
    if (columns == 0)
        throw Failure(file.path + ": no lines with values");
}

} // namespace tesqa_files
