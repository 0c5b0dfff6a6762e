/* Files around the engine: inputs opened up front, outputs that appear
 * whole or not at all, the lock that orders concurrent runs, the cleanup of
 * temporaries on signals and after killed runs, the cap on threads under
 * ulimit -v.  (The memory budget is the engine's, matrix/memory.cpp.) */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <new>
#include <sstream>
#include <unordered_set>

#include "files.h"

namespace tesqa_files {

void check_ids(const std::string &path, const std::vector<std::string> &ids)
{
    std::unordered_set<std::string> unique;
    for (size_t k = 0; k < ids.size(); ++k) {
        const std::string wrong = ids[k].empty() ? std::string("empty") : check_id_text(ids[k]);
        if (!wrong.empty())
            throw Failure(path + ": ID " + std::to_string(k + 1) + ": " + wrong);
        if (!unique.insert(ids[k]).second) {
            /* FID<TAB>IID shown as the .fam holds it. */
            std::string shown = ids[k];
            std::replace(shown.begin(), shown.end(), '\t', ' ');
            throw Failure(path + ": ID " + std::to_string(k + 1) + " '" + shown + "' is given twice");
        }
    }
}

Failure system_error(const std::string &path, const char *what)
{
    const int e = errno;
    return Failure(path + ": " + what + " (" + strerror(e) + ")", TESQA_EIO, e);
}

Hasher::Hasher(bool on) : ctx_(on ? EVP_MD_CTX_new() : nullptr)
{
    if (on && (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_sha256(), nullptr) != 1))
        throw Failure("cannot start SHA-256 (libcrypto)");
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void Hasher::update(const void *data, size_t bytes)
{
    if (bytes && ctx_)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), data, bytes);
}

Digest Hasher::digest()
{
    Digest d{};
    unsigned int len = 0;
    if (ctx_)
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), d.data(), &len);
    return d;
}

int thread_cap()
{
    /* Under ulimit -v, no more threads than half the address space has
     * room for (their stacks and arenas), so that the budget a run is
     * left with is not spent on threads before it starts. */
    struct rlimit as, stack;
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY)
        return INT_MAX;
    const uint64_t stack_bytes =
        getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY ? stack.rlim_cur : 8ull << 20;
    const uint64_t each = stack_bytes + (64ull << 20);
    return static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(INT_MAX, as.rlim_cur / 2 / each)));
}

uint64_t mib_rounded_up(uint64_t bytes) { return bytes / (1 << 20) + (bytes % (1 << 20) != 0); }

uint64_t output_overhead(int files, int text_outputs, size_t text_batch)
{
    /* A batch is planned at 25 bytes an entry and holds about 20 (17
     * digits, a point, an exponent now and then, a tab). */
    return static_cast<uint64_t>(files) * (1u << 20) + static_cast<uint64_t>(text_outputs) * 2 * text_batch * 20 / 25;
}

size_t text_batch_bytes(uint64_t spare, int text_outputs)
{
    /* 8 MiB a batch keeps the disk busy while the workers format the
     * next; under a small budget, what the plan leaves, down to 64 KiB,
     * which costs a little speed, not the run. */
    const uint64_t each = text_outputs ? spare / (2 * static_cast<uint64_t>(text_outputs)) * 25 / 20 : 0;
    return static_cast<size_t>(std::min<uint64_t>(kTextBatchMost, std::max<uint64_t>(kTextBatchLeast, each)));
}

uint64_t thread_overhead(int threads) { return static_cast<uint64_t>(threads) * (64u << 10); }

void check_memory(const Budget &budget, uint64_t bytes, const std::string &what, const char *advice)
{
    /* Beside what the process holds: the small allocations and stack
     * pages that no plan counts one by one. */
    constexpr uint64_t kMargin = 3ull << 20;
    const uint64_t need = bytes > UINT64_MAX - budget.in_use - kMargin ? UINT64_MAX : bytes + budget.in_use + kMargin;
    if (need > budget.bytes)
        throw Failure(what + " needs " + std::to_string(mib_rounded_up(need)) + " MiB, more than the memory budget of " +
                          std::to_string(budget.bytes >> 20) + " MiB (" + budget.source + "); " + advice,
                      TESQA_EBUDGET);
}

