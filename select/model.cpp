/* A fitted model kept in a file and applied to individuals genotyped later.
 *
 * The file is text (docs/select.md has its layout): a version line, the
 * kernel, beta and the fit's estimates, the coefficients, each training
 * individual's ID and weight, each locus's SNP ID, alleles and imputation
 * mode, the training codes, and last the SHA-256 of every byte before it.
 * Numbers are the shortest text that reads back as the same double, so
 * that a model read back predicts with the bits it was written with.
 *
 * A prediction is K(new, train) at the model's beta, from codes aligned to
 * the model's loci (matched by SNP ID and alleles) through the same run
 * (tesqa_run) as every matrix, with the training modes imputing missing
 * calls, and then x' b + sum_t K[i, t] w_t, summed in that order. */
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "guarded.h"
#include "model.h"
#include "selected.h"
#include "tesqa_files.h"
#include "tesqa_matrix.h"
#include "tesqa_select.h"

namespace tesqa_model_file {
namespace {

const char kMagic[] = "tesqa-model";

// Two digits a byte, high half first and in lower case: byte 0x3f gives "3f". parse() compares
// digests as text, so a change of case here would make it refuse the files already written.
std::string hex(const unsigned char *d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        out += digits[d[k] >> 4];
        out += digits[d[k] & 15];
    }
    return out;
}

// The digest as 64 hex digits, the length parse() counts on for the last line. A failed hash is
// thrown as bad_alloc; tesqa_model_open() makes a trial hash first, so a build without hashing
// gets its own message there.
std::string sha256(const std::string &bytes)
{
    unsigned char d[32];
    if (tesqa_sha256(bytes.data(), bytes.size(), d) != TESQA_OK)
        throw std::bad_alloc();
    return hex(d, 32);
}

// Both the file's numbers and the trait values in fingerprint() go through here, so a change in
// the format would change the fingerprint of the same data as well as the file.
std::string shortest(double v)
{
    char text[40];
    return std::string(text, tesqa_format_number(v, text, sizeof text));
}

/* Lines of the file, each split at tabs. */
struct Lines {
    // A reference, not a copy: the string must outlive the reader.
    const std::string &bytes;
    size_t at = 0;
    // Lines read so far. When next() fails at the end of the input it stays at the last line read,
    // and that is the number an error message then gives.
    int64_t number = 0;
    // Takes the next line into fields, or returns false and leaves them as they were. A line
    // counts only with its newline, so an unfinished last line is not returned. Empty fields are
    // kept: "a", tab, tab, "b" gives three. Even an empty line gives one empty field, so f[0] can
    // be read after every success.
    bool next(std::vector<std::string> &fields)
    {
        if (at >= bytes.size())
            return false;
        const size_t end = bytes.find('\n', at);
        if (end == std::string::npos)
            return false;
        fields.clear();
        size_t p = at;
        for (;;) {
            const size_t tab = bytes.find('\t', p);
            // The tab found may belong to a later line; beyond this line's end it means that the
            // rest of the line is the last field.
            if (tab == std::string::npos || tab > end) {
                fields.push_back(bytes.substr(p, end - p));
                break;
            }
            fields.push_back(bytes.substr(p, tab - p));
            p = tab + 1;
        }
        at = end + 1;
        ++number;
        return true;
    }
};

// Thrown inside parse() and caught there, where its text becomes `why`; the helpers below that
// throw it are for use under that catch alone.
struct Bad {
    std::string why;
};

// Infinities and NaN are refused even where the text parses as a number, so every estimate,
// coefficient and weight of a model that was read is finite.
double number_of(const std::string &text)
{
    double v;
    if (tesqa_parse_number(text.data(), text.size(), &v) != TESQA_OK || !isfinite(v))
        throw Bad{"'" + text + "' is not a number"};
    return v;
}

// A count goes through a double, so it is held to 1e15, below 2^53, where every whole number is
// exact and the cast loses nothing. "12" gives 12; "2.5" and "-1" are refused, and the negated
// test would turn away a NaN too.
int64_t count_of(const std::string &text)
{
    const double v = number_of(text);
    if (!(v >= 0) || v != floor(v) || v > 1e15)
        throw Bad{"'" + text + "' is not a count"};
    return static_cast<int64_t>(v);
}

} // namespace

// Identifies the training data, not the fit: IDs, loci with their alleles, codes and trait values
// go in, while beta, weights and estimates do not. The order counts, so the same individuals in
// another order give another value. The codes go in as raw bytes 0 to 2, not as the digits of the
// file. parse() stores the value as read, since the file does not hold the trait values to
// recompute it from.
std::string fingerprint(const Model &m, const std::vector<double> &trait)
{
    std::string all;
    for (const std::string &id : m.ids)
        all += id + "\n";
    for (size_t s = 0; s < m.snps.size(); ++s)
        all += m.snps[s] + "\t" + m.first[s] + "\t" + m.second[s] + "\n";
    all.append(reinterpret_cast<const char *>(m.codes.data()), m.codes.size());
    for (const double v : trait)
        all += shortest(v) + "\n";
    return sha256(all);
}

