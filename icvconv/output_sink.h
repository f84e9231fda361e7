// Where icvconv's converted bytes go.
#ifndef ICVCONV_OUTPUT_SINK_H
#define ICVCONV_OUTPUT_SINK_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <random>
#include <string>

#include "icvconv/options.h"

namespace icvconv {

// Standard output, a FIFO or a device is written as a stream.  A file named
// by -o (a symbolic link is resolved once, at the start) is opened when the
// tool starts, and every later step goes through that descriptor or its
// directory's, never through the name again.  The file changes only when
// the whole conversion has succeeded:
//  - replaced whole where it can be: a regular file with one link, in a
//    directory the tool can write, whose owner, group, mode and extended
//    attributes a new file can be given.  The output collects in an unnamed
//    file in that directory, which gets them, is synced and then renamed over
//    the file: the file is old or new, whole, at every instant, a kill
//    included.  A file not there yet is made the same way.
//  - otherwise rewritten in place: the output collects in an unnamed file on
//    the file's own file system where it can (else in TMPDIR), room is
//    reserved (where the file system cannot reserve it, free space is
//    checked: a file the output may not fit is left as it was), and the
//    output is copied in with SIGINT, SIGTERM, SIGHUP and SIGQUIT held back
//    until the copy is over: old or new, whole, unless the process is killed
//    outright.

// For its lifetime, the signals that would end the tool wait: while the
// file changes, they take effect only once it is old or new, whole.
class signals_held {
public:
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &before_);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

private:
    sigset_t before_;
};

class sink {
public:
    explicit sink(const options &o)
    {
        const std::string path = o.have_output && o.output != "-" ? o.output : "";
        if (path.empty()) {
            out_ = STDOUT_FILENO;
            label_ = "(standard output)";
            return;
        }
        label_ = shown(path);
        // A limit on file size is an error to report, not a signal.
        signal(SIGXFSZ, SIG_IGN);
        open_target(path);
    }
    sink(const sink &) = delete;
    sink &operator=(const sink &) = delete;

    bool write(const char *p, size_t n)
    {
        if (!write_all(out_, p, n)) {
            if (kind_ == kind::file && !same_fs_)
                fprintf(stderr, "%s: %s: cannot collect the output in %s: %s; the file is left as it was\n", program,
                        label_.c_str(), shown(tmpdir()).c_str(), strerror(errno));
            else
                fprintf(stderr, "%s: %s: cannot write output: %s%s\n", program, label_.c_str(), strerror(errno),
                        kind_ == kind::file ? "; the file is left as it was" : "");
            return false;
        }
        return true;
    }

    // Makes the output final; false, reported, when that failed.
    bool commit()
    {
        if (kind_ != kind::file)
            return true;
        std::string error;
        if (!install(error)) {
            fprintf(stderr, "%s: %s: %s\n", program, label_.c_str(), error.c_str());
            return false;
        }
        return true;
    }

    ~sink()
    {
        for (int fd : {kind_ == kind::stdout ? -1 : out_, target_, dir_})
            if (fd >= 0)
                close(fd);
    }

private:
    enum class kind { stdout, stream, file };

    [[noreturn]] void fail_now(const std::string &message)
    {
        fprintf(stderr, "%s: %s: %s\n", program, label_.c_str(), message.c_str());
        exit(exit_conversion);
    }

    static std::string tmpdir()
    {
        const char *env = secure_getenv("TMPDIR");
        return env != nullptr && *env != '\0' ? env : "/tmp";
    }