/* ---- inputs ---- */

InputFile::~InputFile()
{
    if (fd >= 0)
        close(fd);
}

size_t InputFile::read_at(void *to, size_t bytes, uint64_t offset) const
{
    auto *p = static_cast<unsigned char *>(to);
    size_t have = 0;
    while (have < bytes) {
        const ssize_t r = pread(fd, p + have, bytes - have, static_cast<off_t>(offset + have));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            throw system_error(path, "read error");
        if (r == 0)
            break;
        have += static_cast<size_t>(r);
    }
    return have;
}

void InputFile::check_unchanged() const
{
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec || now.st_ctim.tv_sec != st.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != st.st_ctim.tv_nsec)
        throw Failure(path + ": changed while it was being read");
}

void InputFile::read_again(void *to, size_t bytes, uint64_t offset) const
{
    if (read_at(to, bytes, offset) < bytes)
        throw Failure(path + ": changed while it was being read");
}

InputFile &Sources::open(const std::string &path)
{
    std::unique_ptr<InputFile> f(new InputFile);
    f->path = path;
    f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (f->fd < 0)
        throw system_error(path, "cannot open");
    if (fstat(f->fd, &f->st) != 0)
        throw system_error(path, "cannot stat");
    if (S_ISDIR(f->st.st_mode))
        throw Failure(path + ": is a folder, not a file");
    files_.push_back(std::move(f));
    return *files_.back();
}

/* ---- signals and the table of temporaries ---- */

namespace {

/* Names the handler may unlink: fixed arrays, so that it touches nothing
 * but memory written before the slot was marked used. */
constexpr int kMaxTemps = 8;
char temp_names[kMaxTemps][PATH_MAX];
volatile sig_atomic_t temp_used[kMaxTemps];

extern "C" void remove_temps(int sig)
{
    const int saved = errno;
    for (int k = 0; k < kMaxTemps; ++k)
        if (temp_used[k])
            unlink(temp_names[k]);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    /* Pending until the handler returns (the signal is blocked in it), then
     * the default action; a fault signal faults again at the same place. */
    raise(sig);
    errno = saved;
}

int register_temp(const std::string &name)
{
    for (int k = 0; k < kMaxTemps; ++k)
        if (!temp_used[k] && name.size() < sizeof temp_names[k]) {
            memcpy(temp_names[k], name.c_str(), name.size() + 1);
            temp_used[k] = 1;
            return k;
        }
    return -1;
}

void forget_temp(int slot)
{
    if (slot >= 0)
        temp_used[slot] = 0;
}

/* Holds every catchable signal back while files change names together, so
 * that no handler runs between two renames. */
struct SignalBlock {
    sigset_t old;
    SignalBlock()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

mode_t process_umask()
{
    static const mode_t mask = [] {
        const mode_t m = umask(0);
        umask(m);
        return m;
    }();
    return mask;
}

/* Temporaries and backups: ".NAME.tesqa-PID-XXXXXX", or ".tesqa-PID-XXXXXX"
 * when NAME is too long for that to fit NAME_MAX. */
const char kTag[] = "tesqa-";

std::string temp_name(const std::string &base)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        const uint64_t t = static_cast<uint64_t>(clock()) * 2654435761u ^ static_cast<uint64_t>(getpid());
        for (int k = 0; k < 6; ++k)
            r[k] = static_cast<unsigned char>(t >> (8 * k));
    }
    std::string tail = std::string(kTag) + std::to_string(getpid()) + "-";
    for (unsigned char c : r)
        tail += alphabet[c % 62];
    const std::string longer = "." + base + "." + tail;
    return longer.size() <= NAME_MAX ? longer : "." + tail;
}

