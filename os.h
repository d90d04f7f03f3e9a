// What veskan needs of the system it runs on. Each platform provides all of it in a file of its
// own, which the build picks: os_posix.cpp, os_win.cpp or os_dos.cpp. main and the block loop in
// veskan.cpp use nothing else beyond the standard streams of <cstdio>.
//
// A run of veskan calls it in this order, and the platforms' rules rely on it: guard_console
// first, before anything is opened; console_named on both names, and drop_console where one is
// the console's file; open_input_file, console_writes_into and park_console on the input, then
// measurable, tell64 and seek64; open_untruncated, console_writes_into and park_console on the
// output, same_file, claim_output, stop_requested, truncate_file and output_stream; during the
// block loop stop_requested once a block; image_intact before the output is closed. A run of
// veskan-check calls only catch_stop_signals, then per file open_input_file and
// regular_file_size, and stop_requested between its reads.
#pragma once

#include <cstdio>

// Makes the console safe before anything is opened: a closed standard descriptor cannot be taken
// by a file, and neither a console that takes no output nor Ctrl+C or a termination signal can
// end the run without its message. False if that cannot be had.
bool guard_console();

// The signal part of guard_console on its own: Ctrl+C and a termination signal only ask the run
// to stop, a signal that the caller ignores stays ignored, and a console that takes no more
// output fails its writes instead of ending the program. False if that cannot be had.
bool catch_stop_signals();

// True once Ctrl+C or a termination signal has asked the run to stop.
bool stop_requested();

// Opens the named input for binary reading, with a large buffer and without waiting for a writer
// or for data; nullptr when it cannot be opened or is a directory. A FIFO need not be opened
// for reading at all: measurable refuses its stream all the same.
FILE *open_input_file(const char *name);

// False for a stream that has no length to measure: a pipe or a FIFO, and on DOS any device.
bool measurable(FILE *stream);

// The length of a regular file on disk, whose reads neither wait nor go on for ever, asked of the
// file itself, so that the stream reads nothing for it; -1 for a directory, a pipe, a FIFO or a
// device, or where the file's status cannot be had.
long long regular_file_size(FILE *stream);

// The stream's position in bytes, or -1; sizes are 64-bit on every platform.
long long tell64(FILE *stream);

// fseek with a 64-bit offset: 0 on success.
int seek64(FILE *stream, long long offset, int whence);

// Opens the named output for writing without truncating it and without waiting for a reader,
// and for reading too where the platform reads the image back; a descriptor, or -1.
int open_untruncated(const char *name);

// True when console output would land in the file on disk that name leads to now. Looked up by
// name, before the files are open, so that not even the message of a run that fails early lands
// in one of them. A platform may open that file here already, before drop_console changes what
// the name leads to; the later open_input_file or open_untruncated of the name then takes it.
bool console_named(const char *name);

// Sends every later console write nowhere. It may take a descriptor for a moment, so it is only
// called before any file is opened, but for one that console_named holds.
bool drop_console();

// True when console output would land in the file on disk that fd is open on, or in the pipe or
// device that is the output itself, or when that cannot be told.
bool console_writes_into(int fd);

// Sends every later console write to readonly_fd, a descriptor open only for reading, where it
// fails; this needs no new descriptor.
bool park_console(int readonly_fd);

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

// Called once the image is flushed, before the output is closed: false when the file that fd
// is open on no longer holds length bytes that start with the count bytes at start, as when
// another program cut it while the run wrote it. True where the file cannot be read back.
bool image_intact(int fd, long long length, const void *start, size_t count);

// Closes a descriptor that no stream has taken over.
void close_descriptor(int fd);
