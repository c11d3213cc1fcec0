// Wire-format helpers shared by every generated schema package.
//
// The generated code of a message names its fields, numbers and keys; the byte-level work lives
// here, once: varint sizing and writing (the encoders write backwards, from the end of a buffer
// that Size has measured), and a bounds-checked Reader over one message's bytes for the decoders.
//
// What a decoder allocates it first asks of the room set on its thread, if any (runtime/room.h):
// every record, string, bytes and list growth below and in the generated code is asked for here,
// and a refusal is the decode's error ErrNoRoom. A Reader looks the room up once, as it is made;
// with none set it asks nothing and takes the plain paths, a packed run's loop among them. Lists
// grow by doubling: under a room by one growth for every list a decoder fills (Reserve), on a
// plain path as push_back grows them; while a room is set, a list of strings or records whose
// elements follow one another under one key grows once, to hold the whole run, so that it holds no
// spare room and never its old buffer beside the new. The run is counted from the encoding, a
// length prefix at a time, once its first element has been read whole: an element that fails
// reserves nothing for those after it. A value that replaces another (a oneof member, a map key
// given again) gives back what the old one was counted; of a record that a map holds as a value,
// only the record's own block.
//
// Positions are 64-bit. A length prefix must stay below 2^31 and a field must end at or before
// position 2^31 - 1, else the package's ErrNegativeLength; a field that runs past the buffer gives
// ErrUnexpectedEnd. Each package passes its own three error values (Errors), so a decoder reports
// the values of the package whose message it decodes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/message.h"
#include "runtime/room.h"

