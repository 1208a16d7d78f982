#include "pnm/atomic_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace spot {
namespace {

// Symbolic links followed before giving up, as the kernel does.
constexpr int max_link_hops = 40;

// The folder part of a path with its slash ("" for the current folder).
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a path leads to once every link in its last part is followed; a
// dangling link leads to the file it would create.
std::string follow_links(const std::string& path, const std::string& shown) {
    std::string p = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (hops == max_link_hops) throw file_write_error(shown, ELOOP);
        std::vector<char> text(static_cast<std::size_t>(st.st_size) + 1);
        for (;;) {
            const ssize_t n = readlink(p.c_str(), text.data(), text.size());
            if (n < 0) throw file_write_error(shown, errno);
            if (static_cast<std::size_t>(n) < text.size()) {
                text.resize(static_cast<std::size_t>(n));
                break;
            }
            text.resize(text.size() * 2);  // the link changed, or its size was not known
        }
        const std::string link(text.begin(), text.end());
        p = !link.empty() && link[0] == '/' ? link : folder_of(p) + link;
    }
}

// Six letters or digits, different in every call of every process.
std::string random_suffix() {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = static_cast<uint64_t>(
                     std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(getpid()) << 40) ^
                 (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
    // splitmix64 finaliser
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s(6, 'x');
    for (char& ch : s) {
        ch = alphabet[x % 62];
        x /= 62;
    }
    return s;
}

// Creates a new temporary file in `folder`, named after `base` when the name
// fits the folder's limit and shorter otherwise. Returns the descriptor (or
// -1 with errno set) and the name in `temp`.
int create_temp(const std::string& folder, const std::string& base, mode_t mode,
                std::string& temp) {
    long name_max = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = 255;
    const std::size_t room = static_cast<std::size_t>(name_max) - 8;  // ".", ".", six letters
    // Cut to fit: a long name still leaves a short temporary name.
    const std::string stem = "." + base.substr(0, room) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = folder + stem + random_suffix();
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The temporary files being written, where a signal handler can read them:
// a slot is 0 free, 1 claimed while its file is being made, 2 holding a path.
struct live_temporary {
    std::atomic<int> state{0};
    char path[4096];
};
constexpr int live_slots = 64;
live_temporary live[live_slots];

// A slot for a file about to be made, or -1 when all are taken (the file is
// written all the same, unseen by a handler).
int claim() {
    for (int i = 0; i < live_slots; ++i) {
        int expected = 0;
        if (live[i].state.compare_exchange_strong(expected, 1)) return i;
    }
    return -1;
}

// The claimed slot holds `path`, or is given back when no file was made.
void publish(int& slot, const std::string* path) {
    if (slot < 0) return;
    if (path && path->size() < sizeof live[0].path) {
        std::memcpy(live[slot].path, path->c_str(), path->size() + 1);
        live[slot].state.store(2);
    } else {
        live[slot].state.store(0);
        slot = -1;
    }
}

void untrack(int& slot) {
    if (slot >= 0) live[slot].state.store(0);
    slot = -1;
}

// A replaced file's pages are given back when its last name and handle go:
// for a large picture, milliseconds inside rename. So the old file is held
// open across the rename and closed on a thread of its own while the caller
// goes on. The thread is made on first use and joined at exit (also when a
// plug-in that holds the library is unloaded), closing what is left; a child
// made by fork has no such thread and closes at once.
class file_closer {
public:
    ~file_closer() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_.joinable()) return;
        stopping_ = true;
        lock.unlock();
        wake_.notify_one();
        thread_.join();
    }

    bool forked() const { return getpid() != owner_; }

    void close_later(int fd) {
        // In a child made by fork the lock may have been held at the fork.
        if (!forked()) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopping_) {
                try {
                    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
                    fds_.push_back(fd);
                    fd = -1;
                } catch (const std::exception&) {
                    // no thread to be had: closed here
                }
            }
        }
        if (fd >= 0)
            close(fd);
        else
            wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !fds_.empty(); });
            if (fds_.empty()) return;
            const int fd = fds_.back();
            fds_.pop_back();
            lock.unlock();
            close(fd);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<int> fds_;
    std::thread thread_;
    bool stopping_ = false;
    const pid_t owner_ = getpid();
};

// The file about to be replaced, opened to be closed after the rename;
// -1 where there is none worth it (small, not a regular file, unreadable).
int hold_replaced(const std::string& target) {
    constexpr off_t worth_it = off_t{4} << 20;
    const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < worth_it) {
        close(fd);
        return -1;
    }
    return fd;
}

file_closer& the_closer() {
    // In a child made by fork the thread is not there to join: left alone.
    struct owner {
        file_closer* closer = new file_closer;
        ~owner() {
            if (!closer->forked()) delete closer;
        }
    };
    static owner the;
    return *the.closer;
}

}  // namespace

