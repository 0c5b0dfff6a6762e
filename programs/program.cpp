#include "program.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace program {

const char *name = "tesqa";

namespace {

/* Control bytes as \xNN, so that no argument can drive the terminal. */
std::string escaped(const std::string &text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

void say(const std::string &line) { fprintf(stderr, "%s: %s\n", name, escaped(line).c_str()); }

void usage_error(const std::string &what)
{
    fprintf(stderr, "%s: %s (see %s --help)\n", name, escaped(what).c_str(), name);
    exit(2);
}

void fail(const tesqa_error &error)
{
    if (error.status == TESQA_EUSAGE)
        usage_error(error.message);
    say(error.message[0] ? error.message : tesqa_strerror(error.status));
    exit(1);
}

int64_t integer(const std::string &option, const char *text, int64_t lo, int64_t hi)
{
    int64_t v = 0;
    if (tesqa_parse_integer(text, strlen(text), lo, hi, &v) != TESQA_OK)
        usage_error(option + ": '" + text + "' is not an integer in " + std::to_string(lo) + ".." +
                    std::to_string(hi));
    return v;
}

double positive(const std::string &option, const std::string &text)
{
    double v = 0;
    const int status = tesqa_parse_number(text.data(), text.size(), &v);
    if (status == TESQA_EINPUT)
        usage_error(option + ": '" + text + "' is out of the range of a double");
    if (status != TESQA_OK)
        usage_error(option + ": '" + text + "' is not a number");
    /* Every entry would be NaN (zero, below, NaN) or a limit (infinity). */
    if (!(v > 0) || v == 1.0 / 0.0)
        usage_error(option + ": '" + text + "' is not a positive finite number");
    return v;
}

std::vector<double> betas(const std::string &option, const char *text)
{
    std::vector<double> out;
    const std::string all = text;
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        const std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const double b = positive(option, item);
        for (const double seen : out)
            if (memcmp(&seen, &b, sizeof b) == 0)
                usage_error(option + ": " + item + " is given twice");
        out.push_back(b);
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

int kernel(const std::string &option, const std::string &text)
{
    const int k = tesqa_kernel_number(text.c_str());
    if (k < 0)
        usage_error(text.empty() ? option + " is required"
                                 : option + ": '" + text + "' is not hypercube, snpgrid or snphamming "
                                                           "(or grid, hamming)");
    return k;
}

bool Arguments::next()
{
    if (++at_ >= argc_)
        return false;
    arg_ = argv_[at_];
    return true;
}

const char *Arguments::value()
{
    if (at_ + 1 >= argc_)
        usage_error(arg_ + " needs a value");
    return argv_[++at_];
}

bool Arguments::text(std::initializer_list<std::pair<const char *, std::string *>> names)
{
    for (const auto &name : names)
        if (arg_ == name.first) {
            *name.second = value();
            return true;
        }
    return false;
}

void Arguments::help(const char *usage) const
{
    if (arg_ != "--help" && arg_ != "-h")
        return;
    fputs(usage, stdout);
    exit(0);
}

void Messages::print(void *context, int kind, const char *line)
{
    const Messages &m = *static_cast<const Messages *>(context);
    if (kind == TESQA_WARNING)
        say(std::string("warning: ") + line);
    else if (!m.quiet)
        say(line);
}

void Bar::report(void *context, int64_t done, int64_t total)
{
    Bar &bar = *static_cast<Bar *>(context);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const double t = ts.tv_sec + ts.tv_nsec * 1e-9;
    if (total <= 0 || (done < total && t - bar.last < 0.1))
        return;
    bar.last = t;
    const int cells = static_cast<int>(40 * done / total);
    char line[64];
    memset(line, '#', static_cast<size_t>(cells));
    memset(line + cells, '.', static_cast<size_t>(40 - cells));
    line[40] = 0;
    fprintf(stderr, "\r[%s] %3d%%%s", line, static_cast<int>(100 * done / total), done == total ? "\n" : "");
    fflush(stderr);
}

bool Bar::wanted(bool quiet) { return !quiet && isatty(2); }

int main(const char *program, int (*run)(int, char **), int argc, char **argv)
{
    name = program;
#ifdef M_MMAP_THRESHOLD
    /* Buffers of blocks and chunks come and go: with a fixed threshold
     * (glibc would raise it to the largest one freed) every big one is
     * mapped on its own and given back when freed, so the peak is what the
     * run holds at once.  Medium ones too (a block's or slice's scratch,
     * a small block's counts): left to the heap, they kept up to a
     * megabyte of it resident, more or less with the order of the
     * threads' calls.  The process's own setting, so the programs', not
     * the library's. */
    mallopt(M_MMAP_THRESHOLD, 64 << 10);
#endif
    tesqa_remove_temporaries_on_signals();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        say("out of memory");
    }
    return 1;
}

} // namespace program
