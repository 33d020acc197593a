// The container unit's own instances (a 4-byte integer element): building
// every member once keeps the templates compiling as a whole.
#include <cstdint>

#include "containers/GenArray.h"
#include "containers/GenUId.h"

template class GenArray<int32_t>;
template class GenUIdEntry<int32_t>;
template class GenUId<int32_t>;
