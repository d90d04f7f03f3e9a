// What only VESKAN.COM meets: TRUENAME spellings, character devices, read-only files, a full
// disk, batch files, too little memory, closed handles and Ctrl+C. Run against VESKAN.COM
// under DOSBox (VESKAN_PLATFORM=dos, tests/run/dosbox-veskan.sh) and on FreeDOS under QEMU
// (VESKAN_PLATFORM=freedos, tests/run/freedos-veskan.sh); the run's folder is drive C:, and a
// table's rows run each in a folder of its own there, in one session on FreeDOS.
#include <string>
#include <vector>

#include <sys/stat.h>

#include "harness.h"

namespace {

using dos_test = in_temp_dir;

// A session that first runs the given DOS commands (one a line) and then, with the arguments,
// program instead of VESKAN itself.
run_options session(const std::string &setup, const std::string &program = "")
{
    run_options opt;
    opt.env = {"VESKAN_DOS_SETUP=" + setup};
    if (!program.empty())
        opt.env.push_back("VESKAN_DOS_PROGRAM=" + program);
    return opt;
}

// The folder of a table's row n, below the test's folder: C:\Rn on DOS.
std::string row_folder(size_t n)
{
    return "R" + std::to_string(n + 1);
}

// A name with each @ spelled as the row's folder from the root, \Rn.
std::string in_row(std::string name, const std::string &folder)
{
    for (size_t at = name.find('@'); at != std::string::npos; at = name.find('@', at))
        name.replace(at, 1, "\\" + folder);
    return name;
}

// Assembles the launcher (below) into dir/LAUNCH.COM with the given defines.
void make_launcher(const std::string &dir, const std::vector<std::string> &defines);

TEST_F(dos_test, EverySpellingOfTheOutputsNameIsRefusedAndKept)
{
    DOS_ONLY();
    // Each row works in C:\Rn\DIR; DOS truncates VESKAN.ROMX to 8.3 as it opens it. In a name,
    // @ stands for the row's folder, \Rn.
    const std::string image = pattern_bytes(1500);
    const std::vector<std::string> names{
        "VESKAN.ROM",      "veskan.rom",       "VeSkAn.RoM",          ".\\VESKAN.ROM",
        "C:VESKAN.ROM",    "..\\DIR\\VESKAN.ROM", "C:@\\DIR\\VESKAN.ROM", "@\\DIR\\VESKAN.ROM",
        "C:@/DIR/VESKAN.ROM", "..\\dir\\.\\veskan.rom", "VESKAN.ROMX"};
    std::vector<table_row> rows;
    for (const std::string &name : names) {
        const std::string folder = row_folder(rows.size());
        ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path(folder + "/DIR").c_str(), 0755), 0);
        write_file(path(folder + "/DIR/VESKAN.ROM"), image);
        rows.push_back({folder, {in_row(name, folder)}, session("cd DIR")});
    }
    const std::vector<run_result> results = veskan_rows(dir, rows);
    for (size_t n = 0; n < rows.size(); ++n) {
        const std::string &name = rows[n].args[0];
        SCOPED_TRACE(name);
        EXPECT_EQ(results[n].status, 255);
        EXPECT_EQ(after_banner(results[n].out),
                  size_line(1500, 3) + "\r\n" + name + " and VESKAN.ROM are the same file!\r\n");
        EXPECT_SAME_BYTES(read_file(path(rows[n].folder + "/DIR/VESKAN.ROM")), image);
    }
}

TEST_F(dos_test, FileOfTheOutputsNameInAnotherFolderIsAnotherFile)
{
    DOS_ONLY();
    const std::string input = pattern_bytes(700);
    const std::string want = expected_image(input);
    std::vector<table_row> rows;
    for (const std::string name : {"..\\VESKAN.ROM", "C:@\\VESKAN.ROM", "@\\veskan.rom"}) {
        const std::string folder = row_folder(rows.size());
        ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path(folder + "/DIR").c_str(), 0755), 0);
        write_file(path(folder + "/VESKAN.ROM"), input);
        write_file(path(folder + "/DIR/VESKAN.ROM"), "earlier image");
        rows.push_back({folder, {in_row(name, folder)}, session("cd DIR")});
    }
    const std::vector<run_result> results = veskan_rows(dir, rows);
    for (size_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE(rows[n].args[0]);
        EXPECT_EQ(results[n].status, 0);
        EXPECT_EQ(after_banner(results[n].out), success_transcript(700, 2, reported_sum(want)));
        EXPECT_SAME_BYTES(read_file(path(rows[n].folder + "/DIR/VESKAN.ROM")), want);
        EXPECT_SAME_BYTES(read_file(path(rows[n].folder + "/VESKAN.ROM")), input);
    }
}

