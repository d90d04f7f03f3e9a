// Runs the built veskan as a user would: in a folder of its own, on real files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// How the child's console is wired.
enum console { console_pipe, console_full, console_closed, console_no_reader };

struct run_result {
    int status;       // exit status, or 128 + signal number
    std::string out;  // everything written to standard output (console_pipe only)
};

struct run_options {
    console out = console_pipe;
    bool feed_stdin = false;  // standard input is a pipe carrying `input`
    std::string input;
    bool close_stdin = false;
};

// Runs argv[0] (searched on PATH) with the given arguments inside dir.
run_result run_in(const std::string &dir, const std::vector<std::string> &argv,
                  const run_options &opt = {});
// Runs the veskan under test with the given arguments inside dir.
run_result veskan_in(const std::string &dir, const std::vector<std::string> &args,
                     const run_options &opt = {});

// A file of the source tree, such as "examples/hello.com".
std::string source_file(const std::string &name);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool exists(const std::string &path);
// Deterministic bytes that are neither all zero nor periodic over a block.
std::string pattern_bytes(size_t n, unsigned seed = 1);

// Strips the banner, checking its form, and returns the rest of the transcript.
std::string after_banner(const std::string &out);
// The console transcript of a run that succeeded, without the banner.
std::string success_transcript(long size, long blocks, uint8_t csum);
// The "File size is" line.
std::string size_line(long size, long blocks);
// The transcript, without the banner, up to and including "Processing...".
std::string processing_transcript(long size, long blocks);

// The image veskan must make of input, worked out independently of the tool.
std::string expected_image(const std::string &input);

// Every test gets a fresh folder, removed afterwards.
class in_temp_dir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};