/* The PID in a name made by temp_name, or 0 when it is not one. */
long temp_owner(const char *name)
{
    if (name[0] != '.')
        return 0;
    const char *tag = nullptr;
    for (const char *p = strstr(name, kTag); p; p = strstr(p + 1, kTag))
        tag = p;
    if (!tag || (tag != name + 1 && tag[-1] != '.'))
        return 0;
    const char *p = tag + sizeof kTag - 1;
    long pid = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9' && p - digits < 10)
        pid = pid * 10 + (*p++ - '0');
    if (p == digits || *p != '-' || strlen(p + 1) != 6)
        return 0;
    for (const char *q = p + 1; *q; ++q)
        if (!((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') || (*q >= '0' && *q <= '9')))
            return 0;
    return pid;
}

/* Removes what killed runs left for this output name (".BASE.tesqa-...",
 * or the short form a long name takes), and nothing of other names.  Run
 * under the folder's lock: no run is publishing then, and every live writer
 * holds the flock of its temporaries, taken under the same lock when they
 * were made; so a free flock means a dead writer, whatever its PID has
 * become since. */
void remove_stale_temporaries(const std::string &dir, const std::string &base)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    const std::string mine = "." + base + "." + kTag, short_form = std::string(".") + kTag;
    while (const dirent *e = readdir(d)) {
        const std::string entry = e->d_name;
        if (entry.compare(0, mine.size(), mine) != 0 && entry.compare(0, short_form.size(), short_form) != 0)
            continue;
        const long pid = temp_owner(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        const std::string name = dir + "/" + e->d_name;
        const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlink(name.c_str());
        close(fd);
    }
    closedir(d);
}

std::string parent_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/* Follows a chain of symlinks whose end does not exist yet. */
std::string follow_dangling(const std::string &path)
{
    std::string p = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t len = readlink(p.c_str(), target.data(), PATH_MAX);
        if (len < 0)
            throw system_error(path, "cannot read the symlink");
        const std::string t(target.data(), static_cast<size_t>(len));
        p = t[0] == '/' ? t : parent_of(p) + "/" + t;
    }
    errno = ELOOP;
    throw system_error(path, "cannot follow");
}

bool write_all(int fd, const char *data, size_t bytes)
{
    while (bytes) {
        const ssize_t w = ::write(fd, data, bytes);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        bytes -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

void remove_temporaries_on_signals()
{
    std::vector<int> sigs = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                             SIGPROF, SIGXCPU,   SIGXFSZ, SIGPIPE, SIGIO,   SIGPWR,  SIGSTKFLT};
#if !defined(__SANITIZE_ADDRESS__)
    /* Faults too; a sanitizer build leaves them to the sanitizer's report. */
    for (int s : {SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS, SIGTRAP, SIGSYS})
        sigs.push_back(s);
#endif
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        sigs.push_back(s);
    for (int sig : sigs) {
        struct sigaction old;
        /* A signal ignored by whoever started us (nohup) stays ignored. */
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temps;
        sigfillset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    process_umask();
}

/* ---- outputs ---- */

namespace {

/* flock on each folder, in (device, inode) order so that two runs never
 * wait for each other crosswise.  Where a folder cannot be locked
 * (some network file systems) a lock file in it stands in. */
struct FolderLocks {
    std::vector<int> fds;
    explicit FolderLocks(const std::vector<std::string> &dirs)
    {
        std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> order;
        for (const std::string &d : dirs) {
            struct stat st;
            if (stat(d.c_str(), &st) != 0)
                throw system_error(d, "cannot lock the folder");
            order.push_back({{st.st_dev, st.st_ino}, d});
        }
        std::sort(order.begin(), order.end());
        order.erase(std::unique(order.begin(), order.end(),
                                [](const auto &a, const auto &b) { return a.first == b.first; }),
                    order.end());
        for (const auto &o : order) {
            int fd = open(o.second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0 && lock(fd))
                continue;
            if (fd >= 0)
                close(fd);
            const std::string file = o.second + "/.tesqa.lock";
            fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0 || !lock(fd)) {
                if (fd >= 0)
                    close(fd);
                throw system_error(o.second, "cannot lock the folder");
            }
        }
    }
    bool lock(int fd)
    {
        int r;
        while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r == 0)
            fds.push_back(fd);
        return r == 0;
    }
    ~FolderLocks()
    {
        for (int fd : fds)
            close(fd);
    }
};

} // namespace


Output::Output(const std::string &path) : path_(path)
{
    if (path.empty() || path.back() == '/')
        throw Failure(path + ": names a folder, not a file");
    struct stat st;
    link_ = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (stat(path.c_str(), &st) == 0) {
        exists_ = true;
        st_ = st;
        if (S_ISDIR(st.st_mode))
            throw Failure(path + ": is a folder, not a file");
        if (!S_ISREG(st.st_mode)) {
            stream_ = true;
            resolved_ = path;
            return;
        }
        char *real = realpath(path.c_str(), nullptr);
        if (!real)
            throw system_error(path, "cannot resolve");
        resolved_ = real;
        free(real);
    } else if (errno == ENOENT) {
        resolved_ = follow_dangling(path);
    } else {
        throw system_error(path, "cannot write");
    }
    dir_ = parent_of(resolved_);
    base_ = resolved_.substr(resolved_.rfind('/') == std::string::npos ? 0 : resolved_.rfind('/') + 1);
    struct stat dst;
    if (stat(dir_.c_str(), &dst) != 0)
        throw system_error(path, ("cannot write into the folder " + dir_).c_str());
    if (!S_ISDIR(dst.st_mode))
        throw Failure(path + ": " + dir_ + " is not a folder");
}

/* Durable in steps while it is written: the disk's cache is flushed every
 * kSyncStep bytes by a thread of the file's own, so that the fsync before
 * publication waits for the last step only, and the writer, often a worker
 * that goes on counting, never waits for the disk.  An error is kept for
 * that fsync, which would not see it again. */
struct DataSync {
    /* At 4 MiB the last step of a 32 MB matrix syncs in about 5 ms, at 8 MiB
     * in 8; smaller steps gain little more and flush the disk's cache more
     * often. */
    static constexpr uint64_t kSyncStep = 4 << 20;
    int fd;
    std::mutex lock;
    std::condition_variable wake;
    bool asked = false, stop = false;
    int error = 0;
    std::thread thread;

    explicit DataSync(int fd_) : fd(fd_), thread([this] { run(); }) {}
    ~DataSync()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        wake.notify_one();
        thread.join();
    }
    void ask()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            asked = true;
        }
        wake.notify_one();
    }
    void run()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [this] { return asked || stop; });
            if (!asked)
                return;
            asked = false;
            hold.unlock();
            const int r = fdatasync(fd) == 0 ? 0 : errno;
            hold.lock();
            if (r && r != EINVAL && r != EROFS && !error)
                error = r;
        }
    }
};