TEST_F(dos_test, InputOnAnotherDriveThatIsTheOutputIsRefusedAndKept)
{
    FREEDOS_ONLY("DOSBox's file table is empty, so a second drive on a folder is not caught");
    // E: is C:'s disk once more: E:\Rn\VESKAN.ROM is C:\Rn\VESKAN.ROM by another name, which
    // TRUENAME spells on another drive. The directory entry tells; another file there does not.
    // So it does on a kernel that reports DOS 3.31 while its file table is that of DOS 4 and on.
    const std::string image = pattern_bytes(1500);
    const std::string input = pattern_bytes(700, 2);
    const std::string want = expected_image(input);
    size_t made = 0;
    for (const std::string config : {"", "VERSION=3.31"}) {
        SCOPED_TRACE(config.empty() ? "as the kernel is" : config);
        std::vector<table_row> rows;
        for (const std::string name : {"E:@\\VESKAN.ROM", "E:@\\IN.BIN"}) {
            const std::string folder = row_folder(made++);
            ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
            write_file(path(folder + "/VESKAN.ROM"), image);
            write_file(path(folder + "/IN.BIN"), input);
            rows.push_back({folder, {in_row(name, folder)}, {}});
        }
        run_options second_c;
        second_c.env = {"VESKAN_DOS_SECOND_C=1"};
        if (!config.empty())
            second_c.env.push_back("VESKAN_DOS_CONFIG=" + config);
        const std::vector<run_result> results = veskan_rows(dir, rows, second_c);
        const std::string &refused = rows[0].args[0];
        EXPECT_EQ(results[0].status, 255);
        EXPECT_EQ(after_banner(results[0].out),
                  size_line(1500, 3) + "\r\n" + refused + " and VESKAN.ROM are the same file!\r\n");
        EXPECT_SAME_BYTES(read_file(path(rows[0].folder + "/VESKAN.ROM")), image);
        EXPECT_EQ(results[1].status, 0);
        EXPECT_EQ(after_banner(results[1].out), success_transcript(700, 2, reported_sum(want)));
        EXPECT_SAME_BYTES(read_file(path(rows[1].folder + "/VESKAN.ROM")), want);
    }
}

TEST_F(dos_test, CharacterDevicesAreRefusedWithoutWaiting)
{
    DOS_ONLY();
    // Reading CON waits for the keyboard, and DOSBox's NUL delivers zeros forever; a device
    // keeps its name with any extension and in any folder.
    std::vector<table_row> rows;
    for (const std::string name :
         {"CON", "AUX", "PRN", "NUL", "nul", "LPT1", "COM1", "CON.BIN", "C:\\NUL"}) {
        const std::string folder = row_folder(rows.size());
        ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        rows.push_back({folder, {name}, {}});
    }
    const std::vector<run_result> results = veskan_rows(dir, rows);
    for (size_t n = 0; n < rows.size(); ++n) {
        const std::string &name = rows[n].args[0];
        SCOPED_TRACE(name);
        EXPECT_EQ(results[n].status, 255);
        EXPECT_EQ(after_banner(results[n].out), "\r\n" + name + " size query failed!\r\n");
        EXPECT_FALSE(exists(path(rows[n].folder + "/VESKAN.ROM")));
    }
}

