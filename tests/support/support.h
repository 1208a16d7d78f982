// Helpers shared by the tests: files, processes and the reference results.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "detect/find_blobs.h"

namespace spot::test {

// The folder of shared photos and reference results, or "" when absent.
std::string shared_dir();
// Skips the calling test when the shared folder is absent.
#define SPOT_REQUIRE_SHARED()                                        \
    do {                                                             \
        if (::spot::test::shared_dir().empty())                      \
            GTEST_SKIP() << "shared photos not present";             \
    } while (0)

// Names of the shared photos ("astronaut.ppm", ..., "coins.pgm").
std::vector<std::string> shared_photos();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// An 8-bit PGM claiming 40000 x 40000 pixels (1.6 GB), its samples a hole
// of zeros on disk.
void write_sparse_pgm(const std::string& path);
bool file_exists(const std::string& path);
// Names in a folder, sorted, so that a test can tell what was left behind.
std::vector<std::string> dir_entries(const std::string& dir);

// A fresh empty directory, removed with its contents at destruction.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct process_result {
    int status = -1;  // exit status, or -1 if the process did not exit normally
    std::string out;
    std::string err;
};
// Runs argv[0] with the arguments (no shell), standard input from
// `stdin_path` ("" for /dev/null).
process_result run_process(const std::vector<std::string>& argv,
                           const std::string& stdin_path = "");

// Ways an output file can stand when a front end writes it, shared by the
// tests of every front end. A case prepares a folder, names the output (in
// that folder) and says what must follow; run_output_case runs the front end
// through the case's wrapper and checks the outcome.
struct output_case {
    const char* name;
    std::string output;  // the name the front end is given
    std::string target;  // the file whose content is checked
    bool succeeds;
    std::string error;  // on failure: the system's description ending the message
    std::function<void(const std::string& dir)> prepare;
    // Changes the command line (a file size limit, another user); may be empty.
    std::function<std::vector<std::string>(std::vector<std::string>)> wrap;
    std::vector<std::string> entries;  // what the folder holds afterwards
};
const std::vector<output_case>& output_cases();
// The content every prepared target starts with.
extern const char* const old_output;
// Prepares a fresh folder holding in.ppm (a copy of examples/chelsea.ppm,
// whose pictures are larger than the 100 KiB size limit of one case), runs
// `command(input, output)` and checks the case. Returns the process result.
process_result run_output_case(
    const output_case& c,
    const std::function<std::vector<std::string>(const std::string& input,
                                                 const std::string& output)>& command);

// Path of the built spotfind program.
std::string spotfind_path();

// The reference results of one shared photo (dump.json), as flat arrays in
// the detector's column-major layout.
struct reference_dump {
    int32_t rows = 0, cols = 0, planes = 0, n = 0, m = 0;
    std::vector<double> mvec, pvec;  // 6 x M, planes x M (column-major)
    std::vector<int32_t> seed_levels, limg;
    struct {
        std::vector<double> mvec, pvec, label_colours;  // 6 x N, planes x N, planes x N
        std::vector<int32_t> seed_levels, limg;
        std::vector<int32_t> pair_counts;  // 3 x K: a, b, count (column-major)
    } premerge;
};
// Loads ../shared/reference/<name>/dump.json (name without extension).
reference_dump load_reference(const std::string& name);

// The first two stages with the default parameters and an all-ones
// ibuffer: rs receives the label_slot buffers.
void label_with_defaults(const buffer<double>& image, result_set& rs);

// Adds the pixel at 1-based (x, y) to a moment column of sums (count,
// sum x, sum y, sum x^2, sum xy, sum y^2).
void add_to_moment_sums(double* m, double x, double y);
// Turns such a column of sums into area, means and central second moments the way the moments
// stage does, through f = 1 / count; returns f for the colour sums.
double normalise_moments(double* m);

// Reads a shared photo with the library's reader.
owned_buffer<double> load_photo(const std::string& file);

}  // namespace spot::test