    void open_target(const std::string &path)
    {
        // The name resolved once; a file not there yet, in its directory.
        std::string resolved;
        if (char *r = realpath(path.c_str(), nullptr)) {
            resolved = r;
            free(r);
        } else {
            if (errno != ENOENT)
                fail_now(std::string("cannot open output: ") + strerror(errno));
            const size_t slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            char *d = realpath(dir.c_str(), nullptr);
            if (d == nullptr)
                fail_now(std::string("cannot create output: ") + strerror(errno));
            resolved = std::string(d) + "/" + path.substr(slash + 1);
            free(d);
        }
        const size_t slash = resolved.rfind('/');
        base_ = resolved.substr(slash + 1);
        dir_ = open(slash == 0 ? "/" : resolved.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0)
            fail_now(std::string("cannot open output: ") + strerror(errno));
        // Not blocking: a FIFO without a reader is waited for below, as a
        // stream, not here.
        target_ = openat(dir_, base_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (target_ < 0 && errno == ENXIO)
            target_ = openat(dir_, base_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (target_ < 0 && errno != ENOENT)
            fail_now(std::string("cannot open output: ") + strerror(errno));
        struct stat st;
        if (target_ >= 0 && fstat(target_, &st) != 0)
            fail_now(std::string("cannot open output: ") + strerror(errno));
        if (target_ >= 0 && !S_ISREG(st.st_mode)) {
            kind_ = kind::stream;
            out_ = target_;
            target_ = -1;
            fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) & ~O_NONBLOCK);
            return;
        }
        kind_ = kind::file;
        mode_ = static_cast<mode_t>(0666 & ~current_umask());
        // The output collects beside the file where it can.
        out_ = openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        same_fs_ = out_ >= 0;
        // (A file system without unnamed files says EOPNOTSUPP or EISDIR.)
        if (out_ < 0 && target_ < 0 && errno != EOPNOTSUPP && errno != EISDIR)
            fail_now(std::string("cannot create output: ") + strerror(errno));
        if (out_ < 0)
            out_ = unnamed_temporary();
        if (out_ < 0)
            fail_now("cannot create a temporary file for the output in " + shown(tmpdir()) + ": " + strerror(errno));
    }

    static mode_t current_umask()
    {
        const mode_t m = umask(0);
        umask(m);
        return m;
    }

    // All of it, at the file position, or at offset `at` when that is not
    // negative.
    static bool write_all(int fd, const char *p, size_t n, off_t at = -1)
    {
        while (n > 0) {
            const ssize_t w = at < 0 ? ::write(fd, p, n) : pwrite(fd, p, n, at);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
            if (at >= 0)
                at += w;
        }
        return true;
    }

    // A file with no name from the start where the system allows it, or
    // one whose name is gone as soon as it is open.
    static int unnamed_temporary()
    {
        const std::string dir = tmpdir();
        const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        std::string name = dir + "/icvconv.XXXXXX";
        const int t = mkostemp(name.data(), O_CLOEXEC);
        if (t >= 0)
            unlink(name.c_str());
        return t;
    }

    bool install(std::string &error)
    {
        const off_t size = lseek(out_, 0, SEEK_END);
        if (size < 0) {
            error = std::string("cannot write output: ") + strerror(errno) + "; the file is left as it was";
            return false;
        }
        if (same_fs_ && (target_ < 0 || given_the_file_s_attributes()) && replace_whole(error))
            return true;
        if (!error.empty())
            return false;
        if (target_ < 0) {
            // Collected elsewhere: a new file, then the output copied in.
            target_ = openat(dir_, base_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_);
            if (target_ < 0) {
                error = std::string("cannot create output: ") + strerror(errno);
                return false;
            }
        }
        return copy_in_place(size, error);
    }

