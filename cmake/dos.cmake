# Builds VESKAN.COM, veskan for DOS, with Debian's clang, lld and llvm (llvm-objcopy):
#   cmake -S . -B build/dos -DCMAKE_TOOLCHAIN_FILE=cmake/dos.cmake
#   cmake --build build/dos
# clang's -m16 makes 32-bit code with operand and address prefixes for one flat real-mode
# segment; the runtime it links with is in src/dos/ (see its README.md).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(VESKAN_DOS ON)

set(CMAKE_CXX_COMPILER clang++)
# There is no C library to link CMake's test programs with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Debian's clang makes position-independent code (which needs a GOT) and, with -m16, i686 code
# (CMOV) by default. The shared source's <cstdio> and friends are the runtime's own headers.
set(CMAKE_CXX_FLAGS_INIT "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic \
-fno-stack-protector -fno-threadsafe-statics -fno-use-cxa-atexit -fno-asynchronous-unwind-tables \
-mno-sse -mno-mmx -msoft-float -ffunction-sections -fdata-sections \
-nostdinc++ -nostdlibinc -isystem ${CMAKE_CURRENT_LIST_DIR}/../src/dos/include")

find_program(VESKAN_LLD ld.lld REQUIRED)
find_program(VESKAN_OBJCOPY llvm-objcopy REQUIRED)
set(CMAKE_CXX_LINK_EXECUTABLE
    "${VESKAN_LLD} -m elf_i386 -nostdlib --gc-sections <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> -o <TARGET>")
