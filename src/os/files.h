// The plain file services that both programs take from the system they run on: Ctrl+C and
// termination signals as a request to stop, and an input opened, measured and read without
// waiting. Each platform provides them in a file of its own, which the build picks (posix.cpp,
// win.cpp or dos.cpp), together with veskan's console protocol (console.h); a platform that
// lacks one fails to link.
//
// veskan-check calls catch_stop_signals once, then for each file open_input_file and
// regular_file_size, and stop_requested before each of its reads. veskan's order is in
// console.h.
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

// The length of a regular file on disk, whose reads neither wait nor go on for ever, asked of the
// file itself, so that the stream reads nothing for it; -1 for a directory, a pipe, a FIFO or a
// device, or where the file's status cannot be had.
long long regular_file_size(FILE *stream);

// False for a stream that has no length to measure: a pipe or a FIFO, and on DOS any device.
bool measurable(FILE *stream);

// The stream's position in bytes, or -1; sizes are 64-bit on every platform.
long long tell64(FILE *stream);

// fseek with a 64-bit offset: 0 on success.
int seek64(FILE *stream, long long offset, int whence);
