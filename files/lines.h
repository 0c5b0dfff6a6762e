/* The lines and fields of the text files the library reads: filesets'
 * .fam and .bim, text matrices, selection lists, phenotype and covariate
 * tables and matrix text, all held to the same rules. */
#ifndef TESQA_FILES_LINES_H
#define TESQA_FILES_LINES_H

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"

namespace tesqa_files {

/* Longest line of a text matrix (about 500 million loci of one-digit
 * codes), and of a .fam or .bim line. */
constexpr size_t kMaxTextLine = size_t(1) << 30;
constexpr size_t kMaxTableLine = size_t(1) << 20;

inline std::string where(const std::string &path, int64_t line, size_t column)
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
            throw system_error(file_.path, "read error");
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
inline size_t first_two(std::string_view line, std::string_view &first, std::string_view &second)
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
inline size_t count_fields(std::string_view line)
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


} // namespace tesqa_files

#endif