Output::~Output()
{
    sync_.reset();
    if (fd_ >= 0)
        close(fd_);
    if (!published_)
        discard();
}

void Output::discard()
{
    if (!temp_.empty())
        unlink(temp_.c_str());
    forget_temp(slot_);
    slot_ = -1;
    temp_.clear();
}

bool Output::same_file(const struct stat &st) const
{
    return exists_ && st_.st_dev == st.st_dev && st_.st_ino == st.st_ino;
}

void Output::create()
{
    buffer_.resize(1 << 20);
    if (stream_)
        return; /* opened at the first write: a FIFO waits for its reader */
    /* Under the lock: a publishing run holds a second link for a moment,
     * and a temporary is made and locked at once (see
     * remove_stale_temporaries). */
    FolderLocks lock({dir_});
    remove_stale_temporaries(dir_, base_); /* first: a killed run's backup is a second link */
    struct stat now;
    if (lstat(resolved_.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink > 1)
        throw Failure(path_ + ": has " + std::to_string(static_cast<long long>(now.st_nlink)) +
                      " hard links; replacing it would break them (remove it or choose another --out)");
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = dir_ + "/" + temp_name(base_);
        SignalBlock block; /* created and registered, or neither */
        fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            if (errno == EEXIST)
                continue;
            throw system_error(path_, ("cannot create a file in " + dir_).c_str());
        }
        /* Held while we live: a later run sees the temporary is in use. */
        flock(fd_, LOCK_EX | LOCK_NB);
        temp_ = name;
        slot_ = register_temp(temp_);
        return;
    }
    throw Failure(path_ + ": cannot find a free temporary name in " + dir_);
}