void remove_temporary_files() noexcept {
    for (live_temporary& t : live) {
        // A file being made on another thread (whose signals are blocked
        // meanwhile) is listed in a moment: waited for, not missed.
        int state;
        while ((state = t.state.load()) == 1) {
        }
        if (state == 2) unlink(t.path);
    }
}

file_write_error::file_write_error(const std::string& path, int error)
    : std::runtime_error(path + ": " + std::strerror(error)), path_(path), error_(error) {}

atomic_file::atomic_file(const std::string& path) : path_(path) {
    target_ = follow_links(path, path);
    const std::string folder = folder_of(target_);
    const std::string base = target_.substr(folder.size());
    if (base.empty()) throw file_write_error(path, EISDIR);

    struct stat st;
    const bool exists = stat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) throw file_write_error(path, errno);
    if (exists && S_ISDIR(st.st_mode)) throw file_write_error(path, EISDIR);

    int fd;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: there is nothing to replace.
        fd = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) throw file_write_error(path, errno);
    } else {
        // A write-protected file stays as it is, even for a user whom the
        // system would let write it, since renaming would replace it anyway.
        if (exists) {
            int err = 0;
            if ((st.st_mode & 0222) == 0)
                err = EACCES;
            else if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
                err = errno;
            if (err != 0) throw file_write_error(path, err);
        }
        // A new file gets what a plain create would give (the process's
        // creation mask applies); a replacement keeps the old file's mode.
        // The file is made in a claimed slot, with this thread's signals held
        // back, so that a handler that removes the temporary files (on this
        // thread after, or on another meanwhile) never misses it.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        slot_ = claim();
        fd = create_temp(folder, base, exists ? 0600 : 0666, temp_path_);
        const int err = errno;
        publish(slot_, fd >= 0 ? &temp_path_ : nullptr);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (fd < 0) {
            temp_path_.clear();
            throw file_write_error(path, err);
        }
        if (exists) {
            if (st.st_uid != geteuid() || st.st_gid != getegid())
                (void)!fchown(fd, st.st_uid, st.st_gid);  // kept where the system allows it
            fchmod(fd, st.st_mode & 07777);
        }
    }
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        const int err = errno;
        close(fd);
        abandon();
        throw file_write_error(path, err);
    }
}

atomic_file::atomic_file(atomic_file&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temp_path_(std::exchange(other.temp_path_, std::string())),
      slot_(std::exchange(other.slot_, -1)) {}

atomic_file& atomic_file::operator=(atomic_file&& other) noexcept {
    if (this != &other) {
        abandon();
        stream_ = std::exchange(other.stream_, nullptr);
        path_ = std::move(other.path_);
        target_ = std::move(other.target_);
        temp_path_ = std::exchange(other.temp_path_, std::string());
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

atomic_file::~atomic_file() { abandon(); }

void atomic_file::abandon() noexcept {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    if (!temp_path_.empty()) unlink(temp_path_.c_str());
    temp_path_.clear();
    untrack(slot_);
}

void atomic_file::write(const void* data, std::size_t size) {
    if (!stream_) throw file_write_error(path_, EBADF);
    errno = 0;
    if (size != 0 && std::fwrite(data, 1, size, stream_) != size)
        throw file_write_error(path_, errno ? errno : EIO);
}

void atomic_file::reserve(uint64_t size) {
    if (!stream_) throw file_write_error(path_, EBADF);
    // Only a temporary file is sure to be a regular file of ours.
    if (temp_path_.empty() || size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return;
    if (fallocate(fileno(stream_), 0, 0, static_cast<off_t>(size)) == 0) return;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) throw file_write_error(path_, errno);
    // Any other refusal (a file system that cannot) leaves the blocks to the writes.
}

void atomic_file::commit() {
    std::FILE* stream = std::exchange(stream_, nullptr);
    if (!stream) throw file_write_error(path_, EBADF);
    int err = 0;
    errno = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream)) err = errno ? errno : EIO;
    if (std::fclose(stream) != 0 && err == 0) err = errno;
    if (err == 0 && !temp_path_.empty()) {
        const int replaced = hold_replaced(target_);
        if (std::rename(temp_path_.c_str(), target_.c_str()) != 0) {
            err = errno;
            if (replaced >= 0) close(replaced);
        } else {
            temp_path_.clear();
            untrack(slot_);
            if (replaced >= 0) the_closer().close_later(replaced);
        }
    }
    if (err != 0) {
        abandon();
        throw file_write_error(path_, err);
    }
}

void write_file_atomically(const std::string& path, const void* data, std::size_t size) {
    atomic_file out(path);
    out.write(data, size);
    out.commit();
}

}  // namespace spot
