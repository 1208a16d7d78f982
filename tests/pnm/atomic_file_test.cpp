// The one file writer: what the front-end tables do not show.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "pnm/atomic_file.h"
#include "support/support.h"

namespace spot {
namespace {

using test::read_file;
using test::temp_dir;

void write_text(const std::string& path, const std::string& text) {
    write_file_atomically(path, text.data(), text.size());
}

TEST(AtomicFile, PipesAreWrittenDirectly) {
    temp_dir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO for writing waits until it is also opened for reading, so the reader needs
    // its own thread; without it the write below would hang. got is looked at after join(), which
    // keeps the two threads from racing on it.
    std::thread reader([&] { got = read_file(fifo); });
    write_text(fifo, "through the pipe");
    reader.join();
    EXPECT_EQ(got, "through the pipe");
    EXPECT_EQ(test::dir_entries(dir.path()), std::vector<std::string>{"pipe"});
}

TEST(AtomicFile, ChainsOfLinksAreFollowedAndLoopsRefused) {
    temp_dir dir;
    // The first link holds a relative target, which is resolved against the link's own directory,
    // and the second an absolute one. The file at the end does not exist yet, so the write has to
    // follow the chain to a free name.
    std::filesystem::create_symlink("b", dir.file("a"));
    std::filesystem::create_symlink(dir.file("target"), dir.file("b"));
    write_text(dir.file("a"), "new");
    EXPECT_EQ(read_file(dir.file("target")), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("a")));

    std::filesystem::create_symlink("loop", dir.file("loop"));
    try {
        write_text(dir.file("loop"), "x");
        ADD_FAILURE() << "no error";
    } catch (const file_write_error& e) {
        EXPECT_EQ(std::string(e.what()), dir.file("loop") + ": Too many levels of symbolic links");
    }
    EXPECT_EQ(test::dir_entries(dir.path()), (std::vector<std::string>{"a", "b", "loop", "target"}));
}

TEST(AtomicFile, NewFilesTakeTheCreationMaskAndReplacedOnesKeepTheirMode) {
    temp_dir dir;
    // The mask belongs to the whole process, so it is put back before the checks can end the test
    // early. Creating with 0666 under mask 027 gives 0640.
    const mode_t old_mask = umask(027);
    write_text(dir.file("new"), "x");
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(chmod(dir.file("new").c_str(), 0604), 0);
    write_text(dir.file("new"), "y");
    ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(read_file(dir.file("new")), "y");
}

// A large file that is replaced is given back after the rename, on a thread
// of the writer's: every replacement shows its own bytes at once, also in a
// child made by fork, which has no such thread and ends normally.
TEST(AtomicFile, LargeFilesAreReplacedInTurnAlsoInAForkedChild) {
    temp_dir dir;
    const std::string path = dir.file("big");
    const std::size_t size = std::size_t{5} << 20;
    for (const char c : {'a', 'b', 'c'}) {
        write_text(path, std::string(size, c));
        EXPECT_EQ(read_file(path), std::string(size, c));
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool same = false;
        try {
            write_text(path, std::string(size, 'd'));
            write_text(path, std::string(size, 'e'));
            same = read_file(path) == std::string(size, 'e');
        } catch (...) {
        }
        std::exit(same ? 0 : 1);  // with the static destructors, as a program ends
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(path), std::string(size, 'e'));
    EXPECT_EQ(test::dir_entries(dir.path()), std::vector<std::string>{"big"});
}

}  // namespace
}  // namespace spot
