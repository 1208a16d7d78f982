/*
 * Reads and writes whole files, makes scratch folders, runs programs with their output captured,
 * and loads reference data for the tests. run_process sends a child's streams to files in a
 * temp_dir and reads them back once the child has ended. output_cases is a table of awkward output
 * paths; run_output_case plays one of them with a command from its caller, from preparing the
 * folder to checking what is left in it. old_output links the two: it is written before the run
 * and must still be there after a failed one. Photos and dumps lie under shared_dir, which is
 * empty when that data is absent.
 */
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "pnm/pnm.h"

// POSIX leaves this declaration to the program; run_process hands it on so that the child inherits
// the environment.
extern char** environ;

namespace spot::test {

// Only the images subfolder is looked for; an empty result tells callers that the shared data is
// not there.
std::string shared_dir() {
    const std::string dir = SPOT_SHARED_DIR;
    return std::filesystem::is_directory(dir + "/images") ? dir : std::string();
}

std::vector<std::string> shared_photos() {
    return {"astronaut.ppm", "chelsea.ppm", "coffee.ppm", "coins.pgm"};
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // For an empty file this sets the fail bit of s, which does no harm: str() still gives an
    // empty string.
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Covers a failed open as well, because writing to a stream that did not open leaves it
    // failed.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Makes a 40000 x 40000 image without writing its pixels: truncate extends the 19-byte header by
// 1600000000 bytes that read as zero, and a file system with sparse files stores next to nothing
// for them.
void write_sparse_pgm(const std::string& path) {
    const std::string header = "P5\n40000 40000\n255\n";
    write_file(path, header);
    if (truncate(path.c_str(), static_cast<off_t>(header.size()) + 1600000000) != 0)
        throw std::runtime_error("cannot grow " + path);
}

// Follows symbolic links, so a dangling link counts as absent; a folder counts as present.
bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to let callers compare
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the detector's stages in order with default parameters: pyramids of the image and of a
// buffer of ones the same size, then the filter, then the labelling into rs. Both stages get the
// level count of the image pyramid, so they work on the same levels.
void label_with_defaults(const buffer<double>& image, result_set& rs) {
    const detector_parameters p;
    auto ones = new_int_buffer(image.rows, image.cols, 1);
    set_ibuffer_to_ones(*ones, nullptr);
    auto images = make_image_pyramid(image);
    auto ibuffers = make_ibuffer_pyramid(*ones);
    const int32_t nsc = images.nsc();
    sbinfilt_pyramid(images, ibuffers, nsc, p.dmax, p.cmin, p.roi_side, p.miter, nullptr);
    make_label_image(rs, images, ibuffers, nsc, p.lowsc, p.dmax, nullptr);
}

// m holds six running sums that must start at zero: the count, x, y, xx, xy and yy.
void add_to_moment_sums(double* m, double x, double y) {
    m[0] += 1;
    m[1] += x;
    m[2] += y;
    m[3] += x * x;
    m[4] += x * y;
    m[5] += y * y;
}

// Turns the sums into means and central second moments, leaves the count in m[0] and returns its
// inverse. At least one point must have been added, or it divides by zero. For (0,0) and (2,0) the
// x sums are 2 and 4: the mean is 1 and m[3] becomes 4 / 2 - 1 = 1.
double normalise_moments(double* m) {
    const double f = 1.0 / m[0];
    m[1] = f * m[1];
    m[2] = f * m[2];
    // The means must be finished first, as this line and the next two subtract their products.
    m[3] = f * m[3] - m[1] * m[1];
    m[4] = f * m[4] - m[1] * m[2];
    m[5] = f * m[5] - m[2] * m[2];
    return f;
}

temp_dir::temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "spot-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable string, and path_ is taken only
    // afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The overload with an error code does not throw for a folder it cannot remove, as a
    // destructor must not.
    std::filesystem::remove_all(path_, ec);
}

namespace {
std::string slurp_fd(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}
}  // namespace

// argv must not be empty and argv[0] must be a path, since posix_spawn does not search PATH.
// Output goes to files instead of pipes, so a child that writes much to both streams cannot block
// on a full pipe. Without a stdin_path the child reads end of file at once.
process_result run_process(const std::vector<std::string>& argv, const std::string& stdin_path) {
    temp_dir dir;
    const std::string out_path = dir.file("stdout"), err_path = dir.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The list must end in a null pointer. The others point into argv's own strings, which outlive
    // the call.
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    // Done before rc is looked at, so the actions are released on the failing path too.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    int wstatus = 0;
    // The output files are complete only once the child has ended, so they are read after this.
    waitpid(pid, &wstatus, 0);
    process_result r;
    // A child killed by a signal has no exit status and gives -1, which differs from every
    // ordinary status.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    int fd = open(out_path.c_str(), O_RDONLY);
    r.out = slurp_fd(fd);
    close(fd);
    fd = open(err_path.c_str(), O_RDONLY);
    r.err = slurp_fd(fd);
    close(fd);
    return r;
}

std::string spotfind_path() { return SPOTFIND_PATH; }

// Both the content put in place before a run and the content expected after a failed one.
const char* const old_output = "old contents\n";

namespace {

namespace fs = std::filesystem;

// The user that owns nothing, for the cases a superuser would not feel.
constexpr uid_t nobody = 65534;
const char* const setpriv = "/usr/bin/setpriv";

void make_old(const std::string& path) { write_file(path, old_output); }

// Runs a command line as `nobody` when this process is the superuser, for
// whom no folder is write-protected; empty when that is not possible.
std::vector<std::string> unprivileged(std::vector<std::string> argv) {
    if (geteuid() != 0) return argv;
    // The empty command line is the sign for run_output_case to skip the case.
    if (access(setpriv, X_OK) != 0) return {};
    // The numbers must match nobody above, which owns the prepared folder. The supplementary
    // groups are dropped so that none of them grants access.
    argv.insert(argv.begin(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
}

}  // namespace

// The strings and the table are static, so the lambdas can use the names without capturing them
// and the returned reference stays valid.
const std::vector<output_case>& output_cases() {
    // Names too long for the usual temporary name (a dot and seven more).
    static const std::string name_255 = std::string(251, 'a') + ".ppm";
    // 246 + 4 = 250 characters; eight more make 258, past the usual limit of 255 for a file name.
    static const std::string name_250 = std::string(246, 'a') + ".ppm";
    // Each entry gives the title, the path handed to the command, the file that should receive the
    // data, whether the run succeeds, the error text, the preparation, an optional wrapper for the
    // command line, and the names left in the folder.
    static const std::vector<output_case> cases = {
        {"through a symbolic link", "link.ppm", "real/target.ppm", true, "",
         [](const std::string& dir) {
             fs::create_directory(dir + "/real");
             make_old(dir + "/real/target.ppm");
             fs::create_symlink("real/target.ppm", dir + "/link.ppm");
         },
         nullptr, {"in.ppm", "link.ppm", "real"}},
        {"through a dangling link", "link.ppm", "real/new.ppm", true, "",
         [](const std::string& dir) {
             fs::create_directory(dir + "/real");
             // The link's target does not exist yet: the run has to create it inside real and
             // leave the link alone.
             fs::create_symlink("real/new.ppm", dir + "/link.ppm");
         },
         nullptr, {"in.ppm", "link.ppm", "real"}},
        {"a name of 255 characters", name_255, name_255, true, "",
         [](const std::string& dir) { make_old(dir + "/" + name_255); }, nullptr,
         {"in.ppm", name_255}},
        // The write fails half-way; the old file must survive it, although
        // the name leaves no room for the usual temporary name.
        {"a name of 250 characters and a full disk", name_250, name_250, false, "File too large",
         [](const std::string& dir) { make_old(dir + "/" + name_250); },
         [](std::vector<std::string> argv) {
             // The limit of 100 blocks is far below the 405915 bytes of a full result. With XFSZ
             // ignored, which survives exec, the write fails with an error instead of killing the
             // program; exec also makes the program's exit status the one reported.
             argv.insert(argv.begin(),
                         {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 100; exec \"$0\" \"$@\""});
             return argv;
         },
         {"in.ppm", name_250}},
        {"a write-protected file", "out.ppm", "out.ppm", false, "Permission denied",
         [](const std::string& dir) {
             make_old(dir + "/out.ppm");
             // The folder stays writable, so replacing the file by a rename would be possible; the
             // file's own mode has to stop the write.
             fs::permissions(dir + "/out.ppm", fs::perms(0444));
         },
         nullptr, {"in.ppm", "out.ppm"}},
        {"a write-protected folder", "ro/out.ppm", "ro/out.ppm", false, "Permission denied",
         [](const std::string& dir) {
             fs::create_directory(dir + "/ro");
             make_old(dir + "/ro/out.ppm");
             if (geteuid() == 0) {
                 // mkdtemp makes a folder for its owner only, so nobody could not even enter it.
                 // Owning ro and the file, nobody is then held back by the mode alone.
                 fs::permissions(dir, fs::perms(0755));
                 (void)!chown((dir + "/ro").c_str(), nobody, nobody);
                 (void)!chown((dir + "/ro/out.ppm").c_str(), nobody, nobody);
             }
             // Last, because the old file could not be created in a folder already closed to
             // writing.
             fs::permissions(dir + "/ro", fs::perms(0555));
         },
         unprivileged, {"in.ppm", "ro"}},
    };
    return cases;
}

// command gets the input and output paths and returns the command line to run. A skipped case
// returns a default process_result.
process_result run_output_case(
    const output_case& c,
    const std::function<std::vector<std::string>(const std::string& input,
                                                 const std::string& output)>& command) {
    SCOPED_TRACE(c.name);
    temp_dir folder;
    const std::string& dir = folder.path();
    write_file(dir + "/in.ppm", read_file(std::string(SPOT_SOURCE_DIR) + "/examples/chelsea.ppm"));
    c.prepare(dir);
    // The two differ when the output is a link: the command is given the link, while the data is
    // looked for in the target.
    const std::string output = dir + "/" + c.output, target = dir + "/" + c.target;
    std::vector<std::string> argv = command(dir + "/in.ppm", output);
    if (c.wrap) argv = c.wrap(argv);
    process_result r;
    if (argv.empty()) {
        std::printf("[ SKIPPED  ] %s: cannot run as another user\n", c.name);
    } else {
        r = run_process(argv);
        EXPECT_EQ(r.status, c.succeeds ? 0 : 1) << r.err;
        // A missing file becomes a text that fails the checks below, where read_file would throw
        // and end the test.
        const std::string content = fs::exists(target) ? read_file(target) : "(no file)";
        if (c.succeeds) {
            EXPECT_EQ(content.rfind("P6\n451 300\n255\n", 0), 0u) << content.substr(0, 20);
            // 451 x 300 x 3 = 405900 bytes of pixels and 15 of header.
            EXPECT_EQ(content.size(), 405915u);
        } else {
            EXPECT_EQ(content, old_output);
            // The message must name the path as the user gave it, not a temporary file.
            EXPECT_NE(r.err.find(output + ": " + c.error), std::string::npos) << r.err;
        }
        if (c.output != c.target) {
            // Writing must go through the link; a rename onto it would leave a plain file here.
            EXPECT_TRUE(fs::is_symlink(output));
        }
        std::vector<std::string> entries = c.entries;
        std::sort(entries.begin(), entries.end());
        // Catches temporary files left behind, after success and failure alike.
        EXPECT_EQ(dir_entries(dir), entries);
        // The target's folder is either the scratch folder, with the same count, or a subfolder
        // holding the target alone.
        EXPECT_EQ(dir_entries(fs::path(target).parent_path().string()).size(),
                  fs::path(target).parent_path() == fs::path(dir) ? c.entries.size() : 1u);
    }
    // Folders made read-only must be removable again.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms(0755));
    return r;
}

namespace {
template <typename T>
std::vector<T> flatten_rows(const nlohmann::json& rows_json) {
    // rows_json is a list of rows, each a list of columns; flatten column-major.
    std::vector<T> out;
    const std::size_t rows = rows_json.size();
    // Must come before the first row is used for the column count. That count is applied to every
    // row, so the rows must be of equal length.
    if (rows == 0) return out;
    const std::size_t cols = rows_json[0].size();
    out.resize(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) out[r + rows * c] = rows_json[r][c].get<T>();
    return out;
}
}  // namespace

// A missing file or key throws instead of leaving a field unset, as read_file and at() both do.
reference_dump load_reference(const std::string& name) {
    const std::string path = shared_dir() + "/reference/" + name + "/dump.json";
    const nlohmann::json j = nlohmann::json::parse(read_file(path));
    reference_dump d;
    d.rows = j.at("rows").get<int32_t>();
    d.cols = j.at("cols").get<int32_t>();
    d.planes = j.at("planes").get<int32_t>();
    d.n = j.at("N").get<int32_t>();
    d.m = j.at("M").get<int32_t>();
    d.mvec = flatten_rows<double>(j.at("mvec"));
    d.pvec = flatten_rows<double>(j.at("pvec"));
    d.seed_levels = j.at("seed_levels").get<std::vector<int32_t>>();
    d.limg = j.at("Limg").get<std::vector<int32_t>>();
    const auto& p = j.at("premerge");
    d.premerge.mvec = flatten_rows<double>(p.at("mvec"));
    d.premerge.pvec = flatten_rows<double>(p.at("pvec"));
    d.premerge.label_colours = flatten_rows<double>(p.at("label_colours"));
    d.premerge.seed_levels = p.at("seed_levels").get<std::vector<int32_t>>();
    d.premerge.limg = p.at("Limg").get<std::vector<int32_t>>();
    // Each entry's three numbers are laid end to end, so entry k starts at 3k.
    for (const auto& t : p.at("pair_counts")) {
        d.premerge.pair_counts.push_back(t[0].get<int32_t>());
        d.premerge.pair_counts.push_back(t[1].get<int32_t>());
        d.premerge.pair_counts.push_back(t[2].get<int32_t>());
    }
    return d;
}

// Takes a bare name such as those from shared_photos; shared_dir must not be empty.
owned_buffer<double> load_photo(const std::string& file) {
    const std::string path = shared_dir() + "/images/" + file;
    return read_pnm_image(path.c_str(), "test", false);
}

}  // namespace spot::test