// Writes the lines in the order in which parse() demands them, so a line added, moved or renamed
// here needs the same change there and a new TESQA_MODEL_VERSION. Weights are indexed by
// individual, alleles and modes by locus, and codes by i * n + s, so those arrays must have
// matching lengths.
std::string text(const Model &m)
{
    std::string t = std::string(kMagic) + "\t" + std::to_string(TESQA_MODEL_VERSION) + "\n";
    t += std::string("kernel\t") + tesqa_kernel_name(m.kernel) + "\n";
    // The same keys in the same order as the two parallel arrays in parse().
    const std::pair<const char *, double> numbers[] = {{"beta", m.beta},         {"scale", m.scale},
                                                        {"loglik", m.loglik},     {"sigma_g2", m.sigma_g2},
                                                        {"sigma_e2", m.sigma_e2}, {"delta", m.delta},
                                                        {"pve", m.pve}};
    for (const auto &n : numbers)
        t += std::string(n.first) + "\t" + shortest(n.second) + "\n";
    t += "fingerprint\t" + m.fingerprint + "\n";
    t += std::string("id_pairs\t") + (m.id_pairs ? "1" : "0") + "\n";
    t += "coefficients";
    for (const double b : m.coefficients)
        t += "\t" + shortest(b);
    t += "\n";
    t += "individuals\t" + std::to_string(m.ids.size()) + "\n";
    // With id_pairs the ID itself holds a tab, so the line has three fields instead of two; that
    // is why id_pairs is written before the individuals.
    for (size_t i = 0; i < m.ids.size(); ++i)
        t += m.ids[i] + "\t" + shortest(m.weights[i]) + "\n";
    const size_t n = m.snps.size();
    t += "loci\t" + std::to_string(n) + "\n";
    for (size_t s = 0; s < n; ++s)
        t += m.snps[s] + "\t" + m.first[s] + "\t" + m.second[s] + "\t" + std::to_string(m.modes[s]) + "\n";
    t += "codes\n";
    for (size_t i = 0; i < m.ids.size(); ++i) {
        // One digit a locus with no separators, so a code must be a single digit: codes 0, 2, 1
        // make the line "021".
        std::string line(n, '0');
        for (size_t s = 0; s < n; ++s)
            line[s] = static_cast<char>('0' + m.codes[i * n + s]);
        t += line + "\n";
    }
    // The right side is worked out before t grows, so the digest covers everything up to and
    // including the newline before "checksum", the same bytes that parse() hashes.
    t += "checksum\t" + sha256(t) + "\n";
    return t;
}

// Reads what text() wrote into an m that must start empty, since IDs, loci, weights and
// coefficients are appended. On a malformed file it returns false with the reason in `why` and
// leaves m partly filled, to be thrown away; tesqa_model_open() does so.
bool parse(const std::string &bytes, Model &m, std::string &why)
{
    Lines lines{bytes};
    std::vector<std::string> f;
    try {
        if (!lines.next(f) || f.size() != 2 || f[0] != kMagic)
            throw Bad{"not a tesqa model file"};
        // Compared before the checksum, so that a file of another version is reported as such and
        // not as damaged. At most 20 characters of the field are quoted, which keeps a very long
        // one out of the message.
        if (f[1] != std::to_string(TESQA_MODEL_VERSION))
            throw Bad{"a model file of version " + f[1].substr(0, 20) + "; this library reads version " +
                      std::to_string(TESQA_MODEL_VERSION)};
        /* The checksum before anything else is believed. */
        const size_t last = bytes.rfind("\nchecksum\t");
        // The key with its newline and tab takes 10 bytes, the digest 64 and the final newline 1,
        // so the file must end exactly 75 bytes after `last`. Anything appended after the checksum
        // line is therefore refused, as is a file cut short. The hash takes last + 1 bytes, to
        // include the newline that ends the line before.
        if (last == std::string::npos || bytes.size() < last + 10 + 64 + 1 || bytes.back() != '\n' ||
            bytes.size() != last + 10 + 64 + 1 || sha256(bytes.substr(0, last + 1)) != bytes.substr(last + 10, 64))
            throw Bad{"damaged: its checksum does not match its contents"};
        // Reads one line and requires its key; a field count of 0 accepts any number of fields,
        // which the coefficients need. The line stays in f for the caller.
        auto expect = [&](const char *key, size_t fields) {
            if (!lines.next(f) || f[0] != key || (fields && f.size() != fields))
                throw Bad{"line " + std::to_string(lines.number) + ": expected '" + key + "'"};
        };
        expect("kernel", 2);
        m.kernel = tesqa_kernel_number(f[1].c_str());
        if (m.kernel < 0)
            throw Bad{"line 2: '" + f[1] + "' is not a kernel"};
        // Paired by index with `keys` below: an estimate added to one array must be added to the
        // other, to the loop's count and to text().
        double *numbers[] = {&m.beta, &m.scale, &m.loglik, &m.sigma_g2, &m.sigma_e2, &m.delta, &m.pve};
        const char *keys[] = {"beta", "scale", "loglik", "sigma_g2", "sigma_e2", "delta", "pve"};
        for (size_t k = 0; k < 7; ++k) {
            expect(keys[k], 2);
            *numbers[k] = number_of(f[1]);
        }
        expect("fingerprint", 2);
        m.fingerprint = f[1];
        expect("id_pairs", 2);
        m.id_pairs = f[1] == "1";
        expect("coefficients", 0);
        for (size_t k = 1; k < f.size(); ++k)
            m.coefficients.push_back(number_of(f[k]));
        // A prediction starts from coefficients[0], and the number of covariates is the length
        // less one, so at least one value must be there.
        if (m.coefficients.empty())
            throw Bad{"no intercept"};
        expect("individuals", 2);
        const int64_t T = count_of(f[1]);
        const size_t idf = m.id_pairs ? 3 : 2;
        for (int64_t i = 0; i < T; ++i) {
            if (!lines.next(f) || f.size() != idf)
                throw Bad{"line " + std::to_string(lines.number) + ": expected an individual and its weight"};
            // The two ID fields are joined again by the tab that text() wrote, so the ID in memory
            // is the same string as before; the weight is the last field in either layout.
            m.ids.push_back(m.id_pairs ? f[0] + "\t" + f[1] : f[0]);
            m.weights.push_back(number_of(f[idf - 1]));
        }
        expect("loci", 2);
        const int64_t n = count_of(f[1]);
        for (int64_t s = 0; s < n; ++s) {
            // The mode must be one character from 0 to 2, because it stands in for a missing code
            // in the kernel run.
            if (!lines.next(f) || f.size() != 4 || f[3].size() != 1 || f[3][0] < '0' || f[3][0] > '2')
                throw Bad{"line " + std::to_string(lines.number) + ": expected a locus, its alleles and its mode"};
            m.snps.push_back(f[0]);
            m.first.push_back(f[1]);
            m.second.push_back(f[2]);
            m.modes.push_back(static_cast<uint8_t>(f[3][0] - '0'));
        }
        expect("codes", 1);
        // Row-major, one byte a code. T and n were each borne out by that many lines read above,
        // so the product is not taken from the header counts alone.
        m.codes.resize(static_cast<size_t>(T * n));
        for (int64_t i = 0; i < T; ++i) {
            if (!lines.next(f) || f.size() != 1 || static_cast<int64_t>(f[0].size()) != n)
                throw Bad{"line " + std::to_string(lines.number) + ": expected the codes of an individual"};
            for (int64_t s = 0; s < n; ++s) {
                const char c = f[0][static_cast<size_t>(s)];
                if (c < '0' || c > '2')
                    throw Bad{"line " + std::to_string(lines.number) + ": a code other than 0, 1 or 2"};
                // Individual i's codes start at i * n: with n = 5, locus 3 of individual 2 is
                // entry 13.
                m.codes[static_cast<size_t>(i * n + s)] = static_cast<uint8_t>(c - '0');
            }
        }
        if (!lines.next(f) || f[0] != "checksum")
            throw Bad{"line " + std::to_string(lines.number) + ": expected the checksum"};
    } catch (const Bad &b) {
        why = b.why;
        return false;
    }
    return true;
}

} // namespace tesqa_model_file