namespace ovrt {

// The process-wide end-of-input error, text "unexpected EOF".
extern const Error ErrUnexpectedEnd;
// MarshalTo / MarshalToSizedBuffer given a buffer shorter than the encoding; nothing is written.
extern const Error ErrShortBuffer;

namespace wire {

// A package's own decoder error values.
struct Errors {
  const Error* negative_length;       // "proto: negative length found during unmarshaling"
  const Error* integer_overflow;      // "proto: integer overflow"
  const Error* unexpected_end_group;  // "proto: unexpected end of group"
};

// A package's skip routine: the byte count of the undeclared field that `data` starts with.
using SkipFn = Result<int64_t> (*)(std::span<const uint8_t> data);

inline constexpr int64_t kMaxPos = 0x7fffffff;

// ---- sizes --------------------------------------------------------------------------------------

// Bytes of the varint of x: (bit length of (x | 1) + 6) / 7.
inline int SizeVarint(uint64_t x) { return (std::bit_width(x | 1) + 6) / 7; }
// An int32 or enum value, sign-extended to 64 bits first (negative values take 10 bytes).
inline int SizeVarint32(int32_t x) { return SizeVarint(static_cast<uint64_t>(static_cast<int64_t>(x))); }
// A length-delimited payload of n bytes, without its key.
inline int64_t SizeDelimited(int64_t n) { return SizeVarint(static_cast<uint64_t>(n)) + n; }

template <class T>
int64_t SizePackedVarints(const std::vector<T>& v) {
  int64_t n = 0;
  for (T x : v) {
    if constexpr (sizeof(T) == 4 && std::is_signed_v<T>) {
      n += SizeVarint32(x);
    } else if constexpr (std::is_enum_v<T>) {
      n += SizeVarint32(static_cast<int32_t>(x));
    } else {
      n += SizeVarint(static_cast<uint64_t>(x));
    }
  }
  return n;
}

// ---- backward writing ---------------------------------------------------------------------------
// Each writer puts its bytes so that they end at position p of b and gives the new (lower) p.

inline int64_t PutVarint(uint8_t* b, int64_t p, uint64_t v) {
  p -= SizeVarint(v);
  int64_t i = p;
  while (v >= 0x80) {
    b[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  b[i] = static_cast<uint8_t>(v);
  return p;
}
inline int64_t PutVarint32(uint8_t* b, int64_t p, int32_t v) {
  return PutVarint(b, p, static_cast<uint64_t>(static_cast<int64_t>(v)));
}
inline int64_t PutKey1(uint8_t* b, int64_t p, uint8_t k) {
  b[--p] = k;
  return p;
}
inline int64_t PutKey2(uint8_t* b, int64_t p, uint8_t k0, uint8_t k1) {
  b[--p] = k1;
  b[--p] = k0;
  return p;
}
inline int64_t PutFixed64(uint8_t* b, int64_t p, uint64_t v) {
  p -= 8;
  for (int i = 0; i < 8; i++) b[p + i] = static_cast<uint8_t>(v >> (8 * i));
  return p;
}
inline int64_t PutDouble(uint8_t* b, int64_t p, double v) { return PutFixed64(b, p, std::bit_cast<uint64_t>(v)); }
inline int64_t PutRaw(uint8_t* b, int64_t p, const void* data, size_t n) {
  p -= static_cast<int64_t>(n);
  if (n != 0) std::memcpy(b + p, data, n);
  return p;
}
// Payload bytes and their length prefix.
inline int64_t PutDelimited(uint8_t* b, int64_t p, const void* data, size_t n) {
  p = PutRaw(b, p, data, n);
  return PutVarint(b, p, n);
}

template <class T>
int64_t PutPackedVarints(uint8_t* b, int64_t p, const std::vector<T>& v) {
  for (size_t i = v.size(); i-- > 0;) {
    if constexpr (std::is_enum_v<T>) {
      p = PutVarint32(b, p, static_cast<int32_t>(v[i]));
    } else if constexpr (sizeof(T) == 4 && std::is_signed_v<T>) {
      p = PutVarint32(b, p, v[i]);
    } else {
      p = PutVarint(b, p, static_cast<uint64_t>(v[i]));
    }
  }
  return p;
}
inline int64_t PutPackedBools(uint8_t* b, int64_t p, const std::vector<bool>& v) {
  for (size_t i = v.size(); i-- > 0;) b[--p] = v[i] ? 1 : 0;
  return p;
}
inline int64_t PutPackedDoubles(uint8_t* b, int64_t p, const std::vector<double>& v) {
  for (size_t i = v.size(); i-- > 0;) p = PutDouble(b, p, v[i]);
  return p;
}

// Public encoding entry points of a record type M with Size() and WriteBackward(b, p).
template <class M>
Result<Bytes> MarshalOf(const M& m) {
  int64_t n = m.Size();
  Bytes out(static_cast<size_t>(n));
  m.WriteBackward(out.data(), n);
  return {std::move(out), nullptr};
}
template <class M>
Result<int64_t> MarshalToOf(const M& m, std::span<uint8_t> buf) {
  int64_t n = m.Size();
  if (static_cast<int64_t>(buf.size()) < n) return {0, ErrShortBuffer};
  m.WriteBackward(buf.data(), n);
  return {n, nullptr};
}
template <class M>
Result<int64_t> MarshalToSizedBufferOf(const M& m, std::span<uint8_t> buf) {
  int64_t n = m.Size();
  int64_t end = static_cast<int64_t>(buf.size());
  if (end < n) return {0, ErrShortBuffer};
  m.WriteBackward(buf.data(), end);
  return {n, nullptr};
}

// XXX_Marshal: the record's encoding appended to `b` (the same bytes with or without the
// deterministic flag, since maps are held in key order).
template <class M>
Result<Bytes> XXXMarshalOf(const M& m, Bytes b) {
  int64_t n = m.Size();
  size_t at = b.size();
  b.resize(at + static_cast<size_t>(n));
  m.WriteBackward(b.data() + at, n);
  return {std::move(b), nullptr};
}

// ---- the skip routine ---------------------------------------------------------------------------

// The byte count of the undeclared field at the start of `data` (groups skipped whole), with the
// package's error values. The advances of fixed-width and length-delimited fields are not bounded
// here; the caller tests the count against its own end.
Result<int64_t> Skip(std::span<const uint8_t> data, const Errors& errs);

// ---- decoding -----------------------------------------------------------------------------------

// ---- what decoding takes ------------------------------------------------------------------------

// Asks the room (null: none is kept) for `bytes` before they are taken.
inline Error Take(Room* room, size_t bytes) {
  if (room != nullptr && !room->Take(bytes)) [[unlikely]] return ErrNoRoom;
  return nullptr;
}
template <class T>
Error TakeRecord() {
  Room* room = Room::Current();
  return room != nullptr ? Take(room, RecordBlock<T>()) : nullptr;
}

// The bytes of an element of a std::vector<T> as its buffer holds it; 0 for bool, whose elements
// are bits.
template <class T>
inline constexpr size_t kElementBytes = std::is_same_v<T, bool> ? 0 : sizeof(T);

// The block of a list's buffer for `capacity` elements of `elementBytes` each (0: bits, packed in
// 64-bit words).
inline size_t ListBlockOf(size_t elementBytes, size_t capacity) {
  return AllocatorBlock(elementBytes == 0 ? (capacity + 63) / 64 * 8 : capacity * elementBytes);
}
template <class T>
size_t ListBlock(size_t capacity) {
  return ListBlockOf(kElementBytes<T>, capacity);
}

// A list's typed growth, for the counted paths below that know only its element size: reserves
// room for n elements in the std::vector<T> at `list` and gives the capacity it has then.
using GrowFn = size_t (*)(void* list, size_t n);
template <class T>
size_t GrowList(void* list, size_t n) {
  auto& v = *static_cast<std::vector<T>*>(list);
  v.reserve(n);
  return v.capacity();
}

// Reserve under a room, for every list alike: takes the block for n elements, has `grow` make the
// list hold them, settles what it really took, and gives back the old buffer's block. `capacity`,
// the list's, becomes what it is after.
Error ReserveCounted(Room& room, void* list, size_t elementBytes, size_t& capacity, size_t n, GrowFn grow);

// Makes `v` hold at least `n` elements (n > its capacity): the old buffer and the new are both
// held while it grows, and the old one goes after.
template <class T>
Error Reserve(Room* room, std::vector<T>& v, size_t n) {
  if (room == nullptr) {
    v.reserve(n);
    return nullptr;
  }
  size_t capacity = v.capacity();
  return ReserveCounted(*room, &v, kElementBytes<T>, capacity, n, &GrowList<T>);
}
// Room for one more element: a full list doubles.
template <class T>
Error RoomForOne(Room* room, std::vector<T>& v) {
  if (v.size() < v.capacity()) [[likely]] return nullptr;
  return Reserve(room, v, std::max<size_t>(1, 2 * v.capacity()));
}

// A list that a reader keeps only while it runs (a stack, the names of the open objects, what it
// hands back for a moment): it grows as a decoded list does (Reserve, RoomForOne), and gives its
// buffer's block back to the room when it goes. Null for the room: nothing is asked or counted.
template <class T>
class Held {
 public:
  explicit Held(Room* room) : room_(room) {}
  ~Held() {
    if (room_ != nullptr) room_->Give(ListBlock<T>(v_.capacity()));
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Room for n elements in all.
  Error Reserve(size_t n) {
    if (n <= v_.capacity()) return nullptr;
    if (n > v_.max_size()) return ErrNoRoom;
    return wire::Reserve(room_, v_, n);
  }
  Error Push(const T& x) {
    if (v_.size() == v_.capacity()) [[unlikely]] {
      if (Error err = RoomForOne(room_, v_)) return err;
    }
    v_.push_back(x);
    return nullptr;
  }
  // The buffer becomes the caller's, still counted as held (the caller gives it back).
  void Keep(std::vector<T>* out) {
    out->swap(v_);
    std::vector<T>().swap(v_);
  }
  void Pop() { v_.pop_back(); }
  void Truncate(size_t n) { v_.resize(n); }
  void Clear() { v_.clear(); }
  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.size(); }
  T& back() { return v_.back(); }
  const T& back() const { return v_.back(); }
  T& operator[](size_t i) { return v_[i]; }
  const T& operator[](size_t i) const { return v_[i]; }
  std::vector<T>& v() { return v_; }
  const std::vector<T>& v() const { return v_; }

 private:
  Room* room_;
  std::vector<T> v_;
};

// Assigns n bytes at p to a string: a string that must grow takes at most twice its capacity or
// n, whichever is more, and its old buffer goes.
Error AssignString(Room* room, std::string& s, const uint8_t* p, size_t n);

// The block a string's buffer takes (0 while its bytes fit inside the string).
size_t StringBlock(const std::string& s);
// What a decoded value was counted, beside the record or node holding it: a string's or bytes'
// buffer (the list block of its capacity); nothing for a scalar.
template <class V>
size_t ValueBlock(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return StringBlock(v);
  } else if constexpr (std::is_same_v<V, std::optional<ovrt::Bytes>>) {
    return v ? ListBlock<uint8_t>(v->capacity()) : 0;
  } else {
    return 0;
  }
}

enum class VarintStatus : uint8_t { kOk, kTruncated, kOverflow };

// The varint decoder every reader of the wire format uses. Reads the varint at b[pos] that must
// end before `limit`, of at most ten bytes (bits past the 64th are dropped), and moves pos past the
// bytes it read. On failure v still gets the bits read so far: decoders store them in the field,
// as a partly read value stays in the record. The limit is applied once, to the count of bytes the
// loop may look at, so the loop itself tests only the continuation bit.
inline VarintStatus ReadVarint(const uint8_t* b, int64_t& pos, int64_t limit, uint64_t& v) {
  const int64_t n = std::clamp<int64_t>(limit - pos, 0, 10);
  const uint8_t* p = b + pos;
  uint64_t x = 0;
  for (int64_t i = 0; i < n; i++) {
    x |= static_cast<uint64_t>(p[i] & 0x7f) << (7 * i);
    if (p[i] < 0x80) {
      pos += i + 1;
      v = x;
      return VarintStatus::kOk;
    }
  }
  pos += n;
  v = x;
  return n == 10 ? VarintStatus::kOverflow : VarintStatus::kTruncated;
}

// The error of a failed ReadVarint, with the package's own overflow value.
Error VarintError(VarintStatus status, const Errors& errs);

Error WrongWireType(int wire_type, const char* field);

// How the generic merge (Message::XXX_Merge) decodes the encoding of its source into its
// destination: while a MergeMode lives on a thread, a record member of a oneof that the record
// being decoded into already holds merges the member's bytes into that record, field by field, as
// stock's merge does. Without one, decoding replaces it with a new record.
class MergeMode {
 public:
  MergeMode();
  ~MergeMode();
  MergeMode(const MergeMode&) = delete;
  MergeMode& operator=(const MergeMode&) = delete;
  static bool On();

 private:
  bool outer_;
};

// A list field, std::optional<std::vector<T>>: its vector (null while absent), size and capacity.
struct ListState {
  void* vector;
  size_t size;
  size_t capacity;
};
// The state of the list field at `list`, made present first when `make` is set.
using ListStateFn = ListState (*)(void* list, bool make);
template <class T>
ListState ListStateOf(void* list, bool make) {
  auto& l = *static_cast<std::optional<std::vector<T>>*>(list);
  if (!l && make) l.emplace();
  if (!l) return {nullptr, 0, 0};
  return {&*l, l->size(), l->capacity()};
}

// A repeated record field, std::optional<std::vector<std::shared_ptr<M>>>, as the counted path of
// its elements sees it (Reader::AppendCountedRecord): the record's size, and the few steps that
// need M. Under a room an element decodes through the record's virtual Unmarshal.
struct RecordListOps {
  size_t recordBytes;  // sizeof(M)
  // Makes the list present and, where `e` is given, a new record in it (not on the list yet).
  ListState (*start)(void* list, std::shared_ptr<ovrt::Message>* e);
  GrowFn grow;                                                     // GrowList, on the vector
  void (*push)(void* vector, std::shared_ptr<ovrt::Message>&& e);  // appends e (room held for it)
};
template <class M>
inline constexpr RecordListOps kRecordList = {
    sizeof(M),
    [](void* list, std::shared_ptr<ovrt::Message>* e) {
      if (e != nullptr) *e = std::make_shared<M>();
      return ListStateOf<std::shared_ptr<M>>(list, true);
    },
    &GrowList<std::shared_ptr<M>>,
    [](void* vector, std::shared_ptr<ovrt::Message>&& e) {
      static_cast<std::vector<std::shared_ptr<M>>*>(vector)->push_back(std::static_pointer_cast<M>(std::move(e)));
    },
};

// A repeated varint field of 4- or 8-byte elements (int32, int64, uint32, uint64, enums) as the
// counted path of its packed runs sees it (Reader::PackedVarintsCounted): the run time decodes the
// values, the list takes them a batch at a time, each value cut to the element as the field's own
// conversion does (the low bits; an enum through int32).
struct VarintListOps {
  size_t elementBytes;                                                   // sizeof(T)
  ListStateFn state;                                                     // ListStateOf
  GrowFn grow;                                                           // GrowList
  void (*append)(void* vector, const uint64_t* values, size_t n);        // room held for them
};
template <class T>
inline constexpr VarintListOps kVarintList = {
    sizeof(T),
    &ListStateOf<T>,
    &GrowList<T>,
    [](void* vector, const uint64_t* values, size_t n) {
      auto& v = *static_cast<std::vector<T>*>(vector);
      if constexpr (std::is_enum_v<T>) {
        for (size_t i = 0; i < n; i++) v.push_back(static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(values[i]))));
      } else {
        v.insert(v.end(), values, values + n);  // each value converted to T: its low bits
      }
    },
};

class Reader {
 public:
  Reader(std::span<const uint8_t> data, const Errors& errs)
      : b_(data.data()), len_(static_cast<int64_t>(data.size())), errs_(&errs), room_(Room::Current()) {}

