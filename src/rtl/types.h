// Basic value types of the run-time layer: integer aliases, byte arrays, small enum sets,
// and the object root with its two-phase construction and Free() path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vrn {

using Integer = int32_t;
using Cardinal = uint32_t;
using Int64 = int64_t;
using UInt64 = uint64_t;
using Word = uint16_t;
using Byte = uint8_t;
using LongWord = uint32_t;
using NativeInt = intptr_t;
using NativeUInt = uintptr_t;

using TBytes = std::vector<uint8_t>;

// The octets of a string as bytes, and back: one block copy each (a copy through char iterators
// into uint8_t, or back, goes octet by octet).
inline TBytes BytesOf(std::string_view AText) {
  const auto* first = reinterpret_cast<const uint8_t*>(AText.data());
  return TBytes(first, first + AText.size());
}
inline std::string StringOf(const TBytes& ABytes) {
  return std::string(reinterpret_cast<const char*>(ABytes.data()), ABytes.size());
}
using TDateTime = double;  // days since 1899-12-30, local time unless a routine says UTC

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// A set of values of an unscoped enumeration with at most 64 members.
template <class E>
class TSet {
  static_assert(std::is_enum_v<E>, "TSet holds enumeration values");

 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> values) {
    for (E v : values) FBits |= Bit(v);
  }
  constexpr bool Contains(E v) const { return (FBits & Bit(v)) != 0; }
  constexpr void Include(E v) { FBits |= Bit(v); }
  constexpr void Exclude(E v) { FBits &= ~Bit(v); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr uint64_t Bits() const { return FBits; }
  constexpr TSet operator+(TSet o) const { return FromBits(FBits | o.FBits); }
  constexpr TSet operator-(TSet o) const { return FromBits(FBits & ~o.FBits); }
  constexpr TSet operator*(TSet o) const { return FromBits(FBits & o.FBits); }
  constexpr TSet& operator+=(TSet o) { FBits |= o.FBits; return *this; }
  constexpr TSet& operator-=(TSet o) { FBits &= ~o.FBits; return *this; }
  constexpr bool operator==(const TSet& o) const = default;
  static constexpr TSet FromBits(uint64_t bits) { TSet s; s.FBits = bits; return s; }

 private:
  static constexpr uint64_t Bit(E v) { return uint64_t(1) << static_cast<unsigned>(v); }
  uint64_t FBits = 0;
};

// Root of every class that takes part in two-phase construction or is freed through Free().
// Virtual calls do not reach derived classes from C++ constructors and destructors, so
// construction finishes in AfterConstruction (called by Make) and destruction begins in
// BeforeDestruction (called by Free).
class TObject {
 public:
  TObject() = default;
  virtual ~TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;

  virtual std::string ClassName() const { return "TObject"; }
  virtual void AfterConstruction() {}
  virtual void BeforeDestruction() {}
  // Runs BeforeDestruction, then deletes the object.
  void Free() {
    BeforeDestruction();
    delete this;
  }
};

#define VRN_CLASSNAME(Name) \
  std::string ClassName() const override { return #Name; }

// Constructs T and finishes its construction; a failing AfterConstruction deletes the object.
template <class T, class... Args>
T* Make(Args&&... args) {
  T* obj = new T(std::forward<Args>(args)...);
  try {
    obj->AfterConstruction();
  } catch (...) {
    delete obj;
    throw;
  }
  return obj;
}

struct TFreeDeleter {
  void operator()(TObject* obj) const {
    if (obj) obj->Free();
  }
};

// Sole ownership of a TObject that is released through Free().
template <class T>
using TOwned = std::unique_ptr<T, TFreeDeleter>;

template <class T, class... Args>
TOwned<T> MakeOwned(Args&&... args) {
  return TOwned<T>(Make<T>(std::forward<Args>(args)...));
}

// Shared ownership of a TObject; the last holder releases it through Free().
template <class T, class... Args>
std::shared_ptr<T> MakeShared(Args&&... args) {
  return std::shared_ptr<T>(Make<T>(std::forward<Args>(args)...), TFreeDeleter{});
}

inline void FreeObject(TObject* obj) {
  if (obj) obj->Free();
}

template <class T>
void FreeAndNil(T*& obj) {
  T* tmp = obj;
  obj = nullptr;
  if (tmp) tmp->Free();
}

using TNotifyEvent = std::function<void(TObject* Sender)>;

}  // namespace vrn