using tesqa_model_file::Model;

// The pointer arrays point into the strings of m, which tesqa_model_arrays() hands out without
// copying. m must not change once they are filled, and the struct must not be copied, or the
// pointers of the copy would still refer to the first one's strings.
struct tesqa_model {
    Model m;
    std::vector<const char *> ids, snps, first, second;
};

namespace {

using tesqa_select_guard::check;
using tesqa_select_guard::Fault;
using tesqa_select_guard::fault;
using tesqa_select_guard::format;

// Control characters become '?', so a tab or newline from an ID or a path cannot break the message
// into lines. A null error is allowed and ignored.
void fill(tesqa_error *error, int status, const std::string &message, int sys_errno = 0)
{
    if (!error)
        return;
    error->status = status;
    error->sys_errno = sys_errno;
    std::string clean;
    for (const unsigned char c : message)
        clean += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    size_t n = std::min(clean.size(), sizeof error->message - 1);
    // Cuts a long message at a character boundary: while the first byte left out is a UTF-8
    // continuation byte (10xxxxxx), the cut moves back, so a character that does not fit is
    // dropped whole.
    while (n > 0 && n < clean.size() && (static_cast<unsigned char>(clean[n]) & 0xc0) == 0x80)
        --n;
    memcpy(error->message, clean.data(), n);
    error->message[n] = 0;
}

// Read in binary mode, since the checksum is over the exact bytes and a newline conversion would
// change them.
std::string read_all(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        throw Fault{TESQA_EIO, format("%s: cannot open (%s)", path, strerror(errno)), errno};
    std::string bytes;
    char buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, got);
    // fread returns 0 both at the end and on an error; ferror tells them apart and has to be asked
    // before the file is closed.
    const bool failed = ferror(file);
    fclose(file);
    if (failed)
        fault(TESQA_EIO, std::string(path) + ": cannot read");
    return bytes;
}

// The fewest digits from 10 up that read back as the same double. 0.1 prints as "0.1" at once,
// because %g drops trailing zeros, while 1/3 needs 16 digits; 17 are enough for any finite double.
// NaN, the mark of an individual without a prediction, is written as NA.
std::string number_text(double v)
{
    if (isnan(v))
        return "NA";
    char buffer[40];
    for (int digits = 10; digits <= 17; ++digits) {
        snprintf(buffer, sizeof buffer, "%.*g", digits, v);
        if (strtod(buffer, nullptr) == v)
            break;
    }
    return buffer;
}