  bool More() const { return pos_ < len_; }
  int64_t Pos() const { return pos_; }
  const Errors& errs() const { return *errs_; }

  // Reads a varint of at most ten bytes into v; on failure v holds the bits read so far. A
  // one-byte varint is read in line, a longer one by one shared routine (a field's value or key:
  // the packed runs, where long varints are common, read theirs in line).
  Error Varint(uint64_t& v) {
    if (pos_ < len_ && b_[pos_] < 0x80) [[likely]] {
      v = b_[pos_++];
      return nullptr;
    }
    return LongVarint(v);
  }

  // Reads a field key: the end-group text for wire type 4, the illegal-tag text for a field
  // number of 0 or below (`message` is the schema's short message name).
  Error Tag(const char* message, int32_t* num, int* wire_type) {
    keyAt_ = pos_;
    uint64_t key = 0;
    if (Error err = Varint(key)) return err;
    *wire_type = static_cast<int>(key & 7);
    *num = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (*wire_type == 4 || *num <= 0) return BadTag(message, *num, *wire_type);
    return nullptr;
  }

  // Reads a length prefix and gives the end position of the field it announces.
  Error Length(int64_t* end) { return LengthWithin(end, len_); }

  Error Fixed64(uint64_t& v) {
    if (len_ - pos_ < 8) return ErrUnexpectedEnd;
    uint64_t x = 0;
    for (int i = 0; i < 8; i++) x |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += 8;
    v = x;
    return nullptr;
  }
  Error Double(double& v) {
    uint64_t x = 0;
    if (Error err = Fixed64(x)) return err;
    v = std::bit_cast<double>(x);
    return nullptr;
  }
  Error String(std::string& s) {
    int64_t end;
    if (Error err = Length(&end)) return err;
    if (Error err = Assign(s, b_ + pos_, static_cast<size_t>(end - pos_))) return err;
    pos_ = end;
    return nullptr;
  }
  // An element of a repeated string field, made in place in the list (its buffer holds its bytes
  // and no more). Without a room the list grows as push_back grows it, by doubling; under one, out
  // of line, a full list grows for the run that the element begins (AppendCountedString).
  Error AppendString(std::optional<std::vector<std::string>>& list) {
    if (room_ != nullptr) [[unlikely]] return AppendCountedString(list);
    int64_t end;
    if (Error err = Length(&end)) return err;
    if (!list) list.emplace();
    list->emplace_back(reinterpret_cast<const char*>(b_ + pos_), static_cast<size_t>(end - pos_));
    pos_ = end;
    return nullptr;
  }
  // A bytes field: present (possibly empty) once read; the record's own storage is reused.
  Error Bytes(std::optional<ovrt::Bytes>& out) {
    int64_t end;
    if (Error err = Length(&end)) return err;
    if (!out) out.emplace();
    const size_t n = static_cast<size_t>(end - pos_);
    if (n > out->capacity()) {
      if (Room* room = this->room()) {
        out->clear();
        if (Error err = Reserve(room, *out, n)) return err;
      }
    }
    out->assign(b_ + pos_, b_ + end);
    pos_ = end;
    return nullptr;
  }
  // A nested message: its own Unmarshal decodes exactly the bytes that the length covers.
  template <class M>
  Error Message(M& m) {
    int64_t end;
    if (Error err = Length(&end)) return err;
    Error err = m.Unmarshal(std::span<const uint8_t>(b_ + pos_, static_cast<size_t>(end - pos_)));
    pos_ = end;
    return err;
  }
  // A singular message field: its length is accepted first; then the held record (made when
  // null) decodes the field's bytes, so that occurrences merge.
  template <class M>
  Error SingularMessage(std::shared_ptr<M>& p) {
    int64_t end;
    if (Error err = Length(&end)) return err;
    if (!p) {
      if (Error err = Take(room(), RecordBlock<M>())) return err;
      p = std::make_shared<M>();
    }
    Error err = p->Unmarshal(std::span<const uint8_t>(b_ + pos_, static_cast<size_t>(end - pos_)));
    pos_ = end;
    return err;
  }
  // A message member of a oneof whose value `slot` holds; W is the member's wrapper, holding the
  // record in `held`. The member decodes into a new record, whose new wrapper replaces whatever
  // the oneof held (the same member too) once the record decoded whole: a failed decode leaves the
  // oneof as it was. Only the generic merge (a MergeMode on this thread) merges another occurrence
  // of the member that is set into its record instead (out of line, a rare path). Under a room the
  // wrapper keeps what the room was counted for it and its record (XXX_held), and a value it
  // replaces gives its own back.
  template <class I, class W, class M>
  Error OneofMessage(std::shared_ptr<I>& slot, std::shared_ptr<M> W::*held) {
    if (slot && slot->FieldNumber() == W::kNumber) [[unlikely]] {
      if (ovrt::Message* set = (static_cast<const W&>(*slot).*held).get(); set && MergeMode::On()) {
        return MergeInto(*set, *slot);
      }
    }
    Room* const room = this->room();
    const size_t before = room != nullptr ? room->Held() : 0;
    if (Error err = Take(room, RecordBlock<M>())) return err;
    auto v = std::make_shared<M>();
    if (Error err = Message(*v)) return err;
    if (Error err = Take(room, RecordBlock<W>())) return err;
    auto w = std::make_shared<W>(std::move(v));
    if (room != nullptr) {
      w->XXX_held = room->Held() > before ? room->Held() - before : 0;
      GiveBack(room, slot);
    }
    slot = std::move(w);
    return nullptr;
  }
  // A value member of a oneof, read into `v`: a new wrapper W holding it replaces what the oneof
  // held.
  template <class W, class I, class V>
  Error OneofValue(std::shared_ptr<I>& slot, V&& v) {
    Room* const room = this->room();
    if (room == nullptr) [[likely]] {
      slot = std::make_shared<W>(std::forward<V>(v));
      return nullptr;
    }
    const size_t block = RecordBlock<W>();
    if (!room->Take(block)) return ErrNoRoom;
    const size_t counted = block + ValueBlock<std::remove_cvref_t<V>>(v);
    auto w = std::make_shared<W>(std::forward<V>(v));
    w->XXX_held = counted;
    GiveBack(room, slot);
    slot = std::move(w);
    return nullptr;
  }
  // An element of a repeated message field: appended once its length is accepted, then decoded
  // (a failed element stays on the list). Under a room the element is decoded first: a full list
  // then grows for the run that the element begins (GrowForRun), or, when the element failed, by
  // that element alone.
  template <class M>
  Error AppendMessage(std::optional<std::vector<std::shared_ptr<M>>>& list) {
    if (room_ != nullptr) [[unlikely]] return AppendCountedRecord(&list, kRecordList<M>);
    int64_t end;
    if (Error err = Length(&end)) return err;
    if (!list) list.emplace();
    std::shared_ptr<M>& e = list->emplace_back(std::make_shared<M>());
    Error err = e->Unmarshal(std::span<const uint8_t>(b_ + pos_, static_cast<size_t>(end - pos_)));
    pos_ = end;
    return err;
  }
  // An undeclared field that started at `start`: skipped with the package's routine and dropped.
  Error SkipField(int64_t start, SkipFn skip) { return SkipWithin(start, len_, skip); }
  // The raw bytes of the field that started at `start`, after skipping it (unrecognised fields).
  Error KeepField(int64_t start, SkipFn skip, std::optional<ovrt::Bytes>& keep) {
    if (Error err = SkipField(start, skip)) return err;
    if (!keep) keep.emplace();
    const size_t n = static_cast<size_t>(pos_ - start);
    if (keep->size() + n > keep->capacity()) {
      if (Error err = Reserve(room(), *keep, std::max(2 * keep->size(), keep->size() + n))) return err;
    }
    keep->insert(keep->end(), b_ + start, b_ + pos_);
    return nullptr;
  }

