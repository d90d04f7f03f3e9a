// The plain file services that both programs take from the system they run on: Ctrl+C and
// termination signals as a request to stop, and an input opened, measured and read without
// waiting. Each platform provides them in a file of its own, which the build picks (posix.cpp,
// win.cpp or dos.cpp), together with veskan's console protocol (console.h); a platform that
// lacks one fails to link.
//
// veskan-check calls catch_stop_signals once, then for each file open_input_file and
// regular_file_size, and stop_requested before each of its reads. veskan's order is in
// console.h; on DOS, where veskan-check does not run, there is no regular_file_size.
#pragma once

#include <cstdio>

// Ctrl+C and a termination signal only ask the run to stop, a signal that the caller ignores
// stays ignored, and a console that takes no more output fails its writes instead of ending the
// program. False if that cannot be had.
bool catch_stop_signals();

// True once Ctrl+C or a termination signal has asked the run to stop.
bool stop_requested();

// Opens the named input for binary reading, with a large buffer and without waiting for a writer
// or for data; nullptr when it cannot be opened or is a directory. A FIFO need not be opened
// for reading at all: measurable and regular_file_size refuse its stream all the same.
FILE *open_input_file(const char *name);

// What veskan-check reads, and so what the platforms it runs on give: the length of a regular
// file, whose reads neither wait nor go on for ever, asked of the file itself so that the
// stream reads nothing for it. Where a file system gives a file's length only as a hint (Linux's
// sysfs and procfs: a card's ROM file there is as long as the card's ROM space and delivers only
// the images Linux finds, and /proc's files say 0), it is counted by reading what the file
// delivers, up to most + 1 bytes, and the stream then starts over. -1 for a directory, a pipe, a
// FIFO or a device, or where the file's status cannot be had; no_length where such a count
// fails.
constexpr long long no_length = -2;
long long regular_file_size(FILE *stream, long long most);

// False for a stream that has no length to measure: a pipe or a FIFO, and on DOS any device.
bool measurable(FILE *stream);

// The stream's position in bytes, or -1; sizes are 64-bit on every platform.
long long tell64(FILE *stream);

// fseek with a 64-bit offset: 0 on success.
int seek64(FILE *stream, long long offset, int whence);