/* One prediction run. */
class Prediction {
public:
    // Copies only as many bytes as the caller's struct has, over zeros, so a caller built with a
    // shorter request gets zero in the fields it does not know, and one with a longer request has
    // the excess ignored. The size field is therefore checked before anything else is read.
    Prediction(const tesqa_model *model, const tesqa_predict_request *given) : model_(*model)
    {
        if (given->size < sizeof(size_t))
            fault(TESQA_EINVAL, "request: its size field is not set (tesqa_predict_request_init sets it)");
        memset(&r_, 0, sizeof r_);
        memcpy(&r_, given, std::min(given->size, sizeof r_));
        r_.size = sizeof r_;
    }
    void run(tesqa_predict_result *result);

private:
    // Held by reference: the model must stay open for the whole run.
    const tesqa_model &model_;
    tesqa_predict_request r_;
    // Closed by its deleter however the run ends, including by a fault halfway.
    std::unique_ptr<tesqa_output, void (*)(tesqa_output *)> output_{nullptr, tesqa_output_close};
    int64_t N_ = 0, n_ = 0;
    int64_t loci_ = 0;             /* of the new genotypes */
    std::vector<std::string> ids_;
    bool id_pairs_ = false;
    /* Each model locus's locus of the new genotypes (-1: none there), and
     * whether its alleles are swapped there. */
    std::vector<int64_t> from_;
    std::vector<uint8_t> swap_;
    int64_t block_ = 0;            /* new individuals predicted at a time */
    // The loci are counted up from zero by align(), so an object serves for one run.
    tesqa_predict_result counts_{};
    std::string where_;

    void note(int kind, const std::string &line) const
    {
        if (r_.message)
            r_.message(r_.message_context, kind, line.c_str());
    }
    void settings() const;
    void open_outputs();
    void genotypes();
    void memory(const char *name);
    uint64_t room_ = 0; /* of the budget, for the kernel run; 0: the run's own */
    void align(const std::vector<const char *> &snps, const std::vector<const char *> &first,
               const std::vector<const char *> &second);
    void codes_of(int64_t i0, int64_t nb, std::vector<int32_t> &codes, std::vector<int32_t> &aligned) const;
    void covariates(std::vector<double> &x, int64_t &q) const;
};

// Checks on the request alone, made before any file is opened. Later steps rely on them: exactly
// one of fileset and codes is set, and a covariate file comes only with a fileset, whose IDs it is
// matched to.
void Prediction::settings() const
{
    if ((r_.fileset != nullptr) == (r_.codes != nullptr))
        fault(TESQA_EUSAGE, "give the new genotypes as a fileset or as codes, one of them");
    if (r_.codes && (r_.individuals < 0 || r_.individual_stride < 0 || r_.locus_stride < 0 || r_.loci < 0))
        fault(TESQA_EINVAL, "codes: a negative count or stride");
    if (r_.codes && (r_.covar && *r_.covar))
        fault(TESQA_EUSAGE, "--covar files name individuals by FID and IID: they need a fileset");
    if (r_.q < 0 || (r_.q > 0 && !r_.covariates))
        fault(TESQA_EINVAL, "covariates: null, or a negative count");
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(r_.min_matched >= 0 && r_.min_matched <= 1))
        fault(TESQA_EUSAGE, "--min-matched: not a share from 0 to 1");
    if (r_.threads < 0)
        fault(TESQA_EINVAL, "threads: negative");
}

// Called before the genotypes are read, so an output that cannot be opened ends the run before the
// kernel work. Without a path output_ stays null and run() writes no file.
void Prediction::open_outputs()
{
    if (!r_.out || !*r_.out)
        return;
    const char *paths[] = {r_.out};
    const char *inputs[] = {r_.covar};
    tesqa_error e;
    tesqa_output *o = nullptr;
    check(tesqa_output_open(&o, paths, 1, r_.fileset, inputs, 1, &e), e);
    output_.reset(o);
}

