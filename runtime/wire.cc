/*
 * Holds the out-of-line parts of the wire reader: the shared error values, the per-thread merge
 * flag, the room-counted growth of strings and lists, the length and key checks, and the skip
 * routine. The Reader's inline paths call in here for their rare cases and for every decode under
 * a room. Counted growth always takes the new block from the room first, lets the container grow,
 * settles the ask to the block the new capacity really needs, and only then gives back the old
 * block, because both buffers are held while the copy runs.
 */
#include "runtime/wire.h"

#include <cstring>

namespace ovrt {

namespace {
constexpr ConstantErrorValue unexpectedEnd("unexpected EOF");
constexpr ConstantErrorValue shortBuffer("proto: buffer too short for the encoding");
}  // namespace
constexpr Error ErrUnexpectedEnd(unexpectedEnd);
constexpr Error ErrShortBuffer(shortBuffer);

namespace wire {
namespace {

// Thread-local, so a generic merge running on one thread leaves decodes on other threads replacing
// oneof records.
constinit thread_local bool mergeMode = false;

// The block of a string's buffer for `capacity` bytes: they and a terminating zero; none while
// they fit inside the string.
size_t BufferBlock(size_t capacity) {
  // An empty string's capacity is its inline buffer, so strings of up to that many bytes are
  // counted as taking no block.
  static const size_t kInside = std::string().capacity();
  return capacity > kInside ? AllocatorBlock(capacity + 1) : 0;
}

}  // namespace

// Saving the outer value lets nested MergeModes restore it in reverse order, so the flag turns off
// only when the outermost one ends.
MergeMode::MergeMode() : outer_(mergeMode) { mergeMode = true; }
MergeMode::~MergeMode() { mergeMode = outer_; }
bool MergeMode::On() { return mergeMode; }

Error AssignString(Room* room, std::string& s, const uint8_t* p, size_t n) {
  // Without a room nothing is counted; a string whose capacity already holds n bytes is assigned
  // without asking.
  if (room == nullptr || n <= s.capacity()) {
    s.assign(reinterpret_cast<const char*>(p), n);
    return nullptr;
  }
  const size_t oldCapacity = s.capacity();
  // Asks for the larger of n and double the capacity: with capacity 30 and n 40, the block for 61
  // bytes is asked for.
  const size_t asked = BufferBlock(std::max(n, 2 * oldCapacity));
  if (!room->Take(asked)) return ErrNoRoom;
  s.assign(reinterpret_cast<const char*>(p), n);
  // The string may have chosen a capacity other than the one asked for, so the count is corrected
  // to the block that capacity needs.
  room->Settle(asked, BufferBlock(s.capacity()));
  room->Give(BufferBlock(oldCapacity));
  return nullptr;
}

size_t StringBlock(const std::string& s) { return BufferBlock(s.capacity()); }

Error ReserveCounted(Room& room, void* list, size_t elementBytes, size_t& capacity, size_t n, GrowFn grow) {
  // The old block is measured before grow changes the capacity, since it is given back afterwards.
  const size_t old = ListBlockOf(elementBytes, capacity);
  const size_t asked = ListBlockOf(elementBytes, n);
  if (!room.Take(asked)) return ErrNoRoom;
  capacity = grow(list, n);
  room.Settle(asked, ListBlockOf(elementBytes, capacity));
  room.Give(old);
  return nullptr;
}

Error WrongWireType(int wire_type, const char* field) {
  return Errorf("proto: wrong wireType = %d for field %s", wire_type, field);
}

Error Reader::BadTag(const char* message, int32_t num, int wire_type) {
  // Wire type 4 gets the end-group text whatever the field number is.
  if (wire_type == 4) return Errorf("proto: %s: wiretype end group for non-group", message);
  return Errorf("proto: %s: illegal tag %d (wire type %d)", message, num, wire_type);
}

Error VarintError(VarintStatus status, const Errors& errs) {
  switch (status) {
    case VarintStatus::kOk:
      return nullptr;
    case VarintStatus::kTruncated:
      return ErrUnexpectedEnd;
    case VarintStatus::kOverflow:
      break;
  }
  // The overflow case falls out of the switch to the package's own overflow error.
  return *errs.integer_overflow;
}

Error Reader::LengthWithin(int64_t* end, int64_t limit) {
  uint64_t n;
  if (Error err = VarintWithin(n, limit)) return err;
  // The prefix is compared while it is still unsigned, so a huge value cannot wrap to a negative
  // position.
  if (n > static_cast<uint64_t>(kMaxPos)) return *errs_->negative_length;
  int64_t e = pos_ + static_cast<int64_t>(n);
  // For example, pos 2^31-10 with n 20 ends past kMaxPos and gives the negative-length error, not
  // the end-of-input error.
  if (e > kMaxPos) return *errs_->negative_length;
  if (e > limit) return ErrUnexpectedEnd;
  *end = e;
  return nullptr;
}

Error Reader::LongVarint(uint64_t& v) { return VarintWithin(v, len_); }

size_t Reader::RunAt(int64_t at) const {
  const int64_t keyLen = at - keyAt_;
  // A key span that is empty or longer than a varint key can be makes the run one element.
  if (keyLen <= 0 || keyLen > 10) return 1;
  const uint8_t* key = b_ + keyAt_;
  size_t n = 0;
  int64_t p = at;
  for (;;) {
    uint64_t len = 0;
    // Each turn skips one element's payload and counts it, then continues only if the same key
    // bytes follow. With key 0x0a and elements of lengths 3 and 5 back to back, the count is 2.
    if (ReadVarint(b_, p, len_, len) != VarintStatus::kOk || len > static_cast<uint64_t>(len_ - p)) break;
    p += static_cast<int64_t>(len);
    ++n;
    if (len_ - p < keyLen || std::memcmp(b_ + p, key, static_cast<size_t>(keyLen)) != 0) break;
    p += keyLen;
  }
  return std::max<size_t>(n, 1);
}

Error Reader::MergeMessage(ovrt::Message& m) { return Message(m); }

Error Reader::AppendCountedString(std::optional<std::vector<std::string>>& list) {
  const int64_t at = pos_;
  int64_t end;
  if (Error err = Length(&end)) return err;
  // Made in place in the list, the element's buffer holds its bytes and no more.
  const size_t n = static_cast<size_t>(end - pos_);
  // The element's block is taken before the list grows, and it fits exactly because the string is
  // built from n bytes.
  if (!room_->Take(BufferBlock(n))) return ErrNoRoom;
  if (!list) list.emplace();
  if (list->size() == list->capacity()) {
    if (Error err = GrowForRun(*list, at)) return err;
  }
  list->emplace_back(reinterpret_cast<const char*>(b_ + pos_), n);
  pos_ = end;
  return nullptr;
}

Error Reader::AppendCountedRecord(void* list, const RecordListOps& ops) {
  const int64_t at = pos_;
  int64_t end;
  if (Error err = Length(&end)) return err;
  // The list is made present whether or not the room has the record's block.
  if (!room_->Take(AllocatorBlock(kSharedCountBytes + ops.recordBytes))) {
    // A start call without a record still makes the list present, so a refusal leaves it present
    // and unchanged.
    static_cast<void>(ops.start(list, nullptr));
    return ErrNoRoom;
  }
  std::shared_ptr<ovrt::Message> e;
  const ListState l = ops.start(list, &e);
  Error err = e->Unmarshal(std::span<const uint8_t>(b_ + pos_, static_cast<size_t>(end - pos_)));
  pos_ = end;
  // The list is not touched while its new element decodes: the element is on no list yet.
  if (l.size == l.capacity) {
    // A failed element grows the list by itself alone; one that decoded, for its run (GrowForRun).
    const size_t n = err ? l.size + 1 : std::max(2 * l.capacity, l.size + RunAt(at));
    constexpr size_t kElement = sizeof(std::shared_ptr<ovrt::Message>);
    size_t capacity = l.capacity;
    if (Error grown = ReserveCounted(*room_, l.vector, kElement, capacity, n, ops.grow)) return grown;
  }
  ops.push(l.vector, std::move(e));
  return err;
}

Error Reader::PackedVarintsCounted(void* list, const VarintListOps& ops, bool reserve) {
  int64_t end;
  if (Error err = Length(&end)) return err;
  // The list is made present by what is reserved for the run, or by its first value.
  ListState l = ops.state(list, false);
  // Reserving for the whole run happens only for an empty list and a run that has bytes.
  if (reserve && end > pos_ && l.size == 0) {
    if (const size_t count = RunCount(end)) {
      if (l.vector == nullptr) l = ops.state(list, true);
      if (count > l.capacity) {
        if (Error err = ReserveCounted(*room_, l.vector, ops.elementBytes, l.capacity, count, ops.grow)) return err;
      }
    }
  }
  // Each value that finds the list full doubles it first (RoomForOne); then the values after it
  // are read, as many as the list has room for and `values` holds, and the list takes them at once.
  constexpr size_t kBatch = 64;
  uint64_t values[kBatch];
  Error err;
  while (pos_ < end) {
    if ((err = VarintWithin(values[0], end))) break;
    // The first value read makes the list present, so an empty run leaves an absent list absent.
    if (l.vector == nullptr) [[unlikely]] l = ops.state(list, true);
    if (l.size == l.capacity) [[unlikely]] {
      const size_t doubled = std::max<size_t>(1, 2 * l.capacity);
      if ((err = ReserveCounted(*room_, l.vector, ops.elementBytes, l.capacity, doubled, ops.grow))) break;
    }
    // The batch is limited by the free capacity, so append never grows the list outside the room's
    // count. For example, capacity 8 and size 3 give a batch of 5.
    const size_t batch = std::min(kBatch, l.capacity - l.size);
    size_t n = 1;
    while (n < batch && pos_ < end && !(err = VarintWithin(values[n], end))) n++;
    ops.append(l.vector, values, n);
    l.size += n;
    if (err) break;
  }
  return err;
}

Error Reader::StringWithin(std::string& s, int64_t limit) {
  int64_t end = 0;
  if (Error err = LengthWithin(&end, limit)) return err;
  if (Error err = Assign(s, b_ + pos_, static_cast<size_t>(end - pos_))) return err;
  pos_ = end;
  return nullptr;
}

Error Reader::SkipWithin(int64_t start, int64_t limit, SkipFn skip) {
  // The skip routine sees bytes only up to limit, so its count is checked against that bound
  // below.
  auto [n, err] = skip(std::span<const uint8_t>(b_ + start, static_cast<size_t>(limit - start)));
  if (err) return err;
  int64_t end = start + n;
  // A negative count from the routine is reported as a negative length.
  if (n < 0 || end > kMaxPos) return *errs_->negative_length;
  if (end > limit) return ErrUnexpectedEnd;
  pos_ = end;
  return nullptr;
}

Error Reader::StringMapEntry(std::optional<std::map<std::string, std::string>>& m, SkipFn skip) {
  return MapEntry(m, skip, [this](std::string& value, int64_t end) { return StringWithin(value, end); });
}

Result<int64_t> Skip(std::span<const uint8_t> data, const Errors& errs) {
  const uint8_t* b = data.data();
  int64_t len = static_cast<int64_t>(data.size());
  int64_t pos = 0;
  int depth = 0;
  auto varint = [&](uint64_t& v) { return VarintError(ReadVarint(b, pos, len, v), errs); };
  while (pos < len) {
    uint64_t key = 0;
    if (Error err = varint(key)) return {0, err};
    int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case 0: {
        uint64_t v = 0;
        if (Error err = varint(v)) return {0, err};
        break;
      }
      case 1:
        // Fixed advances are not bounded here; the pos check after the switch and the caller's own
        // end check catch an overrun.
        pos += 8;
        break;
      case 2: {
        uint64_t n = 0;
        if (Error err = varint(n)) return {0, err};
        if (n > static_cast<uint64_t>(kMaxPos)) return {0, *errs.negative_length};
        pos += static_cast<int64_t>(n);
        break;
      }
      // A start group raises the depth, so the loop continues until the matching end group; every
      // other field returns after one step at depth 0.
      case 3:
        depth++;
        break;
      case 4:
        if (depth == 0) return {0, *errs.unexpected_end_group};
        depth--;
        break;
      case 5:
        pos += 4;
        break;
      default:
        return {0, Errorf("proto: illegal wireType %d", wire_type)};
    }
    if (pos > kMaxPos) return {0, *errs.negative_length};
    if (depth == 0) return {pos, nullptr};
  }
  // The data ran out inside an open group or before any field.
  return {0, ErrUnexpectedEnd};
}

}  // namespace wire
}  // namespace ovrt