// The console redirected into a file of the run, by COMMAND.COM as a user would: the console is
// then dropped, and where it is VESKAN.ROM the image goes through the shell's own handle, so that
// the file and the disk stay whole (fsck.fat checks FreeDOS's after the session). On FreeDOS the
// table runs twice: once more on a kernel that reports DOS 3.31 to programs (VERSION=3.31), as
// MS-DOS's SETVER would, while its file table stays that of DOS 4 and later.
TEST_F(dos_test, ConsoleIntoTheRunsFilesNeverSpoilsThem)
{
    DOS_ONLY();
    REQUIRE_TOOL("nasm");
    const std::string input = pattern_bytes(3000);
    const std::string want = expected_image(input);
    const std::string earlier = pattern_bytes(70000, 2);
    const std::string log = "earlier log\r\n";
    struct row_case {
        const char *what;
        std::vector<std::string> args;
        std::string console;  // @ stands for the row's folder, \Rn
        bool earlier_rom;     // a VESKAN.ROM of 70,000 bytes before the run
        bool read_only_rom;
        int status;
        std::string setup = "";
        bool no_handle_left = false;  // run by a launcher that holds every handle it can open
    };
    std::vector<row_case> cases{
        {"> VESKAN.ROM", {"IN.BIN"}, "> VESKAN.ROM", false, false, 0},
        {"> VESKAN.ROM over an earlier one", {"IN.BIN"}, "> VESKAN.ROM", true, false, 0},
        {">> VESKAN.ROM", {"IN.BIN"}, ">> VESKAN.ROM", false, false, 0},
        {">> VESKAN.ROM over an earlier one", {"IN.BIN"}, ">> VESKAN.ROM", true, false, 0},
        {">> IN.BIN", {"IN.BIN"}, ">> IN.BIN", false, false, 0},
        {">> IN.BIN beside an earlier VESKAN.ROM", {"in.bin"}, ">> IN.BIN", true, false, 0},
        {"no argument >> VESKAN.ROM", {}, ">> VESKAN.ROM", true, false, 255},
        {"a missing input >> VESKAN.ROM", {"MISSING.BIN"}, ">> VESKAN.ROM", true, false, 255},
        {">> IN.BIN, VESKAN.ROM read-only", {"IN.BIN"}, ">> IN.BIN", true, true, 255},
        {"VESKAN.ROM as the input >> VESKAN.ROM", {"VESKAN.ROM"}, ">> VESKAN.ROM", true, false,
         255},
        // A VESKAN.ROM that the run made itself is never the console's file.
        {"> LOG.TXT", {"IN.BIN"}, "> LOG.TXT", false, false, 0},
        {">> LOG.TXT beside an earlier VESKAN.ROM", {"IN.BIN"}, ">> LOG.TXT", true, false, 0},
        // Under DOSBox the two empty files made within one time stamp look alike: the console
        // is dropped, and the image still goes into VESKAN.ROM, never into LOG.TXT.
        {"> LOG.TXT beside an empty VESKAN.ROM just made", {"IN.BIN"}, "> LOG.TXT", false, false,
         0, "rem > VESKAN.ROM"},
        // With no handle left VESKAN.ROM and the input cannot be opened to be compared with the
        // console's file, so the console is dropped, and the run fails without a word.
        {"every handle in use, >> VESKAN.ROM", {"IN.BIN"}, ">> VESKAN.ROM", true, false, 255, "",
         true},
        {"every handle in use, >> IN.BIN", {"IN.BIN"}, ">> IN.BIN", true, false, 255, "", true},
        {"every handle in use, > VESKAN.ROM", {"IN.BIN"}, "> VESKAN.ROM", true, false, 255, "",
         true},
    };
    if (!freedos_build()) {
        // A second mount of the run's folder is another drive letter for the same host files,
        // which DOSBox does not tell apart from another folder's.
        const std::string mount = "mount e " + dir;
        cases.push_back({"> E:\\VESKAN.ROM, E: a second mount of C:", {"IN.BIN"},
                         "> E:@\\VESKAN.ROM", true, false, 0, mount});
        cases.push_back({">> E:\\IN.BIN, E: a second mount of C:", {"IN.BIN"}, ">> E:@\\IN.BIN",
                         true, false, 0, mount});
    }
    std::vector<std::string> configs{""};
    if (freedos_build())
        configs.emplace_back("VERSION=3.31");
    size_t made = 0;
    for (const std::string &config : configs) {
        SCOPED_TRACE(config.empty() ? "as the kernel is" : config);
        std::vector<table_row> rows;
        for (const auto &c : cases) {
            const std::string folder = row_folder(made++);
            ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
            write_file(path(folder + "/IN.BIN"), input);
            write_file(path(folder + "/LOG.TXT"), log);
            if (c.earlier_rom)
                write_file(path(folder + "/VESKAN.ROM"), earlier);
            if (c.read_only_rom) {
                ASSERT_EQ(chmod(path(folder + "/VESKAN.ROM").c_str(), 0444), 0);
            }
            run_options opt = session(c.setup, c.no_handle_left ? "LAUNCH.COM" : "");
            if (c.no_handle_left)
                make_launcher(path(folder), {"-DFILL"});
            opt.env.push_back("VESKAN_DOS_CONSOLE=" + in_row(c.console, folder));
            rows.push_back({folder, c.args, opt});
        }
        run_options kernel;
        if (!config.empty())
            kernel.env = {"VESKAN_DOS_CONFIG=" + config};
        const std::vector<run_result> results = veskan_rows(dir, rows, kernel);
        for (size_t n = 0; n < rows.size(); ++n) {
            const auto &c = cases[n];
            SCOPED_TRACE(c.what);
            const std::string at = path(rows[n].folder) + "/";
            EXPECT_EQ(results[n].status, c.status);
            EXPECT_EQ(results[n].out, "");
            EXPECT_SAME_BYTES(read_file(at + "IN.BIN"), input);
            // The shell empties the file of > before the run.
            const bool emptied = c.status != 0 && c.console == "> VESKAN.ROM";
            EXPECT_SAME_BYTES(read_file(at + "VESKAN.ROM"),
                              c.status == 0 ? want : emptied ? "" : earlier);
            const std::string logged = read_file(at + "LOG.TXT");
            if (c.console.find("LOG.TXT") == std::string::npos) {
                EXPECT_SAME_BYTES(logged, log);
            } else {
                const bool appended = c.console[1] == '>';
                if (appended) {
                    ASSERT_SAME_BYTES(logged.substr(0, log.size()), log);
                }
                const std::string transcript = logged.substr(appended ? log.size() : 0);
                const bool dropped = !freedos_build() && !c.setup.empty() && transcript.empty();
                if (!dropped) {
                    EXPECT_EQ(after_banner(transcript),
                              success_transcript(3000, 6, reported_sum(want)));
                }
            }
        }
    }
}