/* The new codes at the model's loci: matched by SNP ID and alleles. */
void Prediction::align(const std::vector<const char *> &snps, const std::vector<const char *> &first,
                       const std::vector<const char *> &second)
{
    const Model &m = model_.m;
    n_ = static_cast<int64_t>(m.snps.size());
    std::unordered_map<std::string, int64_t> here;
    // emplace keeps the first entry, so of several new loci with one SNP ID the first is used.
    for (int64_t s = 0; s < loci_; ++s)
        here.emplace(snps[static_cast<size_t>(s)], s);
    std::vector<int64_t> &from = from_;
    std::vector<uint8_t> &swap = swap_;
    from.assign(static_cast<size_t>(n_), -1);
    swap.assign(static_cast<size_t>(n_), 0);
    std::string example_absent, example_other;
    for (int64_t s = 0; s < n_; ++s) {
        const auto it = here.find(m.snps[static_cast<size_t>(s)]);
        if (it == here.end()) {
            ++counts_.absent;
            if (example_absent.empty())
                example_absent = m.snps[static_cast<size_t>(s)];
            continue;
        }
        const std::string a = first[static_cast<size_t>(it->second)], b = second[static_cast<size_t>(it->second)];
        // The model's order of alleles is tried first and the reverse second. Each model locus
        // ends up as matched, absent or with other alleles, and the three counts add up to n_;
        // swapped ones are also counted as matched.
        if (a == m.first[static_cast<size_t>(s)] && b == m.second[static_cast<size_t>(s)]) {
            from[static_cast<size_t>(s)] = it->second;
        } else if (a == m.second[static_cast<size_t>(s)] && b == m.first[static_cast<size_t>(s)]) {
            from[static_cast<size_t>(s)] = it->second;
            swap[static_cast<size_t>(s)] = 1;
            ++counts_.swapped;
        } else {
            ++counts_.other_alleles;
            if (example_other.empty())
                example_other = m.snps[static_cast<size_t>(s)] + " (" + a + "/" + b + " here, " +
                                m.first[static_cast<size_t>(s)] + "/" + m.second[static_cast<size_t>(s)] +
                                " in the model)";
            continue;
        }
        ++counts_.matched;
    }
    if (counts_.swapped)
        note(TESQA_NOTE, format("%s: %lld of the model's loci have their alleles swapped here (recoded)",
                                where_.c_str(), static_cast<long long>(counts_.swapped)));
    if (counts_.absent)
        note(TESQA_WARNING, format("%s: %lld of the model's %lld loci are absent (first: %s); their calls are "
                                   "imputed by the training modes",
                                   where_.c_str(), static_cast<long long>(counts_.absent),
                                   static_cast<long long>(n_), example_absent.c_str()));
    if (counts_.other_alleles)
        note(TESQA_WARNING, format("%s: %lld of the model's loci have other alleles (first: %s); they are taken "
                                   "as absent",
                                   where_.c_str(), static_cast<long long>(counts_.other_alleles),
                                   example_other.c_str()));
    // With 1000 loci in the model and 850 matched the share is 0.85, which the default of 0.9
    // refuses. A model without loci is refused even when min_matched is 0, as it has nothing to
    // compare.
    const double share = n_ ? static_cast<double>(counts_.matched) / static_cast<double>(n_) : 0;
    if (n_ == 0 || share < r_.min_matched)
        fault(TESQA_EINPUT, format("%s: %lld of the model's %lld loci match by SNP ID and alleles, fewer than the "
                                   "%.4g%% needed (--min-matched)",
                                   where_.c_str(), static_cast<long long>(counts_.matched),
                                   static_cast<long long>(n_), 100 * r_.min_matched));
}

/* New individuals [i0, i0 + nb): their codes as read (nb x loci, a
 * missing call -9) into `codes`, and at the model's loci into `aligned`
 * (nb x n, -9 where the locus is absent or the call missing).  A fileset is
 * read for those rows alone, its selection put back after. */
void Prediction::codes_of(int64_t i0, int64_t nb, std::vector<int32_t> &codes, std::vector<int32_t> &aligned) const
{
    codes.resize(static_cast<size_t>(nb * loci_));
    if (r_.fileset && nb > 0 && loci_ > 0) {
        tesqa_select_guard::Selected sel(r_.fileset);
        tesqa_error e;
        check(sel.read(&e), e);
        // When the block is everyone, the selection already is what is wanted, and it is neither
        // changed nor put back.
        const bool whole = i0 == 0 && nb == sel.N();
        int status = whole ? TESQA_OK
                           : sel.choose(sel.rows.data() + i0, nb, sel.rows.data() + i0, nb, &e);
        if (status == TESQA_OK)
            status = tesqa_fileset_codes(r_.fileset, codes.data(), loci_, 1, &e);
        // Runs after a failed choose or read too, so the caller's fileset does not keep the
        // block's selection; the earlier status is passed in along with it.
        if (!whole)
            status = sel.restore(status, &e);
        check(status, e);
    } else if (!r_.fileset) {
        for (int64_t i = 0; i < nb; ++i)
            for (int64_t s = 0; s < loci_; ++s) {
                // The strides are in codes, not bytes, so either individuals or loci may be
                // contiguous in the caller's array. The caller's missing code is turned into -9,
                // the one value the rest of the run uses for missing.
                const int32_t c = r_.codes[(i0 + i) * r_.individual_stride + s * r_.locus_stride];
                codes[static_cast<size_t>(i * loci_ + s)] = c == r_.missing_code ? -9 : c;
            }
    }
    aligned.assign(static_cast<size_t>(nb * n_), -9);
    for (int64_t i = 0; i < nb; ++i)
        for (int64_t s = 0; s < n_; ++s) {
            const int64_t k = from_[static_cast<size_t>(s)];
            if (k < 0)
                continue;
            // A code outside 0 to 2 is left at -9 like a missing call. The test comes before the
            // swap because 2 - c holds only for real codes: 0 becomes 2, 1 stays and 2 becomes 0.
            const int32_t c = codes[static_cast<size_t>(i * loci_ + k)];
            if (c < 0 || c > 2)
                continue;
            aligned[static_cast<size_t>(i * n_ + s)] = swap_[static_cast<size_t>(s)] ? 2 - c : c;
        }
}

/* What a prediction holds: the model's codes (T x n), and for every new
 * individual its ID, prediction and line; then, for each block of new
 * individuals, their codes as read (loci each) and at the model's loci (n
 * each) and K against the training individuals (T doubles each).  The
 * block is as many as the budget has room for beside the rest and the
 * kernel run's least room; a budget without room for one is refused up
 * front, before any of it is taken.  room_ is what is left for the run. */
