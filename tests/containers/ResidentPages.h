// Pages of a mapping that hold memory, as the kernel reports them.
//
// Reading a page that was never written maps the shared zero page, which
// mincore reports as resident too: a test counts before it reads.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::size_t gwPageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Resident pages among those that [p, p + len) touches.
inline std::size_t gwResidentPages(const void* p, std::size_t len) {
  const std::size_t page = gwPageSize();
  uintptr_t begin = reinterpret_cast<uintptr_t>(p) / page * page;
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + len + page - 1) / page * page;
  std::vector<unsigned char> v((end - begin) / page);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, v.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char c : v) n += c & 1u;
  return n;
}
