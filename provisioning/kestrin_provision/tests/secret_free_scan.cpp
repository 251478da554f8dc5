// Preloaded into a program under test: every block freed is searched for a
// secret first, and each block that still holds it is reported, so a copy
// freed without being wiped shows up. The secret (hex) comes from
// SECRET_SCAN_HEX, reports go to the file SECRET_SCAN_OUT. Works beside the
// sanitizer runtime (whose operator delete does not go through free).
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

using FreeFn = void (*)(void*);
using DeleteFn = void (*)(void*);
using SizedDeleteFn = void (*)(void*, std::size_t);
using UsableFn = std::size_t (*)(void*);

FreeFn real_free;
DeleteFn real_delete, real_delete_array;
SizedDeleteFn real_sized_delete, real_sized_delete_array;
UsableFn real_usable;
unsigned char secret[64];
std::size_t secret_len;
int out_fd = -1;

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

__attribute__((constructor)) void Init() {
  real_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  real_delete = reinterpret_cast<DeleteFn>(dlsym(RTLD_NEXT, "_ZdlPv"));
  real_delete_array = reinterpret_cast<DeleteFn>(dlsym(RTLD_NEXT, "_ZdaPv"));
  real_sized_delete = reinterpret_cast<SizedDeleteFn>(dlsym(RTLD_NEXT, "_ZdlPvm"));
  real_sized_delete_array = reinterpret_cast<SizedDeleteFn>(dlsym(RTLD_NEXT, "_ZdaPvm"));
  real_usable = reinterpret_cast<UsableFn>(dlsym(RTLD_NEXT, "malloc_usable_size"));
  const char* hex = std::getenv("SECRET_SCAN_HEX");
  const char* out = std::getenv("SECRET_SCAN_OUT");
  if (!hex || !out) return;
  std::size_t n = std::strlen(hex) / 2;
  if (n == 0 || n > sizeof secret) return;
  for (std::size_t i = 0; i < n; ++i) {
    int hi = Nibble(hex[2 * i]), lo = Nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    secret[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  out_fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out_fd >= 0) secret_len = n;
}

void Scan(void* p) {
  if (!p || secret_len == 0 || !real_usable) return;
  std::size_t size = real_usable(p);
  if (size < secret_len || !memmem(p, size, secret, secret_len)) return;
  char line[64];
  int len = std::snprintf(line, sizeof line, "unwiped block of %zu bytes\n", size);
  if (len > 0) (void)!::write(out_fd, line, static_cast<std::size_t>(len));
  // Where it was freed, as "  <module> <offset>" lines, for the test to
  // tell the program's own copies from those of the simulated services.
  void* frames[32];
  int n = backtrace(frames, 32);
  for (int i = 1; i < n; ++i) {
    Dl_info info;
    if (!dladdr(frames[i], &info) || !info.dli_fname) continue;
    uintptr_t offset = reinterpret_cast<uintptr_t>(frames[i]) - 1 - reinterpret_cast<uintptr_t>(info.dli_fbase);
    std::string_view name(info.dli_fname);
    char tail[32];
    int tlen = std::snprintf(tail, sizeof tail, " %#lx\n", static_cast<unsigned long>(offset));
    (void)!::write(out_fd, "  ", 2);
    (void)!::write(out_fd, name.data(), name.size());
    if (tlen > 0) (void)!::write(out_fd, tail, static_cast<std::size_t>(tlen));
  }
}

// One report per block: the deletes forward to ones that call free.
__attribute__((tls_model("initial-exec"))) thread_local int depth;

struct Outer {
  explicit Outer(void* p) {
    if (depth++ == 0) Scan(p);
  }
  ~Outer() { --depth; }
};

}  // namespace

extern "C" void free(void* p) {
  Outer scan(p);
  if (real_free) real_free(p);
}

void operator delete(void* p) noexcept {
  Outer scan(p);
  real_delete ? real_delete(p) : free(p);
}
void operator delete[](void* p) noexcept {
  Outer scan(p);
  real_delete_array ? real_delete_array(p) : free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  Outer scan(p);
  real_sized_delete ? real_sized_delete(p, n) : free(p);
}
void operator delete[](void* p, std::size_t n) noexcept {
  Outer scan(p);
  real_sized_delete_array ? real_sized_delete_array(p, n) : free(p);
}