void Prediction::memory(const char *name)
{
    const Model &m = model_.m;
    const long double N = static_cast<long double>(N_), T = static_cast<long double>(m.ids.size()),
                      n = static_cast<long double>(m.snps.size()),
                      q = static_cast<long double>(m.coefficients.size() > 0 ? m.coefficients.size() - 1 : 0);
    // For T = 1000, n = loci_ = 50,000, N = 10,000 and no covariates, `fixed` is 200,000,000 +
    // 720,000 bytes and `each` is 400,000 + 8,000. A budget of 1 GiB less these and kBase leaves
    // 805,912,960 bytes, so block_ becomes 1975. The sums are in long double so that large counts
    // do not overflow.
    const long double fixed = T * n * 4 + N * (72 + 8 * q),
                      each = (static_cast<long double>(loci_) + n) * 4 + T * 8;
    uint64_t budget = 0;
    char source[256] = "";
    // Everyone at once unless the budget says less. If no budget can be had, this stands, room_
    // stays 0, and run() passes the request's own memory setting to the kernel run.
    block_ = std::max<int64_t>(N_, 1);
    if (!tesqa_select_guard::budget(r_.memory, r_.threads, budget, source, sizeof source))
        return;
    /* Room for the rest: the kernel run's blocks, the threads, the output. */
    constexpr long double kBase = 64.0L * (1 << 20);
    const long double left = static_cast<long double>(budget) - fixed - kBase;
    if (N_ > 0 && left < each)
        fault(TESQA_EBUDGET, format("%s: %lld individuals, one at a time, need %.0f MiB, more than the memory budget "
                                    "of %llu MiB (%s); set --memory",
                                    name ? name : "genotypes", static_cast<long long>(N_),
                                    static_cast<double>(ceill((fixed + each + kBase) / (1 << 20))),
                                    static_cast<unsigned long long>(budget >> 20), source));
    if (N_ > 0 && left < each * N)
        block_ = static_cast<int64_t>(left / each);
    // What the arrays here do not take. When block_ was cut to fit, kBase at least is left, since
    // that was set aside before the division.
    room_ = budget - static_cast<uint64_t>(fixed + each * static_cast<long double>(std::min<int64_t>(block_, N_)));
}

void Prediction::genotypes()
{
    std::vector<const char *> snps, first, second;
    const Model &m = model_.m;
    int64_t loci = 0;
    tesqa_error e;
    if (r_.fileset) {
        N_ = tesqa_fileset_count(r_.fileset, TESQA_ROWS);
        // A negative count carries no reason, so the IDs are asked for merely to obtain the error;
        // the line after is for the case where that call reports none.
        if (N_ < 0) {
            const char *none = nullptr;
            check(tesqa_fileset_ids(r_.fileset, TESQA_ROWS, &none, &e), e);
            fault(TESQA_EINVAL, "fileset: cannot be read");
        }
        loci = tesqa_fileset_count(r_.fileset, TESQA_LOCI);
        where_ = tesqa_fileset_path(r_.fileset, TESQA_FILE_LOCI);
        std::vector<const char *> ids(static_cast<size_t>(N_));
        check(tesqa_fileset_ids(r_.fileset, TESQA_ROWS, ids.data(), &e), e);
        // Copied into strings that the run owns, as they are needed again for the output after
        // codes_of() has changed the selection and put it back.
        ids_.assign(ids.begin(), ids.end());
        id_pairs_ = tesqa_fileset_count(r_.fileset, TESQA_ID_PAIRS) == 1;
        snps.resize(static_cast<size_t>(loci));
        first.resize(static_cast<size_t>(loci));
        second.resize(static_cast<size_t>(loci));
        check(tesqa_fileset_snps(r_.fileset, TESQA_LOCI, snps.data(), &e), e);
        check(tesqa_fileset_alleles(r_.fileset, TESQA_LOCI, first.data(), second.data(), &e), e);
    } else {
        N_ = r_.individuals;
        loci = r_.loci;
        where_ = "the genotype codes";
        for (int64_t i = 0; i < N_; ++i)
            ids_.push_back(std::to_string(i + 1));
        // Without SNP IDs the loci are taken to be the model's own, in its order, which only an
        // equal count can support; the model's names and alleles are then passed to align() as if
        // they had been given.
        if (!r_.snps) {
            if (loci != static_cast<int64_t>(m.snps.size()))
                fault(TESQA_EINPUT, format("codes: %lld loci, and the model has %lld (give their SNP IDs and "
                                           "alleles to match them)",
                                           static_cast<long long>(loci), static_cast<long long>(m.snps.size())));
            for (size_t s = 0; s < m.snps.size(); ++s) {
                snps.push_back(m.snps[s].c_str());
                first.push_back(m.first[s].c_str());
                second.push_back(m.second[s].c_str());
            }
        } else {
            if (!r_.first || !r_.second)
                fault(TESQA_EINVAL, "snps: given without both alleles");
            snps.assign(r_.snps, r_.snps + loci);
            first.assign(r_.first, r_.first + loci);
            second.assign(r_.second, r_.second + loci);
            for (int64_t s = 0; s < loci; ++s)
                if (!snps[static_cast<size_t>(s)] || !first[static_cast<size_t>(s)] || !second[static_cast<size_t>(s)])
                    fault(TESQA_EINVAL, "snps, first, second: a null entry");
        }
    }
    loci_ = loci;
    align(snps, first, second);
    memory(r_.fileset ? tesqa_fileset_path(r_.fileset, TESQA_FILE_INDIVIDUALS) : "codes");
}