    // The collected output gets the file's owner, group, mode and extended
    // attributes (ACLs among them); false when one of them cannot be given.
    bool given_the_file_s_attributes()
    {
        struct stat st;
        if (fstat(target_, &st) != 0 || st.st_nlink != 1)
            return false;
        if (fchown(out_, st.st_uid, st.st_gid) != 0 || fchmod(out_, st.st_mode & 07777) != 0)
            return false;
        const ssize_t n = flistxattr(target_, nullptr, 0);
        if (n < 0)
            return errno == ENOTSUP;
        std::vector<char> names(static_cast<size_t>(n));
        if (flistxattr(target_, names.data(), names.size()) != n)
            return false;
        for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
            const char *name = &names[at];
            const ssize_t len = fgetxattr(target_, name, nullptr, 0);
            std::vector<char> value(len > 0 ? static_cast<size_t>(len) : 0);
            if (len < 0 || fgetxattr(target_, name, value.data(), value.size()) != len ||
                fsetxattr(out_, name, value.data(), value.size(), 0) != 0)
                return false;
        }
        return true;
    }

    // The collected output takes the file's name: linked in under a name of
    // its own, then renamed over the file (a new file: linked in under the
    // file's name, which nothing may have taken meanwhile).  False with no
    // error when this cannot be done here, so that the output goes in place.
    bool replace_whole(std::string &error)
    {
        if (target_ < 0 && fchmod(out_, mode_) != 0)
            return false;
        if (fsync(out_) != 0) {
            error = std::string("cannot write output: ") + strerror(errno) + "; the file is left as it was";
            return false;
        }
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", out_);
        if (target_ < 0) {
            if (linkat(AT_FDCWD, self, dir_, base_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                fsync(dir_);
                return true;
            }
            if (errno == EEXIST)
                error = "cannot create output: a file of that name appeared during the conversion; left as it is";
            return false;
        }
        // Under its own name only for the moment before the rename; only
        // SIGKILL there can leave it behind.
        const signals_held held;
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            char name[64];
            snprintf(name, sizeof name, ".%.32s.icvconv-%08x", base_.c_str(), random());
            if (linkat(AT_FDCWD, self, dir_, name, AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST)
                    continue;
                return false;
            }
            if (renameat(dir_, name, dir_, base_.c_str()) != 0) {
                unlinkat(dir_, name, 0);
                return false;
            }
            fsync(dir_);
            return true;
        }
        return false;
    }

    // The output copied into the file itself, room reserved first, the
    // signals that would end the tool held back until it is done.
    bool copy_in_place(off_t size, std::string &error)
    {
        struct stat st;
        if (fstat(target_, &st) != 0) {
            error = std::string("cannot write output: ") + strerror(errno);
            return false;
        }
        if (size > 0 && fallocate(target_, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
            if (errno != EOPNOTSUPP && errno != ENOSYS) {
                error = std::string("cannot write output: ") + strerror(errno) + "; the file is left as it was";
                return false;
            }
            // No reservation here: the output must fit the free space.
            struct statvfs fs;
            const unsigned long long have = static_cast<unsigned long long>(st.st_blocks) * 512;
            const auto need = static_cast<unsigned long long>(size);
            if (fstatvfs(target_, &fs) != 0 ||
                (need > have && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < need - have)) {
                error = "the output may not fit the free space of the file system; the file is left as it was";
                return false;
            }
        }
        const signals_held held;
        bool ok = lseek(out_, 0, SEEK_SET) == 0;
        std::vector<char> buf(ok ? 1 << 16 : 0);
        for (off_t done = 0; ok && done < size;) {
            const ssize_t r = read(out_, buf.data(), buf.size());
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                ok = false;
                break;
            }
            ok = write_all(target_, buf.data(), static_cast<size_t>(r), done);
            done += r;
        }
        ok = ok && ftruncate(target_, size) == 0 && fsync(target_) == 0;
        if (!ok)
            error = std::string("cannot write output: ") + strerror(errno);
        return ok;
    }

    std::string label_, base_;
    kind kind_ = kind::stdout;
    int out_ = -1;    // where the output goes: standard output, the stream, or where it collects
    int target_ = -1; // the file named by -o, open from the start (none yet: -1)
    int dir_ = -1;    // its directory
    bool same_fs_ = false;
    mode_t mode_ = 0666;
};

} // namespace icvconv

#endif
