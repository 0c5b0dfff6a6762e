/* What tesqa-matrix and tesqa-select share at their edges: one line on
 * stderr for what goes wrong (exit status 2 for a usage error, 1 for any
 * other), the library's messages and progress on stderr, and options read
 * by the library's own number syntax.  Everything else is the library's
 * (tesqa_files.h). */
#ifndef TESQA_PROGRAMS_PROGRAM_H
#define TESQA_PROGRAMS_PROGRAM_H

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tesqa_files.h"

namespace program {

/* The program's name, for every line it prints. */
extern const char *name;

[[noreturn]] void usage_error(const std::string &what);
/* A failed call of the library: a usage error for TESQA_EUSAGE, else the
 * one line and exit status 1. */
[[noreturn]] void fail(const tesqa_error &error);
/* Calls that can fail, as status and error. */
inline void check(int status, const tesqa_error &error)
{
    if (status != TESQA_OK)
        fail(error);
}
/* One line on stderr, "NAME: LINE", control bytes escaped. */
void say(const std::string &line);

/* A decimal integer in lo..hi, the whole of text. */
int64_t integer(const std::string &option, const char *text, int64_t lo, int64_t hi);
/* A positive finite decimal number, the whole of text. */
double positive(const std::string &option, const std::string &text);
/* One or more of them separated by commas, none twice. */
std::vector<double> betas(const std::string &option, const char *text);
/* A kernel's number from its name (or an alias), or a usage error. */
int kernel(const std::string &option, const std::string &text);

/* A program's arguments one at a time, from argv[first] on. */
class Arguments {
public:
    Arguments(int argc, char **argv, int first) : argc_(argc), argv_(argv), at_(first - 1) {}
    /* To the next argument; false after the last. */
    bool next();
    const std::string &arg() const { return arg_; }
    /* The value that follows the option, or a usage error naming it. */
    const char *value();
    /* Whether a plain argument (no leading '-') follows. */
    bool more() const { return at_ + 1 < argc_ && argv_[at_ + 1][0] != '-'; }
    /* When the option is one of these, its value into its string. */
    bool text(std::initializer_list<std::pair<const char *, std::string *>> names);
    /* --help or -h: the usage on stdout, and exit 0. */
    void help(const char *usage) const;

private:
    int argc_;
    char **argv_;
    int at_;
    std::string arg_;
};

/* The library's messages: notes unless quiet, warnings always. */
struct Messages {
    bool quiet = false;
    static void print(void *context, int kind, const char *line);
};

/* A bar of 40 cells on stderr, redrawn at most ten times a second, when
 * stderr is a terminal and the run is not quiet. */
struct Bar {
    double last = -1.0;
    static void report(void *context, int64_t done, int64_t total);
    static bool wanted(bool quiet);
};

/* run(argc, argv), with temporaries removed on signals. */
int main(const char *program, int (*run)(int, char **), int argc, char **argv);

} // namespace program

#endif