// Fills x with N_ rows of q values, in the order of the model's coefficients after the intercept.
// Values given in memory are used before a file. Just the number of columns is compared with the
// model, so their order is up to the caller.
void Prediction::covariates(std::vector<double> &x, int64_t &q) const
{
    const int64_t want = static_cast<int64_t>(model_.m.coefficients.size()) - 1;
    q = 0;
    if (r_.q > 0) {
        q = r_.q;
        x.assign(r_.covariates, r_.covariates + N_ * q);
    } else if (r_.covar && *r_.covar) {
        tesqa_error e;
        int64_t unmatched = 0;
        // The first call, without an array, finds the number of columns; the second fills the
        // array made for them.
        check(tesqa_fileset_table(r_.fileset, r_.covar, 0, nullptr, &q, &unmatched, &e), e);
        x.assign(static_cast<size_t>(N_ * q), NAN);
        check(tesqa_fileset_table(r_.fileset, r_.covar, q, x.data(), &q, &unmatched, &e), e);
    }
    if (q != want)
        fault(TESQA_EUSAGE, format("the model has %lld covariates, and %lld were given", static_cast<long long>(want),
                                   static_cast<long long>(q)));
    for (const double v : x)
        if (isinf(v))
            fault(TESQA_EINPUT, "covariates: an infinity; mark missing values with NaN");
}

void Prediction::run(tesqa_predict_result *result)
{
    settings();
    open_outputs();
    genotypes();
    std::vector<double> x;
    int64_t q = 0;
    covariates(x, q);
    const Model &m = model_.m;
    const int64_t T = static_cast<int64_t>(m.ids.size());
    // The model keeps its codes in bytes and the kernel run takes 32-bit ones, hence the factor 4
    // in memory(). They are widened once and shared by every block.
    std::vector<int32_t> train(m.codes.begin(), m.codes.end());
    // Starts as NaN, so an individual that the loop below skips is reported as missing.
    std::vector<double> predictions(static_cast<size_t>(N_), NAN);
    std::vector<int32_t> codes, aligned;
    std::vector<double> K;
    for (int64_t i0 = 0; i0 < N_; i0 += block_) {
        const int64_t nb = std::min(block_, N_ - i0);
        if (r_.cancel && *r_.cancel)
            fault(TESQA_ECANCELED, "cancelled");
        codes_of(i0, nb, codes, aligned);
        K.assign(static_cast<size_t>(nb * T), 0.0);
        // Without training individuals there is no kernel to compute, and the prediction is x' b
        // alone.
        if (T > 0) {
            double *values[1] = {K.data()};
            tesqa_request k;
            tesqa_request_init(&k);
            k.source = TESQA_SOURCE_CODES;
            k.a = aligned.data();
            k.na = nb;
            k.a_individual_stride = n_;
            k.a_locus_stride = 1;
            k.b = train.data();
            k.nb = T;
            k.b_individual_stride = n_;
            k.b_locus_stride = 1;
            k.loci = n_;
            k.missing = TESQA_MISSING_IMPUTE;
            k.missing_code = -9;
            // The training modes, not the modes of the new individuals, fill in every -9, so a
            // prediction does not depend on who else is in the block. A locus absent from the new
            // genotypes thus gets the same code for all of them.
            k.modes = m.modes.data();
            k.kernel = m.kernel;
            k.betas = &m.beta;
            k.nbetas = 1;
            k.values = values;
            k.values_stride = T;
            k.memory = room_ ? room_ : r_.memory;
            k.threads = r_.threads;
            k.cancel = r_.cancel;
            tesqa_error e;
            check(tesqa_run(&k, nullptr, &e), e);
        }
        for (int64_t b = 0; b < nb; ++b) {
            const int64_t i = i0 + b;
            double v = m.coefficients[0];
            bool complete = true;
            for (int64_t c = 0; c < q; ++c) {
                const double xc = x[static_cast<size_t>(i * q + c)];
                // One missing covariate leaves the whole prediction NaN; the loop still goes on,
                // but its sum is not used.
                complete = complete && !isnan(xc);
                v += m.coefficients[static_cast<size_t>(c + 1)] * xc;
            }
            if (!complete)
                continue;
            double g = 0;
            const double *row = K.data() + b * T;
            // The kernel part is summed by itself in training order and then added to v. Adding
            // the terms straight to v, or regrouping the products, could change the last bits of
            // the result.
            for (int64_t t = 0; t < T; ++t)
                g += m.scale * row[t] * m.weights[static_cast<size_t>(t)];
            predictions[static_cast<size_t>(i)] = v + g;
        }
    }
    if (r_.predictions)
        std::copy(predictions.begin(), predictions.end(), r_.predictions);
    // The table is built only when every block has succeeded, and publishing comes last, after the
    // write and the finish have been checked.
    if (output_) {
        std::string lines = id_pairs_ ? "FID\tIID\tprediction\n" : "ID\tprediction\n";
        for (int64_t i = 0; i < N_; ++i)
            lines += ids_[static_cast<size_t>(i)] + "\t" + number_text(predictions[static_cast<size_t>(i)]) + "\n";
        tesqa_error e;
        check(tesqa_output_write(output_.get(), 0, lines.data(), lines.size(), &e), e);
        check(tesqa_output_finish(output_.get(), &e), e);
        check(tesqa_output_publish(output_.get(), &e), e);
    }
    counts_.individuals = N_;
    if (result) {
        // Copies no more than the size the caller's struct states and reports that size back. A
        // size too small to be one counts as not set, and then the full struct is written.
        const size_t size =
            result->size >= sizeof(size_t) ? std::min(result->size, sizeof *result) : sizeof *result;
        tesqa_predict_result out = counts_;
        out.size = size;
        memcpy(result, &out, size);
    }
}

} // namespace