  // Repeated scalar fields: one element (wire type 0 or 1) or a packed run (wire type 2).
  template <class T>
  Error VarintElement(std::optional<std::vector<T>>& list) {
    uint64_t v;
    if (Error err = Varint(v)) return err;
    return Append(room(), list, v);
  }
  // `reserve`: reserve one element per byte below 0x80 when the list is empty (int64 columns).
  // Under a room the run is read out of line, for every element type alike (PackedVarintsCounted).
  template <class T>
  Error PackedVarints(std::optional<std::vector<T>>& list, bool reserve) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    if (room_ != nullptr) [[unlikely]] return PackedVarintsCounted(&list, kVarintList<T>, reserve);
    int64_t end;
    if (Error err = Length(&end)) return err;
    if (reserve && end > pos_ && (!list || list->empty())) {
      if (const size_t count = RunCount(end)) {
        if (!list) list.emplace();
        if (count > list->capacity()) list->reserve(count);
      }
    }
    while (pos_ < end) {
      uint64_t v;
      if (Error err = VarintWithin(v, end)) return err;
      Append(list, v);
    }
    return nullptr;
  }
  Error BoolElement(std::optional<std::vector<bool>>& list) {
    uint64_t v;
    if (Error err = Varint(v)) return err;
    if (!list) list.emplace();
    if (Error err = RoomForOne(room(), *list)) return err;
    list->push_back(v != 0);
    return nullptr;
  }
  Error PackedBools(std::optional<std::vector<bool>>& list) {
    int64_t end;
    if (Error err = Length(&end)) return err;
    Room* const room = this->room();
    if (end > pos_ && (!list || list->empty())) {
      if (!list) list.emplace();
      if (static_cast<size_t>(end - pos_) > list->capacity()) {
        if (Error err = Reserve(room, *list, static_cast<size_t>(end - pos_))) return err;
      }
    }
    auto run = [&]<bool kRoom>() -> Error {
      while (pos_ < end) {
        uint64_t v;
        if (Error err = VarintWithin(v, end)) return err;
        if constexpr (kRoom) {
          if (Error err = RoomForOne(room, *list)) return err;
        }
        list->push_back(v != 0);
      }
      return nullptr;
    };
    return room == nullptr ? run.template operator()<false>() : run.template operator()<true>();
  }
  Error DoubleElement(std::optional<std::vector<double>>& list) {
    double v;
    if (Error err = Double(v)) return err;
    if (!list) list.emplace();
    if (Error err = RoomForOne(room(), *list)) return err;
    list->push_back(v);
    return nullptr;
  }
  Error PackedDoubles(std::optional<std::vector<double>>& list) {
    int64_t end;
    if (Error err = Length(&end)) return err;
    Room* const room = this->room();
    if (end - pos_ >= 8 && (!list || list->empty())) {
      if (!list) list.emplace();
      if (static_cast<size_t>((end - pos_) / 8) > list->capacity()) {
        if (Error err = Reserve(room, *list, static_cast<size_t>((end - pos_) / 8))) return err;
      }
    }
    auto run = [&]<bool kRoom>() -> Error {
      while (pos_ < end) {
        if (end - pos_ < 8) return ErrUnexpectedEnd;
        if constexpr (kRoom) {
          if (Error err = RoomForOne(room, *list)) return err;
        }
        uint64_t x = 0;
        for (int i = 0; i < 8; i++) x |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
        pos_ += 8;
        list->push_back(std::bit_cast<double>(x));
      }
      return nullptr;
    };
    return room == nullptr ? run.template operator()<false>() : run.template operator()<true>();
  }

