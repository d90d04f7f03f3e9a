// veskan's console and output protocol: what keeps its messages out of its own files and gives
// one run alone an output it may write. Each platform provides it beside the file services of
// files.h, in the same file; veskan-check uses none of it.
//
// A run calls it in the order declared here, and the platforms' rules rely on that order:
//   1. guard_console, before anything is opened;
//   2. console_named on the input's name and on VESKAN.ROM, and drop_console where one is the
//      console's file;
//   3. open_run_input, then console_writes_into and park_console on the input; the input is
//      measured (measurable, tell64 and seek64 of files.h);
//   4. open_untruncated, console_writes_into and park_console on the output, then same_file,
//      claim_output, stop_requested, truncate_file and output_stream;
//   5. in the block loop, stop_requested before each block;
//   6. image_intact once the image is flushed, before the output is closed; close_descriptor
//      for an output that no stream took over.
#pragma once

#include <cstdio>

// 1. Makes the console safe before anything is opened: a closed standard descriptor cannot be
// taken by a file, and neither a console that takes no output nor Ctrl+C or a termination
// signal can end the run without its message (catch_stop_signals). False if that cannot be had.
bool guard_console();

// 2. True when console output would land in the file on disk that name, the output's or the
// input's, leads to now. Looked up by name, before the files are open, so that not even the
// message of a run that fails early lands in one of them. A platform may open that file here
// already, before drop_console changes what the name leads to; the later open_run_input or
// open_untruncated of the name then takes it.
bool console_named(const char *name, bool output);

// Sends every later console write nowhere. It may take a descriptor for a moment, so it is only
// called before any file is opened, but for one that console_named holds.
bool drop_console();

// 3. The input, as open_input_file opens it, or the file that console_named opened for that
// name.
FILE *open_run_input(const char *name);

// True when console output would land in the file on disk that fd is open on, or in the pipe or
// device that is the output itself, or when that cannot be told.
bool console_writes_into(int fd);

// Sends every later console write to readonly_fd, a descriptor open only for reading, where it
// fails; this needs no new descriptor.
bool park_console(int readonly_fd);

// 4. Opens the named output for writing without truncating it and without waiting for a reader,
// and for reading too where the platform reads the image back; a descriptor, or -1.
int open_untruncated(const char *name);

// True when the input (open on in, by the name given) and the output (open on out) are one file,
// or when that cannot be told.
bool same_file(int in, const char *inname, int out, const char *outname);

// Takes the output that fd is open on (a file, and where the platform can, a FIFO or a disk) for
// this run alone: false while another run writes it, so that two runs in one folder never mix
// their images.
bool claim_output(int fd);

// Cuts the file on disk that fd is open on to length 0; any other kind of file is left as it is.
bool truncate_file(int fd);

// Wraps the output descriptor in a binary write stream with a large buffer; nullptr on failure.
FILE *output_stream(int fd);

// 6. Called once the image is flushed, before the output is closed: false when the file that fd
// is open on no longer holds length bytes that start with the count bytes at start, as when
// another program cut it while the run wrote it. True where the file cannot be read back.
bool image_intact(int fd, long long length, const void *start, size_t count);

// Closes a descriptor that no stream has taken over.
void close_descriptor(int fd);