TEST_F(dos_test, OutputThatCannotBeWrittenIsLeftAsItWas)
{
    DOS_ONLY();
    std::vector<table_row> rows;
    for (const bool directory : {false, true}) {
        const std::string folder = row_folder(rows.size());
        ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        write_file(path(folder + "/in.bin"), pattern_bytes(700));
        const std::string out = path(folder + "/VESKAN.ROM");
        if (directory) {
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        } else {
            write_file(out, "earlier image");
            ASSERT_EQ(chmod(out.c_str(), 0444), 0);
        }
        rows.push_back({folder, {"in.bin"}, {}});
    }
    const std::vector<run_result> results = veskan_rows(dir, rows);
    for (size_t n = 0; n < rows.size(); ++n) {
        const bool directory = n == 1;
        SCOPED_TRACE(directory ? "a directory" : "a read-only file");
        EXPECT_EQ(results[n].status, 255);
        EXPECT_EQ(after_banner(results[n].out),
                  size_line(700, 2) + output_open_failed);
        const std::string out = path(rows[n].folder + "/VESKAN.ROM");
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        if (directory) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(rmdir(out.c_str()), 0) << "the directory is no longer empty";
        } else {
            EXPECT_SAME_BYTES(read_file(out), "earlier image");
            EXPECT_EQ(st.st_mode & 0777, 0444U);
        }
    }
}

TEST_F(dos_test, FullDiskIsAWriteFailure)
{
    DOS_ONLY();
    REQUIRE_TOOL("mformat");
    REQUIRE_TOOL("mcopy");
    // A 360 KB floppy image (362,496 bytes for files, in 1 KiB clusters), filled up to the free
    // space of each row: under DOSBox mounted as E:, whose own folder drives never run full; on
    // FreeDOS in drive B:, writable, and checked by fsck.fat after the session. There it lies
    // beside the run's folder, which the session copies back whole.
    const struct {
        const char *what;
        size_t fill;
        long long size;
    } cases[] = {
        {"full while the blocks are written", 300000, 100000},
        {"full at the last flush, the image within the stream buffer", 360000, 4000},
    };
    const std::string disk = freedos_build() ? dir + ".floppy.img" : path("disk.img");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run_in(dir, {"mformat", "-C", "-f", "360", "-i", disk, "::"}).status, 0);
        write_file(path("fill.bin"), std::string(c.fill, '\0'));
        ASSERT_EQ(run_in(dir, {"mcopy", "-i", disk, "fill.bin", "::FILL.BIN"}).status, 0);
        const std::string input = pattern_bytes(static_cast<size_t>(c.size));
        write_file(path("in.bin"), input);
        run_options opt = session("imgmount e " + disk + " -t floppy\ne:");
        if (freedos_build()) {
            opt = session("B:");
            opt.env.push_back("VESKAN_DOS_FLOPPY_B=" + disk);
            opt.env.push_back("VESKAN_DOS_FLOPPY_B_WRITABLE=1");
        }
        const run_result r = veskan_in(dir, {"C:\\IN.BIN"}, opt);
        EXPECT_EQ(r.status, 255);
        marks_before(r.out, c.size, write_failed);
        // What fitted is the image's start, and not all of it.
        ASSERT_EQ(run_in(dir, {"mcopy", "-o", "-i", disk, "::VESKAN.ROM", "kept.bin"}).status, 0);
        const std::string kept = read_file(path("kept.bin"));
        const std::string image = expected_image(input);
        EXPECT_LT(kept.size(), image.size());
        EXPECT_SAME_BYTES(kept, image.substr(0, kept.size()));
    }
    unlink(disk.c_str());
}