void Output::reserve(uint64_t bytes)
{
    if (stream_ || fd_ < 0 || bytes == 0 || bytes > static_cast<uint64_t>(INT64_MAX))
        return;
    const std::string need = std::to_string(static_cast<unsigned long long>(mib_rounded_up(bytes))) + " MiB";
    /* Compared with the free space first: a reservation that cannot be
     * had takes every free block before it fails, and anything else
     * writing to that file system in that moment fails with it. */
    struct statvfs fs;
    if (fstatvfs(fd_, &fs) == 0 && fs.f_frsize > 0) {
        const unsigned __int128 free = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
        if (bytes > free)
            throw Failure(path_ + ": cannot take the " + need + " it needs on its file system, which has " +
                              std::to_string(static_cast<unsigned long long>(free >> 20)) + " MiB free",
                          TESQA_EIO, ENOSPC);
    }
    /* Blocks only: the size grows as the bytes are written, so a file that
     * came out short still looks short.  Where the file system cannot
     * reserve, writing finds out as before. */
    int r;
    while ((r = fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes))) != 0 && errno == EINTR) {
    }
    if (r != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        throw system_error(path_, ("cannot take the " + need + " it needs on its file system").c_str());
    }
}

void Output::flush()
{
    put(buffer_.data(), used_);
    used_ = 0;
}

void Output::put(const char *data, size_t bytes)
{
    if (bytes == 0)
        return;
    if (fd_ < 0) {
        fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0)
            throw system_error(path_, "cannot open for writing");
    }
    if (!write_all(fd_, data, bytes))
        throw system_error(path_, "write error");
    if (!stream_) {
        /* Writeback starts now, block by block, so that the fsync before
         * publication waits for the last blocks only.  A hint: failures
         * show at that fsync. */
        sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
        written_ += bytes;
        if (written_ - synced_ >= DataSync::kSyncStep) {
            synced_ = written_;
            if (!sync_) {
                try {
                    sync_.reset(new DataSync(fd_));
                } catch (const std::system_error &) {
                    /* No thread to spare: the last fsync does it all. */
                    synced_ = UINT64_MAX / 2;
                }
            }
            if (sync_)
                sync_->ask();
        }
    }
}

void Output::write(const void *data, size_t bytes)
{
    const char *p = static_cast<const char *>(data);
    /* A block of rows at least as large as the buffer goes out from where
     * it is, not copied through the buffer first. */
    if (bytes >= buffer_.size()) {
        flush();
        put(p, bytes);
        return;
    }
    while (bytes) {
        if (used_ == buffer_.size())
            flush();
        const size_t take = std::min(bytes, buffer_.size() - used_);
        memcpy(buffer_.data() + used_, p, take);
        used_ += take;
        p += take;
        bytes -= take;
    }
}

void Output::finish()
{
    flush();
    if (stream_) {
        if (fd_ >= 0 && close(fd_) != 0) {
            fd_ = -1;
            throw system_error(path_, "write error");
        }
        fd_ = -1;
        published_ = true;
        return;
    }
    int error = 0;
    if (sync_) {
        error = sync_->error;
        sync_.reset();
    }
    if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        error = errno;
    if (error) {
        errno = error;
        throw system_error(path_, "write error");
    }
}