  // One entry of a map from string to string. The map is made once the entry's length is
  // accepted; the entry's fields are told apart by number alone and must end within the entry.
  Error StringMapEntry(std::optional<std::map<std::string, std::string>>& m, SkipFn skip);
  // One entry of a map from string to message: every value field gives a new record.
  template <class V>
  Error MessageMapEntry(std::optional<std::map<std::string, std::shared_ptr<V>>>& m, SkipFn skip) {
    return MapEntry(m, skip, [this](std::shared_ptr<V>& value, int64_t end) -> Error {
      int64_t vend;
      if (Error err = LengthWithin(&vend, end)) return err;
      if (Error err = Take(room(), RecordBlock<V>())) return err;
      auto v = std::make_shared<V>();
      Error err = v->Unmarshal(std::span<const uint8_t>(b_ + pos_, static_cast<size_t>(vend - pos_)));
      pos_ = vend;
      if (err) return err;
      if (Room* room = this->room()) room->Give(Held(value));  // a value field given again in the entry
      value = std::move(v);
      return nullptr;
    });
  }

 private:
  Room* room() const { return room_; }
  // AppendString under a room.
  [[gnu::noinline]] Error AppendCountedString(std::optional<std::vector<std::string>>& list);
  // AppendMessage under a room, for every record type alike: `list` is the record list that
  // `ops` reaches.
  Error AppendCountedRecord(void* list, const RecordListOps& ops);
  // PackedVarints under a room, for every element type alike: `list` is the list that `ops`
  // reaches. With `reserve`, a list still empty is first reserved for the whole run (RunCount);
  // otherwise a full list doubles under the room as every list does (RoomForOne), and the values
  // are read up to 64 at a time, as many as the list has room for, and appended together.
  Error PackedVarintsCounted(void* list, const VarintListOps& ops, bool reserve);
  // The elements a packed varint run to `end` announces: one per byte below 0x80 (a run without
  // one makes no list).
  size_t RunCount(int64_t end) const {
    size_t count = 0;
    for (int64_t i = pos_; i < end; i++) count += b_[i] < 0x80;
    return count;
  }
  // How many elements of a length-delimited field lie one after another from `at` (the length of
  // the element whose key was read last), each after the same key bytes: at least one.
  size_t RunAt(int64_t at) const;
  // Under a room, makes a full list of a length-delimited field's elements hold the run of them
  // from `at` (the element read last, which is still to be appended), or twice its elements,
  // whichever is more: a list written in one run grows once, to its size. A decode without a room
  // never counts the run: that would cost it more than the growths it saves.
  template <class T>
  Error GrowForRun(std::vector<T>& list, int64_t at) {
    return Reserve(room_, list, std::max(2 * list.capacity(), list.size() + RunAt(at)));
  }
  // A string read from the encoding: a string that must grow asks the room first.
  Error Assign(std::string& s, const uint8_t* p, size_t n) {
    if (room_ != nullptr && n > s.capacity()) [[unlikely]] return AssignString(room_, s, p, n);
    s.assign(reinterpret_cast<const char*>(p), n);
    return nullptr;
  }
  // A oneof's value about to be replaced gives back what it was counted, unless it is shared.
  template <class I>
  static void GiveBack(Room* room, const std::shared_ptr<I>& slot) {
    if (slot && slot.use_count() == 1) room->Give(slot->XXX_held);
  }
  template <class T>
  static Error Append(Room* room, std::optional<std::vector<T>>& list, uint64_t v) {
    if (!list) list.emplace();
    if (room != nullptr) {
      if (Error err = RoomForOne(room, *list)) return err;
    }
    Append(list, v);
    return nullptr;
  }
  // The same with no room: the list grows as it will.
  template <class T>
  static void Append(std::optional<std::vector<T>>& list, uint64_t v) {
    if (!list) list.emplace();
    if constexpr (std::is_enum_v<T>) {
      list->push_back(static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(v))));
    } else {
      list->push_back(static_cast<T>(v));
    }
  }
  // One map entry, made once its length is accepted: field 1 is the key, field 2 the value, read
  // by `read_value(value, end)`; other fields are skipped. Every field must end within the entry.
  template <class V, class ReadValue>
  Error MapEntry(std::optional<std::map<std::string, V>>& m, SkipFn skip, ReadValue read_value) {
    int64_t end;
    if (Error err = Length(&end)) return err;
    if (!m) m.emplace();
    std::string key;
    V value{};
    while (pos_ < end) {
      int64_t start = pos_;
      uint64_t k;
      if (Error err = VarintWithin(k, end)) return err;
      int32_t num = static_cast<int32_t>(static_cast<uint32_t>(k >> 3));
      if (num == 1) {
        if (Error err = StringWithin(key, end)) return err;
      } else if (num == 2) {
        if (Error err = read_value(value, end)) return err;
      } else if (Error err = SkipWithin(start, end, skip)) {
        return err;
      }
    }
    // A new key takes a node of the map's tree: its links and colour, and the entry. A key given
    // again takes none; its own string goes, and so does the value it held.
    const size_t node = AllocatorBlock(4 * sizeof(void*) + sizeof(std::pair<const std::string, V>));
    Room* const room = this->room();
    if (Error err = Take(room, node)) return err;
    auto [it, added] = m->try_emplace(std::move(key));
    if (!added && room != nullptr) room->Give(node + StringBlock(key) + Held(it->second));
    it->second = std::move(value);
    return nullptr;
  }
  // What a map's value was counted beside its node: a string's buffer; a record's block, while no
  // one else holds the record (what the record's own fields hold is not known here).
  static size_t Held(const std::string& v) { return StringBlock(v); }
  template <class V>
  static size_t Held(const std::shared_ptr<V>& v) {
    return v && v.use_count() == 1 ? RecordBlock<V>() : 0;
  }
  Error VarintWithin(uint64_t& v, int64_t limit) {
    const VarintStatus status = ReadVarint(b_, pos_, limit, v);
    if (status == VarintStatus::kOk) [[likely]] return nullptr;
    return VarintError(status, *errs_);
  }
  // A varint that is not a single byte below 0x80.
  Error LongVarint(uint64_t& v);
  // A nested message decoded into `m`, a record that a oneof holds, through its own (virtual)
  // Unmarshal; under a room, what it takes is added to what the oneof's value was counted.
  template <class I>
  Error MergeInto(ovrt::Message& m, I& value) {
    Room* const room = this->room();
    const size_t before = room != nullptr ? room->Held() : 0;
    Error err = MergeMessage(m);
    if (room != nullptr) {
      const size_t after = room->Held();
      value.XXX_held = after >= before ? value.XXX_held + (after - before)
                                       : value.XXX_held - std::min(value.XXX_held, before - after);
    }
    return err;
  }
  Error MergeMessage(ovrt::Message& m);
  Error LengthWithin(int64_t* end, int64_t limit);
  Error StringWithin(std::string& s, int64_t limit);
  Error SkipWithin(int64_t start, int64_t limit, SkipFn skip);
  static Error BadTag(const char* message, int32_t num, int wire_type);

  const uint8_t* b_;
  int64_t len_;
  int64_t pos_ = 0;
  int64_t keyAt_ = 0;  // where the key read last began
  const Errors* errs_;
  Room* room_;  // the room set on this thread as the reader was made, or null
};

}  // namespace wire
}  // namespace ovrt