TEST_F(dos_test, BatchFilesSeeFailureAsErrorlevel255)
{
    DOS_ONLY();
    write_file(path("in.bin"), pattern_bytes(700));
    write_file(path("RUN.BAT"), "@echo off\r\n"
                                "D:\\VESKAN.COM missing.bin > NUL\r\n"
                                "if errorlevel 255 goto failed\r\n"
                                "echo made>>LOG.TXT\r\n"
                                "goto second\r\n"
                                ":failed\r\n"
                                "echo failed>>LOG.TXT\r\n"
                                ":second\r\n"
                                "D:\\VESKAN.COM in.bin > NUL\r\n"
                                "if errorlevel 255 goto failed2\r\n"
                                "echo made>>LOG.TXT\r\n"
                                "goto end\r\n"
                                ":failed2\r\n"
                                "echo failed>>LOG.TXT\r\n"
                                ":end\r\n");
    const run_result r = veskan_in(dir, {}, session("", "CALL RUN.BAT"));
    EXPECT_EQ(r.status, 0);
    EXPECT_SAME_BYTES(read_file(path("LOG.TXT")), "failed\r\nmade\r\n");
    EXPECT_EQ(read_file(path("VESKAN.ROM")).size(), 1024U);
}

// Runs D:\VESKAN.COM with its own command tail, as COMMAND.COM would, after what its defines
// ask for: FREE leaves VESKAN only that many paragraphs of memory; CLOSE closes handles 0 and 1;
// FILL opens D:\VESKAN.COM for VESKAN, at its first INT 21h call, until DOS refuses for want of
// handles (DOSBox needs a handle of the launcher's own to start a program, so the launcher
// cannot simply pass on a full table); RAISE (23h, Ctrl+C, or 24h, a critical error) is raised
// at VESKAN's RAISE_AT-th write once VESKAN has its own handler, before DOS carries the write
// out, as DOS itself raises Ctrl+C; with KEY too, the launcher asks instead for Ctrl+C on the
// keyboard with a K on COM1, and waits until the keyboard has a key; with AHEAD as well, it asks
// for the key a first (an A on COM1) and waits for both, and once VESKAN has ended the a must be
// all that is left in the keyboard's buffer. It ends with VESKAN's exit code, 250 if VESKAN could
// not be started, 251 if the critical error handler did not answer "Fail", 252 if the handles
// ran out for another reason than their number, 253 if the keyboard's buffer does not hold the a
// alone afterwards.
const char launcher[] = R"(
%ifdef RAISE
%define HOOK
%endif
%ifdef FILL
%define HOOK
%endif
        org 100h
        mov sp, stack_top
        mov ah, 4Ah
        mov bx, (end - $$ + 100h + 15) / 16
        int 21h
        jc failed
%ifdef FREE
        mov ah, 48h
        mov bx, 0FFFFh
        int 21h
        sub bx, FREE
        mov ah, 48h
        int 21h
        jc failed
%endif
%ifdef CLOSE
        mov ah, 3Eh
        xor bx, bx
        int 21h
        mov ah, 3Eh
        mov bx, 1
        int 21h
%endif
%ifdef RAISE
        mov ax, 3500h + RAISE
        int 21h
        mov [before], bx
        mov [before + 2], es
