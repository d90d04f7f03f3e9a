// The INT 21h services that the DOS runtime and ../os/dos.cpp call. All pointers are offsets in the
// one segment that CS, DS, ES and SS share. Handles and results are DOS's own: a negative result
// is a DOS error code, negated.
#pragma once

#include <cstdint>

// DOS error codes that decide what veskan does.
constexpr int dos_file_not_found = 2;
constexpr int dos_path_not_found = 3;
constexpr int dos_invalid_drive = 15;

// Access modes of dos_open.
constexpr uint8_t dos_read_only = 0;
constexpr uint8_t dos_write_only = 1;

// Whence of dos_seek; from the end is 2. SEEK_SET and SEEK_END are DOS's own numbers.
constexpr uint8_t dos_from_start = 0;
constexpr uint8_t dos_from_here = 1;

// A handle, or the negated error code.
int dos_open(const char *name, uint8_t mode);  // AH=3Dh
int dos_create_new(const char *name);         // AH=5Bh: fails if the file exists
// Bytes moved, or -1. A write of 0 bytes would cut the file at its position: see dos_cut.
int dos_read(int fd, void *dst, uint16_t n);         // AH=3Fh
int dos_write(int fd, const void *src, uint16_t n);  // AH=40h, n > 0
bool dos_cut(int fd);                                // AH=40h with CX=0
bool dos_close(int fd);                              // AH=3Eh
// Moves the file pointer; *pos is where it ends, from the start.
bool dos_seek(int fd, uint32_t offset, uint8_t whence, uint32_t *pos);  // AH=42h
// The device information word of IOCTL 4400h, or -1; bit 7 marks a character device.
int dos_device_info(int fd);
constexpr int dos_is_device = 0x80;
int dos_dup(int fd);                   // AH=45h: a new handle on the same open file, or -1
bool dos_force_dup(int fd, int onto);  // AH=46h
// The file's date and time stamps as DOS keeps them for the handle (AX=5700h).
bool dos_file_stamp(int fd, uint16_t *date, uint16_t *time);
// The major version of the DOS that runs: AX=3306h gives it from DOS 5 on, whatever SETVER or
// FreeDOS's VERSION= makes AH=30h report to programs; before DOS 5 that call fails, and AH=30h
// is the true version there.
uint8_t dos_true_major_version();
// The attribute byte of a file or folder (AX=4300h), which needs no handle; else the negated
// error code.
int dos_attributes(const char *name);
constexpr int dos_is_folder = 0x10;
constexpr int dos_is_label = 0x08;
// Asks DOS whether a key waits (AH=0Bh), which is also where DOS looks for Ctrl+C whatever
// BREAK says.
void dos_check_keyboard();
// The far pointer, segment and offset, to DOS's list of lists (AH=52h).
void dos_list_of_lists(uint16_t *segment, uint16_t *offset);
// Copies n bytes from segment:offset into dst, in the program's segment.
void dos_far_copy(uint16_t segment, uint16_t offset, void *dst, uint16_t n);
// Copies n bytes from src, in the program's segment, to segment:offset.
void dos_far_store(uint16_t segment, uint16_t offset, const void *src, uint16_t n);
// Turns the processor's interrupts off, and back to what they were, for what the BIOS changes
// in an interrupt, such as its keyboard buffer.
uint32_t dos_interrupts_off();
void dos_interrupts_restore(uint32_t flags);
// The canonical name of a path (AH=60h, TRUENAME): drive, root and every folder spelled out.
bool dos_truename(const char *name, char (*canonical)[128]);
// Points interrupt vector n at a handler in this segment (AH=25h).
void dos_set_vector(uint8_t n, void (*handler)());

// The interrupt handlers of dos/start.cpp: Ctrl+C (INT 23h) sets dos_break and lets DOS go on;
// a critical error (INT 24h) answers "Fail", so that the INT 21h call fails.
extern "C" void dos_break_handler();
extern "C" void dos_critical_handler();
extern "C" volatile uint8_t dos_break;
