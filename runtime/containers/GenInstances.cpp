// The container unit's own instances: building every member once keeps the
// templates compiling as a whole, for a plain element and for elements with
// their own destructors. Nothing calls them.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "containers/GenArray.h"
#include "containers/GenHash.h"
#include "containers/GenList.h"
#include "containers/GenUId.h"

template class GenArray<int32_t>;
template class GenUIdEntry<int32_t>;
template class GenUId<int32_t>;

namespace gen_instances {

// A 4-byte integer element; its destructor sets it to 0.
struct IntEle {
  int32_t mValue = 0;
  ~IntEle() { mValue = 0; }
};

// A 256-byte fixed text: at most 255 characters of the given text (empty for
// none); its destructor leaves it empty.
struct FixedStr {
  char mText[256];
  explicit FixedStr(const char* text = nullptr) {
    std::snprintf(mText, sizeof(mText), "%s", text != nullptr ? text : "");
  }
  ~FixedStr() { mText[0] = '\0'; }
};

// A text on the heap, owned by the element; its destructor frees it.
struct HeapStr {
  char* mText = nullptr;
  HeapStr() = default;
  explicit HeapStr(const char* text) {
    if (text == nullptr) return;
    std::size_t n = std::strlen(text) + 1;
    mText = new char[n];
    std::memcpy(mText, text, n);
  }
  HeapStr(const HeapStr&) = delete;
  HeapStr& operator=(const HeapStr&) = delete;
  ~HeapStr() {
    delete[] mText;
    mText = nullptr;
  }
};

}  // namespace gen_instances

using gen_instances::FixedStr;
using gen_instances::HeapStr;
using gen_instances::IntEle;

// Hash tables: text and integer keys, value and pointer forms.
template class GenHash<const char*, FixedStr, GenForm::Value>;
template class GenHash<const char*, HeapStr, GenForm::Pointer>;
template class GenHash<int, FixedStr, GenForm::Value>;
template class GenHash<int, HeapStr, GenForm::Pointer>;
template class GenHash<const char*, IntEle, GenForm::Value>;
template class GenHash<const char*, IntEle, GenForm::Pointer>;
template class GenHash<int, IntEle, GenForm::Value>;
template class GenHash<int, IntEle, GenForm::Pointer>;

#define GEN_HASH_POINTER_MEMBERS(K, T)                                                               \
  template int GenHash<K, T, GenForm::Pointer>::mDelete<GenForm::Pointer, 0>(                        \
      K, const GenHash<K, T, GenForm::Pointer>::Item*, int, GenHash<K, T, GenForm::Pointer>::CompareFn); \
  template void GenHash<K, T, GenForm::Pointer>::mClearNodes<GenForm::Pointer, 0>();
GEN_HASH_POINTER_MEMBERS(const char*, HeapStr)
GEN_HASH_POINTER_MEMBERS(int, HeapStr)
GEN_HASH_POINTER_MEMBERS(const char*, IntEle)
GEN_HASH_POINTER_MEMBERS(int, IntEle)
#undef GEN_HASH_POINTER_MEMBERS

// Lists: pointer and value forms of the integer and heap text elements.
template class GenList<IntEle, GenForm::Pointer>;
template class GenList<HeapStr, GenForm::Pointer>;
template class GenList<IntEle, GenForm::Value>;
template class GenList<HeapStr, GenForm::Value>;

#define GEN_LIST_POINTER_MEMBERS(T)                                                        \
  template int GenList<T, GenForm::Pointer>::mRemoveAll<GenForm::Pointer, 0>(T* const*);  \
  template int GenList<T, GenForm::Pointer>::mRemoveAll<GenForm::Pointer, 0>(T*);         \
  template int GenList<T, GenForm::Pointer>::mDeleteAll<GenForm::Pointer, 0>(T* const*);  \
  template int GenList<T, GenForm::Pointer>::mDeleteAll<GenForm::Pointer, 0>(T*);         \
  template int GenList<T, GenForm::Pointer>::mRemoveAt<GenForm::Pointer, 0>(int);         \
  template void GenList<T, GenForm::Pointer>::mClearNodes<GenForm::Pointer, 0>();
GEN_LIST_POINTER_MEMBERS(IntEle)
GEN_LIST_POINTER_MEMBERS(HeapStr)
#undef GEN_LIST_POINTER_MEMBERS

#define GEN_LIST_VALUE_MEMBERS(T)                                                                        \
  template int GenList<T, GenForm::Value>::mInsertSorted<GenForm::Value, 0>(                            \
      const T*, GenList<T, GenForm::Value>::CompareFn);                                                \
  template int GenList<T, GenForm::Value>::mRemoveIf<GenForm::Value, 0>(int, GenList<T, GenForm::Value>::MatchFn); \
  template int GenList<T, GenForm::Value>::mRemoveAllIf<GenForm::Value, 0>(int, GenList<T, GenForm::Value>::MatchFn);
GEN_LIST_VALUE_MEMBERS(IntEle)
GEN_LIST_VALUE_MEMBERS(HeapStr)
#undef GEN_LIST_VALUE_MEMBERS