%endif
%ifdef HOOK
        mov ax, 3521h
        int 21h
        mov [old21], bx
        mov [old21 + 2], es
        mov ax, 2521h
        mov dx, hook21
        int 21h
%endif
        push cs
        pop es
        mov [params + 4], cs
        mov [params + 8], cs
        mov [params + 12], cs
        mov [saved_sp], sp
        mov ax, 4B00h
        mov dx, program
        mov bx, params
        int 21h
        cli
        mov bx, cs
        mov ss, bx
        mov sp, [cs:saved_sp]
        sti
        mov ds, bx
        mov es, bx
        jc failed
%ifdef HOOK
        push ds
        mov ax, 2521h
        lds dx, [old21]
        int 21h
        pop ds
%endif
%ifdef RAISE
        cmp byte [wrong_answer], 0
        jne wrong
%endif
%ifdef FILL
        cmp word [fill_error], 4
        jne unfilled
%endif
%ifdef AHEAD
        push ds
        xor ax, ax
        mov ds, ax
        mov si, [41Ah]
        call keys_held
        mov bl, [si + 400h]
        pop ds
        push ax
empty:
        mov ah, 1
        int 16h
        jz emptied
        xor ah, ah
        int 16h
        jmp empty
emptied:
        pop ax
        cmp ax, 1
        jne lost
        cmp bl, 'a'
        jne lost
%endif
        mov ah, 4Dh
        int 21h
        mov ah, 4Ch
        int 21h
failed:
        mov ax, 4CFAh
        int 21h
wrong:
        mov ax, 4CFBh
        int 21h
unfilled:
        mov ax, 4CFCh
        int 21h
lost:
        mov ax, 4CFDh
        int 21h

; The keys in the BIOS keyboard buffer, in AX, with DS = 0; the buffer's bounds are at 480h and
; 482h.
keys_held:
        mov ax, [41Ch]
        sub ax, [41Ah]
        jns .counted
        add ax, [482h]
        sub ax, [480h]
.counted:
        shr ax, 1
        ret

%ifdef HOOK
hook21:
%ifdef FILL
        ; The call after the launcher's EXEC is VESKAN's first.
        cmp ah, 4Bh
        jne .not_exec
        cmp byte [cs:armed], 0
        jne .chain
        mov byte [cs:armed], 1
        jmp .chain
.not_exec:
        cmp byte [cs:armed], 1
        jne .filled
        mov byte [cs:armed], 2
        push ax
        push dx
        push ds
        push cs
        pop ds
.open:
        mov ax, 3D00h
        mov dx, program
        pushf
        call far [cs:old21]
        jnc .open
        mov [cs:fill_error], ax
        pop ds
        pop dx
        pop ax
.filled:
%endif
%ifdef RAISE
        cmp ah, 40h
        jne .chain
        push ax
        push bx
        push dx
        push es
        xor ax, ax
        mov es, ax
        mov ax, [es:RAISE * 4]
        mov bx, [es:RAISE * 4 + 2]
        cmp ax, [cs:before]
        jne .hooked
        cmp bx, [cs:before + 2]
        je .done
.hooked:
        inc word [cs:writes]
        cmp word [cs:writes], RAISE_AT
        jne .done
%ifdef KEY
        mov dx, 3F8h
%ifdef AHEAD
        mov al, 'A'
        out dx, al
%endif
        mov al, 'K'
        out dx, al
        push ds
        xor ax, ax
        mov ds, ax
        sti
.key:
        call keys_held
%ifdef AHEAD
        cmp ax, 2
%else
        cmp ax, 1
%endif
        jb .key
        pop ds
%else
        mov al, 0
        int RAISE
%endif
%if RAISE == 24h
        cmp al, 3
        je .done
        mov byte [cs:wrong_answer], 1
%endif
.done:
        pop es
        pop dx
        pop bx
        pop ax
%endif
.chain:
        jmp far [cs:old21]
old21:  dd 0
%ifdef RAISE
before: dd 0
writes: dw 0
wrong_answer: db 0
%endif
%ifdef FILL
armed: db 0
fill_error: dw 0
%endif
%endif

program: db "D:\VESKAN.COM", 0
params: dw 0
        dw 80h, 0
        dw 5Ch, 0, 6Ch, 0
saved_sp: dw 0
        align 2
        times 256 db 0
