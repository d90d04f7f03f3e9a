// The <cstring> functions that veskan and the runtime call, and that clang calls on its own for
// block copies and fills even when freestanding. The string instructions keep them small; with
// 16-bit addresses they count in CX and walk DI and SI, which always suffices in one segment.
#include <cstring>

void *memset(void *dst, int byte, size_t n)
{
    void *d = dst;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(byte) : "memory");
    return dst;
}

void *memcpy(void *dst, const void *src, size_t n)
{
    void *d = dst;
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const auto *p = static_cast<const unsigned char *>(a);
    const auto *q = static_cast<const unsigned char *>(b);
    for (; n > 0; --n, ++p, ++q) {
        if (*p != *q)
            return *p - *q;
    }
    return 0;
}

size_t strlen(const char *s)
{
    const char *end = s;
    while (*end != '\0')
        ++end;
    return static_cast<size_t>(end - s);
}