void check_outputs(const Sources &sources, const std::vector<Output *> &outputs)
{
    /* The regular files of a run are published together; a device or FIFO
     * among them would get its part at once, outside that. */
    const Output *regular = nullptr, *stream = nullptr;
    for (const Output *o : outputs)
        (o->stream() ? stream : regular) = o;
    if (regular && stream)
        throw Failure(stream->path() + ": a device or FIFO, but " + regular->path() +
                      " of the same output is a regular file; the files of one output are published together");
    for (const Output *o : outputs) {
        for (const auto &in : sources.files())
            if (o->same_file(in->st))
                throw Failure(o->path() + ": is the input " + in->path +
                              " (the same file); choose another --out");
        for (const Output *other : outputs)
            if (other != o && (o->same_file(other->st_) || (!o->stream() && o->resolved() == other->resolved())))
                throw Failure(o->path() + ": is the same file as " + other->path());
    }
}


void publish(const std::vector<Output *> &outputs)
{
    std::vector<Output *> files;
    std::vector<std::string> dirs;
    for (Output *o : outputs)
        if (!o->stream_) {
            files.push_back(o);
            dirs.push_back(o->dir_);
        }
    if (files.empty())
        return;
    FolderLocks locks(dirs);
    SignalBlock block;
    /* What is there now, under the lock, decides: its mode and owner go to
     * the new file, and a hard link to it is kept to put it back. */
    std::vector<std::string> backups(files.size());
    std::vector<bool> existed(files.size(), false);
    auto drop_backups = [&]() {
        for (std::string &b : backups)
            if (!b.empty())
                unlink(b.c_str());
    };
    for (size_t k = 0; k < files.size(); ++k) {
        Output &o = *files[k];
        struct stat st;
        if (lstat(o.resolved_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            existed[k] = true;
            std::string problem;
            if (S_ISDIR(st.st_mode))
                problem = "is a folder now";
            else if (!S_ISREG(st.st_mode))
                problem = "is no longer a regular file";
            else if (st.st_nlink > 1)
                problem = "has hard links now; replacing it would break them";
            if (!problem.empty()) {
                drop_backups();
                throw Failure(o.path_ + ": " + problem + "; nothing written");
            }
            if (st.st_uid != geteuid() || st.st_gid != getegid())
                (void)!fchown(o.fd_, st.st_uid, st.st_gid);
            fchmod(o.fd_, st.st_mode & 07777);
            for (int attempt = 0; attempt < 100 && backups[k].empty(); ++attempt) {
                const std::string name = o.dir_ + "/" + temp_name(o.base_);
                if (link(o.resolved_.c_str(), name.c_str()) == 0)
                    backups[k] = name;
                else if (errno != EEXIST)
                    break; /* no hard links here: no way back, as with any rename */
            }
        } else {
            fchmod(o.fd_, 0666 & ~process_umask());
        }
    }
    for (size_t k = 0; k < files.size(); ++k) {
        Output &o = *files[k];
        if (rename(o.temp_.c_str(), o.resolved_.c_str()) != 0) {
            const Failure failed = system_error(o.path_, "cannot rename into place");
            for (size_t j = 0; j < k; ++j) {
                Output &done = *files[j];
                if (!backups[j].empty() && rename(backups[j].c_str(), done.resolved_.c_str()) == 0)
                    backups[j].clear();
                else if (!existed[j])
                    unlink(done.resolved_.c_str());
            }
            drop_backups();
            throw Failure(std::string(failed.what()) + "; the previous output is left as it was", failed.status,
                          failed.sys_errno);
        }
        o.published_ = true;
        forget_temp(o.slot_);
        o.slot_ = -1;
    }
    drop_backups();
    for (Output *o : files) {
        close(o->fd_);
        o->fd_ = -1;
    }
    for (int fd : locks.fds)
        fsync(fd);
}

} // namespace tesqa_files