stack_top:
end:
)";

// Assembles the launcher into dir/LAUNCH.COM with the given defines.
void make_launcher(const std::string &dir, const std::vector<std::string> &defines)
{
    write_file(dir + "/launch.asm", launcher);
    std::vector<std::string> argv{"nasm", "-f", "bin", "-o", "LAUNCH.COM", "launch.asm"};
    argv.insert(argv.end(), defines.begin(), defines.end());
    const run_result r = run_in(dir, argv);
    ASSERT_EQ(r.status, 0) << "nasm cannot assemble the launcher";
}

TEST_F(dos_test, TooLittleMemoryIsReportedInOneLine)
{
    DOS_ONLY();
    REQUIRE_TOOL("nasm");
    const std::string input = pattern_bytes(700);
    const std::string want = expected_image(input);
    // VESKAN.COM needs about 46 KiB: its file, its buffers and its stack.
    const struct {
        const char *paragraphs;
        int status;
        std::string transcript;
    } cases[] = {
        {"0x600", 255, "\r\nNot enough memory for VESKAN!\r\n"},
        {"0x1000", 0, ""},
    };
    std::vector<table_row> rows;
    for (const auto &c : cases) {
        const std::string folder = row_folder(rows.size());
        ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        write_file(path(folder + "/in.bin"), input);
        make_launcher(path(folder), {std::string("-DFREE=") + c.paragraphs});
        rows.push_back({folder, {"in.bin"}, session("", "LAUNCH.COM")});
    }
    const std::vector<run_result> results = veskan_rows(dir, rows);
    for (size_t n = 0; n < rows.size(); ++n) {
        const auto &c = cases[n];
        SCOPED_TRACE(c.paragraphs);
        EXPECT_EQ(results[n].status, c.status);
        const std::string out = path(rows[n].folder + "/VESKAN.ROM");
        if (c.status == 0) {
            EXPECT_EQ(after_banner(results[n].out), success_transcript(700, 2, reported_sum(want)));
            EXPECT_SAME_BYTES(read_file(out), want);
        } else {
            EXPECT_EQ(results[n].out, c.transcript);
            EXPECT_FALSE(exists(out));
        }
    }
}

TEST_F(dos_test, ClosedStandardHandlesNeverTakeTheRunsFiles)
{
    DOS_ONLY();
    REQUIRE_TOOL("nasm");
    // Left closed, handle 0 would be the input's and handle 1 VESKAN.ROM's, and the console
    // would be written into the image once it fills its buffer.
    const std::string input = pattern_bytes(1000000);
    write_file(path("in.bin"), input);
    make_launcher(dir, {"-DCLOSE"});
    const run_result r = veskan_in(dir, {"in.bin"}, session("", "LAUNCH.COM"));
    EXPECT_EQ(r.status, 0);
    EXPECT_SAME_BYTES(r.out, "");
    EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), expected_image(input));
    EXPECT_SAME_BYTES(read_file(path("in.bin")), input);
}

TEST_F(dos_test, CtrlCEndsTheRunWithItsMessage)
{
    DOS_ONLY();
    REQUIRE_TOOL("nasm");
    // DOSBox takes no keys in a session without a screen, so Ctrl+C comes from the launcher.
    write_file(path("in.bin"), pattern_bytes(3000000));
    make_launcher(dir, {"-DRAISE=23h", "-DRAISE_AT=20"});
    const run_result r = veskan_in(dir, {"in.bin"}, session("", "LAUNCH.COM"));
    EXPECT_EQ(r.status, 255);
    EXPECT_LT(marks_before(r.out, 3000000, write_failed), 5860U);
}