// On success the caller owns *model and frees it with tesqa_model_close(). Until then a unique_ptr
// holds it, so a damaged file or a failed allocation leaves *model null and leaks nothing.
extern "C" int tesqa_model_open(tesqa_model **model, const char *path, tesqa_error *error)
{
    return tesqa_select_guard::filled(error, fill, [&] {
        if (!model || !path)
            fault(TESQA_EINVAL, "model, path: null");
        *model = nullptr;
        unsigned char digest[32];
        // A trial hash, so that a build without the file layer says so instead of failing later
        // inside parse().
        if (tesqa_sha256("", 0, digest) != TESQA_OK)
            fault(TESQA_ENOTSUP, "models: this build of the library has no file layer to check a model's checksum");
        const std::string bytes = read_all(path);
        std::unique_ptr<tesqa_model> m(new tesqa_model);
        std::string why;
        if (!tesqa_model_file::parse(bytes, m->m, why))
            fault(TESQA_EINPUT, std::string(path) + ": " + why);
        // Taken only after parse() has finished, because a vector that still grows may move its
        // strings and leave these pointers dangling.
        for (const std::string &id : m->m.ids)
            m->ids.push_back(id.c_str());
        for (size_t s = 0; s < m->m.snps.size(); ++s) {
            m->snps.push_back(m->m.snps[s].c_str());
            m->first.push_back(m->m.first[s].c_str());
            m->second.push_back(m->m.second[s].c_str());
        }
        *model = m.release();
    });
}

extern "C" void tesqa_model_close(tesqa_model *model) { delete model; }

// The caller sets info->size first; at most that many bytes are written, and the field comes back
// with the number filled in, so a shorter struct gets the leading fields.
extern "C" int tesqa_model_info_get(const tesqa_model *model, tesqa_model_info *info)
{
    if (!model || !info || info->size < sizeof(size_t))
        return TESQA_EINVAL;
    const Model &m = model->m;
    tesqa_model_info out;
    memset(&out, 0, sizeof out);
    const size_t size = std::min(info->size, sizeof out);
    out.size = size;
    out.version = TESQA_MODEL_VERSION;
    out.kernel = m.kernel;
    out.beta = m.beta;
    out.scale = m.scale;
    out.loglik = m.loglik;
    out.sigma_g2 = m.sigma_g2;
    out.sigma_e2 = m.sigma_e2;
    out.delta = m.delta;
    out.pve = m.pve;
    out.individuals = static_cast<int64_t>(m.ids.size());
    out.loci = static_cast<int64_t>(m.snps.size());
    out.covariates = static_cast<int64_t>(m.coefficients.size()) - 1;
    out.id_pairs = m.id_pairs;
    snprintf(out.fingerprint, sizeof out.fingerprint, "%s", m.fingerprint.c_str());
    memcpy(info, &out, size);
    return TESQA_OK;
}

// Each array may be null to skip it; the others need room for the counts of
// tesqa_model_info_get(): individuals for ids and weights, covariates + 1 for the coefficients,
// loci for the rest. The strings belong to the model and are valid until it is closed.
extern "C" int tesqa_model_arrays(const tesqa_model *model, const char **ids, double *weights, double *coefficients,
                                  const char **snps, const char **first, const char **second, uint8_t *modes)
{
    if (!model)
        return TESQA_EINVAL;
    const Model &m = model->m;
    if (ids)
        std::copy(model->ids.begin(), model->ids.end(), ids);
    if (weights)
        std::copy(m.weights.begin(), m.weights.end(), weights);
    if (coefficients)
        std::copy(m.coefficients.begin(), m.coefficients.end(), coefficients);
    if (snps)
        std::copy(model->snps.begin(), model->snps.end(), snps);
    if (first)
        std::copy(model->first.begin(), model->first.end(), first);
    if (second)
        std::copy(model->second.begin(), model->second.end(), second);
    if (modes)
        std::copy(m.modes.begin(), m.modes.end(), modes);
    return TESQA_OK;
}

// Sets the size that the Prediction constructor insists on and the defaults that are not zero;
// every other field starts as null or 0.
extern "C" void tesqa_predict_request_init(tesqa_predict_request *request)
{
    if (!request)
        return;
    memset(request, 0, sizeof *request);
    request->size = sizeof *request;
    request->missing_code = -9;
    request->min_matched = 0.9;
}

// The request is copied inside the guarded call, so a null argument or an unset size also comes
// back as a status with its message and not as an exception through the C interface.
extern "C" int tesqa_model_predict(const tesqa_model *model, const tesqa_predict_request *request,
                                   tesqa_predict_result *result, tesqa_error *error)
{
    return tesqa_select_guard::filled(error, fill, [&] {
        if (!model || !request)
            fault(TESQA_EINVAL, "model, request: null");
        Prediction(model, request).run(result);
    });
}