TEST_F(dos_test, CtrlCOnTheKeyboardEndsTheRunWhateverBreakSays)
{
    FREEDOS_ONLY("Ctrl+C from the keyboard, through QEMU's monitor");
    REQUIRE_TOOL("nasm");
    // With BREAK OFF and the console in a file DOS looks for Ctrl+C only in its character
    // functions, which the block loop calls once a block for that. DOS sees only the first key
    // that waits, so a Ctrl+C behind a key typed ahead is looked for in the BIOS's buffer, and
    // taken out of it alone: the a stays for whatever reads the keyboard next.
    const struct {
        const char *what;
        const char *brk;
        bool ahead;
    } cases[] = {
        {"BREAK ON", "break on", false},
        {"BREAK OFF", "break off", false},
        {"BREAK ON, behind a key typed ahead", "break on", true},
        {"BREAK OFF, behind a key typed ahead", "break off", true},
    };
    std::vector<table_row> rows;
    for (const auto &c : cases) {
        const std::string folder = row_folder(rows.size());
        ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        write_file(path(folder + "/in.bin"), pattern_bytes(1000000));
        std::vector<std::string> defines{"-DRAISE=23h", "-DRAISE_AT=20", "-DKEY"};
        if (c.ahead)
            defines.emplace_back("-DAHEAD");
        make_launcher(path(folder), defines);
        run_options opt = session(c.brk, "LAUNCH.COM");
        opt.env.push_back("VESKAN_DOS_KEYS=1");
        rows.push_back({folder, {"in.bin"}, opt});
    }
    const std::vector<run_result> results = veskan_rows(dir, rows);
    for (size_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE(cases[n].what);
        EXPECT_EQ(results[n].status, 255) << "253: the key typed ahead was not kept alone";
        EXPECT_LT(marks_before(results[n].out, 1000000, write_failed), 1954U);
    }
}

TEST_F(dos_test, WriteProtectedDiskFailsTheRun)
{
    FREEDOS_ONLY("DOSBox writes to a floppy image mounted read-only");
    REQUIRE_TOOL("mformat");
    REQUIRE_TOOL("mcopy");
    REQUIRE_TOOL("mmd");
    // DOS's critical error is answered "Fail", so that the call fails: never an "Abort", which
    // would leave ERRORLEVEL 0. B: holds VESKAN.ROM in \HAS and none in \NEW.
    const std::string disk = path("b.img");
    const std::string input = pattern_bytes(700);
    write_file(path("in.bin"), input);
    write_file(path("rom.bin"), "earlier image");
    ASSERT_EQ(run_in(dir, {"mformat", "-C", "-f", "1440", "-i", disk, "::"}).status, 0);
    ASSERT_EQ(run_in(dir, {"mmd", "-i", disk, "::HAS", "::NEW"}).status, 0);
    ASSERT_EQ(run_in(dir, {"mcopy", "-i", disk, "in.bin", "::HAS/IN.BIN"}).status, 0);
    ASSERT_EQ(run_in(dir, {"mcopy", "-i", disk, "rom.bin", "::HAS/VESKAN.ROM"}).status, 0);
    ASSERT_EQ(run_in(dir, {"mcopy", "-i", disk, "in.bin", "::NEW/IN.BIN"}).status, 0);
    const struct {
        const char *folder;
        std::string message;
    } cases[] = {
        {"HAS", write_failed},
        {"NEW", output_open_failed},
    };
    std::vector<table_row> rows;
    for (const auto &c : cases) {
        const std::string folder = row_folder(rows.size());
        ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        rows.push_back({folder, {"IN.BIN"}, session(std::string("B:\ncd \\") + c.folder)});
    }
    run_options floppy;
    floppy.env = {"VESKAN_DOS_FLOPPY_B=" + disk};
    const std::vector<run_result> results = veskan_rows(dir, rows, floppy);
    for (size_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE(cases[n].folder);
        EXPECT_EQ(results[n].status, 255);
        // Cutting the earlier image to length 0 is the write that fails.
        EXPECT_EQ(after_banner(results[n].out), size_line(700, 2) + cases[n].message);
    }
    ASSERT_EQ(run_in(dir, {"mcopy", "-o", "-i", disk, "::HAS/VESKAN.ROM", "kept.bin"}).status, 0);
    EXPECT_SAME_BYTES(read_file(path("kept.bin")), "earlier image");
}

TEST_F(dos_test, CriticalErrorIsAnsweredWithFail)
{
    DOS_ONLY();
    REQUIRE_TOOL("nasm");
    // DOS then fails the call that met the error, and veskan reports it; here the error is
    // raised beside a write that succeeds, so the run goes on.
    const std::string input = pattern_bytes(100000);
    write_file(path("in.bin"), input);
    make_launcher(dir, {"-DRAISE=24h", "-DRAISE_AT=2"});
    const run_result r = veskan_in(dir, {"in.bin"}, session("", "LAUNCH.COM"));
    EXPECT_EQ(r.status, 0) << "251: the handler did not answer Fail";
    EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), expected_image(input));
}

}  // namespace
